#include "loudness/loudness.h"

#include "core/settings.h"
#include "loudness/decoder.h"
#include "loudness/meter.h"
#include "loudness/scan.h"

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
    if (thread_.joinable()) thread_.join();
}

void Queue::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        stopped_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_one();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

bool Queue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;  // nobody would run it
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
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
    auto answer = std::make_shared<Done>(std::move(done));
    bool queued = post([this, key = std::move(key), file = std::move(file), answer] {
        Done& reply = *answer;
        if (auto known = recall(key)) {
            reply(known);
            return;
        }
        auto value = measure(file);
        if (value) store(key, *value);
        reply(value);
    });
    if (!queued) (*answer)(std::nullopt);
}

void Queue::store(const std::string& key, double value) {
    nlohmann::json all;
    {
        std::lock_guard lock(knownMutex_);
        auto& cache = known();
        if (cache.size() > limit) cache.clear();
        cache[key] = value;
        all = cache;
    }
    store_.set("lufs", all);
}

void Queue::remember(std::string key, double value) {
    post([this, key = std::move(key), value] {
        {
            std::lock_guard lock(knownMutex_);
            auto& cache = known();
            if (cache.count(key) || cache.size() >= limit) return;
        }
        store(key, value);
    });
}

std::size_t Queue::size() {
    std::lock_guard lock(knownMutex_);
    return known().size();
}

std::optional<double> Queue::remembered(const std::string& key) {
    // From a completion (which runs on the worker) waiting on the worker would never end.
    if (std::this_thread::get_id() == thread_.get_id()) return recall(key);
    // Shared with the task: a task dropped unrun by `stop` breaks the promise
    // instead of leaving this wait hanging.
    auto answer = std::make_shared<std::promise<std::optional<double>>>();
    auto result = answer->get_future();
    if (!post([this, answer, key] { answer->set_value(recall(key)); })) return std::nullopt;
    answer.reset();
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

std::optional<double> Queue::recall(const std::string& key) {
    std::lock_guard lock(knownMutex_);
    auto& cache = known();
    auto it = cache.find(key);
    return it == cache.end() ? std::nullopt : std::optional(it->second);
}

namespace {
std::mutex sharedMutex;
Queue* theQueue = nullptr;
bool stopped = false;

Queue* shared() { return sharedQueue(); }
}  // namespace

Queue* sharedQueue() {
    // Lives for the whole run: stopped at quit (see stop), never destroyed, so a
    // completion that comes late never meets a freed queue.
    std::lock_guard lock(sharedMutex);
    if (!theQueue && !stopped) theQueue = new Queue(Settings::shared());
    return theQueue;
}

void stop() {
    // The scan first: it hands its results to the queue.
    stopScan();
    Queue* queue;
    {
        std::lock_guard lock(sharedMutex);
        stopped = true;
        queue = theQueue;
    }
    if (queue) queue->stop();
}

void of(std::string key, std::filesystem::path file, Done done) {
    if (Queue* queue = shared()) queue->of(std::move(key), std::move(file), std::move(done));
}

std::optional<double> remembered(const std::string& key) {
    Queue* queue = shared();
    return queue ? queue->remembered(key) : std::nullopt;
}

std::optional<double> recall(const std::string& key) {
    Queue* queue = shared();
    return queue ? queue->recall(key) : std::nullopt;
}

}  // namespace lumi::Loudness
