// The whole chain as the page drives it: bridge messages to the player on the
// real GStreamer backend and the real main loop, local files from the offline
// folder and the audio cache, and a stream served by a fake music module, with the
// output taken by an appsink that runs in real time.

#include "app/bridge.h"
#include "core/glib_dispatcher.h"
#include "core/paths.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "playback/player.h"
#include "remote/loopback.h"
#include "remote/server.h"
#include "support/backend_rig.h"
#include "support/bridge_calls.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace lumi::test {
namespace {

class PlayerIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        initGStreamer();
        fs::path folder = freshFolder("integration");
        // 440 Hz offline, a sweep from the music module, 880 Hz from the cache.
        audioFile(Paths::offline(), "ym_a", sine(440, 0.5, 3), "mp3");
        fs::path swept = audioFile(folder, "swept", sweep(300, 200, 3), "mp3");
        audioFile(Paths::cache(), "ym_b", sine(880, 0.5, 12), "m4a");
        resources = fakeModule(json{{"streams", {{"ym:s", swept.string()}}}});
        helper = std::make_shared<Helper>(helperOptions(resources));
        offline = std::make_shared<Offline>(helper, dispatcher);
        player = std::make_shared<Player>(helper, offline, dispatcher, [this](Dispatcher& d, EqualizerSettings& eq) {
            auto made = std::make_unique<GstBackend>(d, eq, Tap::description(/*sync=*/true));
            backend = made.get();
            return made;
        });
        tap = std::make_unique<Tap>(backend->output());
        bridge = std::make_unique<Bridge>(std::make_shared<lumi::Server>(serverOptions(resources)), helper, offline, player,
                                          std::make_shared<NoHost>(), dispatcher);
        bridge->emit = [this](const std::string& name, const json& payload) { events.emplace_back(name, payload); };
        player->emit = bridge->emit;
    }
    void TearDown() override {
        // The pipeline stops (with the player) before the tap goes.
        bridge.reset();
        player.reset();
        tap.reset();
    }

    void call(const std::string& method, json args = json::object()) {
        auto answer = post(*bridge, message(method, std::move(args)));
        EXPECT_EQ(answer->count, 1) << method;
        EXPECT_EQ(answer->value, json()) << method;
        EXPECT_FALSE(answer->error) << method;
    }

    json lastState() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == "state") return it->second;
        return json();
    }
    // Waits for a "state" event about `id` that is playing, not loading, at or after `position`.
    bool playingAt(const std::string& id, double position, double seconds = 15) {
        return spinUntil(
            [&] {
                json s = lastState();
                return s.is_object() && s["id"] == id && s["playing"] == true && s["loading"] == false &&
                       s["position"].get<double>() >= position;
            },
            seconds);
    }
    // Read from the player itself, not from the last tick.
    double position() const {
        auto snapshot = player->snapshot();
        return snapshot ? (*snapshot)["position"].get<double>() : -1.0;
    }

    GlibDispatcher dispatcher;
    fs::path resources;
    std::shared_ptr<Helper> helper;
    std::shared_ptr<Offline> offline;
    GstBackend* backend = nullptr;
    std::shared_ptr<Player> player;
    std::unique_ptr<Tap> tap;
    std::unique_ptr<Bridge> bridge;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(PlayerIntegration, PlaysSkipsSeeksLoopsFadesAndChangesSpeed) {
    json tracks = json::array({{{"id", "ym:a"}, {"title", "Файл"}, {"duration", 3}},
                               {{"id", "ym:s"}, {"title", "Поток"}, {"duration", 3}},
                               {{"id", "ym:b"}, {"title", "Кэш"}, {"duration", 12}}});
    call("player.effects", {{"bands", {0, 0, 0, 0, 0}}, {"level", false}});  // full level: the output is the file's
    call("player.ticks", {{"ms", 250}});
    call("player.setQueue", {{"tracks", tracks}, {"index", 0}});

    // The offline file plays.
    ASSERT_TRUE(playingAt("ym:a", 0.3)) << lastState();
    auto heard = tap->chunks();
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(frequency(joined(heard, heard.size() / 2), heard.back().rate), 440, 5);

    // An exact seek lands where it was asked.
    call("player.seek", {{"time", 2.0}});
    ASSERT_TRUE(playingAt("ym:a", 2.0)) << lastState();

    // At its end the next track starts: the stream of the music module.
    ASSERT_TRUE(playingAt("ym:s", 0.3)) << lastState();
    EXPECT_EQ(lastState()["index"], 1);
    EXPECT_TRUE(events.end() == std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == "error"; }));

    // Skip to the cached file.
    call("player.next");
    ASSERT_TRUE(playingAt("ym:b", 0.2)) << lastState();
    EXPECT_EQ(lastState()["index"], 2);
    EXPECT_EQ(lastState()["duration"].get<double>() > 11.5, true);

    // Faster: the position runs ahead of the clock.
    call("player.speed", {{"rate", 1.5}, {"keepPitch", true}});
    double from = position();
    auto start = std::chrono::steady_clock::now();
    spinFor(2);
    double ratio = (position() - from) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(ratio, 1.2);
    EXPECT_LT(ratio, 1.8);
    call("player.speed", {{"rate", 1}});

    // An A-B loop returns to A each time it reaches B.
    call("player.seek", {{"time", 0.5}});
    ASSERT_TRUE(spinUntil([&] { return position() >= 0.5 && position() < 1.0; })) << lastState();
    call("player.loop", {{"from", 1.0}, {"to", 2.0}});
    double highest = 0;
    bool wentBack = false;
    ASSERT_TRUE(spinUntil(
        [&] {
            double p = position();
            if (p < highest - 0.5) wentBack = true;
            highest = std::max(highest, p);
            return wentBack && p > 1.2;
        },
        10));
    spinFor(1.5);
    EXPECT_LT(position(), 2.2);
    EXPECT_LT(highest, 2.2);

    call("player.loop");

    // A fade: near the start of the track the output is turned down. Judged by the
    // track time of what reached the output, so a slow machine that runs late
    // still compares the fade-in with itself.
    call("player.fade", {{"seconds", 4}});
    call("player.seek", {{"time", 0.3}});
    ASSERT_TRUE(spinUntil([&] { return position() >= 0.3 && position() < 1.2; })) << lastState();
    EXPECT_LT(player->fadeGain(), 0.95);
    // Audio just after the seek may have passed the volume stage before the main
    // thread re-evaluated the fade (a busy machine answers late), so only what
    // follows the moment the fade was seen in force is judged.
    double settled = position() + 0.25;
    tap->clear();
    spinFor(0.6);
    std::vector<Chunk> early;
    for (auto& chunk : tap->chunks())
        if (chunk.track >= settled && chunk.track < 1.9) early.push_back(chunk);
    ASSERT_FALSE(early.empty());
    double loud = peak(joined(early));
    EXPECT_GT(loud, 0.05);
    EXPECT_LT(loud, 0.45);  // the file's peak is 0.5; the fade-in is at most 0.8 there
    call("player.fade", {{"seconds", 0}});

    // The listener's volume is heard as its cube, and mute silences without losing it.
    auto heardPeak = [&] {
        spinFor(0.4);  // what passed the volume stage before the change has left the pipeline
        tap->clear();
        spinFor(0.6);
        auto chunks = tap->chunks();
        return chunks.empty() ? -1.0 : peak(joined(chunks));
    };
    struct Step {
        json args;
        double low, high;  // the file's peak is 0.5
    } steps[] = {
        {{{"volume", 0.5}}, 0.5 * 0.125 * 0.8, 0.5 * 0.125 * 1.2},
        {{{"muted", true}}, -0.001, 0.001},
        {{{"muted", false}}, 0.5 * 0.125 * 0.8, 0.5 * 0.125 * 1.2},
        {{{"volume", 1}}, 0.4, 0.6},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.dump());
        call("player.volume", step.args);
        double loudness = heardPeak();
        EXPECT_GE(loudness, step.low);
        EXPECT_LE(loudness, step.high);
    }

    // Pause.
    call("player.toggle");
    ASSERT_TRUE(spinUntil([&] { return lastState()["playing"] == false; })) << lastState();
    EXPECT_EQ(lastState()["loading"], false);
}

TEST_F(PlayerIntegration, AMissingStreamIsGivenUp) {
    json tracks = json::array({{{"id", "ym:gone"}, {"title", "Нет такой"}}, {{"id", "ym:a"}, {"title", "Файл"}}});
    call("player.effects", {{"bands", {0, 0, 0, 0, 0}}, {"level", false}});
    call("player.setQueue", {{"tracks", tracks}, {"index", 0}});
    // The module answers the stream with something that is not audio: three tries, then the next track.
    ASSERT_TRUE(playingAt("ym:a", 0.2, 30)) << lastState();
    std::vector<json> errors;
    for (auto& [name, payload] : events)
        if (name == "error") errors.push_back(payload);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (json{{"id", "ym:gone"}, {"message", "«Нет такой»: не удалось воспроизвести"}}));
}

}  // namespace
}  // namespace lumi::test
