// Decoding and measuring real files made here: WAV, MP3 and M4A, against the
// published reference levels and against libebur128.
#include "loudness/loudness.h"
#include "support/audio_files.h"
#include "support/temp_home.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>

namespace lumi::Loudness {
namespace {

namespace fs = std::filesystem;

double dbfs(double level) { return std::pow(10.0, level / 20); }

struct Signal {
    const char* name;
    test::Audio audio;
    std::optional<double> expected;
    bool fullScale = false;
};

std::vector<Signal> referenceSignals() {
    return {
        {"full", test::sine(997, 1.0, 10), 0.0, true},
        {"left", test::sine(997, 1.0, 10, 48000, {1, 0}), -3.01, true},
        {"tenth", test::sine(997, 0.1, 10), -20.0},
        {"tenth-hundredth", test::sine(997, 0.1, 10).then(test::sine(997, 0.01, 10)), -20.0},
        {"tenth-silence", test::sine(997, 0.1, 10).then(test::silence(10)), -20.0},
        {"minus75", test::sine(997, dbfs(-75), 10), std::nullopt},
        {"short", test::sine(997, 1.0, 0.39), std::nullopt},
    };
}

class LoudnessFormats : public testing::TestWithParam<const char*> {};

TEST_P(LoudnessFormats, ReferenceSignals) {
    const std::string extension = GetParam();
    // Lossy coding moves a sine's level by a few thousandths of a dB, except that
    // AAC leaves a full-scale sine 0.45 dB lower (ffmpeg's own meter reads the same).
    const double tolerance = extension == "wav" ? 0.01 : 0.02;
    const double fullScaleTolerance = extension == "m4a" ? 0.5 : tolerance;
    auto folder = test::freshFolder("reference");
    for (auto& signal : referenceSignals()) {
        auto file = test::audioFile(folder, signal.name, signal.audio, extension);
        auto value = measure(file);
        ASSERT_EQ(value.has_value(), signal.expected.has_value())
            << signal.name << "." << extension << " measured " << value.value_or(NAN);
        if (value) {
            EXPECT_NEAR(*value, *signal.expected, signal.fullScale ? fullScaleTolerance : tolerance)
                << signal.name << "." << extension;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, LoudnessFormats, testing::Values("wav", "mp3", "m4a"),
                         [](const auto& param) { return std::string(param.param); });

// EBU Tech 3341, cases 1 to 5: stereo 1 kHz sines at the given levels (dBFS) and
// durations, each expected at -23 LUFS except case 2 at -33.
TEST(LoudnessReference, EbuTech3341) {
    struct Case {
        int number;
        std::vector<std::pair<double, double>> parts;  // level, seconds
        double expected;
    } cases[] = {
        {1, {{-23, 20}}, -23},
        {2, {{-33, 20}}, -33},
        {3, {{-36, 10}, {-23, 60}, {-36, 10}}, -23},
        {4, {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, -23},
        {5, {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23},
    };
    auto folder = test::freshFolder("tech3341");
    for (const auto& c : cases) {
        test::Audio audio{48000, 2, {}};
        for (auto [level, seconds] : c.parts) audio.then(test::sine(1000, dbfs(level), seconds));
        auto value = measure(test::audioFile(folder, "case" + std::to_string(c.number), audio, "wav"));
        ASSERT_TRUE(value) << "case " << c.number;
        EXPECT_NEAR(*value, c.expected, 0.1) << "case " << c.number;
    }
}

// libebur128's integrated loudness of the samples as they were made, at their own rate.
double reference(const test::Audio& audio) {
    ebur128_state* state = ebur128_init(audio.channels, audio.rate, EBUR128_MODE_I);
    ebur128_add_frames_float(state, audio.samples.data(), audio.frames());
    double value = NAN;
    ebur128_loudness_global(state, &value);
    ebur128_destroy(&state);
    return value;
}

TEST(LoudnessReference, AgreesWithLibebur128) {
    struct Case {
        const char* name;
        test::Audio audio;
        const char* extension;
    } cases[] = {
        {"music-44100", test::music(30, 44100, 2, 1), "wav"},
        {"music-48000", test::music(30, 48000, 2, 2), "wav"},
        {"music-96000", test::music(20, 96000, 2, 3), "wav"},
        {"music-mp3", test::music(30, 44100, 2, 4), "mp3"},
        {"music-m4a", test::music(30, 44100, 2, 5), "m4a"},
        {"swells", test::music(20, 44100, 2, 6).then(test::silence(5, 44100)).then(test::music(10, 44100, 2, 7)),
         "wav"},
    };
    auto folder = test::freshFolder("agreement");
    for (auto& c : cases) {
        auto value = measure(test::audioFile(folder, c.name, c.audio, c.extension));
        ASSERT_TRUE(value) << c.name;
        EXPECT_NEAR(*value, reference(c.audio), 0.1) << c.name;
    }
}

TEST(LoudnessReference, MonoIsHeardOnBothChannels) {
    // A mono file plays on both loudspeakers: measured as two equal channels.
    auto mono = test::music(20, 22050, 1, 8);
    test::Audio dual{mono.rate, 2, {}};
    for (float s : mono.samples) dual.samples.insert(dual.samples.end(), {s, s});
    auto value = measure(test::audioFile(test::freshFolder("mono"), "mono", mono, "wav"));
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, reference(dual), 0.1);
}

}  // namespace
}  // namespace lumi::Loudness
