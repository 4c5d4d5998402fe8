#include "loudness/loudness.h"

#include "core/settings.h"
#include "loudness/decoder.h"
#include "loudness/meter.h"

#include <future>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace lumi::Loudness {

std::optional<double> measure(const std::filesystem::path& file) {
    Meter meter;
    if (!decode(file, [&meter](const float* samples, std::size_t count) { meter.add(samples, count); }))
        return std::nullopt;
    return meter.integrated();
}

Queue::Queue(Settings& store) : store_(store), thread_([this] { loop(); }) {}

Queue::~Queue() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Queue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Queue::loop() {
    pthread_setname_np(pthread_self(), "lumi.loudness");
    // Measuring is background work: it yields to the user's (nice applies per thread on Linux).
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

std::map<std::string, double>& Queue::known() {
    if (!known_) {
        known_.emplace();
        auto stored = store_.get("lufs");
        // One value that is not a number makes the whole stored cache suspect.
        if (stored.is_object()) {
            for (const auto& [key, value] : stored.items()) {
                if (!value.is_number()) {
                    known_->clear();
                    break;
                }
                known_->emplace(key, value.get<double>());
            }
        }
    }
    return *known_;
}

void Queue::of(std::string key, std::filesystem::path file, Done done) {
    post([this, key = std::move(key), file = std::move(file), done = std::move(done)] {
        if (auto known = recall(key)) {
            done(known);
            return;
        }
        auto value = measure(file);
        if (value) {
            nlohmann::json all;
            {
                std::lock_guard lock(knownMutex_);
                auto& cache = known();
                if (cache.size() > limit) cache.clear();
                cache[key] = *value;
                all = cache;
            }
            store_.set("lufs", all);
        }
        done(value);
    });
}

std::optional<double> Queue::remembered(const std::string& key) {
    // From a completion (which runs on the worker) waiting on the worker would never end.
    if (std::this_thread::get_id() == thread_.get_id()) return recall(key);
    std::promise<std::optional<double>> answer;
    auto result = answer.get_future();
    post([&] { answer.set_value(recall(key)); });
    return result.get();
}

std::optional<double> Queue::recall(const std::string& key) {
    std::lock_guard lock(knownMutex_);
    auto& cache = known();
    auto it = cache.find(key);
    return it == cache.end() ? std::nullopt : std::optional(it->second);
}

namespace {
Queue& shared() {
    // Lives for the whole run and is never joined: a measurement still running at
    // exit must not hold the process up.
    static Queue* queue = new Queue(Settings::shared());
    return *queue;
}
}  // namespace

void of(std::string key, std::filesystem::path file, Done done) {
    shared().of(std::move(key), std::move(file), std::move(done));
}

std::optional<double> remembered(const std::string& key) { return shared().remembered(key); }

std::optional<double> recall(const std::string& key) { return shared().recall(key); }

}  // namespace lumi::Loudness
