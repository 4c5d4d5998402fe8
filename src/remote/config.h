#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lumi {

// The read-only settings shipped in the resources' "config.json": a JSON object of
// texts ("url", "salt", "yandex"). A missing or unreadable file, a document that is
// not an object, or any member that is not a text makes the whole configuration
// empty.
class Config {
public:
    static Config load(const std::filesystem::path& file);
    static Config parse(const std::string& text);

    // The member's text, or nothing.
    std::optional<std::string> get(const std::string& name) const;
    bool empty() const { return values_.empty(); }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace lumi
