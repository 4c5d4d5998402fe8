// What the listener hears from the player on the real pipeline: an album that
// flows from track to track joins without a gap or a level jump, the state
// follows the new track from its first sample, and a track plays at its level
// from its first sample whether its loudness was remembered, stated by its tags
// or measured before it starts.
#include "core/glib_dispatcher.h"
#include "loudness/loudness.h"
#include "playback/player.h"
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <thread>

namespace lumi {
namespace {

namespace fs = std::filesystem;

constexpr double tone = 997;
constexpr int rate = 48000;

Track song(const std::string& id, double duration, json extra = json::object()) {
    json raw{{"id", id}, {"title", "Песня " + id}, {"artist", "Исполнитель"}, {"duration", duration}};
    raw.update(extra);
    return *Track::from(raw);
}

double largestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double largest = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        largest = std::max(largest, double(std::abs(x[i] - x[i - 1])));
    return largest;
}

struct Rig {
    explicit Rig(bool sync) {
        test::initGStreamer();
        cache = test::freshFolder("sound-cache");
        Player::Sources sources;
        sources.cache = cache;
        sources.artwork = cache.parent_path() / "sound-artwork";
        sources.stream = [](const Track&, bool) { return std::nullopt; };
        sources.download = [](const Track&, const fs::path&, Player::FileDone done) {
            done(Player::FileResult::fail("нет"));
        };
        sources.remembered = [this](const std::string& id) -> std::optional<double> {
            auto it = lufs.find(id);
            return it == lufs.end() ? std::nullopt : std::optional(it->second);
        };
        sources.measure = [this](const std::string& id, const fs::path& file,
                                 std::function<void(std::optional<double>)> done) {
            measured.push_back(id);
            if (!measuring) return;  // never answers
            std::thread([file, done] { done(Loudness::measure(file)); }).detach();
        };
        player = std::make_unique<Player>(nullptr, nullptr, dispatcher, Player::BackendFactory(
            [this, sync](Dispatcher& d, EqualizerSettings& eq) {
                auto made = std::make_unique<GstBackend>(d, eq, test::Tap::description(sync));
                backend = made.get();
                return made;
            }), sources);
        tap = std::make_unique<test::Tap>(backend->output());
        player->emit = [this](const std::string& name, const json& payload) {
            if (name == "state") states.push_back(payload);
        };
    }
    ~Rig() {
        player.reset();
        tap.reset();
    }

