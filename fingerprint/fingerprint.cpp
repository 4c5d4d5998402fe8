#include "fingerprint.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <unordered_map>

namespace lumi::fingerprint {
namespace {

constexpr int kBins = kFrameSize / 2;  // 0 … 511; the Nyquist bin is dropped
constexpr int kPeakTime = 3;           // a peak is the largest within ±3 frames …
constexpr int kPeakBins = 10;          // … and ±10 bins (±78 Hz)
constexpr int kPeaksPerFrame = 5;
constexpr int kFanOut = 6;             // targets per anchor
constexpr int kMaxDt = 63;             // frames; 6 bits
constexpr int kMaxDf = 96;             // bins between anchor and target
constexpr double kStretchedSpread = 2.5;
constexpr float kMaskDecay = 0.06f;    // natural log per frame: about 16 dB a second
constexpr int kMaskWidth = 6;          // bins
// Magnitude under which a bin counts as silent: about -90 dB of a full-scale sine.
constexpr float kFloor = 0.008f;

// FFTW's planner is not thread-safe; plans are made once and executed with new-array calls.
struct Plan {
    float* in;
    fftwf_complex* out;
    fftwf_plan plan;
    Plan()
        : in(fftwf_alloc_real(kFrameSize)), out(fftwf_alloc_complex(kFrameSize / 2 + 1)),
          plan(fftwf_plan_dft_r2c_1d(kFrameSize, in, out, FFTW_ESTIMATE)) {}
};

const Plan& plan() {
    static std::mutex planning;
    std::lock_guard lock(planning);
    static const Plan p;
    return p;
}

const std::vector<float>& window() {
    static const std::vector<float> w = [] {
        std::vector<float> v(kFrameSize);
        for (int i = 0; i < kFrameSize; ++i)
            v[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kFrameSize));
        return v;
    }();
    return w;
}

struct Peak {
    int time;
    int bin;
    float level;
};

// Log-magnitude spectrogram, frames × kBins.
std::vector<float> spectrogram(std::span<const float> mono, int& frames) {
    frames = mono.size() < size_t(kFrameSize) ? 0 : int((mono.size() - kFrameSize) / kHop + 1);
    std::vector<float> levels(size_t(frames) * kBins);
    const Plan& p = plan();
    const auto& w = window();
    float* in = fftwf_alloc_real(kFrameSize);
    fftwf_complex* out = fftwf_alloc_complex(kFrameSize / 2 + 1);
    for (int t = 0; t < frames; ++t) {
        const float* frame = mono.data() + size_t(t) * kHop;
        for (int i = 0; i < kFrameSize; ++i) in[i] = frame[i] * w[i];
        fftwf_execute_dft_r2c(p.plan, in, out);
        float* row = levels.data() + size_t(t) * kBins;
        for (int f = 0; f < kBins; ++f) {
            const float mag = std::hypot(out[f][0], out[f][1]);
            row[f] = mag < kFloor ? -1e9f : std::log(mag);
        }
    }
    fftwf_free(in);
    fftwf_free(out);
    return levels;
}

std::vector<Peak> peaks(const std::vector<float>& levels, int frames) {
    // Separable maximum filter: first along frequency, then along time.
    std::vector<float> byBin(levels.size());
    for (int t = 0; t < frames; ++t) {
        const float* row = levels.data() + size_t(t) * kBins;
        float* outRow = byBin.data() + size_t(t) * kBins;
        for (int f = 0; f < kBins; ++f) {
            float m = -1e30f;
            for (int g = std::max(0, f - kPeakBins); g <= std::min(kBins - 1, f + kPeakBins); ++g)
                m = std::max(m, row[g]);
            outRow[f] = m;
        }
    }
    // A decaying mask: each chosen peak raises a threshold around its bin that sinks
    // slowly, so a held note gives a peak where it starts, not one every few frames;
    // held chords are shared by many songs and would otherwise outvote the rest.
    std::vector<float> mask(kBins, -1e9f);
    std::vector<Peak> found;
    std::vector<Peak> frame;
    for (int t = 0; t < frames; ++t) {
        for (float& m : mask) m -= kMaskDecay;
        frame.clear();
        const float* row = levels.data() + size_t(t) * kBins;
        double mean = 0;
        int counted = 0;
        for (int f = 1; f < kBins; ++f)
            if (row[f] > -1e8f) { mean += row[f]; ++counted; }
        if (counted == 0) continue;
        mean /= counted;
        for (int f = 2; f < kBins - 1; ++f) {  // below 16 Hz is hum, not music
            const float v = row[f];
            if (v < -1e8f || v < mean + 1.0f || v < mask[size_t(f)]) continue;  // must stand out
            bool isMax = true;
            for (int u = std::max(0, t - kPeakTime); isMax && u <= std::min(frames - 1, t + kPeakTime); ++u)
                if (byBin[size_t(u) * kBins + f] > v) isMax = false;
            if (isMax) frame.push_back({t, f, v});
        }
        if (int(frame.size()) > kPeaksPerFrame) {
            std::partial_sort(frame.begin(), frame.begin() + kPeaksPerFrame, frame.end(),
                              [](const Peak& a, const Peak& b) { return a.level > b.level; });
            frame.resize(kPeaksPerFrame);
        }
        std::sort(frame.begin(), frame.end(), [](const Peak& a, const Peak& b) { return a.bin < b.bin; });
        for (const Peak& p : frame)
            for (int g = std::max(0, p.bin - 3 * kMaskWidth); g <= std::min(kBins - 1, p.bin + 3 * kMaskWidth); ++g) {
                const float d = float(g - p.bin) / kMaskWidth;
                mask[size_t(g)] = std::max(mask[size_t(g)], p.level - 0.5f * d * d);
            }
        found.insert(found.end(), frame.begin(), frame.end());
    }
    return found;
}

}  // namespace

