#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace lumi::Files {

std::optional<std::string> read(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

namespace {

bool leftover(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return false;
    if (name.size() > 6 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
    // mkostemp's six characters after the last dot, and a name before them.
    size_t dot = name.rfind('.');
    if (dot == 0 || dot + 7 != name.size()) return false;
    for (size_t i = dot + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

int sweepLeftovers(const std::filesystem::path& folder) {
    int removed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored) || !leftover(entry.path().filename().string())) continue;
        removed += std::filesystem::remove(entry.path(), ignored) ? 1 : 0;
    }
    return removed;
}

void syncFolder(const std::filesystem::path& folder) {
    // The rename lives in the folder's entries: until they reach the disk, a power
    // cut may bring back the old file (or none) after the new one was reported written.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool writeAtomically(const std::filesystem::path& file, std::string_view data) {
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // Readable like any file the user owns, not just 0600 as mkstemp makes it.
    ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && std::rename(temp.c_str(), file.c_str()) == 0) {
        syncFolder(file.parent_path());
        return true;
    }
    ::unlink(temp.c_str());
    return false;
}

}  // namespace lumi::Files
