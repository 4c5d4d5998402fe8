/*
 * Runs posted jobs on threads that share one locked queue, so with several threads jobs start in
 * order but may finish out of order.
 */
#include "core/workers.h"

namespace lumi {

Workers::Workers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void Workers::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Workers::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Empty here means stopping_ is set; while jobs remain, a stopping worker keeps taking
            // them.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with the lock released, so a long job does not hold up post() or the other workers.
        try {
            job();
        } catch (...) {
            // One job's failure must not take the worker with it.
        }
    }
}

}  // namespace lumi
