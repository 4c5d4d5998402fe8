// Thousands of transport operations at random intervals down to a millisecond on
// the real pipeline; afterwards the player's state, its "state" event, Now
// Playing and the sound that comes out agree, and the track plays on.
#include "core/glib_dispatcher.h"
#include "playback/now_playing.h"
#include "playback/player.h"
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <random>

namespace lumi {
namespace {

namespace fs = std::filesystem;

struct Recorder final : NowPlayingCenter {
    void publish(const NowPlayingInfo& info) override { last = info; }
    void seeked(double) override { ++seeks; }
    NowPlayingInfo last;
    int seeks = 0;
};

TEST(TransportSoak, StateSoundAndNowPlayingAgreeAfterRandomOperations) {
    test::initGStreamer();
    fs::path cache = test::freshFolder("soak-cache");
    const double frequencies[] = {330, 550, 770};
    std::vector<Track> tracks;
    for (int i = 0; i < 3; ++i) {
        std::string id = "lc:soak" + std::to_string(i);
        test::writeWav(cache / (Track::stem(id) + ".wav"), test::sine(frequencies[i], 0.5, 2.0));
        tracks.push_back(*Track::from(json{{"id", id}, {"title", "Т" + std::to_string(i)}, {"duration", 2.0}}));
    }
    GlibDispatcher dispatcher;
    Player::Sources sources;
    sources.cache = cache;
    sources.artwork = cache.parent_path() / "soak-artwork";
    sources.stream = [](const Track&, bool) { return std::nullopt; };
    sources.download = [](const Track&, const fs::path&, Player::FileDone done) { done(Player::FileResult::fail("нет")); };
    sources.remembered = [](const std::string&) -> std::optional<double> { return -16.0; };
    sources.measure = [](const std::string&, const fs::path&, std::function<void(std::optional<double>)> done) {
        done(std::nullopt);
    };
    GstBackend* backend = nullptr;
    auto player = std::make_unique<Player>(nullptr, nullptr, dispatcher, Player::BackendFactory(
        [&](Dispatcher& d, EqualizerSettings& eq) {
            auto made = std::make_unique<GstBackend>(d, eq, test::Tap::description(/*sync=*/true));
            backend = made.get();
            return made;
        }), sources);
    test::Tap tap(backend->output());
    std::vector<json> states;
    player->emit = [&](const std::string& name, const json& payload) {
        if (name == "state") states.push_back(payload);
    };
    auto center = std::make_shared<Recorder>();
    player->publishTo(center);

    std::mt19937 random(17);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
    player->setQueue(tracks, 0);
    const int operations = 1500;
    for (int n = 0; n < operations; ++n) {
        switch (random() % 12) {
        case 0: case 1: player->step(1, false); break;
        case 2: player->previous(); break;
        case 3: player->seek(uniform(0, 2.2)); break;
        case 4: player->setPlaying(false); break;
        case 5: case 6: player->setPlaying(true); break;
        case 7: player->setQueue(tracks, static_cast<std::int64_t>(random() % 3)); break;
        case 8: player->setSpeed(static_cast<float>(uniform(0.5, 2)), random() % 2); break;
        case 9: {
            double from = uniform(0, 1.5);
            if (random() % 2) player->setLoop(from, from + uniform(0.1, 0.5));
            else player->setLoop(0, 0);
            break;
        }
        case 10: player->setEffects({uniform(-6, 6), 0, uniform(-6, 6), 0, 0}, random() % 2); break;
        case 11: player->setRepeat(random() % 3 == 0 ? "one" : random() % 2 ? "all" : "off"); break;
        }
        // Down to a millisecond between operations, now and then a longer rest.
        test::spinFor(random() % 10 == 0 ? uniform(0.02, 0.3) : uniform(0.001, 0.006));
    }

    // Settle: plain playback of the whole queue, round and round.
    player->setLoop(0, 0);
    player->setSpeed(1, false);
    player->setRepeat("all");
    player->setPlaying(true);
    ASSERT_TRUE(test::spinUntil([&] { return backend->timeControl() == MediaBackend::TimeControl::Playing; }, 10));
    test::spinFor(0.3);
    auto snapshot = player->snapshot();
    ASSERT_TRUE(snapshot);
    double before = (*snapshot)["position"].get<double>();
    std::int64_t index = player->index();
    test::spinFor(0.5);
    snapshot = player->snapshot();
    double after = (*snapshot)["position"].get<double>();
    // It plays: the position moves on, or the next track began meanwhile.
    EXPECT_TRUE(player->index() != index || after > before + 0.3) << before << " → " << after;
    EXPECT_EQ((*snapshot)["playing"], true);
    EXPECT_EQ((*snapshot)["loading"], false);

    // The state event, Now Playing and the backend agree with the player.
    test::spinFor(0.6);  // a tick of the state event
    ASSERT_FALSE(states.empty());
    const Track& now = player->queue()[static_cast<std::size_t>(player->index())];
    EXPECT_EQ(states.back()["id"], now.id());
    EXPECT_EQ(states.back()["playing"], true);
    EXPECT_EQ(center->last.id, now.id());
    EXPECT_TRUE(center->last.playing);
    EXPECT_EQ(backend->timeControl(), MediaBackend::TimeControl::Playing);

    // And the sound: the tone of the current track, where the player says it is,
    // looked at a few times (a look that straddles a track change does not count).
    int looks = 0;
    for (int i = 0; i < 8; ++i, test::spinFor(0.15)) {
        auto chunks = tap.chunks();
        ASSERT_FALSE(chunks.empty());
        const auto& last = chunks.back();
        double position = (*player->snapshot())["position"].get<double>();
        if (last.track < 0.15 || last.track > 1.8 || position < 0.15 || position > 1.8) continue;
        ++looks;
        EXPECT_NEAR(last.track, position, 0.35);
        auto heard = test::joined(chunks, chunks.size() - 1);
        if (heard.size() > 400) {
            EXPECT_NEAR(test::frequency(heard, last.rate), frequencies[player->index()], 15);
        }
    }
    EXPECT_GE(looks, 3);
    player.reset();
}

}  // namespace
}  // namespace lumi
