// The gated measurement on samples fed straight to the meter.
#include "loudness/meter.h"
#include "support/audio_files.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumi::Loudness {
namespace {

// The piece size counts floats, two to a stereo frame, so an even value keeps frames whole; min
// shortens the last piece.
std::optional<double> meterOf(const test::Audio& audio, std::size_t piece = 4096) {
    Meter meter;
    for (std::size_t i = 0; i < audio.samples.size(); i += piece)
        meter.add(audio.samples.data() + i, std::min(piece, audio.samples.size() - i));
    return meter.integrated();
}

TEST(LoudnessMeter, KWeightedFullScaleSineIsZero) {
    auto value = meterOf(test::sine(997, 1.0, 10));
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, 0.0, 0.01);
}

TEST(LoudnessMeter, OnlyCompleteBlocksCount) {
    // 19200 frames make one 400 ms block; one frame less makes none.
    auto block = test::sine(997, 0.5, 0.4);
    ASSERT_EQ(block.frames(), blockFrames);
    EXPECT_TRUE(meterOf(block));
    // Two floats are one stereo frame, so 19199 frames remain.
    block.samples.resize(block.samples.size() - 2);
    EXPECT_FALSE(meterOf(block));

    Meter meter;
    // 1.199 s is 57552 frames: two blocks take 38400, and the 19152 left are 48 short of a third.
    // The count of two also means that blocks do not overlap.
    auto two = test::sine(997, 0.5, 0.8 + 0.399);
    meter.add(two.samples.data(), two.samples.size());
    EXPECT_EQ(meter.blocks().size(), 2u);
}

TEST(LoudnessMeter, StateCarriesAcrossPieces) {
    auto audio = test::music(3, 48000);
    auto whole = meterOf(audio, audio.samples.size());
    ASSERT_TRUE(whole);
    // A block is 38400 floats. 14, 2000 and 19202 do not divide that, so some pieces straddle a
    // block's edge, and the filter state and the partial block must both survive between calls.
    for (std::size_t piece : {2u, 14u, 2000u, 19202u}) {
        auto value = meterOf(audio, piece);
        ASSERT_TRUE(value);
        EXPECT_DOUBLE_EQ(*value, *whole) << "pieces of " << piece << " floats";
    }
}

TEST(LoudnessMeter, LoneFloatAtTheEndOfAPieceIsIgnored) {
    auto audio = test::sine(997, 0.1, 1.0);
    Meter clean, odd;
    clean.add(audio.samples.data(), audio.samples.size());
    for (std::size_t i = 0; i < audio.samples.size(); i += 2) {
        // The stray 1000 would show in the blocks if it were measured, or kept to pair with the
        // next piece's first float.
        const float piece[] = {audio.samples[i], audio.samples[i + 1], 1000.0f};
        odd.add(piece, 3);
    }
    EXPECT_EQ(clean.blocks(), odd.blocks());
}

// The -75 and -60 dBFS tones lie either side of the absolute gate at -70. Loud then quiet needs
// the relative gate: equal parts of -20 and -40 average about -23, ten below that is -33, and the
// -40 blocks drop out.
TEST(LoudnessMeter, GatesDropSilenceAndQuietBlocks) {
    struct Case {
        const char* name;
        test::Audio audio;
        std::optional<double> expected;
    } cases[] = {
        {"silence", test::silence(5), std::nullopt},
        {"-75 dBFS", test::sine(997, std::pow(10.0, -75.0 / 20), 5), std::nullopt},
        {"-60 dBFS", test::sine(997, std::pow(10.0, -60.0 / 20), 5), -60.0},
        {"loud then quiet", test::sine(997, 0.1, 10).then(test::sine(997, 0.01, 10)), -20.0},
        {"loud then silent", test::sine(997, 0.1, 10).then(test::silence(10)), -20.0},
    };
    for (auto& c : cases) {
        auto value = meterOf(c.audio);
        ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.name;
        if (value) {
            EXPECT_NEAR(*value, *c.expected, 0.01) << c.name;
        }
    }
}

}  // namespace
}  // namespace lumi::Loudness
