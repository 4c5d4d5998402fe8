// The GStreamer backend playing files made here into an appsink: ends, item
// changes, exact seeks, volume and equalizer, speed with and without pitch, and
// the A-B loop.
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumi {
namespace {

namespace fs = std::filesystem;
using test::Chunk;
using Status = MediaItem::Status;
using TimeControl = MediaBackend::TimeControl;

// The sweep of these tests: 300 Hz at 0 s, rising by 200 Hz a second.
constexpr double sweepBase = 300, sweepSlope = 200;
// The pitch tells where in the track a sound came from: at 3.7 s it is 300 + 200 * 3.7 = 1040 Hz.
// A tolerance of 15 Hz therefore allows an error of 0.075 s in position.
double sweepAt(double t) { return sweepBase + sweepSlope * t; }

// Everything one test needs around a backend. The watchers capture this and append to the vectors
// below, so a test reads what happened, in order, after spinning.
struct Rig {
    explicit Rig(bool sync) {
        test::initGStreamer();
        backend = std::make_unique<GstBackend>(dispatcher, eq, test::Tap::description(sync));
        // The tap is built from the backend's output, so the backend has to exist first.
        tap = std::make_unique<test::Tap>(backend->output());
        backend->watchEnd([this](const MediaItem* item) { ends.push_back(item); });
        backend->watchTimeControl([this] { controls.push_back(backend->timeControl()); });
    }
    // The pipeline stops before the tap goes: a sample still on its way would
    // otherwise reach a tap that is gone.
    ~Rig() { backend.reset(); }
    // The watcher takes a raw pointer because a shared one, kept inside the item, would make the
    // item own itself. Statuses of different items from one rig land in the same list.
    std::shared_ptr<MediaItem> item(const fs::path& file) {
        auto made = backend->makeItem(file.string());
        made->watchStatus([this, raw = made.get()] { statuses.push_back(raw->status()); });
        return made;
    }
    // Waits for the status to leave Unknown, then checks which way it went. A failed item gives
    // false at once instead of using up the timeout.
    bool ready(const std::shared_ptr<MediaItem>& item, double seconds = 10) {
        return test::spinUntil([&] { return item->status() != Status::Unknown; }, seconds) &&
               item->status() == Status::ReadyToPlay;
    }

    // The settings and the dispatcher are handed to the backend's constructor, so they are
    // declared before it and outlive it.
    EqualizerSettings eq;
    GlibDispatcher dispatcher;
    std::unique_ptr<GstBackend> backend;
    std::unique_ptr<test::Tap> tap;
    // Kept to compare identity with the item a test made; these pointers do not keep an item
    // alive.
    std::vector<const MediaItem*> ends;
    std::vector<TimeControl> controls;
    std::vector<Status> statuses;
};

// The chunks whose track time lies in [from, to).
std::vector<Chunk> between(const std::vector<Chunk>& chunks, double from, double to) {
    std::vector<Chunk> out;
    // A chunk is judged by its start alone and taken whole, so one that starts just before the
    // upper bound may run past it.
    for (const auto& c : chunks)
        if (c.track >= from && c.track < to) out.push_back(c);
    return out;
}

TEST(GstBackendPlayback, ATrackPlaysToItsEndAndTheNextStarts) {
    auto folder = test::freshFolder("backend-ends");
    auto first = test::audioFile(folder, "first", test::sine(440, 0.5, 0.8), "wav");
    auto second = test::audioFile(folder, "second", test::sine(880, 0.5, 0.8), "mp3");
    Rig rig(/*sync=*/true);

    auto a = rig.item(first);
    rig.backend->replaceItem(a);
    // Play is asked before the item is ready, which is why WaitingToPlay is expected as the first
    // reported state.
    rig.backend->play();
    ASSERT_TRUE(rig.ready(a));
    EXPECT_NEAR(a->duration(), 0.8, 0.01);
    ASSERT_TRUE(test::spinUntil([&] { return rig.ends.size() == 1; }));
    EXPECT_EQ(rig.ends[0], a.get());
    // The comparison is with the whole list: reaching the end must not add a further status.
    EXPECT_EQ(rig.statuses, std::vector<Status>{Status::ReadyToPlay});
    // Loading, then playing, each reported once.
    ASSERT_GE(rig.controls.size(), 2u);
    EXPECT_EQ(rig.controls[0], TimeControl::WaitingToPlay);
    EXPECT_EQ(rig.controls[1], TimeControl::Playing);
    auto played = rig.tap->chunks();
    EXPECT_NEAR(test::frequency(test::joined(played), played[0].rate), 440, 2);
    // A chunk's track time is its start. Its length is added to get the end, which works unscaled
    // here because the speed is 1.
    EXPECT_NEAR(played.back().track + played.back().seconds, 0.8, 0.03);

    // The play intent carries over: the next item starts by itself.
    rig.tap->clear();
    auto b = rig.item(second);
    rig.backend->replaceItem(b);
    EXPECT_EQ(rig.backend->currentItem(), b);
    // The list of ends runs on across items, so the second item's end is entry 1.
    ASSERT_TRUE(test::spinUntil([&] { return rig.ends.size() == 2; }));
    EXPECT_EQ(rig.ends[1], b.get());
    auto next = rig.tap->chunks();
    ASSERT_FALSE(next.empty());
    EXPECT_LT(next.front().track, 0.03);
    // (past the encoder's ramp at the start of an MP3)
    EXPECT_NEAR(test::frequency(test::joined(between(next, 0.1, 0.7)), next[0].rate), 880, 2);

    // No item: nothing plays, nothing is current.
    rig.backend->replaceItem(nullptr);
    EXPECT_EQ(rig.backend->currentItem(), nullptr);
    // With no item the time is NaN, not 0. Comparisons such as currentTime() > 0.3 are false for
    // NaN, so waits written that way simply keep waiting.
    EXPECT_TRUE(std::isnan(rig.backend->currentTime()));
}

TEST(GstBackendPlayback, PauseHoldsThePositionAndPlayResumes) {
    auto file = test::audioFile(test::freshFolder("backend-pause"), "tone", test::sine(440, 0.5, 3), "wav");
    Rig rig(/*sync=*/true);
    auto item = rig.item(file);
    rig.backend->replaceItem(item);
    rig.backend->play();
    ASSERT_TRUE(rig.ready(item));
    ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > 0.4; }));
    rig.backend->pause();
    EXPECT_EQ(rig.backend->timeControl(), TimeControl::Paused);
    double at = rig.backend->currentTime();
    // If the position still ran, it would move by about 0.4 s here, far beyond the 0.05 s allowed
    // below.
    test::spinFor(0.4);
    EXPECT_NEAR(rig.backend->currentTime(), at, 0.05);
    rig.backend->play();
    ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > at + 0.3; }));
    EXPECT_EQ(rig.backend->timeControl(), TimeControl::Playing);
}

