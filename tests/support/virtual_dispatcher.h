#pragma once

#include "core/dispatcher.h"

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace lumi::test {

// A dispatcher on virtual time. Nothing runs until the test says so: `advance`
// moves the clock and runs every task that falls due on the way, in time order
// and, for equal times, in the order they were posted or scheduled.
class VirtualDispatcher final : public Dispatcher {
public:
    void post(Task task) override;
    TimerId after(Duration delay, Task task) override;
    TimerId every(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    Duration now() const override;

    // Moves the clock forward by `by`, running what falls due (also tasks that
    // those tasks post or schedule within the span).
    void advance(Duration by);
    // Runs what is due now, without moving the clock.
    void runPending() { advance(Duration(0)); }
    // How many tasks and timers are waiting.
    size_t pending() const;

private:
    struct Entry {
        Task task;
        Duration interval;
        bool repeat;
    };
    using Key = std::tuple<Duration, std::uint64_t, TimerId>;  // due, order, id

    TimerId schedule(Duration delay, Task task, bool repeat);

    mutable std::mutex mutex_;
    Duration now_{0};
    std::uint64_t order_ = 0;
    TimerId next_ = 1;
    std::map<Key, Entry> queue_;
    std::map<TimerId, Key> keys_;
};

}  // namespace lumi::test
