/*
 * Reads a flat JSON object of strings into a map: load fetches the file's text, parse checks it
 * and fills the map, and get looks a name up.
 */
#include "remote/config.h"

#include "core/files.h"

#include <nlohmann/json.hpp>

namespace lumi {

Config Config::load(const std::filesystem::path& file) {
    auto text = Files::read(file);
    return text ? parse(*text) : Config();
}

Config Config::parse(const std::string& text) {
    Config config;
    auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed text parses to a discarded value, which is not an object
    // either.
    if (!document.is_object()) return config;
    for (const auto& [name, value] : document.items()) {
        if (!value.is_string()) return Config();
        config.values_[name] = value.get<std::string>();
    }
    return config;
}

std::optional<std::string> Config::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

}  // namespace lumi
