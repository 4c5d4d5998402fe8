#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumi::fingerprint {
struct Landmark;  // fingerprint.h; only its users need the fingerprint library's headers
}

namespace lumi::Loudness {

// Song-recognition landmarks of a track, made from the same decoded audio the
// loudness meter reads (interleaved stereo float at 48 kHz, see decoder.h): the
// audio is mixed to mono and resampled to the fingerprints' 8 kHz as it arrives,
// and fingerprinted at the end. A decode that feeds the meter can feed this too.
class LandmarkFeed {
public:
    // Audio past `limitSeconds` is not kept: a very long file (a whole concert)
    // would otherwise hold hundreds of megabytes.
    explicit LandmarkFeed(double limitSeconds = 20 * 60);
    ~LandmarkFeed();
    LandmarkFeed(const LandmarkFeed&) = delete;
    LandmarkFeed& operator=(const LandmarkFeed&) = delete;

    // One piece of the decoder's output: `count` floats, left and right.
    void add(const float* stereo, std::size_t count);
    // The landmarks of everything added; the feed is empty afterwards.
    std::vector<fingerprint::Landmark> finish();
    // Seconds of audio kept so far.
    double seconds() const;

private:
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> mono_;
    std::size_t limit_;
};

// Asked between pieces of a decode: false ends it early.
using Proceed = std::function<bool()>;

// Decodes `file` on the calling thread (the loudness decoder) and fingerprints it.
// Nothing when the file holds no audio, or `proceed` said stop.
std::optional<std::vector<fingerprint::Landmark>> landmarksOf(const std::filesystem::path& file,
                                                              const Proceed& proceed = {});

}  // namespace lumi::Loudness
