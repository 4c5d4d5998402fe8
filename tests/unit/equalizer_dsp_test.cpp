/*
 * Checks the equalizer from stored gains to filtered samples. EqualizerSettings holds five gains
 * and a version that steps with every accepted set; a Filters object refers to one such settings
 * object, learns the stream format in prepare, and picks up newer gains at its next process call.
 * The design tests examine coefficients and their response without audio. The filter tests prepare
 * first, run samples through in place, and mostly measure peaks after the filter has settled,
 * because the start of a buffer still holds the transient.
 */
#include "playback/equalizer.h"
#include "support/audio_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace lumi {
namespace {

using Filters = EqualizerSettings::Filters;
using Gains = std::vector<double>;

AudioFormat floatFormat(double rate, unsigned channels, bool planar = false) {
    return AudioFormat{.sampleRate = rate, .isFloat = true, .nonInterleaved = planar, .bitsPerChannel = 32,
                       .channelsPerFrame = channels};
}

// Largest magnitude of one channel from frame `from` on (after the filter has settled).
double peak(const std::vector<float>& samples, unsigned channels, unsigned channel, std::size_t from) {
    // The start index is in samples, not frames: frame 3 of channel 1 in stereo is 3 * 2 + 1 = 7.
    // NaN samples go unnoticed here, since std::max keeps `largest` when the comparison is false,
    // so tests that care about NaN check for it separately.
    double largest = 0;
    for (std::size_t i = from * channels + channel; i < samples.size(); i += channels)
        largest = std::max(largest, std::abs(static_cast<double>(samples[i])));
    return largest;
}

// Filters in place through a single buffer. The frame count is the sample count divided by the
// channels, so an empty vector makes a call with zero frames.
void processInterleaved(Filters& filters, std::vector<float>& samples, unsigned channels) {
    AudioBuffer buffer{channels, samples.data()};
    filters.process(std::span(&buffer, 1), samples.size() / channels);
}

// Evaluates the section's transfer function on the unit circle. The coefficients are ordered b0,
// b1, b2, a1, a2, already divided by a0, hence the literal 1.0 in the denominator. At 0 Hz both z1
// and z2 are 1, at half the sample rate z1 is -1.
double responseDb(const Filters::Coefficients& c, double frequency, double rate) {
    auto z1 = std::polar(1.0, -2 * std::numbers::pi * frequency / rate);
    auto z2 = z1 * z1;
    return 20 * std::log10(std::abs((c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2)));
}

TEST(EqualizerSettings, SetTakesExactlyFiveGainsAndAlwaysStepsTheVersion) {
    EqualizerSettings eq;
    EXPECT_EQ(eq.version(), 0);
    // A list of the wrong length is ignored as a whole: neither the gains nor the version change.
    for (const Gains& wrong : {Gains{}, Gains{1, 2, 3, 4}, Gains{1, 2, 3, 4, 5, 6}}) {
        eq.set(wrong);
        EXPECT_EQ(eq.version(), 0) << wrong.size() << " gains";
        EXPECT_TRUE(eq.flat());
    }
    // Setting equal gains again still counts, so two calls give version 2.
    eq.set({1, 2, 3, 4, 5});
    eq.set({1, 2, 3, 4, 5});
    auto current = eq.current();
    EXPECT_EQ(current.version, 2);
    EXPECT_EQ(current.gains, (EqualizerSettings::Gains{1, 2, 3, 4, 5}));
    // The next set continues from the given number: 41 becomes 42.
    eq.setVersion(41);
    eq.set({0, 0, 0, 0, 0});
    EXPECT_EQ(eq.version(), 42);
}

TEST(EqualizerSettings, FlatOnlyWhenEveryGainIsZero) {
    struct Case {
        Gains gains;
        bool flat;
    } cases[] = {
        {{0, 0, 0, 0, 0}, true},
        {{-0.0, -0.0, -0.0, -0.0, -0.0}, true},
        {{0, 0, 0, 0, 1e-9}, false},
        {{-3, 0, 0, 0, 0}, false},
        {{0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0}, false},
    };
    // Negative zero compares equal to zero and is flat. NaN compares unequal to everything, so it
    // must count as not flat, and even 1e-9 is not rounded away.
    for (const auto& c : cases) {
        EqualizerSettings eq;
        eq.set(c.gains);
        EXPECT_EQ(eq.flat(), c.flat) << testing::PrintToString(c.gains);
    }
}

TEST(EqualizerDesign, PeakingSectionsOfTheCookbookForm) {
    for (double rate : {22050.0, 44100.0, 48000.0, 96000.0}) {
        for (std::size_t band = 0; band < EqualizerSettings::bands; ++band) {
            for (double gain : {-12.0, -0.5, 3.0, 12.0}) {
                auto c = Filters::design(band, gain, rate);
                // In a peaking section b1 and a1 are the same expression, -2 cos(w0) / a0, so they
                // match exactly and not just within a tolerance.
                EXPECT_EQ(c[1], c[3]) << band << " at " << rate;
            }
            // At 0 dB the numerator equals the denominator, so the section passes its input
            // unchanged at every frequency.
            auto identity = Filters::design(band, 0, rate);
            EXPECT_EQ(identity[0], 1.0);
            EXPECT_EQ(identity[1], identity[3]);
            EXPECT_EQ(identity[2], identity[4]);
        }
    }
}

TEST(EqualizerDesign, MagnitudeResponse) {
    struct Case {
        std::size_t band;
        double gain, rate, frequency, expectedDb;
    } cases[] = {
        {0, 6, 44100, 60, 6},         // the gain at the centre
        {0, 6, 44100, 0, 0},          // none at DC
        {0, 6, 44100, 22050, 0},      // none at half the sample rate
        {2, -6, 48000, 910, -6},
        {4, 6, 44100, 14000, 6},      // 14 kHz is kept where it fits
        {4, 6, 48000, 14000, 6},
        {4, 6, 22050, 9922.5, 6},     // else it moves to 0.45 fs
        {4, 6, 22050, 11025, 0},
    };
    // At 22,050 Hz the highest usable frequency is 11,025, below the 14 kHz band, so the centre
    // moves to 0.45 * 22,050 = 9922.5 and has the full 6 dB there.
    for (const auto& c : cases) {
        auto coefficients = Filters::design(c.band, c.gain, c.rate);
        EXPECT_NEAR(responseDb(coefficients, c.frequency, c.rate), c.expectedDb, 1e-9)
            << "band " << c.band << " " << c.gain << " dB at " << c.rate << ", " << c.frequency << " Hz";
    }
    // At 22.05 kHz the 14 kHz band would lie beyond the Nyquist frequency: its peak is below it.
    auto moved = Filters::design(4, 6, 22050);
    EXPECT_GT(responseDb(moved, 9922.5, 22050), responseDb(moved, 9000, 22050));
    EXPECT_GT(responseDb(moved, 9922.5, 22050), responseDb(moved, 10800, 22050));
}

TEST(EqualizerDesign, PreGainTakesOffHalfTheLargestBoost) {
    struct Case {
        Gains gains;
        double expected;
    } cases[] = {
        {{12, 0, 0, 0, 0}, std::pow(10.0, -12.0 / 40)},
        {{3, 12, -20, 6, 0}, std::pow(10.0, -12.0 / 40)},
        {{-6, -3, 0, -3, -6}, 1},
        {{-6, -3, -1, -3, -6}, 1},
        {{0, 0, 0, 0, 0}, 1},
    };
    // The pre-gain halves the largest boost in decibels: 12 dB gives -6 dB, or 10^(-12/40) =
    // 0.501. In the second row 12 wins over -20, as only boosts count. With cuts alone the factor
    // stays 1; the largest gain of -1 dB must not turn into amplification.
    for (const auto& c : cases) {
        EqualizerSettings::Gains gains;
        std::copy(c.gains.begin(), c.gains.end(), gains.begin());
        EXPECT_FLOAT_EQ(Filters::preGain(gains), static_cast<float>(c.expected)) << testing::PrintToString(c.gains);
    }
    EXPECT_NEAR(Filters::preGain({12, 0, 0, 0, 0}), 0.501, 0.001);
}

TEST(EqualizerFilters, PrepareReadsTheFormatAndClearsTheState) {
    EqualizerSettings eq;
    Filters filters(eq);
    EXPECT_EQ(filters.rate(), 44100);
    EXPECT_FALSE(filters.isFloat());
    // -1 differs from the settings' initial version 0, so no gains count as designed yet.
    EXPECT_EQ(filters.version(), -1);

    filters.prepare(floatFormat(48000, 2));
    EXPECT_EQ(filters.rate(), 48000);
    EXPECT_TRUE(filters.isFloat());
    EXPECT_TRUE(filters.interleaved());
    ASSERT_EQ(filters.memory().size(), 2u);
    eq.set({6, 6, 6, 6, 6});
    auto samples = test::sineFrames(1000, 0.5, 48000, 256, 2);
    processInterleaved(filters, samples, 2);
    EXPECT_EQ(filters.version(), 1);
    EXPECT_NE(filters.memory()[0], Filters::Memory{});

    filters.prepare(AudioFormat{.sampleRate = 22050, .isFloat = true, .nonInterleaved = true, .bitsPerChannel = 32,
                                .channelsPerFrame = 0});
    EXPECT_FALSE(filters.interleaved());
    // The settings are still at version 1, but preparing again forgets the designed version,
    // because coefficients made for 48,000 Hz do not fit 22,050 Hz.
    EXPECT_EQ(filters.version(), -1);
    ASSERT_EQ(filters.memory().size(), 1u);  // at least one channel
    EXPECT_EQ(filters.memory()[0], Filters::Memory{});

    // Floating point of another width is not ours to touch.
    filters.prepare(AudioFormat{.sampleRate = 48000, .isFloat = true, .bitsPerChannel = 64, .channelsPerFrame = 2});
    EXPECT_FALSE(filters.isFloat());
}

TEST(EqualizerFilters, BandGainIsHeardOnASine) {
    struct Case {
        Gains gains;
        double frequency, rate, factor;
    } cases[] = {
        {{0, 0, -6, 0, 0}, 910, 48000, std::pow(10.0, -6.0 / 20)},
        {{0, 0, 6, 0, 0}, 910, 48000, std::pow(10.0, 3.0 / 20)},  // +6 dB less the 3 dB pre-gain
        {{6, 0, 0, 0, 0}, 60, 44100, std::pow(10.0, 3.0 / 20)},
        {{0, 0, 0, 0, 0}, 910, 48000, 1},
    };
    for (const auto& c : cases) {
        EqualizerSettings eq;
        eq.set(c.gains);
        Filters filters(eq);
        filters.prepare(floatFormat(c.rate, 2));
        auto samples = test::sineFrames(c.frequency, 0.5, c.rate, static_cast<std::size_t>(c.rate), 2);
        processInterleaved(filters, samples, 2);
        // One second of sound is filtered and only the second half measured, which leaves the
        // transient out. For the 6 dB boost at 910 Hz the expected peak is 0.5 * 10^(3/20), about
        // 0.706; the cut has no pre-gain and gives about 0.251.
        auto settled = static_cast<std::size_t>(c.rate / 2);
        for (unsigned channel = 0; channel < 2; ++channel)
            EXPECT_NEAR(peak(samples, 2, channel, settled), 0.5 * c.factor, 0.005)
                << testing::PrintToString(c.gains) << " " << c.frequency << " Hz";
    }
}

TEST(EqualizerFilters, PreGainScalesTheInputBeforeFiltering) {
    // Far from the boosted 60 Hz band only the pre-gain is left.
    EqualizerSettings eq;
    eq.set({12, 0, 0, 0, 0});
    Filters filters(eq);
    filters.prepare(floatFormat(48000, 1));
    auto samples = test::sineFrames(10000, 0.8, 48000, 48000, 1);
    processInterleaved(filters, samples, 1);
    // 0.8 * 0.501 is about 0.401: at 10 kHz the 60 Hz boost no longer makes up for the pre-gain.
    EXPECT_NEAR(peak(samples, 1, 0, 24000), 0.8 * std::pow(10.0, -12.0 / 40), 0.003);
}

TEST(EqualizerFilters, FlatGainsPassSamplesExceptBeyondFullScale) {
    EqualizerSettings eq;
    Filters filters(eq);
    filters.prepare(floatFormat(44100, 2));
    std::vector<float> samples{0.25f, -0.75f, 1.0f, -1.0f, 1.5f, -2.0f, 0.999f, -0.5f, 1e-30f, 0.0f, 3e38f, -3e38f};
    auto expected = samples;
    // Only 1.5, -2 and the two 3e38 values change. The comparison is exact, so 1e-30 must survive
    // as it is and flat gains may not add rounding.
    for (auto& s : expected) s = std::clamp(s, -1.0f, 1.0f);
    processInterleaved(filters, samples, 2);
    EXPECT_EQ(samples, expected);
}

TEST(EqualizerFilters, InterleavedAndPlanarBuffersGiveTheSameResult) {
    EqualizerSettings eq;
    eq.set({4, -3, 8, -6, 5});
    auto left = test::sineFrames(200, 0.6, 44100, 2048, 1);
    auto right = test::sineFrames(3000, 0.4, 44100, 2048, 1);

    Filters interleavedFilters(eq);
    interleavedFilters.prepare(floatFormat(44100, 2));
    std::vector<float> interleaved(4096);
    for (std::size_t i = 0; i < 2048; ++i) interleaved[2 * i] = left[i], interleaved[2 * i + 1] = right[i];
    processInterleaved(interleavedFilters, interleaved, 2);

    Filters planarFilters(eq);
    planarFilters.prepare(floatFormat(44100, 2, /*planar=*/true));
    // The empty buffer must not use up a channel either: `right` has to be filtered with the
    // second channel's memory to match the interleaved run.
    AudioBuffer planes[] = {{1, left.data()}, {1, nullptr}, {1, right.data()}};  // an empty buffer is skipped
    planarFilters.process(planes, 2048);

    for (std::size_t i = 0; i < 2048; ++i) {
        // Exact equality holds only while both layouts do the same arithmetic in the same order
        // for each channel.
        ASSERT_EQ(interleaved[2 * i], left[i]) << i;
        ASSERT_EQ(interleaved[2 * i + 1], right[i]) << i;
    }
    EXPECT_EQ(interleavedFilters.memory(), planarFilters.memory());
    EXPECT_NE(planarFilters.memory()[0], planarFilters.memory()[1]);  // one state per channel
}

TEST(EqualizerFilters, ChannelsBeyondTheFormatAreLeftAlone) {
    EqualizerSettings eq;
    eq.set({0, 0, -12, 0, 0});
    auto original = test::sineFrames(910, 0.5, 48000, 4800, 3);

    Filters interleaved(eq);
    interleaved.prepare(floatFormat(48000, 2));
    auto samples = original;
    // The buffer has three channels but the format two, so the step from frame to frame must
    // follow the buffer. Stepping by two would filter samples of the third channel. The -12 dB cut
    // brings 0.5 down to about 0.126, under the 0.2 limit.
    processInterleaved(interleaved, samples, 3);
    EXPECT_LT(peak(samples, 3, 0, 2400), 0.2);
    EXPECT_LT(peak(samples, 3, 1, 2400), 0.2);
    for (std::size_t i = 2; i < samples.size(); i += 3) ASSERT_EQ(samples[i], original[i]);

    Filters planar(eq);
    planar.prepare(floatFormat(48000, 1, /*planar=*/true));
    auto first = test::sineFrames(910, 0.5, 48000, 4800, 1), second = first;
    AudioBuffer planes[] = {{1, first.data()}, {1, second.data()}};
    // The format has one channel, so the second plane has no filter memory and must come back
    // unchanged.
    planar.process(planes, 4800);
    EXPECT_LT(peak(first, 1, 0, 2400), 0.2);
    EXPECT_EQ(second, test::sineFrames(910, 0.5, 48000, 4800, 1));
}

TEST(EqualizerFilters, OtherSampleFormatsPassUntouched) {
    EqualizerSettings eq;
    eq.set({12, 12, 12, 12, 12});
    for (unsigned bits : {16u, 24u, 32u}) {
        Filters filters(eq);
        filters.prepare(AudioFormat{.sampleRate = 44100, .isFloat = false, .bitsPerChannel = bits,
                                    .channelsPerFrame = 2});
        std::vector<std::int32_t> samples(512);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>(i * 977 % 65536) - 32768;
        auto original = samples;
        AudioBuffer buffer{2, samples.data()};
        // The vector holds 2048 bytes. A 16-bit stereo frame takes 4 bytes, which makes 512
        // frames; at 32 bits it takes 8, which makes 256. The frame counts therefore stay within
        // the data.
        filters.process(std::span(&buffer, 1), bits == 16 ? 512 : 256);
        EXPECT_EQ(samples, original) << bits << "-bit integers";
        EXPECT_TRUE(filters.memory()[0] == Filters::Memory{});
    }
}

TEST(EqualizerFilters, NewGainsTakeEffectAtTheNextBufferWithContinuousState) {
    EqualizerSettings eq;
    Filters filters(eq);
    filters.prepare(floatFormat(48000, 1));
    auto first = test::sineFrames(910, 0.5, 48000, 4800, 1);
    processInterleaved(filters, first, 1);
    // Measured from frame 0, because flat gains have no transient to wait for.
    EXPECT_NEAR(peak(first, 1, 0, 0), 0.5, 0.001);
    auto before = filters.memory();

    eq.set({0, 0, -12, 0, 0});
    std::vector<float> none;
    processInterleaved(filters, none, 1);  // a redesign, nothing filtered
    EXPECT_EQ(filters.version(), 1);
    EXPECT_EQ(filters.memory(), before);  // the state is kept across the redesign

    auto next = test::sineFrames(910, 0.5, 48000, 9600, 1);
    processInterleaved(filters, next, 1);
    // The tone settles at 0.5 * 0.251, about 0.126, without another prepare call.
    EXPECT_NEAR(peak(next, 1, 0, 4800), 0.5 * std::pow(10.0, -12.0 / 20), 0.003);
}

TEST(EqualizerFilters, AnyGainsGiveFiniteSamplesWithinFullScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Gains cases[] = {
        {1e6, 0, 0, 0, 0}, {-1e6, 0, 0, 0, 0}, {nan, 0, 0, 0, 0}, {0, 0, nan, nan, nan}, {inf, -inf, 0, 0, 0},
        {-inf, 0, 0, 0, 0}, {1e300, 1e300, 1e300, 1e300, 1e300}, {400, 0, -400, 0, 0}, {60, 60, 60, 60, 60},
    };
    for (double rate : {22050.0, 44100.0, 48000.0}) {
        for (const auto& gains : cases) {
            EqualizerSettings eq;
            eq.set(gains);
            Filters filters(eq);
            filters.prepare(floatFormat(rate, 2));
            auto samples = test::sineFrames(60, 1.0, rate, 8192, 2);
            // Each seventh sample s becomes 1 - s, which can reach 2, so the input itself goes
            // beyond full scale. As 7 is odd, the changes alternate between the two interleaved
            // channels.
            for (std::size_t i = 0; i < samples.size(); i += 7) samples[i] = 1.0f - samples[i];  // plus some noise
            processInterleaved(filters, samples, 2);
            for (float s : samples) {
                ASSERT_TRUE(std::isfinite(s)) << testing::PrintToString(gains) << " at " << rate;
                ASSERT_LE(std::abs(s), 1.0f) << testing::PrintToString(gains) << " at " << rate;
            }
            // Sane gains bring the sound back.
            eq.set({0, 0, -6, 0, 0});
            // The same Filters object goes on without prepare, so an infinity or NaN left in its
            // memory by the extreme gains would show up here. The first 4096 frames give the state
            // time to recover.
            auto after = test::sineFrames(910, 0.5, rate, 8192, 2);
            processInterleaved(filters, after, 2);
            EXPECT_NEAR(peak(after, 2, 0, 4096), 0.5 * std::pow(10.0, -6.0 / 20), 0.01)
                << testing::PrintToString(gains) << " at " << rate;
        }
    }
}

TEST(EqualizerFilters, NonFiniteInputDoesNotSilenceTheRest) {
    EqualizerSettings eq;
    eq.set({3, 0, 0, 0, 0});
    Filters filters(eq);
    filters.prepare(floatFormat(48000, 1));
    // A recursive filter feeds its past back into each new sample, so a single NaN kept in the
    // memory would spoil all later output.
    std::vector<float> bad(256, std::numeric_limits<float>::quiet_NaN());
    processInterleaved(filters, bad, 1);
    for (float s : bad) ASSERT_FALSE(std::isnan(s));
    auto after = test::sineFrames(910, 0.5, 48000, 4800, 1);
    processInterleaved(filters, after, 1);
    // The 3 dB boost at 60 Hz brings a pre-gain of 10^(-3/40) = 0.841, so the 910 Hz tone returns
    // at about 0.42, just above the limit.
    EXPECT_GT(peak(after, 1, 0, 2400), 0.4);
}

}  // namespace
}  // namespace lumi