    GlibDispatcher dispatcher;
    fs::path cache;
    std::map<std::string, double> lufs;
    bool measuring = true;
    std::vector<std::string> measured;
    GstBackend* backend = nullptr;
    std::unique_ptr<Player> player;
    std::unique_ptr<test::Tap> tap;
    std::vector<json> states;
};

TEST(PlayerSound, AnAlbumJoinsWithoutAGapAndTheStateFollowsTheNewTrack) {
    // One tone cut into two tracks, the first long enough for the next to be
    // queued while it plays.
    const double cutAt = 2.5013, seconds = 3.5;
    Rig rig(/*sync=*/true);
    test::Audio whole = test::sine(tone, 0.8, seconds, rate);
    auto cut = static_cast<std::size_t>(std::llround(cutAt * rate));
    test::writeWav(rig.cache / "lc_a.wav", test::Audio{rate, 2, {whole.samples.begin(), whole.samples.begin() + 2 * cut}});
    test::writeWav(rig.cache / "lc_b.wav", test::Audio{rate, 2, {whole.samples.begin() + 2 * cut, whole.samples.end()}});
    // Both as loud: one level for the whole album, as with album gain.
    rig.lufs["lc:a"] = -6;
    rig.lufs["lc:b"] = -6;
    const double gain = std::pow(10.0, -8.0 / 20);

    rig.player->setQueue({song("lc:a", cutAt), song("lc:b", seconds - cutAt)}, 0);
    ASSERT_TRUE(test::spinUntil([&] { return rig.player->index() == 1; }, 10));
    // From its first sample the new track is the current one: index, id, position.
    json state = rig.states.back();
    EXPECT_EQ(state["id"], "lc:b");
    EXPECT_EQ(state["playing"], true);
    EXPECT_LT(state["position"].get<double>(), 0.3);
    ASSERT_TRUE(test::spinUntil([&] { return !rig.player->playing(); }, 10));

    std::vector<float> out = test::joined(rig.tap->chunks());
    ASSERT_GT(out.size(), cut + 1000);
    EXPECT_NEAR(double(out.size()), seconds * rate, 2);  // not one sample lost or added
    const double own = 2 * std::numbers::pi * tone / rate * 0.8 * gain;
    EXPECT_LE(largestStep(out, 100, out.size() - 100), own * 1.02);
    std::vector<float> join(out.begin() + cut - 2400, out.begin() + cut + 2400);
    EXPECT_NEAR(test::peak(join), 0.8 * gain, 0.01);
    EXPECT_LT(test::residual(join, rate, tone), 1e-4);
}

TEST(PlayerSound, ANeverMeasuredTrackStartsAtItsLevel) {
    // A loud tone: about -3 LUFS, so the level takes the full 10 dB off.
    struct Case {
        const char* name;
        json tags;       // what the music module read from the file's tags
        bool measuring;  // whether a measurement ever answers
    } cases[] = {
        {"measured before it starts", json::object(), true},
        {"from its loudness tags", json{{"loudness", -3.0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(/*sync=*/false);
        rig.measuring = c.measuring;
        test::writeWav(rig.cache / "lc_loud.wav", test::sine(tone, 0.9, 3, rate));
        rig.player->setQueue({song("lc:loud", 3, c.tags)}, 0);
        // Started (a measurement may come first), then played to its end.
        ASSERT_TRUE(test::spinUntil([&] { return rig.tap->count() > 0; }, 10));
        ASSERT_TRUE(test::spinUntil([&] { return !rig.player->playing(); }, 10));
        auto chunks = rig.tap->chunks();
        ASSERT_FALSE(chunks.empty());
        EXPECT_LT(chunks.front().track, 0.001);  // heard from its start
        std::vector<float> out = test::joined(chunks);
        ASSERT_GT(out.size(), std::size_t(rate));
        double expected = 0.9 * std::pow(10.0, -10.0 / 20);
        double first = test::peak(std::vector<float>(out.begin(), out.begin() + rate / 10));
        EXPECT_NEAR(20 * std::log10(first / expected), 0, 1.0) << "first 100 ms at " << first;
        EXPECT_NEAR(test::peak(out), expected, 0.01);
    }
}

TEST(PlayerSound, AtAnotherSpeedAnAlbumStillJoinsWithoutAGap) {
    const double cutAt = 2.5013, seconds = 3.5, speed = 1.5;
    Rig rig(/*sync=*/true);
    test::Audio whole = test::sine(tone, 0.8, seconds, rate);
    auto cut = static_cast<std::size_t>(std::llround(cutAt * rate));
    test::writeWav(rig.cache / "lc_a.wav", test::Audio{rate, 2, {whole.samples.begin(), whole.samples.begin() + 2 * cut}});
    test::writeWav(rig.cache / "lc_b.wav", test::Audio{rate, 2, {whole.samples.begin() + 2 * cut, whole.samples.end()}});
    rig.lufs["lc:a"] = -6;
    rig.lufs["lc:b"] = -6;
    const double gain = std::pow(10.0, -8.0 / 20);

    rig.player->setSpeed(float(speed), /*keepPitch=*/false);
    rig.player->setQueue({song("lc:a", cutAt), song("lc:b", seconds - cutAt)}, 0);
    ASSERT_TRUE(test::spinUntil([&] { return rig.player->index() == 1; }, 10));
    ASSERT_TRUE(test::spinUntil([&] { return !rig.player->playing(); }, 10));

    // The whole tone, one and a half times higher and as much shorter, with no
    // step beyond its own at the join.
    std::vector<float> out = test::joined(rig.tap->chunks());
    EXPECT_NEAR(double(out.size()), seconds * rate / speed, 0.002 * rate);
    const double own = 2 * std::numbers::pi * tone * speed / rate * 0.8 * gain;
    EXPECT_LE(largestStep(out, 100, out.size() - 100), own * 1.02);
    auto joinAt = static_cast<std::size_t>(cut / speed);
    std::vector<float> join(out.begin() + joinAt - 2400, out.begin() + joinAt + 2400);
    EXPECT_NEAR(test::peak(join), 0.8 * gain, 0.01);
    EXPECT_LT(test::residual(join, rate, tone * speed), 1e-3);
}

}  // namespace
}  // namespace lumi
