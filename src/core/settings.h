#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace lumi {

using json = nlohmann::json;

// The user settings: one JSON object in a file, read once on first use and
// rewritten whole (atomically) on every change. A missing, unreadable or malformed
// file reads as empty; a malformed one is first kept aside as "settings.json.broken"
// and the listener told. Safe to use from any thread.
class Settings {
public:
    explicit Settings(std::filesystem::path file);

    // The process-wide store in Paths::config()/settings.json.
    static Settings& shared();

    // The value under `key`, or null when there is none.
    json get(const std::string& key);
    // Stores `value` (null removes the key). Returns false when the file could
    // not be written; the value is kept in memory for this run all the same.
    bool set(const std::string& key, json value);
    bool remove(const std::string& key) { return set(key, nullptr); }

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    void damaged();

    std::filesystem::path file_;
    std::mutex mutex_;
    std::optional<json> values_;
};

}  // namespace lumi
