#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace lumi {

// The main thread's task queue and timers. Every service takes its main-thread
// hops and its timers from here, so tests can run them on virtual time.
class Dispatcher {
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;  // 0 is never a timer
    using Duration = std::chrono::milliseconds;

    virtual ~Dispatcher() = default;

    // Runs `task` on the main thread soon, after the tasks posted before it.
    // The only member that may be called from any thread.
    virtual void post(Task task) = 0;
    // Runs `task` once after `delay`, unless cancelled first. Main thread only.
    virtual TimerId after(Duration delay, Task task) = 0;
    // Runs `task` every `interval` until cancelled. Main thread only.
    virtual TimerId every(Duration interval, Task task) = 0;
    // Stops a timer; unknown, finished or already cancelled ids are ignored. Main thread only.
    virtual void cancel(TimerId id) = 0;
    // A monotonic clock that advances with the timers.
    virtual Duration now() const = 0;
};

}  // namespace lumi
