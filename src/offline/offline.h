#pragma once

#include <filesystem>
#include <string>

namespace lumi {

// The offline library. For now only the naming of lyrics files, which the bridge's
// read relay shares.
class Offline {
public:
    // Paths::lyrics() / (id with every character outside [A-Za-z0-9_-] made "_") + ".json".
    // No id can name a file outside the lyrics folder. Touches no file.
    static std::filesystem::path lyricsFile(const std::string& id);
    static std::string lyricsName(const std::string& id);
};

}  // namespace lumi
