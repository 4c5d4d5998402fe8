// The bridge's "player.*" methods reach the player with their argument rules.

#include "app/bridge.h"
#include "remote/loopback.h"
#include "remote/server.h"
#include "support/bridge_calls.h"
#include "unit/player_rig.h"

namespace lumi::test {
namespace {

// Sends "player.*" messages through a real bridge, as the page would, and reads the effect from
// the player or from the recorded audio calls in the rig. Wrong arguments are not errors here:
// they fall back to a default, are clamped or are ignored, and call() fails the test if the bridge
// reports an error.
class PlayerBridge : public ::testing::Test {
protected:
    // Expects exactly one answer. "(none)" stands for a missing value, so it cannot be mistaken
    // for the null that many methods return.
    json call(const std::string& method, json args = json::object()) {
        auto answer = post(bridge, message(method, std::move(args)));
        EXPECT_EQ(answer->count, 1) << method;
        EXPECT_FALSE(answer->error) << method << ": " << answer->error.value_or("");
        return answer->value.value_or(json("(none)"));
    }

    // Ids count from 1 and queue positions from 0, so index 2 is "ym:3".
    static json tracks(int count) {
        json out = json::array();
        for (int i = 1; i <= count; ++i) out.push_back({{"id", "ym:" + std::to_string(i)}, {"title", "Песня"}, {"duration", 100}});
        return out;
    }

