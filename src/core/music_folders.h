#pragma once

#include "core/settings.h"

#include <optional>
#include <string>
#include <vector>

namespace lumi {

// The listener's music folders as the settings store keeps them ("musicFolders", a
// JSON array of absolute paths; absent until the listener first chooses one), and
// the LUMI_MUSIC_DIRS variable that overrides them.
namespace MusicFolders {

constexpr const char* kKey = "musicFolders";

// The stored list; entries that are not absolute paths are left out.
std::vector<std::string> stored(Settings& settings);
// Stores the list whole; false when the settings file could not be written.
bool store(Settings& settings, const std::vector<std::string>& folders);
// The folders of LUMI_MUSIC_DIRS (colon-separated) when it is set and not blank.
std::optional<std::vector<std::string>> fromEnvironment();

// A folder the listener picked, as stored: an absolute, existing directory, in
// normal form without a trailing "/". `error` says in Russian what is wrong.
struct Checked {
    std::string path;
    std::string error;
};
Checked check(const std::string& path);
// The normal form of an absolute path, for comparing entries.
std::string normal(const std::string& path);

}  // namespace MusicFolders

}  // namespace lumi
