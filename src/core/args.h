#pragma once

#include "core/track.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace lumi {

// The arguments of one bridge message, read by key. A missing key or a value of
// another JSON type gives the rule's default; reading never fails.
class Args {
public:
    explicit Args(json object) : object_(object.is_object() ? std::move(object) : json::object()) {}

    std::string text(const char* key, const std::string& fallback) const;
    long long integer(const char* key) const;  // integer part, toward zero
    double number(const char* key, double fallback) const;
    // A time in seconds from 0 to `most`: a missing value, another type or NaN gives
    // `fallback`; anything outside (negative, ±Infinity, 1e308) ends at the nearer bound.
    double seconds(const char* key, double fallback, double most) const;
    float real32(const char* key, float fallback) const;
    bool flag(const char* key, bool fallback) const;
    std::vector<Track> tracks(const char* key) const;
    std::optional<Track> track(const char* key) const;
    std::vector<double> numbers(const char* key) const;
    // The raw value under `key`, or null.
    const json& value(const char* key) const;

private:
    json object_;
};

}  // namespace lumi
