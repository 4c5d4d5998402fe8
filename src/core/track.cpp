/*
 * Checks and reads track objects that arrive as JSON. from() and list() let a value in only after
 * validId() accepts its id. The accessors then look fields up in the kept JSON and fall back to an
 * empty string or zero.
 */
#include "core/track.h"

#include <algorithm>

namespace lumi {

namespace {
// ASCII ranges, so the answer does not depend on the locale.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool allowed(char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool Track::validId(const std::string& id) {
    // Must come first, as the next line reads id[2]: "ab:" has 3 characters and fails, "ab:x" has
    // 4 and passes.
    if (id.size() < 4 || id.size() > 67) return false;
    if (!lower(id[0]) || !lower(id[1]) || id[2] != ':') return false;
    return std::all_of(id.begin() + 3, id.end(), allowed);
}

std::optional<Track> Track::from(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("id");
    if (it == value.end() || !it->is_string() || !validId(it->get_ref<const std::string&>())) return std::nullopt;
    return Track(value);
}

std::vector<Track> Track::list(const json& value) {
    std::vector<Track> tracks;
    if (!value.is_array()) return tracks;
    for (const auto& element : value)
        if (auto track = from(element)) tracks.push_back(std::move(*track));
    return tracks;
}

// A missing key and a value of another type both give an empty string, so get() cannot throw.
std::string Track::text(const char* key) const {
    auto it = raw_.find(key);
    return it != raw_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double Track::duration() const {
    auto it = raw_.find("duration");
    return it != raw_.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string Track::stem(std::string id) {
    std::replace(id.begin(), id.end(), ':', '_');
    return id;
}

}  // namespace lumi
