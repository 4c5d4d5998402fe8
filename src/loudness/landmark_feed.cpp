#include "loudness/landmark_feed.h"

#include "loudness/decoder.h"

#include "fingerprint.h"

extern "C" {
#include <libswresample/swresample.h>
}

namespace lumi::Loudness {

namespace {
constexpr int kInRate = 48000;  // what the decoder hands out
struct Stopped {};
}  // namespace

// FFmpeg's resampler, stereo 48 kHz to mono at the fingerprints' rate (its
// low-pass keeps what lies above 4 kHz from folding back into the picture).
struct LandmarkFeed::Resampler {
    SwrContext* context = nullptr;
    std::vector<float> out;

    Resampler() {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, fingerprint::kSampleRate, &stereo,
                                AV_SAMPLE_FMT_FLT, kInRate, 0, nullptr) < 0 ||
            swr_init(context) < 0)
            swr_free(&context);
    }
    ~Resampler() { swr_free(&context); }

    // Converts `frames` stereo frames (none: the tail) and appends the result.
    void convert(const float* stereo, int frames, std::vector<float>& into) {
        if (!context) return;
        int room = swr_get_out_samples(context, frames);
        if (room <= 0) return;
        out.resize(static_cast<std::size_t>(room));
        auto* target = reinterpret_cast<uint8_t*>(out.data());
        const auto* source = reinterpret_cast<const uint8_t*>(stereo);
        int made = swr_convert(context, &target, room, stereo ? &source : nullptr, frames);
        if (made > 0) into.insert(into.end(), out.begin(), out.begin() + made);
    }
};

LandmarkFeed::LandmarkFeed(double limitSeconds)
    : resampler_(std::make_unique<Resampler>()),
      limit_(static_cast<std::size_t>(limitSeconds * fingerprint::kSampleRate)) {}

LandmarkFeed::~LandmarkFeed() = default;

void LandmarkFeed::add(const float* stereo, std::size_t count) {
    if (mono_.size() >= limit_ || count < 2) return;
    resampler_->convert(stereo, static_cast<int>(count / 2), mono_);
}

std::vector<fingerprint::Landmark> LandmarkFeed::finish() {
    if (mono_.size() < limit_) resampler_->convert(nullptr, 0, mono_);
    if (mono_.size() > limit_) mono_.resize(limit_);
    auto landmarks = fingerprint::fingerprint(mono_);
    mono_ = {};
    resampler_ = std::make_unique<Resampler>();
    return landmarks;
}

double LandmarkFeed::seconds() const { return double(mono_.size()) / fingerprint::kSampleRate; }

std::optional<std::vector<fingerprint::Landmark>> landmarksOf(const std::filesystem::path& file,
                                                              const Proceed& proceed) {
    LandmarkFeed feed;
    try {
        bool audio = decode(file, [&](const float* samples, std::size_t count) {
            // Thrown through the decoder's own C++ frames only; it frees what it holds.
            if (proceed && !proceed()) throw Stopped{};
            feed.add(samples, count);
        });
        if (!audio) return std::nullopt;
    } catch (const Stopped&) {
        return std::nullopt;
    }
    return feed.finish();
}

}  // namespace lumi::Loudness