    // Declared before the bridge, whose initialiser uses both the rig and the folder; members are
    // built in this order.
    PlayerRig rig;
    fs::path resources = freshFolder("resources");  // no music module, no service
    Bridge bridge{std::make_shared<Server>(serverOptions(resources)), std::make_shared<Helper>(helperOptions(resources)),
                  rig.offline, rig.player, std::make_shared<NoHost>(), rig.dispatcher};
};

TEST_F(PlayerBridge, StateIsNullWithoutATrackAndTheSnapshotWithOne) {
    EXPECT_EQ(call("player.state"), json());
    json list = tracks(2);
    // The bad entry takes position 1 in the list sent. After it is dropped, index 1 is "ym:2", so
    // the index in the state refers to the cleaned queue.
    list.insert(list.begin() + 1, json{{"id", "bad id"}});  // dropped
    EXPECT_EQ(call("player.setQueue", {{"tracks", list}, {"index", 1}, {"position", 30}, {"play", false}}), json());
    json state = call("player.state");
    EXPECT_EQ(state["index"], 1);
    EXPECT_EQ(state["id"], "ym:2");
    EXPECT_EQ(state["position"], 30.0);
    EXPECT_EQ(state["playing"], false);
    EXPECT_EQ(state["tracks"], tracks(2));
}

TEST_F(PlayerBridge, SetQueuePlaysByDefault) {
    // The fraction is cut off, so 2.7 selects the third track. The missing "play" counts as true,
    // unlike the explicit false above.
    call("player.setQueue", {{"tracks", tracks(3)}, {"index", 2.7}});
    EXPECT_EQ(rig.player->index(), 2);
    EXPECT_TRUE(rig.player->playing());
    // A single item is made, for the current track, not one per queued track.
    EXPECT_EQ(rig.av->items.size(), 1u);
}

TEST_F(PlayerBridge, ArgumentRules) {
    call("player.setQueue", {{"tracks", tracks(4)}, {"index", 0}});
    call("player.jump", {{"index", 2.9}});
    EXPECT_EQ(rig.player->index(), 2);
    call("player.jump", {{"index", -1.5}});  // -1: outside, nothing happens
    EXPECT_EQ(rig.player->index(), 2);

    // A number in quotes is not a number here and gives the default of half a second. Milliseconds
    // come in and seconds are kept: 250 becomes 0.25.
    call("player.ticks", {{"ms", "250"}});
    EXPECT_EQ(rig.player->tickEvery(), 0.5);
    call("player.ticks", {{"ms", 250}});
    EXPECT_EQ(rig.player->tickEvery(), 0.25);

    // A band that is not a number becomes 0 in its own place, so the gains after it stay with
    // their bands.
    call("player.effects", {{"bands", {3, "x", -2, 0, 1}}});
    EXPECT_EQ(rig.player->equalizer().current().gains, (EqualizerSettings::Gains{3, 0, -2, 0, 1}));
    // Index 2 is current, so the loudness is set for "ym:3". The expected gain is a cut of 5 dB,
    // from -9 to -14: 10^(-5/20) = 0.562341.
    rig.lufs["ym:3"] = -9;
    call("player.effects", {{"bands", "loud"}, {"level", "no"}});  // not a list: no gains; level true
    EXPECT_NEAR(rig.player->levelGain(), 0.562341, 1e-6);
    call("player.effects", {{"level", false}});
    EXPECT_EQ(rig.player->levelGain(), 1.0f);

    // Fades are capped at 12 seconds, and a call without "seconds" turns them off.
    call("player.fade", {{"seconds", 30}});
    EXPECT_EQ(rig.player->fadeSeconds(), 12);
    call("player.fade");
    EXPECT_EQ(rig.player->fadeSeconds(), 0);

    call("player.speed", {{"rate", 1.25}});
    EXPECT_EQ(rig.player->rate(), 1.25f);
    EXPECT_FALSE(rig.player->keepPitch());
    // An unusable rate returns to 1 instead of keeping 1.25; "keepPitch" is read separately and
    // still applies.
    call("player.speed", {{"rate", "fast"}, {"keepPitch", true}});
    EXPECT_EQ(rig.player->rate(), 1.0f);
    EXPECT_TRUE(rig.player->keepPitch());

    call("player.repeat", {{"mode", "all"}});
    EXPECT_EQ(rig.player->repeatMode, "all");
    // A mode of the wrong type or with an unknown name means "off"; the previous "all" is not
    // kept.
    call("player.repeat", {{"mode", 1}});
    EXPECT_EQ(rig.player->repeatMode, "off");
    call("player.repeat", {{"mode", "sometimes"}});
    EXPECT_EQ(rig.player->repeatMode, "off");

    call("player.shuffle", {{"on", true}});
    EXPECT_TRUE(rig.player->shuffle());
    EXPECT_EQ(rig.player->order().size(), 4u);
    // The fallback of a flag depends on the method: a non-flag turns shuffle off, while for
    // "level" above it counted as true.
    call("player.shuffle", {{"on", "yes"}});  // not a flag: off
    EXPECT_FALSE(rig.player->shuffle());

    // Either key of "player.volume" may be left out, and then stays as it was.
    struct Volume {
        json args;
        double volume;
        bool muted;
    };
    // The rows build on each other. The second sets "muted" alone and keeps 0.6, the third has two
    // values of the wrong type and changes nothing, and 7 is capped at 1, which the empty last row
    // then keeps.
    const Volume volumes[] = {
        {{{"volume", 0.6}}, 0.6, false},
        {{{"muted", true}}, 0.6, true},
        {{{"volume", "loud"}, {"muted", "no"}}, 0.6, true},
        {{{"volume", 0.2}, {"muted", false}}, 0.2, false},
        {{{"volume", 7}}, 1, false},
        {json::object(), 1, false},
    };
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.args.dump());
        call("player.volume", v.args);
        EXPECT_EQ(rig.player->volume(), v.volume);
        EXPECT_EQ(rig.player->muted(), v.muted);
    }
    json state = call("player.state");
    EXPECT_EQ(state["volume"], 1.0);
    EXPECT_EQ(state["shuffle"], false);
    EXPECT_EQ(state["repeat"], "off");
}

