/*
 * Reads, writes and checks the list of music folders. The stored list goes through Settings under
 * one key, while fromEnvironment parses its variable independently and leaves the choice between
 * the two to the caller. A checked path comes back normalised with an empty error, or empty with
 * an error text.
 */
#include "core/music_folders.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace lumi::MusicFolders {

namespace fs = std::filesystem;

std::string normal(const std::string& path) {
    // Normalising keeps a trailing slash: "/a/../m/" becomes "/m/", and the loop then makes it
    // "/m". Its size test keeps the root "/" whole.
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> stored(Settings& settings) {
    std::vector<std::string> folders;
    json value = settings.get(kKey);
    if (!value.is_array()) return folders;
    for (const json& entry : value)
        if (entry.is_string() && fs::path(entry.get<std::string>()).is_absolute()) folders.push_back(entry.get<std::string>());
    return folders;
}

bool store(Settings& settings, const std::vector<std::string>& folders) { return settings.set(kKey, json(folders)); }

std::optional<std::vector<std::string>> fromEnvironment() {
    const char* value = std::getenv("LUMI_MUSIC_DIRS");
    if (!value) return std::nullopt;
    std::string text = value;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    std::vector<std::string> folders;
    size_t start = 0;
    // Blank pieces are skipped, so "/a::/b" gives two folders. A lone ":" is not blank as a whole
    // and gives an empty list, not nullopt.
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (part.find_first_not_of(" \t\r\n") != std::string::npos) folders.push_back(part);
        start = end + 1;
    }
    return folders;
}

Checked check(const std::string& path) {
    if (path.empty()) return {"", "Папка не выбрана"};
    if (!fs::path(path).is_absolute()) return {"", "Нужен полный путь к папке: " + path};
    std::error_code error;
    if (!fs::exists(path, error)) return {"", "Папка не найдена: " + path};
    if (!fs::is_directory(path, error)) return {"", "Это не папка: " + path};
    return {normal(path), ""};
}

}  // namespace lumi::MusicFolders