TEST(GstBackendPlayback, AnExactSeekLandsOnTheRightContent) {
    // MP3, where a seek that is not accurate lands seconds away.
    auto file = test::audioFile(test::freshFolder("backend-seek"), "sweep",
                                test::sweep(sweepBase, sweepSlope, 5), "mp3");
    // The cases cover both kinds of seek in both situations. Each gets a rig of its own, so no
    // position or chunk carries over from the case before.
    struct Case {
        double target;
        bool whilePlaying;  // else asked before the item is ready, and held
        bool exact;
    } cases[] = {{3.7, false, true}, {1.3, false, false}, {2.2, true, true}, {0.6, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "to " << c.target << (c.whilePlaying ? " while playing" : " held")
                                        << (c.exact ? " exact" : " plain"));
        Rig rig(/*sync=*/c.whilePlaying);
        auto item = rig.item(file);
        rig.backend->replaceItem(item);
        if (c.whilePlaying) {
            rig.backend->play();
            ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > 0.3; }));
        }
        bool done = false, finished = false;
        // Output from before the seek is left out of the search for the landing. While playing,
        // chunks of the old place may still arrive after this count is taken.
        std::size_t before = rig.tap->count();
        if (c.exact) {
            rig.backend->seekExactly(c.target, [&](bool f) { done = true, finished = f; });
        } else {
            rig.backend->seek(c.target);
        }
        // Only seekExactly reports completion. A plain seek is checked by what comes out of the
        // tap alone.
        if (c.exact) {
            ASSERT_TRUE(test::spinUntil([&] { return done; }));
            EXPECT_TRUE(finished);
        }
        // The held cases start playing after the seek was asked, so the seek itself must have set
        // the starting place.
        if (!c.whilePlaying) rig.backend->play();
        ASSERT_TRUE(test::spinUntil([&] { return rig.tap->count() > before + 20; }));
        auto chunks = rig.tap->chunks();
        // The first chunk at the new place: where it says, and sounding like it.
        std::size_t landed = before;
        while (landed < chunks.size() && std::abs(chunks[landed].track - c.target) > 0.1) ++landed;
        ASSERT_LT(landed, chunks.size());
        // The search above accepts the first chunk within 0.1 s and this check is ten times
        // tighter. For a target of 3.7, a chunk at 3.65 would be picked as the landing and fail
        // here.
        EXPECT_NEAR(chunks[landed].track, c.target, 0.01);
        // The frequency is measured over 0.06 s of a rising sweep, so it is compared with the
        // middle of that window, 0.03 s in. For 3.7 s that is 300 + 200 * 3.73 = 1046 Hz.
        EXPECT_NEAR(test::frequency(test::joined(chunks, landed, 0.06), chunks[landed].rate), sweepAt(c.target + 0.03),
                    15);
        if (c.whilePlaying) {
            // Nothing of the old place after the landing.
            for (std::size_t i = landed; i < chunks.size(); ++i) EXPECT_GE(chunks[i].track, c.target - 0.01);
        }
    }
}

