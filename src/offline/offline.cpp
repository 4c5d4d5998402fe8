#include "offline/offline.h"

#include "app/paths.h"

namespace lumi {

std::string Offline::lyricsName(const std::string& id) {
    std::string name;
    name.reserve(id.size());
    for (size_t i = 0; i < id.size();) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (allowed) {
            name += static_cast<char>(c);
            ++i;
            continue;
        }
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        size_t next = i + 1;
        while (next < id.size() && next < i + length && (static_cast<unsigned char>(id[next]) & 0xC0) == 0x80) ++next;
        name += '_';
        i = next;
    }
    return name;
}

std::filesystem::path Offline::lyricsFile(const std::string& id) { return Paths::lyrics() / (lyricsName(id) + ".json"); }

}  // namespace lumi
