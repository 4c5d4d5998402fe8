// Fades, loudness level, sleep timer, A-B loop, speed and equalizer attachment
// of the player, on the fake backend.

#include "unit/player_rig.h"

#include <cmath>

namespace lumi::test {
namespace {

// The product the player must hand to the backend, whatever changed last.
void expectVolumeIsTheProduct(const PlayerRig& rig) {
    EXPECT_FLOAT_EQ(rig.av->volume(), rig.player->sleepGain() * rig.player->fadeGain() * rig.player->levelGain() *
                                          rig.player->volumeGain());
}

TEST(PlayerEffects, FadeGainsAtTrackEdges) {
    struct Case {
        double fade;
        double duration;
        float rate;
        double position;
        double gain;
    };
    const Case cases[] = {
        {4, 200, 1, 0, 0.15},      {4, 200, 1, 1.25, 0.575}, {4, 200, 1, 2.5, 1},   {4, 200, 1, 100, 1},
        {4, 200, 1, 198, 0.5},     {4, 200, 1, 199.99, 0.0025}, {4, 200, 1, 200, 0},
        {1.5, 200, 1, 0.75, 0.575}, {1.5, 200, 1, 1.5, 1},
        {10, 25, 1, 1.25, 0.575},  {10, 25, 1, 24, 1},  // a short track has no fade-out
        {4, 200, 2, 191.5, 1},     {4, 200, 2, 193, 0.875},  // at 2x the fade-out starts 8 s before the end
        {4, 200, 2, 0.5, 0.235},
        {0, 200, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fade " << c.fade << " of " << c.duration << " at " << c.position << " x" << c.rate);
        PlayerRig rig;
        rig.lufs["ym:1"] = -20;
        rig.player->setFade(c.fade);
        rig.player->setSpeed(c.rate, true);
        rig.player->setQueue({song("ym:1", c.duration)}, 0);  // loading: the position stays where it is put
        rig.player->seek(c.position);
        rig.run();
        EXPECT_NEAR(rig.player->fadeGain(), c.gain, 1e-6);
        expectVolumeIsTheProduct(rig);
    }
}

TEST(PlayerEffects, FadeFollowsPlaybackAndRestsWhilePaused) {
    PlayerRig rig;
    rig.lufs["ym:1"] = -20;
    rig.player->setFade(4);
    rig.player->setQueue({song("ym:1", 20)}, 0);
    rig.ready(20);
    EXPECT_NEAR(rig.player->fadeGain(), 0.15, 1e-6);
    rig.run(1000ms);
    EXPECT_NEAR(rig.player->fadeGain(), 0.15 + 0.85 * 1.0 / 2.5, 0.04);
    rig.run(2000ms);
    EXPECT_FLOAT_EQ(rig.player->fadeGain(), 1);
    rig.run(15000ms);  // 2 seconds before the end
    EXPECT_NEAR(rig.player->fadeGain(), 0.5, 0.03);
    rig.player->toggle();
    EXPECT_FLOAT_EQ(rig.player->fadeGain(), 1);  // no fade while paused
    expectVolumeIsTheProduct(rig);
}

TEST(PlayerEffects, FadeLengthIsClamped) {
    const std::pair<double, double> cases[] = {{20, 12}, {-3, 0}, {NAN, 0}, {6, 6}};
    for (auto [given, stored] : cases) {
        PlayerRig rig;
        rig.lufs["ym:1"] = -20;
        rig.player->setFade(4);
        rig.player->setQueue({song("ym:1")}, 0);
        EXPECT_LT(rig.player->fadeGain(), 1);
        rig.player->setFade(given);
        EXPECT_EQ(rig.player->fadeSeconds(), stored) << given;
        if (stored == 0) {
            EXPECT_FLOAT_EQ(rig.player->fadeGain(), 1);
        }
    }
}

TEST(PlayerEffects, LevelTowardsMinusFourteen) {
    const std::pair<double, double> cases[] = {{-9, 0.562341}, {-2, 0.316228}, {-14, 1}, {-20, 1}, {-13.5, 0.944061}};
    for (auto [lufs, gain] : cases) {
        SCOPED_TRACE(lufs);
        PlayerRig rig;
        rig.lufs["ym:1"] = lufs;
        rig.player->setQueue({song("ym:1")}, 0);
        EXPECT_NEAR(rig.player->levelGain(), gain, 1e-6);
        expectVolumeIsTheProduct(rig);
        EXPECT_TRUE(rig.downloads.empty());  // a remembered value needs no file
    }
}

TEST(PlayerEffects, LevelSwitchedOffAndOn) {
    PlayerRig rig;
    rig.lufs["ym:1"] = -9;
    rig.player->setQueue({song("ym:1")}, 0);
    EXPECT_LT(rig.player->levelGain(), 1);
    rig.player->setEffects({}, false);
    EXPECT_FLOAT_EQ(rig.player->levelGain(), 1);
    EXPECT_FLOAT_EQ(rig.av->volume(), 1);
    rig.player->setEffects({}, true);
    EXPECT_NEAR(rig.player->levelGain(), 0.562341, 1e-6);
}

TEST(PlayerEffects, LevelMeasuredFromTheLocalFile) {
    PlayerRig rig;
    writeBytes(rig.cache / "ym_1.mp3", 1000);
    rig.player->setQueue(songs(2), 0);
    ASSERT_EQ(rig.measures.size(), 1u);  // the cached file is measured at once
    EXPECT_TRUE(rig.downloads.empty());
    EXPECT_EQ(rig.measures[0].file, rig.cache / "ym_1.mp3");
    EXPECT_FLOAT_EQ(rig.player->levelGain(), 1);  // until the value arrives
    auto done = rig.measures[0].done;

    // The user moved on before the value arrived: it is ignored.
    rig.player->jump(1);
    done(-9);
    rig.run();
    EXPECT_FLOAT_EQ(rig.player->levelGain(), 1);

    // Arriving in time, it is applied; no value leaves the factor at 1.
    PlayerRig again;
    writeBytes(again.cache / "ym_1.mp3", 1000);
    again.player->setQueue(songs(2), 0);
    again.measures[0].done(std::nullopt);
    again.run();
    EXPECT_FLOAT_EQ(again.player->levelGain(), 1);
    again.player->setEffects({}, true);
    again.measures[1].done(-9);
    again.run();
    EXPECT_NEAR(again.player->levelGain(), 0.562341, 1e-6);
}

TEST(PlayerEffects, SleepFadesOutAndPauses) {
    struct Case {
        double after;
        int startsAt;  // seconds
        int steps;     // of half a second
    };
    const Case cases[] = {{600, 570, 60}, {20, 10, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        PlayerRig rig;
        rig.lufs["ym:1"] = -9;  // the level factor stays as it is throughout
        rig.player->setQueue({song("ym:1", 5000)}, 0);
        rig.ready(5000);
        rig.player->sleep(c.after);
        rig.run(std::chrono::seconds(c.startsAt));
        EXPECT_FLOAT_EQ(rig.player->sleepGain(), 1);
        rig.run(500ms);
        EXPECT_NEAR(rig.player->sleepGain(), 1.0 - 1.0 / c.steps, 1e-6);
        expectVolumeIsTheProduct(rig);
        // Pausing during the fade-out does not stop it.
        rig.player->toggle();
        rig.player->toggle();
        rig.run(std::chrono::milliseconds(500 * (c.steps / 2 - 1)));
        EXPECT_NEAR(rig.player->sleepGain(), 0.5, 1e-6);
        expectVolumeIsTheProduct(rig);
        rig.run(std::chrono::milliseconds(500 * (c.steps / 2 - 1)));
        EXPECT_TRUE(rig.player->playing());
        EXPECT_NEAR(rig.player->sleepGain(), 1.0 / c.steps, 1e-6);
        rig.run(500ms);  // the last step pauses
        EXPECT_FALSE(rig.player->playing());
        EXPECT_FALSE(rig.av->wantsPlay());
        EXPECT_FLOAT_EQ(rig.player->sleepGain(), 1);
        EXPECT_NEAR(rig.av->volume(), 0.562341, 1e-6);
        rig.events.clear();
        rig.run(60s);
        EXPECT_TRUE(rig.events.empty());  // nothing left running
    }
}

TEST(PlayerEffects, SleepZeroCancels) {
    for (int pendingOrRunning : {0, 1}) {
        PlayerRig rig;
        rig.player->setQueue({song("ym:1", 5000)}, 0);
        rig.ready(5000);
        rig.player->sleep(20);
        rig.run(pendingOrRunning ? 12s : 5s);
        rig.player->sleep(0);
        EXPECT_FLOAT_EQ(rig.player->sleepGain(), 1);
        EXPECT_FLOAT_EQ(rig.av->volume(), 1);
        rig.run(60s);
        EXPECT_TRUE(rig.player->playing());
        EXPECT_FLOAT_EQ(rig.player->sleepGain(), 1);
    }
}

TEST(PlayerEffects, LoopSetAndCleared) {
    PlayerRig rig;
    rig.player->setQueue(songs(2, 100), 0);
    rig.ready(100);
    rig.player->setLoop(30, 45);
    ASSERT_EQ(rig.av->loops().size(), 1u);
    EXPECT_EQ(rig.av->loops().begin()->second.from, 30);
    EXPECT_EQ(rig.av->loops().begin()->second.to, 45);
    rig.run(44s);
    rig.events.clear();
    rig.run(2s);  // reaches 45, back at 30, one more second played
    EXPECT_NEAR(rig.av->currentTime(), 31, 0.01);
    ASSERT_FALSE(rig.states().empty());  // the jump reports like a seek
    rig.run(15s);
    EXPECT_NEAR(rig.av->currentTime(), 31, 0.01);  // and again

    for (auto [from, to] : {std::pair{45.0, 30.0}, std::pair{0.0, 0.0}}) {
        rig.player->setLoop(30, 45);
        rig.player->setLoop(from, to);
        EXPECT_TRUE(rig.av->loops().empty());
    }
    rig.player->setLoop(30, 45);
    rig.player->jump(1);  // a loop belongs to one track
    EXPECT_TRUE(rig.av->loops().empty());
}

TEST(PlayerEffects, SpeedIsClampedAndKeptForLaterItems) {
    const std::pair<float, float> cases[] = {{3, 2}, {0.25f, 0.5f}, {1.5f, 1.5f}, {NAN, 0.5f}};
    for (auto [given, stored] : cases) {
        PlayerRig rig;
        rig.player->setSpeed(given, false);
        EXPECT_EQ(rig.player->rate(), stored) << given;
        EXPECT_EQ(rig.av->defaultRates.back(), stored);
    }

    PlayerRig rig;
    rig.player->setQueue(songs(2, 1000), 0, 0, false);
    rig.events.clear();
    rig.player->setSpeed(1.1f, true);  // paused: only the stored and default rate
    EXPECT_TRUE(rig.av->rates.empty());
    // Still reported (a change from the desktop's media controls shows on the page), in plain digits.
    ASSERT_FALSE(rig.events.empty());
    EXPECT_EQ(rig.lastState()["speed"], 1.1);
    rig.player->setSpeed(1.5f, true);
    rig.player->toggle();
    rig.ready(1000);
    ASSERT_EQ(rig.item()->keepPitch, std::vector<bool>{true});
    rig.run(2s);
    EXPECT_NEAR(rig.av->currentTime(), 3, 0.01);  // starts at that speed
    rig.player->setSpeed(2, false);  // playing: at once, and the item follows the pitch choice
    EXPECT_EQ(rig.av->rates, std::vector<float>{2});
    EXPECT_EQ(rig.lastState()["speed"], 2.0);  // the page hears of it at once
    EXPECT_EQ(rig.item()->keepPitch, (std::vector<bool>{true, false}));
    rig.player->step(1, false);
    EXPECT_EQ(rig.item()->keepPitch, std::vector<bool>{false});
}

TEST(PlayerEffects, EqualizerAttachesWhenGainsStopBeingFlat) {
    PlayerRig rig;
    rig.player->setQueue(songs(3), 0);
    EXPECT_EQ(rig.item()->equalizerAttached, 0);  // flat: no stage for this item
    rig.player->setEffects({3, 0, -2, 0, 0}, true);
    EXPECT_EQ(rig.item()->equalizerAttached, 1);
    rig.player->setEffects({3, 0, -2, 0, 1}, true);  // still not flat: nothing new
    EXPECT_EQ(rig.item()->equalizerAttached, 1);
    rig.player->setEffects({1, 2, 3}, true);  // not five gains: ignored
    EXPECT_EQ(rig.player->equalizer().current().gains, (EqualizerSettings::Gains{3, 0, -2, 0, 1}));
    rig.player->jump(1);
    EXPECT_EQ(rig.item()->equalizerAttached, 1);  // every new item while not flat
    rig.player->setEffects({0, 0, 0, 0, 0}, true);
    rig.player->jump(2);
    EXPECT_EQ(rig.item()->equalizerAttached, 0);
}

}  // namespace
}  // namespace lumi::test
