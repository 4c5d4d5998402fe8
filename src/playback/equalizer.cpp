#include "playback/equalizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumi {

bool EqualizerSettings::flat() const {
    std::lock_guard guard(lock_);
    return std::all_of(gains_.begin(), gains_.end(), [](double g) { return g == 0; });
}

EqualizerSettings::Current EqualizerSettings::current() const {
    std::lock_guard guard(lock_);
    return {gains_, version_};
}

std::int64_t EqualizerSettings::version() const {
    std::lock_guard guard(lock_);
    return version_;
}

void EqualizerSettings::setVersion(std::int64_t version) {
    std::lock_guard guard(lock_);
    version_ = version;
}

void EqualizerSettings::set(const std::vector<double>& gains) {
    if (gains.size() != bands) return;
    std::lock_guard guard(lock_);
    std::copy(gains.begin(), gains.end(), gains_.begin());
    ++version_;
}

using Filters = EqualizerSettings::Filters;

void Filters::prepare(const AudioFormat& format) {
    rate_ = format.sampleRate;
    float_ = format.isFloat && format.bitsPerChannel == 32;
    interleaved_ = !format.nonInterleaved;
    memory_.assign(std::max(format.channelsPerFrame, 1u), Memory{});
    version_ = -1;
    live_.clear();
    rampDone_ = rampLength_ = 0;
}

Filters::Coefficients Filters::design(std::size_t band, double gain, double rate) {
    // Bands above the usable range move just below the Nyquist frequency.
    double f = std::min(frequencies[band], 0.45 * rate);
    double A = std::pow(10.0, gain / 40);
    double w0 = 2 * std::numbers::pi * f / rate;
    double alpha = std::sin(w0) / 2;
    double a0 = 1 + alpha / A;
    return {(1 + alpha * A) / a0, -2 * std::cos(w0) / a0, (1 - alpha * A) / a0, -2 * std::cos(w0) / a0,
            (1 - alpha / A) / a0};
}

float Filters::preGain(const Gains& gains) {
    double largest = gains[0];
    for (double g : gains) largest = std::max(largest, g);
    return largest >= 0 ? static_cast<float>(std::pow(10.0, -largest / 40)) : 1.0f;
}

namespace {

inline float clip(double y) {
    return y >= 1 ? 1.0f : y < -1 ? -1.0f : static_cast<float>(y);
}

// Transposed direct form II, five sections in series; state kept in locals so
// the compiler holds it in registers for the whole buffer.
template <std::size_t Bands>
void runBands(const Filters::Coefficients* c, float* s, std::size_t stride, std::size_t frames, float pre,
              double* z) {
    double state[2 * Bands];
    std::copy(z, z + 2 * Bands, state);
    for (std::size_t i = 0; i < frames; ++i) {
        double x = static_cast<double>(pre * s[i * stride]);
        for (std::size_t k = 0; k < Bands; ++k) {
            double y = c[k][0] * x + state[2 * k];
            state[2 * k] = c[k][1] * x - c[k][3] * y + state[2 * k + 1];
            state[2 * k + 1] = c[k][2] * x - c[k][4] * y;
            x = y;
        }
        s[i * stride] = clip(x);
    }
    std::copy(state, state + 2 * Bands, z);
}

}  // namespace

void Filters::run(float* s, std::size_t stride, std::size_t frames, float pre, Memory& state) const {
    if (live_.size() == bands) {
        runBands<bands>(live_.data(), s, stride, frames, pre, state.data());
    } else {
        for (std::size_t i = 0; i < frames; ++i) s[i * stride] = clip(static_cast<double>(pre * s[i * stride]));
    }
    // Absurd gains (or non-finite input) can overflow the filter. Restart it from
    // silence and mute what it spoiled, rather than send NaN to the output.
    if (std::all_of(state.begin(), state.end(), [](double z) { return std::isfinite(z); })) return;
    state.fill(0);
    for (std::size_t i = 0; i < frames; ++i)
        if (std::isnan(s[i * stride])) s[i * stride] = 0;
}

void Filters::process(std::span<const AudioBuffer> buffers, std::size_t frames) {
    if (!float_) return;
    auto now = settings_->current();
    if (now.version != version_) {
        bool running = version_ >= 0 && live_.size() == bands;
        version_ = now.version;
        coefficients_.resize(bands);
        for (std::size_t k = 0; k < bands; ++k) coefficients_[k] = design(k, now.gains[k], rate_);
        preTarget_ = preGain(now.gains);
        // Gains no one can set from the page (a broken value) are not glided from
        // or to: the filters would ring for seconds on the way.
        auto sane = [](const Gains& g) {
            return std::all_of(g.begin(), g.end(), [](double v) { return std::isfinite(v) && std::abs(v) <= 30; });
        };
        bool glide = running && sane(now.gains) && sane(liveGains_);
        liveGains_ = now.gains;
        if (glide) {
            // From wherever the filters are now (a glide may still be on its way).
            start_ = live_;
            preStart_ = pre_;
            rampDone_ = 0;
            rampLength_ = std::max<std::size_t>(1, static_cast<std::size_t>(rampSeconds * rate_));
        } else {
            live_ = coefficients_;
            pre_ = preTarget_;
            rampDone_ = rampLength_ = 0;
        }
    }

    // Short steps along the glide; one step for the whole buffer otherwise.
    constexpr std::size_t step = 32;
    for (std::size_t offset = 0; offset < frames;) {
        std::size_t count = frames - offset;
        if (rampDone_ < rampLength_) {
            count = std::min(count, step);
            rampDone_ = std::min(rampLength_, rampDone_ + count);
            double t = double(rampDone_) / double(rampLength_);
            for (std::size_t k = 0; k < bands; ++k)
                for (std::size_t j = 0; j < 5; ++j) live_[k][j] = start_[k][j] + (coefficients_[k][j] - start_[k][j]) * t;
            pre_ = static_cast<float>(preStart_ + (preTarget_ - preStart_) * t);
            if (rampDone_ == rampLength_) {
                live_ = coefficients_;
                pre_ = preTarget_;
            }
        }
        std::size_t channel = 0;
        for (const AudioBuffer& buffer : buffers) {
            if (!buffer.data) continue;
            std::size_t width = interleaved_ ? buffer.channels : 1;
            auto* samples = static_cast<float*>(buffer.data) + offset * width;
            for (std::size_t d = 0; d < width; ++d) {
                // Channels beyond those the format announced have no filter state: left as they are.
                if (channel >= memory_.size()) break;
                run(samples + d, width, count, pre_, memory_[channel]);
                ++channel;
            }
        }
        offset += count;
    }
}

}  // namespace lumi
