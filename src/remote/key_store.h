#pragma once

#include "core/workers.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumi {

class Settings;

// Where the access key lives: the desktop's credential store (Secret Service),
// read once in the background at start and written behind the scenes, with the
// current value kept in memory. Without a running secret service the key lives in
// memory for this run only; it is never written anywhere in the clear.
class KeyStore {
public:
    // The desktop's credential store; `legacy` is the settings store that may hold
    // an old "accessKey", which moves into the credential store on first use.
    static std::shared_ptr<KeyStore> desktop(Settings& legacy);
    // Memory only, for this run.
    static std::shared_ptr<KeyStore> memory();

    ~KeyStore();
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    // The key ("" when none); waits for the first read of the store.
    std::string get();
    // Replaces the key at once for this run; the store is written in the background.
    void set(std::string key);
    // Waits until every write asked for so far has reached the store.
    void flush();
    // The same, for at most `limit` (a locked keyring may hold a write forever);
    // returns whether the writes were done.
    bool flush(std::chrono::milliseconds limit);
    // Whether the credential store answered (after the first read).
    bool persistent();
    // Whether the first read is over (or a key was set since); never waits.
    bool loaded();
    // Runs `then` once the first read is over: at once on this thread when it is,
    // else on the store's thread when it ends. A locked keyring may hold the read
    // for as long as its unlock prompt stays open.
    void whenLoaded(std::function<void()> then);

private:
    explicit KeyStore(Settings* legacy);
    void load();
    // Marks the first read over and runs what waited for it; `lock` holds mutex_.
    void finishLoading(std::unique_lock<std::mutex>& lock);

    Settings* const legacy_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loaded_ = false;
    bool persistent_ = false;
    std::string key_;
    std::vector<std::function<void()>> waiting_;  // for the first read
    // Reads and writes of the credential store, one at a time in order; none for
    // the memory-only store. Declared last: its jobs use the fields above.
    std::unique_ptr<Workers> store_;
};

}  // namespace lumi
