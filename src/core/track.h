#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace lumi {

using json = nlohmann::json;

// One track exactly as the web UI sent it. `raw` is kept whole; the accessors
// derive their values from it on every call and never fail.
class Track {
public:
    // A track, or nothing when `value` is not an object with a valid "id".
    static std::optional<Track> from(const json& value);
    // The valid track objects of an array, in order; anything else gives none.
    static std::vector<Track> list(const json& value);
    // Whether `id` as a whole is two lower-case letters, ":" and 1 to 64 of [A-Za-z0-9_-].
    static bool validId(const std::string& id);
    // `id` with every ":" replaced by "_".
    static std::string stem(std::string id);

    const json& raw() const { return raw_; }
    std::string id() const { return text("id"); }
    std::string title() const { return text("title"); }
    std::string artist() const { return text("artist"); }
    std::string cover() const { return text("cover"); }
    double duration() const;
    std::string fileStem() const { return stem(id()); }

private:
    explicit Track(json raw) : raw_(std::move(raw)) {}
    std::string text(const char* key) const;

    json raw_;
};

}  // namespace lumi
