// The queue, transport and state report of the player, on the fake backend.

#include "unit/player_rig.h"

namespace lumi::test {
namespace {

// The same call is checked down both branches. With play it hands an item to the backend straight
// away. Without it the backend stays empty, the track and start position are only remembered, and
// the item is created by the first toggle. Index 1 is used so that a player ignoring the index
// would report ym:1 instead of ym:2.
TEST(PlayerQueue, SetQueueWithAndWithoutPlay) {
    struct Case {
        bool play;
        double position;
        std::optional<double> laterSeek;  // the start position of the later toggle
    };
    const Case cases[] = {
        {true, 95, std::nullopt},  // playing at once starts at 0
        {false, 95, 95},
        {false, 0.8, std::nullopt},  // a second or less starts at 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "play " << c.play << " position " << c.position);
        PlayerRig rig;
        rig.player->setQueue(songs(3), 1, c.position, c.play);
        json state = rig.lastState();
        EXPECT_EQ(state["index"], 1);
        EXPECT_EQ(state["id"], "ym:2");
        EXPECT_EQ(state["playing"], c.play);
        EXPECT_EQ(state["loading"], c.play);
        EXPECT_EQ(state["duration"], 200.0);
        if (c.play) {
            ASSERT_EQ(rig.av->items.size(), 1u);
            EXPECT_EQ(rig.item()->location, "http://127.0.0.1:9/stream?id=ym:2");
            EXPECT_EQ(rig.item()->forwardBuffer, 2);
            EXPECT_TRUE(rig.av->seeks.empty());
            EXPECT_EQ(state["position"], 0.0);
            continue;
        }
        EXPECT_EQ(rig.av->items.size(), 0u);
        EXPECT_EQ(rig.item(), nullptr);
        // The 0.8 case is reported unchanged here too. The one-second threshold is applied only
        // when the item is created, so the toggle below loads that track without a seek.
        EXPECT_EQ(state["position"], c.position);  // startAt while nothing is loaded
        rig.player->toggle();
        ASSERT_EQ(rig.av->items.size(), 1u);
        EXPECT_TRUE(rig.player->playing());
        if (c.laterSeek) {
            ASSERT_FALSE(rig.av->seeks.empty());
            EXPECT_EQ(rig.av->seeks.front().seconds, *c.laterSeek);
            // A remembered start position is sought inexactly, unlike a seek asked for by the
            // listener, which SeekIsExactAndReportsItsCompletion expects to be exact.
            EXPECT_FALSE(rig.av->seeks.front().exact);
        } else {
            EXPECT_TRUE(rig.av->seeks.empty());
        }
    }
}

// An index outside the new queue still replaces the queue, but starts nothing even with play set
// to true: the item, the index 0 and the silence towards the page all stay. Here 7 is outside a
// queue of 2.
TEST(PlayerQueue, SetQueueWithAnIndexOutsideKeepsWhatPlays) {
    PlayerRig rig;
    rig.player->setQueue(songs(3), 0);
    rig.ready();
    auto before = rig.av->currentItem();
    rig.events.clear();
    rig.player->setQueue(songs(2), 7, 0, true);
    EXPECT_EQ(rig.av->currentItem(), before);
    EXPECT_EQ(rig.av->items.size(), 1u);
    EXPECT_TRUE(rig.events.empty());
    EXPECT_EQ(rig.player->queue().size(), 2u);
    EXPECT_EQ(rig.player->index(), 0);
}

// A press and the natural end of a track follow different rules. A press wraps in every mode
// listed: 2 + 1 goes to 0 and 0 - 1 goes to 2. At the natural end of the last track only "all"
// wraps, "one" replays the same index, and other strings, including "" and "ALL", stop.
TEST(PlayerQueue, StepsAndRepeatModes) {
    struct Case {
        std::string repeat;
        std::int64_t from;
        std::int64_t delta;
        bool automatic;     // the end of the item, rather than a press
        std::int64_t to;    // -1: stopped at the end
    };
    const Case cases[] = {
        {"off", 2, 1, false, 0},  {"one", 2, 1, false, 0},  {"all", 2, 1, false, 0},
        {"off", 0, -1, false, 2}, {"one", 0, -1, false, 2}, {"off", 1, 1, false, 2},
        {"off", 2, 1, true, -1},  {"", 2, 1, true, -1},     {"ALL", 2, 1, true, -1},
        {"all", 2, 1, true, 0},   {"one", 2, 1, true, 2},   {"one", 1, 1, true, 1},
        {"off", 1, 1, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.repeat << " from " << c.from << " delta " << c.delta << " auto " << c.automatic);
        PlayerRig rig;
        // Assigned directly rather than through setRepeat, which reports unknown strings as "off".
        // This way "" and "ALL" reach the end-of-track logic as they are.
        rig.player->repeatMode = c.repeat;
        // Tracks of 10 seconds, so that the 10 s run below reaches the end of the item exactly.
        rig.player->setQueue(songs(3, 10), c.from);
        rig.ready(10);
        auto first = rig.av->currentItem();
        if (c.automatic) rig.run(10s);  // plays to its end
        else rig.player->step(c.delta, false);
        rig.run();
        // Stopping keeps the index and the item and rewinds it, so the last seek must be to 0.
        // Without that rewind the toggle below would resume at the end of the track.
        if (c.to < 0) {
            EXPECT_FALSE(rig.player->playing());
            EXPECT_EQ(rig.av->currentItem(), first);  // kept, to start again from 0
            ASSERT_FALSE(rig.av->seeks.empty());
            EXPECT_EQ(rig.av->seeks.back().seconds, 0);
            EXPECT_EQ(rig.av->items.size(), 1u);
            EXPECT_EQ(rig.lastState()["playing"], false);
            EXPECT_EQ(rig.lastState()["index"], c.from);
            // Play starts the kept item again.
            rig.player->toggle();
            EXPECT_EQ(rig.av->items.size(), 1u);
            EXPECT_TRUE(rig.av->wantsPlay());
            continue;
        }
        EXPECT_EQ(rig.player->index(), c.to);
        // The fake's list keeps replaced items, so its size counts how many were created: 2 means
        // the first plus exactly one new one. For "one" the index does not change, so only this
        // count and the changed pointer show that the track was loaded again.
        EXPECT_EQ(rig.av->items.size(), 2u);  // a fresh item, also for the same track
        EXPECT_NE(rig.av->currentItem(), first);
        EXPECT_TRUE(rig.player->playing());
    }
}

// The limit is strict: at exactly 3000 ms previous() still steps back from 1 to 0 and creates a
// second item, while at 3500 ms it keeps index 1 and seeks the existing item to 0.
TEST(PlayerQueue, PreviousRestartsAfterThreeSeconds) {
    struct Case {
        Dispatcher::Duration played;
        std::int64_t index;  // after previous()
        bool restarted;
    };
    const Case cases[] = {{3000ms, 0, false}, {3500ms, 1, true}, {0ms, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.played.count());
        PlayerRig rig;
        rig.player->setQueue(songs(3), 1);
        rig.ready();
        rig.run(c.played);
        // Cleared after playing, so that the state found below can only come from previous() and
        // its seek, not from an earlier tick.
        rig.events.clear();
        rig.player->previous();
        rig.run();
        EXPECT_EQ(rig.player->index(), c.index);
        EXPECT_EQ(rig.av->items.size(), c.restarted ? 1u : 2u);
        if (c.restarted) {
            ASSERT_EQ(rig.av->seeks.size(), 1u);
            EXPECT_TRUE(rig.av->seeks[0].exact);
            EXPECT_EQ(rig.av->seeks[0].seconds, 0);
            // The completion of the seek reports the state.
            ASSERT_FALSE(rig.states().empty());
            EXPECT_EQ(rig.lastState()["position"], 0.0);
        }
    }
}

// The start position 95 is past the three-second limit, so previous() does not step to index 0.
// There is no item to rewind either, so 95 must survive and be used when the toggle finally loads
// the track.
TEST(PlayerQueue, PreviousWithNothingLoadedKeepsTheStartPosition) {
    PlayerRig rig;
    rig.player->setQueue(songs(3), 1, 95, false);
    rig.player->previous();
    rig.run();
    EXPECT_EQ(rig.player->index(), 1);
    EXPECT_EQ(rig.lastState()["position"], 95.0);
    rig.player->toggle();
    ASSERT_FALSE(rig.av->seeks.empty());
    EXPECT_EQ(rig.av->seeks.back().seconds, 95);
}

TEST(PlayerQueue, TicksAreClampedAndOnlyRunWhilePlaying) {
    // Given in milliseconds, stored in seconds and held between 0.25 and 10: 100 ms is raised to
    // 0.25 and 60000 ms is lowered to 10, while 500 and 750 pass through.
    const std::pair<double, double> cases[] = {{100, 0.25}, {60000, 10}, {750, 0.75}, {500, 0.5}};
    for (auto [ms, seconds] : cases) {
        PlayerRig rig;
        rig.player->setTicks(ms);
        EXPECT_DOUBLE_EQ(rig.player->tickEvery(), seconds) << ms;
    }

    PlayerRig rig;
    rig.player->setTicks(750);
    rig.player->setQueue(songs(1, 1000), 0);
    rig.ready(1000);
    rig.events.clear();
    rig.run(3000ms);
    EXPECT_EQ(rig.states().size(), 4u);  // at 0.75, 1.5, 2.25 and 3 seconds
    EXPECT_DOUBLE_EQ(rig.lastState()["position"].get<double>(), 3.0);
    rig.player->toggle();
    // Lets whatever the pause itself reports arrive before the events are cleared, so that
    // anything seen in the next 10 seconds would be a tick.
    rig.run();
    rig.events.clear();
    rig.run(10s);
    EXPECT_TRUE(rig.events.empty());  // no ticks while paused
}

// Every transport call must be harmless on an empty queue: no item, no event, and empty optionals
// from snapshot() and nowShowing() rather than a report with made-up values.
TEST(PlayerQueue, NothingHappensWithoutACurrentTrack) {
    PlayerRig rig;
    rig.player->toggle();
    rig.player->setPlaying(true);
    rig.player->step(1, false);
    rig.player->step(1, true);
    rig.player->previous();
    rig.run();
    EXPECT_TRUE(rig.av->items.empty());
    EXPECT_TRUE(rig.events.empty());
    EXPECT_FALSE(rig.player->snapshot());
    EXPECT_FALSE(rig.player->nowShowing());

    // An index outside the queue: no current track either.
    rig.player->update(songs(3), 5);
    rig.player->toggle();
    rig.player->setPlaying(true);
    rig.run();
    EXPECT_TRUE(rig.av->items.empty());
    EXPECT_TRUE(rig.events.empty());
    EXPECT_FALSE(rig.player->snapshot());
}

// update() swaps the queue and index under the playing item without loading anything, even when
// the index now names another track. The prefetched track is index + 1: -1 gives ym:1 and 1 gives
// ym:3, while 2 has nothing after it, as repeat is off and the prefetch does not wrap. A state is
// reported only when the index lies inside the queue.
TEST(PlayerQueue, UpdateKeepsTheItemAndPrefetchesTheNext) {
    struct Case {
        std::int64_t index;
        bool state;
        std::optional<std::string> prefetched;
    };
    const Case cases[] = {{3, false, std::nullopt}, {9, false, std::nullopt}, {-1, false, "ym:1"}, {1, true, "ym:3"},
                          {2, true, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        PlayerRig rig;
        rig.lufs["ym:1"] = -14;  // nothing to download for the level
        rig.player->setQueue(songs(3), 0);
        rig.ready();
        auto item = rig.av->currentItem();
        rig.events.clear();
        // Downloads requested by setQueue or by the item becoming ready are dropped here, so the
        // count below belongs to update() alone.
        rig.downloads.clear();
        rig.player->update(songs(3), c.index);
        EXPECT_EQ(rig.av->currentItem(), item);
        EXPECT_EQ(rig.states().size(), c.state ? 1u : 0u);
        if (c.prefetched) {
            ASSERT_EQ(rig.downloads.size(), 1u);
            EXPECT_EQ(rig.downloads[0].id, *c.prefetched);
        } else {
            EXPECT_TRUE(rig.downloads.empty());
        }
    }
}

TEST(PlayerQueue, SnapshotAndLoading) {
    PlayerRig rig;
    auto tracks = songs(2);
    rig.player->setQueue(tracks, 1, 42, false);
    auto snapshot = rig.player->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["tracks"], json::array({tracks[0].raw(), tracks[1].raw()}));
    EXPECT_EQ((*snapshot)["position"], 42.0);
    EXPECT_EQ((*snapshot)["loading"], false);
    EXPECT_EQ(snapshot->size(), 12u);  // the state report and the tracks
    auto showing = rig.player->nowShowing();
    ASSERT_TRUE(showing);
    EXPECT_EQ(showing->title, "Песня ym:2");
    EXPECT_FALSE(showing->playing);

    rig.player->toggle();
    EXPECT_EQ(rig.lastState()["loading"], true);  // the item is not ready yet
    // Differs on purpose from the 200 seconds the track itself declares, so the report shows which
    // of the two lengths was used.
    rig.ready(180);
    EXPECT_EQ(rig.lastState()["loading"], false);
    EXPECT_EQ(rig.lastState()["duration"], 180.0);  // the item's own length wins
    rig.av->stall(true);
    rig.run();
    EXPECT_EQ(rig.lastState()["loading"], true);  // waiting to play
    rig.player->toggle();
    EXPECT_EQ(rig.lastState()["loading"], false);  // never while paused
    EXPECT_EQ(rig.lastState().size(), 11u);  // index, id, playing, loading, position, duration, the four modes, speed
}

TEST(PlayerQueue, PlayWhenPlayingRestartsNothing) {
    PlayerRig rig;
    rig.player->setQueue(songs(2), 0);
    rig.ready();
    // Counted after the start, because setQueue has already asked the backend to play; only a
    // further call would change the number.
    int plays = rig.av->plays;
    rig.events.clear();
    rig.player->setPlaying(true);
    rig.run();
    EXPECT_TRUE(rig.events.empty());
    EXPECT_EQ(rig.av->plays, plays);
    EXPECT_EQ(rig.av->items.size(), 1u);
}

TEST(PlayerQueue, PauseAndResumeKeepTheItem) {
    PlayerRig rig;
    rig.player->setQueue(songs(2), 0);
    rig.ready();
    rig.run(5s);
    rig.player->toggle();
    EXPECT_FALSE(rig.av->wantsPlay());
    EXPECT_EQ(rig.lastState()["playing"], false);
    rig.run(5s);
    rig.player->toggle();
    EXPECT_TRUE(rig.av->wantsPlay());
    EXPECT_EQ(rig.av->items.size(), 1u);
    rig.run(1s);
    // 5 seconds before the pause plus 1 after it; the 5 seconds spent paused must not move the
    // position.
    EXPECT_DOUBLE_EQ(rig.av->currentTime(), 6.0);
}

TEST(PlayerQueue, SeekIsExactAndReportsItsCompletion) {
    PlayerRig rig;
    rig.player->setQueue(songs(2), 0);
    rig.ready();
    rig.events.clear();
    rig.player->seek(120.5);
    // A report sent at once could still carry the old position. The single state must therefore
    // come from the completion, which the fake delivers in run(), and show 120.5.
    EXPECT_TRUE(rig.events.empty());  // reported when it completes
    rig.run();
    ASSERT_EQ(rig.av->seeks.size(), 1u);
    EXPECT_TRUE(rig.av->seeks[0].exact);
    EXPECT_EQ(rig.states().size(), 1u);
    EXPECT_EQ(rig.lastState()["position"], 120.5);
}

// Only the player is destroyed; the rig, with its clock and the stored download callback, lives
// on. Callbacks still pending for the fade, sleep, loop, seek and download must therefore not
// touch the player once it is gone.
TEST(PlayerQueue, DestroyedWithTimersPending) {
    auto rig = std::make_unique<PlayerRig>();
    rig->player->setQueue(songs(3), 0);
    rig->ready();
    rig->player->setFade(4);
    rig->player->sleep(20);
    rig->player->setLoop(10, 20);
    rig->player->seek(5);
    rig->player->update(songs(3), 0);  // a download in flight
    rig->player.reset();
    // Long enough to pass the 20-second sleep deadline and its fade-out, so a timer left behind
    // would fire here.
    rig->run(60s);
    // The download answers after its requester is gone, and with a failure.
    rig->downloads[0].done(Player::FileResult::fail("нет"));
    rig->run();
}

}  // namespace
}  // namespace lumi::test
