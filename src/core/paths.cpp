/*
 * Works out each folder on first use and keeps it in a function-local static, so later changes to
 * the environment have no effect. The data, cache and config folders are created through make,
 * while helper and resources only name theirs.
 */
#include "core/paths.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

namespace lumi::Paths {

namespace fs = std::filesystem;

// Returns its own argument, so a caller passing a temporary must copy the result in the same
// statement, as the statics below do. The path comes back even when the folder could not be
// created.
const path& make(const path& location) {
    std::error_code ignored;
    fs::create_directories(location, ignored);
    return location;
}

const path& support() {
    static const path location = make(path(g_get_user_data_dir()) / "Lumi");
    return location;
}

const path& offline() {
    static const path location = make(support() / "offline");
    return location;
}

const path& lyrics() {
    static const path location = make(support() / "lyrics");
    return location;
}

const path& cache() {
    static const path location = make(path(g_get_user_cache_dir()) / "Lumi" / "audio");
    return location;
}

const path& helper() {
    static const path location = path(g_get_user_cache_dir()) / "Lumi" / "helper";
    return location;
}

const path& config() {
    static const path location = make(path(g_get_user_config_dir()) / "lumitone");
    return location;
}

namespace {
path findResources() {
    // An empty variable counts as unset; a relative one is resolved against the working directory
    // at the first call.
    if (const char* env = std::getenv("LUMITONE_RESOURCES"); env && *env) return fs::absolute(env);
    std::error_code error;
    path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return fs::current_path(error) / "resources";
    // Installed: <prefix>/bin/lumitone with <prefix>/lib/lumitone (or share/lumitone,
    // where older installs put them); in the build tree the resources sit beside the
    // executable.
    for (const char* under : {"lib", "share"}) {
        // "/usr/bin/lumitone" tries "/usr/lib/lumitone", then "/usr/share/lumitone"; a folder
        // counts only if it holds "web".
        path installed = exe.parent_path().parent_path() / under / "lumitone";
        if (fs::is_directory(installed / "web", error)) return installed;
    }
    return exe.parent_path() / "resources";
}
}  // namespace

const path& resources() {
    static const path location = findResources();
    return location;
}

}  // namespace lumi::Paths
