#pragma once

// Landmark fingerprints for recognising music from a short, noisy recording.
//
// The spectrogram's strongest local peaks stand up to noise, a narrow band and
// echo far better than the rest of the picture, so each peak ("anchor") is paired
// with a few peaks just after it; the two frequencies and their distance in time
// make a 24-bit hash, kept with the anchor's time. A clip matches a track when many
// of its hashes are found in the track at one constant time difference.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace lumi::fingerprint {

// Input is mono at this rate; everything above 4 kHz is left out on purpose
// (a laptop microphone and a room keep little of it).
inline constexpr int kSampleRate = 8000;
inline constexpr int kFrameSize = 1024;
inline constexpr int kHop = 256;
inline constexpr double kFrameSeconds = double(kHop) / kSampleRate;  // 32 ms

struct Landmark {
    uint32_t hash = 0;  // 24 bits: anchor bin, target bin, frames between them
    uint32_t time = 0;  // the anchor's frame
};

// Hashes of a whole signal, in time order. Silence gives none.
std::vector<Landmark> fingerprint(std::span<const float> mono);

// One catalogue landmark found under a hash.
struct Hit {
    int64_t track = 0;
    uint32_t time = 0;
};

struct Match {
    int64_t track = 0;
    int score = 0;          // landmarks agreeing on one time difference
    int offsetFrames = 0;   // where in the track the clip starts
    double offsetSeconds() const { return offsetFrames * kFrameSeconds; }
};

// Below this many agreeing landmarks a best guess is answered as no match; chosen
// from bench/fingerprint_bench (clips of music outside the catalogue stay under it).
inline constexpr int kMinScore = 20;

// Votes the clip's landmarks by (track, time difference) and answers the track with
// the most votes at one difference, if it reaches minScore and stands clearly above
// the votes the same track got at other differences. lookup gives the
// catalogue's landmarks for each hash of the clip in one call (the clip's hashes,
// deduplicated), as a list per hash in the same order.
using Lookup = std::function<std::vector<std::vector<Hit>>(const std::vector<uint32_t>& hashes)>;
// spread: how far above the square root of all the track's votes the best must stand.
inline constexpr double kSpread = 2.0;
std::optional<Match> bestMatch(const std::vector<Landmark>& clip, const Lookup& lookup,
                               int minScore = kMinScore, double spread = kSpread);

// Matches a recorded clip (mono at kSampleRate): as it is, and when that fails, played
// one and two percent faster and slower, since a turntable, tape or resampling
// player may run off speed and the hashes hold exact frequencies.
std::optional<Match> matchClip(std::span<const float> clip, const Lookup& lookup, int minScore = kMinScore);

// A catalogue in memory, for tests and benchmarks; the service keeps its own in a database.
class MemoryIndex {
public:
    void add(int64_t track, const std::vector<Landmark>& landmarks);
    std::vector<std::vector<Hit>> lookup(const std::vector<uint32_t>& hashes) const;
    std::optional<Match> match(const std::vector<Landmark>& clip, int minScore = kMinScore) const;
    std::optional<Match> matchClip(std::span<const float> clip) const;

private:
    std::unordered_map<uint32_t, std::vector<Hit>> hits_;
};

}  // namespace lumi::fingerprint
