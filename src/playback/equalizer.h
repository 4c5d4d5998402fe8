#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

typedef struct _GstElement GstElement;

namespace lumi {

// What the audio stage knows of the stream it feeds to the equalizer.
struct AudioFormat {
    double sampleRate = 0;
    bool isFloat = false;         // floating-point samples in the machine's byte order
    bool nonInterleaved = false;  // one buffer per channel
    unsigned bitsPerChannel = 0;
    unsigned channelsPerFrame = 0;
};

// One buffer of a buffer list: `channels` interleaved channels at `data`.
// A buffer without data is skipped.
struct AudioBuffer {
    unsigned channels = 1;
    void* data = nullptr;
};

// The five band gains (dB) of the graphic equalizer. The main thread changes
// them; the audio thread copies them, with their version, under the lock.
class EqualizerSettings {
public:
    static constexpr std::size_t bands = 5;
    static constexpr std::array<double, bands> frequencies{60, 230, 910, 3600, 14000};
    using Gains = std::array<double, bands>;

    struct Current {
        Gains gains;
        std::int64_t version;
    };

    // True when every gain equals 0 (negative zeros included).
    bool flat() const;
    Current current() const;
    std::int64_t version() const;
    void setVersion(std::int64_t version);
    // Takes exactly five gains and steps the version, even for the same values;
    // any other count is ignored.
    void set(const std::vector<double>& gains);

    // Turns on `stage` (made by EqualizerStage::make) for the item that is
    // playing through it, or for the next one when none is; it stays on until
    // that item ends. Defined with the stage.
    void attach(GstElement* stage);

    class Filters;

private:
    mutable std::mutex lock_;
    Gains gains_{};
    std::int64_t version_ = 0;
};

// Five peaking biquads per channel designed from the gains of one settings
// object, run over 32-bit float buffers in place. Used by one audio stage on
// one thread; only the gains are shared.
class EqualizerSettings::Filters {
public:
    using Coefficients = std::array<double, 5>;  // b0, b1, b2, a1, a2 (a0 = 1)
    using Memory = std::array<double, 2 * bands>;  // z1, z2 of each band

    explicit Filters(EqualizerSettings& settings) : settings_(&settings) {}

    // A new stream format: takes its rate and layout and clears the filter state.
    void prepare(const AudioFormat& format);
    // Filters `frames` frames of every buffer in place. Other sample formats than
    // 32-bit float pass untouched.
    void process(std::span<const AudioBuffer> buffers, std::size_t frames);

    // The cookbook peaking section for `band` with `gain` dB at `rate` Hz.
    static Coefficients design(std::size_t band, double gain, double rate);
    // The factor applied before filtering: half the largest boost taken off.
    static float preGain(const Gains& gains);
    // New gains while audio runs glide from the old filters to the new ones over
    // this long (coefficients and pre-gain moved together in short steps), so a
    // change never steps the output.
    static constexpr double rampSeconds = 0.02;

    double rate() const { return rate_; }
    bool isFloat() const { return float_; }
    bool interleaved() const { return interleaved_; }
    std::int64_t version() const { return version_; }
    const std::vector<Coefficients>& coefficients() const { return coefficients_; }
    const std::vector<Memory>& memory() const { return memory_; }

private:
    void run(float* samples, std::size_t stride, std::size_t frames, float pre, Memory& state) const;

    EqualizerSettings* settings_;
    double rate_ = 44100;
    bool float_ = false;
    bool interleaved_ = false;
    std::int64_t version_ = -1;
    std::vector<Coefficients> coefficients_;  // the design of the current gains
    std::vector<Memory> memory_;
    // The glide: the filters in use now, and the step towards the design.
    std::vector<Coefficients> live_;
    Gains liveGains_{};  // the gains of the design the glide goes to
    std::vector<Coefficients> start_;
    float pre_ = 1;
    float preStart_ = 1;
    float preTarget_ = 1;
    std::size_t rampDone_ = 0;
    std::size_t rampLength_ = 0;
};

}  // namespace lumi
