#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::Files {

// The whole file, or nothing when it cannot be read (missing, a folder, no access).
std::optional<std::string> read(const std::filesystem::path& file);

// Writes the whole file or nothing: a temporary file beside it, flushed to disk,
// then renamed over the old one. On failure the old file stays as it was.
bool writeAtomically(const std::filesystem::path& file, std::string_view data);

}  // namespace lumi::Files
