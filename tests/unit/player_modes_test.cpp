// The listener's volume and mute as one more factor of the gain, the modes in the
// state report, and the plays told to the music module, on virtual time.

#include "unit/player_rig.h"

#include <cmath>

namespace lumi::test {
namespace {

TEST(PlayerVolume, OneMoreFactorOfTheGain) {
    struct Case {
        std::optional<double> volume;
        std::optional<bool> muted;
        double expectVolume;  // in the state report
        bool expectMuted;
        float factor;         // of the gain
    };
    // Applied one after the other on the same player.
    const Case cases[] = {
        {0.5, std::nullopt, 0.5, false, 0.125f},
        {std::nullopt, true, 0.5, true, 0},          // mute keeps the volume
        {0.8, std::nullopt, 0.8, true, 0},           // a new volume while muted stays silent
        {std::nullopt, false, 0.8, false, 0.512f},
        {2.0, std::nullopt, 1, false, 1},
        {-1.0, std::nullopt, 0, false, 0},
        {NAN, std::nullopt, 0, false, 0},            // not a number: unchanged
        {1.0, false, 1, false, 1},
    };
    PlayerRig rig;
    rig.lufs["ym:1"] = -8;  // the level attenuates by 6 dB
    rig.player->setQueue({song("ym:1", 200)}, 0);
    rig.ready();
    float level = rig.player->levelGain();
    ASSERT_NEAR(level, std::pow(10.0, -6.0 / 20), 1e-6);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume.value_or(-9) << " muted " << c.muted.value_or(false));
        rig.player->setVolume(c.volume, c.muted);
        EXPECT_FLOAT_EQ(rig.player->volumeGain(), c.factor);
        EXPECT_FLOAT_EQ(rig.av->volume(), level * c.factor);
        EXPECT_EQ(rig.lastState()["volume"], c.expectVolume);
        EXPECT_EQ(rig.lastState()["muted"], c.expectMuted);
    }
    // The other factors keep working under it.
    rig.player->setVolume(0.5, false);
    rig.player->sleep(4);
    rig.run(3000ms);  // half-way through the sleep ramp
    EXPECT_NEAR(rig.player->sleepGain(), 0.5, 0.13);
    EXPECT_FLOAT_EQ(rig.av->volume(), rig.player->sleepGain() * rig.player->fadeGain() * level * 0.125f);
}

TEST(PlayerVolume, TheStateReportCarriesTheModes) {
    PlayerRig rig;
    rig.player->setQueue(songs(2), 0);
    json state = rig.lastState();
    EXPECT_EQ(state["repeat"], "off");
    EXPECT_EQ(state["shuffle"], false);
    EXPECT_EQ(state["volume"], 1.0);
    EXPECT_EQ(state["muted"], false);
    for (const char* mode : {"all", "one", "ALL", "", "off"}) {
        rig.player->setRepeat(mode);
        std::string expected = std::string(mode) == "all" || std::string(mode) == "one" ? mode : "off";
        EXPECT_EQ(rig.lastState()["repeat"], expected) << mode;
        EXPECT_EQ(rig.player->snapshot().value()["repeat"], expected);
    }
}

class PlayerPlays : public ::testing::Test {
protected:
    PlayerPlays() {
        Player::Sources sources;
        sources.played = [this](const std::string& id) { told.push_back(id); };
        rig = std::make_unique<PlayerRig>(sources);
    }
    std::unique_ptr<PlayerRig> rig;
    std::vector<std::string> told;
};

TEST_F(PlayerPlays, OncePerListenAfterThirtySecondsHalfTheTrackOrItsEnd) {
    struct Case {
        const char* what;
        std::string id;
        double duration;
        double seekTo;  // right after the start; 0: none
        Dispatcher::Duration played;
        size_t told;
    };
    const Case cases[] = {
        {"29 s of a long track", "lc:long", 200, 0, 29s, 0},
        {"32 s of a long track", "lc:long", 200, 0, 32s, 1},
        {"the whole long track", "lc:long", 200, 0, 210s, 1},
        {"half of a short one", "lc:short", 40, 0, 22s, 1},
        {"less than half of it", "lc:short", 40, 0, 18s, 0},
        {"a seek ahead is not heard", "lc:long", 200, 100, 25s, 0},
        {"the end after a seek", "lc:long", 200, 190, 12s, 1},
        {"not a track of the library", "ym:1", 200, 0, 60s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig = std::make_unique<PlayerRig>([this] {
            Player::Sources sources;
            sources.played = [this](const std::string& id) { told.push_back(id); };
            return sources;
        }());
        told.clear();
        rig->player->setQueue({song(c.id, c.duration), song("ym:next", 300)}, 0);
        rig->ready(c.duration);
        if (c.seekTo > 0) {
            rig->player->seek(c.seekTo);
            rig->run();
        }
        rig->run(c.played);
        EXPECT_EQ(told.size(), c.told);
        if (c.told) {
            EXPECT_EQ(told[0], c.id);
        }
    }
}

TEST_F(PlayerPlays, EachRepeatIsANewListenAndPausesDoNotCount) {
    rig->player->setRepeat("one");
    rig->player->setQueue({song("lc:a", 10)}, 0);
    rig->ready(10);
    rig->run(6s);  // half of it: told
    EXPECT_EQ(told, std::vector<std::string>{"lc:a"});
    rig->run(5s);  // its end: a new listen begins, not told at the end again
    EXPECT_EQ(told.size(), 1u);
    rig->ready(10);
    rig->run(3s);
    rig->player->toggle();  // paused for a long while
    rig->run(100s);
    EXPECT_EQ(told.size(), 1u);
    rig->player->toggle();
    rig->run(3s);
    EXPECT_EQ(told.size(), 2u);
}

}  // namespace
}  // namespace lumi::test