std::vector<Landmark> fingerprint(std::span<const float> mono) {
    int frames = 0;
    const auto levels = spectrogram(mono, frames);
    const auto found = peaks(levels, frames);
    std::vector<Landmark> out;
    out.reserve(found.size() * kFanOut);
    for (size_t i = 0; i < found.size(); ++i) {
        const Peak& a = found[i];
        int paired = 0;
        for (size_t j = i + 1; j < found.size() && paired < kFanOut; ++j) {
            const Peak& b = found[j];
            const int dt = b.time - a.time;
            if (dt < 1) continue;
            if (dt > kMaxDt) break;
            if (std::abs(b.bin - a.bin) > kMaxDf) continue;
            const uint32_t hash = (uint32_t(a.bin & 511) << 15) | (uint32_t(b.bin & 511) << 6) | uint32_t(dt);
            out.push_back({hash, uint32_t(a.time)});
            ++paired;
        }
    }
    return out;
}

std::optional<Match> bestMatch(const std::vector<Landmark>& clip, const Lookup& lookup, int minScore, double spread) {
    if (clip.empty()) return std::nullopt;
    std::vector<uint32_t> hashes;
    hashes.reserve(clip.size());
    for (const auto& l : clip) hashes.push_back(l.hash);
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    const auto hits = lookup(hashes);

    // Votes per (track, track time − clip time).
    std::unordered_map<uint64_t, int> votes;
    auto key = [](int64_t track, int diff) { return (uint64_t(track) << 24) ^ uint64_t(uint32_t(diff + (1 << 23)) & 0xFFFFFF); };
    for (const auto& l : clip) {
        const auto at = std::lower_bound(hashes.begin(), hashes.end(), l.hash) - hashes.begin();
        if (size_t(at) >= hits.size()) continue;
        for (const Hit& h : hits[size_t(at)]) ++votes[key(h.track, int(h.time) - int(l.time))];
    }
    // A few percent of speed drift smears the difference over neighbouring frames,
    // so each difference counts its neighbours too.
    std::optional<Match> best;
    for (const auto& [k, n] : votes) {
        const int64_t track = int64_t(k >> 24);
        const int diff = int(k & 0xFFFFFF) - (1 << 23);
        int score = n;
        for (int d : {-1, 1}) {
            const auto it = votes.find(key(track, diff + d));
            if (it != votes.end()) score += it->second;
        }
        if (!best || score > best->score || (score == best->score && n > 0 && track < best->track))
            best = Match{track, score, diff};
    }
    if (!best || best->score < minScore) return std::nullopt;
    // Songs repeat themselves and share keys and chords, so a track that was never
    // played can still gather a few dozen votes spread over all time differences.
    // A real match stands well above that spread.
    int total = 0;
    for (const auto& [k, n] : votes)
        if (int64_t(k >> 24) == best->track) total += n;
    if (best->score < spread * std::sqrt(double(total))) return std::nullopt;
    return best;
}

std::optional<Match> matchClip(std::span<const float> clip, const Lookup& lookup, int minScore) {
    if (auto m = bestMatch(fingerprint(clip), lookup, minScore)) return m;
    std::vector<float> stretched;
    for (double factor : {0.99, 1.01, 0.98, 1.02}) {
        stretched.clear();
        for (double pos = 0; pos + 1 < double(clip.size()); pos += factor) {
            const size_t i = size_t(pos);
            const double frac = pos - double(i);
            stretched.push_back(float(clip[i] * (1 - frac) + clip[i + 1] * frac));
        }
        const auto landmarks = fingerprint(stretched);
        if (landmarks.empty()) return std::nullopt;  // silence stays silence
        // Four more tries are four more chances for a chance match: each must be clearer.
        if (auto m = bestMatch(landmarks, lookup, minScore, kStretchedSpread)) return m;
    }
    return std::nullopt;
}

std::optional<Match> MemoryIndex::matchClip(std::span<const float> clip) const {
    return fingerprint::matchClip(clip, [this](const std::vector<uint32_t>& h) { return lookup(h); });
}

void MemoryIndex::add(int64_t track, const std::vector<Landmark>& landmarks) {
    for (const auto& l : landmarks) hits_[l.hash].push_back({track, l.time});
}

std::vector<std::vector<Hit>> MemoryIndex::lookup(const std::vector<uint32_t>& hashes) const {
    std::vector<std::vector<Hit>> out(hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i)
        if (const auto it = hits_.find(hashes[i]); it != hits_.end()) out[i] = it->second;
    return out;
}

std::optional<Match> MemoryIndex::match(const std::vector<Landmark>& clip, int minScore) const {
    return bestMatch(clip, [this](const std::vector<uint32_t>& h) { return lookup(h); }, minScore);
}

}  // namespace lumi::fingerprint