// Times from the page are clamped where they enter. Bodies are sent as text, the
// way the page's JSON arrives: ±Infinity and NaN reach the bridge as null.
TEST_F(PlayerBridge, ExtremeTimesAreClampedWhereTheyEnter) {
    using namespace std::chrono_literals;
    struct Case {
        const char* value;
        bool sleeps;  // a sleep timer of a day starts
        double position;
    };
    // Huge positions stop at a week, 604800 seconds, even though the track lasts 100. Negative
    // ones become 0, as do null and text, and none of these starts a sleep timer.
    const Case cases[] = {
        {"1e308", true, 7 * 24 * 3600},
        {"18446744073709551616", true, 7 * 24 * 3600},  // 2^64
        {"1.7976931348623157e308", true, 7 * 24 * 3600},
        {"-1e308", false, 0},
        {"null", false, 0},  // Infinity, -Infinity and NaN after JSON.stringify
        {"\"Infinity\"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A new player for each value, so that a timer or position from an earlier case cannot
        // affect this one.
        PlayerRig fresh;
        Bridge to{std::make_shared<Server>(serverOptions(resources)), std::make_shared<Helper>(helperOptions(resources)),
                  fresh.offline, fresh.player, std::make_shared<NoHost>(), fresh.dispatcher};
        auto send = [&](const std::string& method, const std::string& args) {
            // The value is spliced in without quotes, so "null" arrives as a real null and the
            // large numbers keep their written form.
            auto answer = post(to, R"({"method":")" + method + R"(","args":)" + args + "}");
            EXPECT_EQ(answer->count, 1);
            EXPECT_FALSE(answer->error);
        };
        send("player.setQueue", R"({"tracks":)" + tracks(1).dump() + R"(,"index":0,"play":false,"position":)" + c.value + "}");
        // The queue is set without playing, so the position is still the one that was sent.
        EXPECT_EQ(fresh.player->snapshot().value()["position"], c.position);
        // A sleep beyond a day is a day: its fade-out starts half a minute before.
        send("player.sleep", std::string(R"({"seconds":)") + c.value + "}");
        // A day's timer starts fading at 24 h minus 30 s. This stops one second before that, with
        // the gain still 1; two more seconds lead one second into the fade, where it must be
        // lower.
        fresh.run(24h - 31s);
        EXPECT_FLOAT_EQ(fresh.player->sleepGain(), 1);
        fresh.run(2s);
        if (c.sleeps) EXPECT_LT(fresh.player->sleepGain(), 1);
        else EXPECT_FLOAT_EQ(fresh.player->sleepGain(), 1);
    }
}

TEST_F(PlayerBridge, TransportMethods) {
    call("player.setQueue", {{"tracks", tracks(3)}, {"index", 0}});
    rig.ready(100);
    call("player.next");
    EXPECT_EQ(rig.player->index(), 1);
    call("player.prev");
    EXPECT_EQ(rig.player->index(), 0);
    call("player.toggle");
    EXPECT_FALSE(rig.player->playing());
    call("player.toggle");
    EXPECT_TRUE(rig.player->playing());
    // Called again because next and prev have changed the current track since the first call.
    rig.ready(100);
    call("player.seek", {{"time", 42.5}});
    // Lets pending work run before the recorded seek is read.
    rig.run();
    EXPECT_EQ(rig.av->seeks.back().seconds, 42.5);
    EXPECT_TRUE(rig.av->seeks.back().exact);
    call("player.loop", {{"from", 10}, {"to", 20}});
    EXPECT_EQ(rig.av->loops().size(), 1u);
    // A loop needs both ends; leaving out "to" removes the one that was set.
    call("player.loop", {{"from", 10}});
    EXPECT_TRUE(rig.av->loops().empty());
    // Replaces the queue of three with two tracks and moves the current index from 0 to 1.
    call("player.update", {{"tracks", tracks(2)}, {"index", 1}});
    EXPECT_EQ(rig.player->queue().size(), 2u);
    EXPECT_EQ(rig.player->index(), 1);
    // Shorter than the half-minute fade, yet playback still stops when the four seconds are over.
    call("player.sleep", {{"seconds", 4}});
    rig.run(4s);
    EXPECT_FALSE(rig.player->playing());
}

}  // namespace
}  // namespace lumi::test
