#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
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

    // Seconds as a delay: NaN and negatives are none; beyond a year is a year, so
    // the conversion to milliseconds can never overflow.
    static Duration fromSeconds(double seconds) {
        constexpr double kYear = 365.0 * 24 * 3600;
        if (!(seconds > 0)) return Duration(0);
        return Duration(std::llround(std::min(seconds, kYear) * 1000));
    }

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
