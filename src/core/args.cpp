/*
 * Reads typed values out of one JSON object, testing the type before each conversion so that a
 * mismatch gives a default instead of an exception. The readers share value, which turns a missing
 * key into a JSON null, so absence and a wrong type take the same path.
 */
#include "core/args.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumi {

const json& Args::value(const char* key) const {
    // Static, so the returned reference stays valid after the call.
    static const json null;
    auto it = object_.find(key);
    return it == object_.end() ? null : *it;
}

std::string Args::text(const char* key, const std::string& fallback) const {
    const json& v = value(key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

long long Args::integer(const char* key) const {
    constexpr long long most = std::numeric_limits<long long>::max();
    const json& v = value(key);
    // Must come before the next test, which is true for unsigned numbers as well:
    // 18446744073709551615 is capped at the signed maximum here instead of wrapping to -1.
    if (v.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), most));
    if (v.is_number_integer()) return v.get<long long>();
    if (!v.is_number_float()) return 0;
    // Out-of-range values saturate instead of being undefined behaviour.
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // 9.2e18 lies just below 2^63, so a value that reaches the final cast fits.
    if (d >= 9.2e18) return most;
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
}

double Args::number(const char* key, double fallback) const {
    const json& v = value(key);
    return v.is_number() ? v.get<double>() : fallback;
}

double Args::seconds(const char* key, double fallback, double most) const {
    double given = number(key, fallback);
    // std::clamp would pass NaN through. It also needs `most` to be at least 0.
    if (std::isnan(given)) return fallback;
    return std::clamp(given, 0.0, most);
}

float Args::real32(const char* key, float fallback) const {
    const json& v = value(key);
    return v.is_number() ? static_cast<float>(v.get<double>()) : fallback;
}

bool Args::flag(const char* key, bool fallback) const {
    const json& v = value(key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

std::vector<Track> Args::tracks(const char* key) const { return Track::list(value(key)); }

std::optional<Track> Args::track(const char* key) const { return Track::from(value(key)); }

std::vector<double> Args::numbers(const char* key) const {
    std::vector<double> out;
    const json& v = value(key);
    if (!v.is_array()) return out;
    out.reserve(v.size());
    // Other types become 0.0 rather than being skipped, so positions hold: [1, "x", 3] gives 1, 0,
    // 3.
    for (const auto& element : v) out.push_back(element.is_number() ? element.get<double>() : 0.0);
    return out;
}

}  // namespace lumi
