#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace lumi::Yandex {

using json = nlohmann::json;
using Done = std::function<void(std::optional<json>)>;

// The default public API address of the music service; "yandex" in "config.json"
// overrides it.
inline constexpr const char* kDefaultBase = "https://api.music.yandex.net/";

// Whether `link` is a playlist link: "users/<owner>/playlists/<number>" or
// "playlist/<identifier>".
bool accepts(const std::string& link);

// The base address in use (ends with "/"): the one configured, else "yandex" of the
// resources' "config.json", else the default.
std::string base();
void configure(const std::string& base);

// Reads a public playlist: `done` gets the decoded JSON object or array of the
// answer, or nothing on any failure. Called exactly once: at once on the caller's
// thread for a rejected link, otherwise on the transfer thread.
void playlist(const std::string& link, Done done);

}  // namespace lumi::Yandex
