// Gapless joins on the real pipeline, judged by the samples that reach the
// output: a continuous tone cut into two files comes out whole, each part at the
// gain it was given from its first sample, and the item that follows becomes
// current without an end of the one before.
#include "playback/gain_stage.h"
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace lumi {
namespace {

namespace fs = std::filesystem;
using Status = MediaItem::Status;

constexpr double tone = 997, amplitude = 0.5;
constexpr int rate = 48000;

// The tone cut at `at` seconds into two files that continue each other's phase.
std::pair<fs::path, fs::path> cutTone(const fs::path& folder, double at, double seconds) {
    test::Audio whole = test::sine(tone, amplitude, seconds, rate);
    auto cut = static_cast<std::size_t>(std::llround(at * rate)) * 2;
    test::Audio first{rate, 2, {whole.samples.begin(), whole.samples.begin() + cut}};
    test::Audio second{rate, 2, {whole.samples.begin() + cut, whole.samples.end()}};
    return {test::audioFile(folder, "first", first, "wav"), test::audioFile(folder, "second", second, "wav")};
}

// The largest step between neighbouring samples.
double largestStep(const std::vector<float>& x) {
    double largest = 0;
    for (std::size_t i = 1; i < x.size(); ++i) largest = std::max(largest, double(std::abs(x[i] - x[i - 1])));
    return largest;
}

struct Rig {
    Rig() {
        test::initGStreamer();
        backend = std::make_unique<GstBackend>(dispatcher, eq, test::Tap::description(/*sync=*/false));
        tap = std::make_unique<test::Tap>(backend->output());
        backend->watchEnd([this](const MediaItem* item) { ends.push_back(item); });
        backend->watchAdvance([this](const MediaItem* item) {
            advances.push_back(item);
            currentAtAdvance = backend->currentItem().get();
        });
    }
    ~Rig() { backend.reset(); }

    EqualizerSettings eq;
    GlibDispatcher dispatcher;
    std::unique_ptr<GstBackend> backend;
    std::unique_ptr<test::Tap> tap;
    std::vector<const MediaItem*> ends;
    std::vector<const MediaItem*> advances;
    const MediaItem* currentAtAdvance = nullptr;
};

TEST(GaplessPlayback, ACutToneComesOutWholeAcrossTheJoin) {
    auto [firstFile, secondFile] = cutTone(test::freshFolder("gapless-tone"), 0.7013, 1.5);
    struct Case {
        const char* name;
        float firstVolume, secondVolume;
        bool equalized;
    } cases[] = {
        {"same gain", 1, 1, false},
        {"the next at its own level", 1, 0.5, false},
        {"through the equalizer", 0.8, 0.8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.equalized) rig.eq.set({0, 0, 0, 0, 0});
        rig.backend->setVolume(c.firstVolume);
        auto a = rig.backend->makeItem(firstFile.string());
        auto b = rig.backend->makeItem(secondFile.string());
        if (c.equalized) {
            a->attachEqualizer();
            b->attachEqualizer();
        }
        rig.backend->replaceItem(a);
        rig.backend->setNext(b, c.secondVolume);
        rig.backend->play();
        ASSERT_TRUE(test::spinUntil([&] { return rig.ends.size() == 1; }));
        // One end, of the second item; the first became the second at its start.
        EXPECT_EQ(rig.ends[0], b.get());
        ASSERT_EQ(rig.advances.size(), 1u);
        EXPECT_EQ(rig.advances[0], b.get());
        EXPECT_EQ(rig.currentAtAdvance, b.get());
        EXPECT_EQ(b->status(), Status::ReadyToPlay);

        std::vector<float> out = test::joined(rig.tap->chunks());
        // Every sample, none missing, none added.
        EXPECT_NEAR(double(out.size()), 1.5 * rate, 2);
        auto cut = static_cast<std::size_t>(std::llround(0.7013 * rate));
        ASSERT_GT(out.size(), cut + 100);
        const double own = 2 * std::numbers::pi * tone / rate;  // the tone's largest step at full scale
        std::vector<float> before(out.begin() + 100, out.begin() + cut);
        std::vector<float> after(out.begin() + cut, out.end() - 100);
        EXPECT_NEAR(test::peak(before), amplitude * c.firstVolume, 0.01);
        // From its very first samples at its own gain, without a ramp.
        std::vector<float> start(out.begin() + cut, out.begin() + cut + rate / 100);
        EXPECT_NEAR(test::peak(start), amplitude * c.secondVolume, 0.01);
        EXPECT_NEAR(test::peak(after), amplitude * c.secondVolume, 0.01);
        // No step larger than the tone's own, the join included (where the level
        // changes, plus that change of the sample there and nothing more).
        std::vector<float> around(out.begin() + cut - 200, out.begin() + cut + 200);
        double levelStep = amplitude * std::abs(c.firstVolume - c.secondVolume);
        EXPECT_LE(largestStep(around), own * amplitude * std::max(c.firstVolume, c.secondVolume) * 1.02 + levelStep + 1e-4);
        EXPECT_LT(test::residual(std::vector<float>(out.begin() + cut - 480, out.begin() + cut + 480), rate, tone),
                  c.firstVolume == c.secondVolume ? 1e-4 : 0.2);
    }
}

TEST(GaplessPlayback, ReplacingTheItemForgetsTheNextOne) {
    auto [firstFile, secondFile] = cutTone(test::freshFolder("gapless-forget"), 0.5, 1.0);
    Rig rig;
    auto a = rig.backend->makeItem(firstFile.string());
    auto b = rig.backend->makeItem(secondFile.string());
    auto c = rig.backend->makeItem(firstFile.string());
    rig.backend->replaceItem(a);
    rig.backend->setNext(b, 1);
    rig.backend->replaceItem(c);  // a skip: b was meant to follow a, not c
    rig.backend->play();
    ASSERT_TRUE(test::spinUntil([&] { return !rig.ends.empty(); }));
    EXPECT_EQ(rig.ends[0], c.get());
    EXPECT_TRUE(rig.advances.empty());
    EXPECT_NEAR(double(test::joined(rig.tap->chunks()).size()), 0.5 * rate, 2);

    // Cleared before the end: the item simply ends.
    Rig again;
    auto d = again.backend->makeItem(firstFile.string());
    again.backend->replaceItem(d);
    again.backend->setNext(again.backend->makeItem(secondFile.string()), 1);
    again.backend->setNext(nullptr, 0);
    again.backend->play();
    ASSERT_TRUE(test::spinUntil([&] { return !again.ends.empty(); }));
    EXPECT_EQ(again.ends[0], d.get());
    EXPECT_TRUE(again.advances.empty());
}

}  // namespace
}  // namespace lumi