TEST(GstBackendPlayback, VolumeAndEqualizerChangeTheOutputLevel) {
    auto file = test::audioFile(test::freshFolder("backend-level"), "tone", test::sine(910, 0.5, 1), "wav");
    // The equalizer may be attached before or after the item becomes current, and both must take
    // effect. The trace below prints these as 0, 1 and 2.
    enum Attach { Never, BeforeCurrent, WhenCurrent };
    struct Case {
        float volume;
        std::vector<double> gains;
        Attach attach;
        double factor;
    } cases[] = {
        {1, {0, 0, 0, 0, 0}, Never, 1},
        {0.5, {0, 0, 0, 0, 0}, Never, 0.5},
        {1, {0, 0, -6, 0, 0}, BeforeCurrent, std::pow(10, -6.0 / 20)},
        {0.5, {0, 0, -6, 0, 0}, WhenCurrent, 0.5 * std::pow(10, -6.0 / 20)},
        {1, {0, 0, -6, 0, 0}, Never, 1},  // gains alone do nothing to an item without the equalizer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " gains " << testing::PrintToString(c.gains)
                                        << " attach " << c.attach);
        Rig rig(/*sync=*/false);
        rig.eq.set(c.gains);
        rig.backend->setVolume(c.volume);
        auto item = rig.item(file);
        if (c.attach == BeforeCurrent) item->attachEqualizer();
        rig.backend->replaceItem(item);
        if (c.attach == WhenCurrent) item->attachEqualizer();
        rig.backend->play();
        ASSERT_TRUE(test::spinUntil([&] { return !rig.ends.empty(); }));
        auto steady = between(rig.tap->chunks(), 0.2, 0.9);
        ASSERT_FALSE(steady.empty());
        // The tone's own peak is 0.5. With volume 0.5 and -6 dB the factor is 0.5 * 0.501 = 0.25,
        // so the expected peak is about 0.125.
        EXPECT_NEAR(test::peak(test::joined(steady)), 0.5 * c.factor, 0.01);
    }
}

