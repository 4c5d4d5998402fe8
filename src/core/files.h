#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::Files {

// The whole file, or nothing when it cannot be read (missing, a folder, no access).
std::optional<std::string> read(const std::filesystem::path& file);

// Writes the whole file or nothing: a temporary file beside it, flushed to disk,
// then renamed over the old one, and the folder synced so the rename is durable
// too. On failure the old file stays as it was.
bool writeAtomically(const std::filesystem::path& file, std::string_view data);

// Removes what a crash left in one of the player's own folders: the temporary
// files of writeAtomically (".NAME.XXXXXX") and the music module's unfinished
// downloads (".….part"). Nothing else is touched; failures are ignored. Returns
// how many files went.
int sweepLeftovers(const std::filesystem::path& folder);

// Flushes a folder's entries (a rename or a new file in it) to disk; failures are ignored.
void syncFolder(const std::filesystem::path& folder);

}  // namespace lumi::Files
