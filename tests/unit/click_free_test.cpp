// Changes the listener makes while a tone plays, on the real pipeline: a new
// equalizer preset, a pre-gain that moves with it, a new level or volume. None
// may step the output by more than the tone's own largest step: the change
// glides instead of clicking.
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace lumi {
namespace {

constexpr double tone = 910, amplitude = 0.2;

TEST(ClickFree, EqualizerAndGainChangesGlide) {
    auto file = test::audioFile(test::freshFolder("click-free"), "tone", test::sine(tone, amplitude, 1.6), "wav");
    struct Case {
        const char* name;
        std::vector<double> before, after;
        float volumeBefore, volumeAfter;
    } cases[] = {
        {"a cut at the tone's band", {0, 0, 0, 0, 0}, {0, 0, -12, 0, 0}, 1, 1},
        {"a boost there, with its pre-gain", {0, 0, 0, 0, 0}, {0, 0, 12, 0, 0}, 1, 1},
        {"the pre-gain alone", {12, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 1},
        {"the level", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 0.3f},
        {"the volume up", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0.3f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::initGStreamer();
        EqualizerSettings eq;
        GlibDispatcher dispatcher;
        auto backend = std::make_unique<GstBackend>(dispatcher, eq, test::Tap::description(/*sync=*/true));
        test::Tap tap(backend->output());
        bool ended = false;
        backend->watchEnd([&](const MediaItem*) { ended = true; });
        eq.set(c.before);
        backend->setVolume(c.volumeBefore);
        auto item = backend->makeItem(file.string());
        item->attachEqualizer();
        backend->replaceItem(item);
        backend->play();
        ASSERT_TRUE(test::spinUntil([&] { return backend->currentTime() > 0.6; }));
        eq.set(c.after);
        backend->setVolume(c.volumeAfter);
        ASSERT_TRUE(test::spinUntil([&] { return ended; }));
        backend.reset();

        auto chunks = tap.chunks();
        std::vector<float> out = test::joined(chunks);
        ASSERT_GT(out.size(), std::size_t(1.5 * chunks[0].rate));
        int rate = chunks[0].rate;
        // The tone's amplitude before and well after the change.
        double first = test::peak(std::vector<float>(out.begin() + rate / 10, out.begin() + rate / 2));
        double last = test::peak(std::vector<float>(out.end() - rate / 5, out.end() - rate / 50));
        ASSERT_GT(first, 0.01);
        ASSERT_GT(std::abs(first - last), 0.2 * std::min(first, last)) << "the change must be heard";
        const double ownStep = 2 * std::numbers::pi * tone / rate * std::max(first, last);
        double largest = 0;
        for (std::size_t i = rate / 10; i + rate / 50 < out.size(); ++i)
            largest = std::max(largest, double(std::abs(out[i] - out[i - 1])));
        EXPECT_LE(largest, ownStep * 1.05) << "from " << first << " to " << last;
    }
}

}  // namespace
}  // namespace lumi