TEST(GstBackendPlayback, SpeedKeepsOrMovesThePitchWithPositionsInTrackTime) {
    auto file = test::audioFile(test::freshFolder("backend-speed"), "tone", test::sine(1000, 0.5, 3), "wav");
    struct Case {
        bool keepPitch;
        // Without pitch keeping, the tone rises with the speed: 1000 * 1.5 = 1500 Hz.
        double hz;
        double residual;  // what a clean tone leaves unexplained, at most
        double tail;      // track time the stage may keep at the end (scaletempo's last window)
    } cases[] = {{true, 1000, 0.05, 0.1}, {false, 1500, 1e-3, 0.02}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keepPitch ? "pitch kept" : "varispeed");
        Rig rig(/*sync=*/true);
        auto item = rig.item(file);
        item->setKeepPitch(c.keepPitch);
        // The default rate is set before play, which then starts at 1.5 without a setRate call.
        rig.backend->setDefaultRate(1.5);
        rig.backend->replaceItem(item);
        rig.backend->play();
        ASSERT_TRUE(rig.ready(item));
        auto start = std::chrono::steady_clock::now();
        test::spinFor(1.0);
        // A second of wall clock is a second and a half of track.
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The real elapsed time is used because the spin may overrun. At normal speed the position
        // would be near 1.0 instead of 1.5, outside the tolerance.
        EXPECT_NEAR(rig.backend->currentTime(), 1.5 * wall, 0.3);
        ASSERT_TRUE(test::spinUntil([&] { return !rig.ends.empty(); }));
        auto chunks = rig.tap->chunks();
        double out = 0;
        for (const auto& chunk : chunks) out += chunk.seconds;
        EXPECT_NEAR(out, 2.0, 0.1);  // three seconds of track in two
        // A chunk's start is in track time but its length is in output time, so the length is
        // multiplied by the speed before the two are added.
        EXPECT_NEAR(chunks.back().track + 1.5 * chunks.back().seconds, 3.0, c.tail);
        auto steady = test::joined(between(chunks, 0.3, 2.7));
        EXPECT_NEAR(test::frequency(steady, chunks[0].rate), c.hz, 2);
        // The residual is taken against the measured frequency, not the nominal one, so a slight
        // pitch offset does not count as distortion.
        EXPECT_LT(test::residual(steady, chunks[0].rate, test::frequency(steady, chunks[0].rate)), c.residual);
    }
}

TEST(GstBackendPlayback, RateAndPitchChangeWhilePlaying) {
    auto file = test::audioFile(test::freshFolder("backend-rate"), "tone", test::sine(1000, 0.5, 4), "wav");
    Rig rig(/*sync=*/true);
    auto item = rig.item(file);
    rig.backend->replaceItem(item);
    rig.backend->play();
    ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > 0.3; }));
    rig.backend->setRate(1.5);  // pitch follows
    double changed = rig.backend->currentTime();
    test::spinFor(0.5);
    // Splits the chunks by order of arrival: those before the mark came out before pitch keeping
    // was turned on.
    std::size_t mark = rig.tap->count();
    item->setKeepPitch(true);
    double kept = rig.backend->currentTime();
    test::spinFor(0.5);
    auto chunks = rig.tap->chunks();
    // The first 0.1 s after the change is skipped, as sound made at the old speed may still come
    // out then. The upper bound of 10 lies beyond the 4 s file and cuts nothing.
    auto faster = test::joined(between(std::vector<Chunk>(chunks.begin(), chunks.begin() + mark), changed + 0.1, 10));
    EXPECT_NEAR(test::frequency(faster, chunks[0].rate), 1500, 3);
    auto stretched = test::joined(between(std::vector<Chunk>(chunks.begin() + mark, chunks.end()), kept + 0.1, 10));
    EXPECT_NEAR(test::frequency(stretched, chunks[0].rate), 1000, 3);
    // Still faster than the clock, in track time.
    double at = rig.backend->currentTime();
    test::spinFor(0.4);
    // 0.4 s at speed 1.5 is 0.6 s of track. At normal speed it would be 0.4, below the accepted
    // 0.45.
    EXPECT_NEAR(rig.backend->currentTime() - at, 0.6, 0.15);
}

