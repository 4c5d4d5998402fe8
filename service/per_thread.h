#pragma once

// One object per calling thread (a database connection), made on the thread's first
// call and owned here. A thread finds its own without taking a lock, so requests on
// different threads never wait for each other to reach the database.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumi::service {

template <class T>
class PerThread {
public:
    explicit PerThread(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    T& get() {
        // Keyed by a number never reused, so a thread's entry for an owner that is
        // gone is never found again.
        thread_local std::unordered_map<uint64_t, T*> mine;
        auto found = mine.find(id_);
        if (found != mine.end()) return *found->second;
        auto made = make_();
        T* raw = made.get();
        {
            std::lock_guard lock(mutex_);
            all_.push_back(std::move(made));
        }
        mine.emplace(id_, raw);
        return *raw;
    }

private:
    static inline std::atomic<uint64_t> next_{1};
    const uint64_t id_ = next_++;
    std::function<std::unique_ptr<T>()> make_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> all_;
};

}  // namespace lumi::service
