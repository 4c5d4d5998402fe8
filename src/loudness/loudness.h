#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace lumi {
class Settings;
}

namespace lumi::Loudness {

using Done = std::function<void(std::optional<double>)>;

// The integrated loudness (LUFS) of an audio file, or none when it cannot be
// measured. Decodes the whole file on the calling thread.
std::optional<double> measure(const std::filesystem::path& file);

// One serial worker thread ("lumi.loudness") that owns every measurement and the
// cache of results, kept in the settings store under "lufs".
class Queue {
public:
    explicit Queue(Settings& store);
    // Finishes everything queued (every `done` is called), then stops.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Queues a lookup of `key`, measuring `file` when it is not cached yet, and
    // returns at once. `done` is called exactly once, on the worker thread.
    void of(std::string key, std::filesystem::path file, Done done);
    // The cached value of `key`; waits for whatever the worker is doing first.
    std::optional<double> remembered(const std::string& key);
    // The cached value of `key` as it is now, without waiting for the worker (a
    // measurement in progress is not waited for): for the main thread.
    std::optional<double> recall(const std::string& key);

    // Stores a value measured elsewhere (the background scan) on the worker, unless
    // `key` is known by then or the cache is full: such a value never empties it.
    void remember(std::string key, double value);
    // Entries in the cache now.
    std::size_t size();

    // Ends the worker after the task under way; queued lookups are dropped unrun,
    // and those asked for later answer no value at once. Waits for it. Idempotent.
    void stop();

    // Entries kept before the cache is emptied to make room.
    static constexpr std::size_t limit = 3000;

private:
    // False when stopped: the task is dropped.
    bool post(std::function<void()> task);
    void loop();
    std::map<std::string, double>& known();
    // On the worker: keeps `value` and writes the whole cache.
    void store(const std::string& key, double value);

    Settings& store_;
    // Guarded by knownMutex_, which is never held while measuring.
    std::mutex knownMutex_;
    std::optional<std::map<std::string, double>> known_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

// The process-wide queue on the user's settings, made on first use and kept for
// the whole run.
void of(std::string key, std::filesystem::path file, Done done);
std::optional<double> remembered(const std::string& key);
std::optional<double> recall(const std::string& key);

// The process-wide queue, made on first use; none after `stop`.
Queue* sharedQueue();

// At quit, before the settings store goes: ends the background scan, lets the measurement under way finish
// and store its value, drops the rest, and ends the worker. Later requests get no value.
void stop();

}  // namespace lumi::Loudness