TEST(GstBackendPlayback, TheLoopReturnsToAWithoutAGap) {
    auto file = test::audioFile(test::freshFolder("backend-loop"), "sweep", test::sweep(sweepBase, sweepSlope, 3),
                                "mp3");
    Rig rig(/*sync=*/true);
    auto item = rig.item(file);
    rig.backend->replaceItem(item);
    rig.backend->play();
    ASSERT_TRUE(rig.ready(item));
    int looped = 0;
    std::vector<double> loopedAt;
    auto id = rig.backend->addLoop(1.0, 1.4, [&] {
        ++looped;
        // The position is read inside the callback, to show which part of the loop was being heard
        // when the report came.
        loopedAt.push_back(rig.backend->currentTime());
    });
    EXPECT_NE(id, 0u);
    auto jumped = [&] {
        auto chunks = rig.tap->chunks();
        int count = 0;
        // Track time goes backwards only where playback jumped, so each drop from one chunk to the
        // next counts as one return to A.
        for (std::size_t i = 1; i < chunks.size(); ++i) count += chunks[i].track < chunks[i - 1].track;
        return count;
    };
    ASSERT_TRUE(test::spinUntil([&] { return jumped() >= 3; }));
    test::spinFor(0.2);
    // Reported as heard, not when the decoder (reading ahead) turned back.
    EXPECT_GE(looped, 2);
    // A report on time finds the position shortly after A at 1.0. One sent ahead of the sound
    // would find it still near B at 1.4.
    for (double at : loopedAt) EXPECT_LT(at, 1.25);

    auto chunks = rig.tap->chunks();
    int jumps = 0;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const Chunk& before = chunks[i - 1];
        const Chunk& after = chunks[i];
        if (after.track >= before.track) continue;
        ++jumps;
        SCOPED_TRACE(testing::Message() << "jump " << jumps << " at " << before.track << " -> " << after.track);
        EXPECT_NEAR(before.track + before.seconds, 1.4, 0.03);
        EXPECT_NEAR(after.track, 1.0, 0.03);
        // Running time goes on across the jump while track time falls back. The chunk after the
        // jump must begin where the one before it ended, within 2 ms.
        EXPECT_NEAR(after.running, before.running + before.seconds, 0.002);  // gapless
        // The middle of the 0.05 s window is at 1.025 s, where the sweep is at 505 Hz. This proves
        // the sound itself came from A, not just its time stamp.
        EXPECT_NEAR(test::frequency(test::joined(chunks, i, 0.05), after.rate), sweepAt(1.025), 15);
    }
    EXPECT_GE(jumps, 3);
    for (const auto& chunk : chunks) EXPECT_LT(chunk.track, 1.45);

    // Without the loop it plays on from where it is to the end, at once.
    rig.tap->clear();
    rig.backend->removeLoop(id);
    ASSERT_TRUE(test::spinUntil([&] { return !rig.ends.empty(); }));
    auto after = rig.tap->chunks();
    ASSERT_FALSE(after.empty());
    // With the loop gone, one step back in track time would mean that a turn already prepared was
    // still played.
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_GE(after[i].track, after[i - 1].track);
    EXPECT_NEAR(after.back().track + after.back().seconds, 3.0, 0.05);
}

TEST(GstBackendPlayback, ALoopBehindPlaybackWaitsUntilPlaybackComesBack) {
    auto file = test::audioFile(test::freshFolder("backend-loop-behind"), "tone", test::sine(440, 0.5, 2.5), "wav");
    Rig rig(/*sync=*/true);
    auto item = rig.item(file);
    rig.backend->replaceItem(item);
    bool done = false;
    rig.backend->seekExactly(1.2, [&](bool) { done = true; });
    rig.backend->play();
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    int looped = 0;
    // Both ends of this loop lie behind the position of 1.2 s, so playback never passes B and has
    // no cause to jump.
    rig.backend->addLoop(0.2, 0.6, [&] { ++looped; });
    ASSERT_TRUE(test::spinUntil([&] { return !rig.ends.empty(); }));
    EXPECT_EQ(looped, 0);
    // A jump to A would show as chunks from 0.2 s. The bound is 10 ms below the seek target to
    // allow for where the first chunk starts.
    for (const auto& chunk : rig.tap->chunks()) EXPECT_GE(chunk.track, 1.19);
}

}  // namespace
}  // namespace lumi
