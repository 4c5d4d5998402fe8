#pragma once

#include <filesystem>

namespace lumi {

// The application's storage folders. Each is computed and created once, on its
// first use, from any thread; later uses do not touch the file system.
namespace Paths {
using path = std::filesystem::path;

const path& support();    // $XDG_DATA_HOME/Lumi
const path& offline();    // support/offline
const path& lyrics();     // support/lyrics
const path& cache();      // $XDG_CACHE_HOME/Lumi/audio
const path& config();     // $XDG_CONFIG_HOME/lumitone (the settings file lives here)
const path& resources();  // LUMITONE_RESOURCES, else the installed resources folder
// The music module's own folder, $XDG_CACHE_HOME/Lumi/helper: handed to the module,
// which makes it itself; never created or read here.
const path& helper();

// Creates the folder and its parents; failures are ignored (the later read or
// write in it reports them). Returns `location` unchanged.
const path& make(const path& location);
}  // namespace Paths

}  // namespace lumi
