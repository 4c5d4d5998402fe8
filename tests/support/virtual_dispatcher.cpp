/*
 * Keeps waiting tasks in a map sorted by due time and then by a running number, so the first entry
 * is the next to run. A second map leads from an id to that key for cancelling, and both are
 * changed together under the mutex. Only advance moves the clock, stepping it to each due time
 * before running the task.
 */
#include "support/virtual_dispatcher.h"

namespace lumi::test {

void VirtualDispatcher::post(Task task) { schedule(Duration(0), std::move(task), false); }

Dispatcher::TimerId VirtualDispatcher::after(Duration delay, Task task) {
    return schedule(delay, std::move(task), false);
}

Dispatcher::TimerId VirtualDispatcher::every(Duration interval, Task task) {
    return schedule(interval, std::move(task), true);
}

Dispatcher::TimerId VirtualDispatcher::schedule(Duration delay, Task task, bool repeat) {
    std::lock_guard lock(mutex_);
    TimerId id = next_++;
    // A negative delay counts as due now.
    Key key{now_ + std::max(delay, Duration(0)), order_++, id};
    queue_.emplace(key, Entry{std::move(task), delay, repeat});
    keys_.emplace(id, key);
    return id;
}

void VirtualDispatcher::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(id);
    // A one-shot timer that has already run is no longer listed, so cancelling it does nothing.
    if (it == keys_.end()) return;
    queue_.erase(it->second);
    keys_.erase(it);
}

Dispatcher::Duration VirtualDispatcher::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

size_t VirtualDispatcher::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void VirtualDispatcher::advance(Duration by) {
    Duration target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + by;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || std::get<0>(queue_.begin()->first) > target) {
                // The clock ends at the target even if the last task was earlier: advancing 100
                // with a timer at 30 runs it at 30 and stops at 100.
                now_ = target;
                return;
            }
            auto node = queue_.extract(queue_.begin());
            auto [due, order, id] = node.key();
            now_ = due;
            Entry& entry = node.mapped();
            if (entry.repeat) {
                // A repeating timer comes due again one interval on (at least 1 ms,
                // so a zero interval cannot stall the clock), unless the task cancels it.
                task = entry.task;
                Key again{due + std::max(entry.interval, Duration(1)), order_++, id};
                keys_[id] = again;
                queue_.emplace(again, std::move(entry));
            } else {
                keys_.erase(id);
                task = std::move(entry.task);
            }
        }
        // Runs with the mutex released, since a task may post, cancel or read the clock, and each
        // of these locks it.
        task();
    }
}

}  // namespace lumi::test
