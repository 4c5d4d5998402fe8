// Speed changes on the real pipeline, judged by what reaches the output: a
// dragged speed slider (a change every 100 ms) is heard without dropouts or
// jumps, in track time, the pitch following the speed or kept; seeks, the A-B
// loop and a gapless join keep the speed without a seek of their own.
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace lumi {
namespace {

namespace fs = std::filesystem;
using test::Chunk;
using Status = MediaItem::Status;

constexpr double tone = 997, amplitude = 0.5;  // not a whole number of cycles in a buffer
constexpr int sampleRate = 48000;

struct Rig {
    explicit Rig(bool sync) {
        test::initGStreamer();
        backend = std::make_unique<GstBackend>(dispatcher, eq, test::Tap::description(sync));
        tap = std::make_unique<test::Tap>(backend->output());
        backend->watchEnd([this](const MediaItem* item) { ends.push_back(item); });
        backend->watchAdvance([this](const MediaItem* item) { advances.push_back(item); });
    }
    ~Rig() { backend.reset(); }
    bool ready(const std::shared_ptr<MediaItem>& item) {
        return test::spinUntil([&] { return item->status() != Status::Unknown; }) &&
               item->status() == Status::ReadyToPlay;
    }
    // Plays `file` in the given pitch mode until `seconds` of it have passed.
    bool playPast(const fs::path& file, bool keepPitch, double seconds) {
        auto item = backend->makeItem(file.string());
        item->setKeepPitch(keepPitch);
        backend->replaceItem(item);
        backend->play();
        return ready(item) && test::spinUntil([&] { return backend->currentTime() > seconds; });
    }

    EqualizerSettings eq;
    GlibDispatcher dispatcher;
    std::unique_ptr<GstBackend> backend;
    std::unique_ptr<test::Tap> tap;
    std::vector<const MediaItem*> ends;
    std::vector<const MediaItem*> advances;
};

// What the listener would hear go wrong in a run of chunks.
struct Faults {
    double silence = 0;  // longest run of samples below 1 % of the tone, seconds
    double hole = 0;     // longest running time between two chunks with nothing in it
    double overlap = 0;  // longest running time given twice (a jump back)
    double drift = 0;    // how far a chunk's running time is from where the samples before it end
    double step = 0;     // largest step between neighbouring samples
};

Faults faultsOf(const std::vector<Chunk>& chunks) {
    Faults f;
    double quiet = 0, played = 0;
    float last = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        if (i > 0) {
            double gap = c.running - (chunks[i - 1].running + chunks[i - 1].seconds);
            f.hole = std::max(f.hole, gap);
            f.overlap = std::max(f.overlap, -gap);
            f.drift = std::max(f.drift, std::abs(c.running - (chunks[0].running + played)));
        }
        played += c.seconds;
        for (std::size_t j = 0; j < c.left.size(); ++j) {
            float v = c.left[j];
            quiet = std::abs(v) < 0.01 * amplitude ? quiet + 1.0 / c.rate : 0;
            f.silence = std::max(f.silence, quiet);
            if (i > 0 || j > 0) f.step = std::max(f.step, double(std::abs(v - last)));
            last = v;
        }
    }
    return f;
}

// How exactly the output is stamped. Resampled, every sample has its running
// time. The stretcher (scaletempo) puts out 30 ms strides stamped from the input
// buffer that completed them, so its stamps wander by up to a stride around the
// samples' own time (at any steady speed, too); an audio sink lays samples that
// close (its alignment threshold, 40 ms) end to end.
constexpr double resampledSeam = 0.002, stretchedDrift = 0.035;

// The tone's own largest step at `hz`.
double ownStep(double hz) { return amplitude * 2 * std::numbers::pi * hz / sampleRate; }

std::vector<Chunk> from(const std::vector<Chunk>& chunks, std::size_t first) {
    return {chunks.begin() + std::min(first, chunks.size()), chunks.end()};
}

TEST(SpeedChange, ADraggedSpeedIsHeardWithoutDropoutsInTrackTime) {
    auto file = test::audioFile(test::freshFolder("speed-drag"), "tone", test::sine(tone, amplitude, 6), "wav");
    struct Case {
        bool keepPitch;
        double hzAtEnd;  // after the drag, at 1.5
        // The largest step over the tone's own at the fastest output frequency.
        // Resampling keeps the waveform (a varying frequency only); the
        // stretcher cross-fades windows of the tone found to match, whose sum
        // can step a little more than the tone itself.
        double stepAllowance;
    } cases[] = {{true, tone, 1.25}, {false, tone * 1.5, 1.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keepPitch ? "pitch kept" : "pitch follows");
        Rig rig(/*sync=*/true);
        ASSERT_TRUE(rig.playPast(file, c.keepPitch, 0.5));
        std::size_t mark = rig.tap->count();

        // Ten changes 100 ms apart, as the page sends them; the position is
        // followed in track time from the speeds and the wall clock.
        double expected = rig.backend->currentTime();
        double worstPosition = 0;
        auto last = std::chrono::steady_clock::now();
        double speed = 1;
        for (int i = 1; i <= 10; ++i) {
            rig.backend->setRate(float(1 + 0.05 * i));
            auto now = std::chrono::steady_clock::now();
            expected += speed * std::chrono::duration<double>(now - last).count();
            last = now;
            speed = 1 + 0.05 * i;
            test::spinFor(0.1);
            now = std::chrono::steady_clock::now();
            expected += speed * std::chrono::duration<double>(now - last).count();
            last = now;
            worstPosition = std::max(worstPosition, std::abs(rig.backend->currentTime() - expected));
        }
        test::spinFor(0.5);
        auto now = std::chrono::steady_clock::now();
        expected += speed * std::chrono::duration<double>(now - last).count();
        // In track time: running time would be 0.5 s behind by now. (The margin
        // is for a busy machine, where the output falls behind the wall clock.)
        EXPECT_NEAR(rig.backend->currentTime(), expected, 0.25);
        EXPECT_LT(worstPosition, 0.25);

        auto chunks = from(rig.tap->chunks(), mark);
        ASSERT_GT(chunks.size(), 20u);
        Faults f = faultsOf(chunks);
        EXPECT_LT(f.silence, 0.010);
        if (c.keepPitch) {
            EXPECT_LT(f.drift, stretchedDrift);
        } else {
            EXPECT_LT(f.hole, resampledSeam);
            EXPECT_LT(f.overlap, resampledSeam);
        }
        EXPECT_LT(f.step, c.stepAllowance * ownStep(c.keepPitch ? tone : tone * 1.5));
        // Track time only moves on, and at the end at one and a half times the clock.
        for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_GE(chunks[i].track, chunks[i - 1].track - 1e-3);
        const Chunk& end = chunks.back();
        const Chunk& before = chunks[chunks.size() - 10];
        EXPECT_NEAR((end.track - before.track) / (end.running - before.running), 1.5, 0.02);
        // The pitch at the end of the drag.
        std::vector<Chunk> settled;
        for (const auto& chunk : chunks)
            if (chunk.running > end.running - 0.3) settled.push_back(chunk);
        EXPECT_NEAR(test::frequency(test::joined(settled), end.rate), c.hzAtEnd, 3);
    }
}

// A sweep (300 Hz at 0 s, rising by 200 Hz a second): the frequency heard tells
// the track time.
constexpr double sweepBase = 300, sweepSlope = 200;
double sweepAt(double t) { return sweepBase + sweepSlope * t; }

TEST(SpeedChange, SeeksAndTheLoopPlayAtTheSpeed) {
    auto file = test::audioFile(test::freshFolder("speed-seek-loop"), "sweep",
                                test::sweep(sweepBase, sweepSlope, 4, amplitude), "wav");
    struct Case {
        bool keepPitch;
        double pitch;    // output frequency over the track's
        double landing;  // where a seek or a loop lands, at most this far from where it was asked
        double end;      // the last chunk before a loop's jump ends this close to B
        double seam;     // a loop's running time, at most this far from continuous
    } cases[] = {
        // The stretcher's output lags by its queue (50 ms of track): a round
        // is heard to start with the end of the round before, stamped as such.
        {true, 1, 0.06, 0.1, stretchedDrift},
        {false, 1.5, 0.01, 0.02, resampledSeam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keepPitch ? "pitch kept" : "pitch follows");
        Rig rig(/*sync=*/true);
        ASSERT_TRUE(rig.playPast(file, c.keepPitch, 0.3));
        rig.backend->setRate(1.5);
        test::spinFor(0.2);

        // A seek lands where asked and plays on at the speed.
        bool done = false;
        std::size_t mark = rig.tap->count();
        rig.backend->seekExactly(2.5, [&](bool) { done = true; });
        ASSERT_TRUE(test::spinUntil([&] { return done; }));
        EXPECT_NEAR(rig.backend->currentTime(), 2.5, 0.05);
        ASSERT_TRUE(test::spinUntil([&] { return rig.tap->count() > mark + 30; }));
        auto chunks = from(rig.tap->chunks(), mark);
        std::size_t landed = 0;
        while (landed < chunks.size() && std::abs(chunks[landed].track - 2.5) > 0.1) ++landed;
        ASSERT_LT(landed, chunks.size());
        EXPECT_NEAR(chunks[landed].track, 2.5, c.landing);
        std::size_t later = landed;
        while (later < chunks.size() && chunks[later].track < 2.7) ++later;
        ASSERT_LT(later, chunks.size());
        EXPECT_NEAR(test::frequency(test::joined(chunks, later, 0.04), chunks[later].rate),
                    sweepAt(chunks[later].track + 0.03) * c.pitch, 12 * c.pitch);
        const Chunk& end = chunks.back();
        EXPECT_NEAR((end.track - chunks[later].track) / (end.running - chunks[later].running), 1.5, 0.03);

        // The loop from 1.0 to 1.6 returns without a gap, each round at the speed.
        done = false;
        rig.backend->seekExactly(0.7, [&](bool) { done = true; });
        ASSERT_TRUE(test::spinUntil([&] { return done; }));
        mark = rig.tap->count();
        rig.backend->addLoop(1.0, 1.6, [] {});
        auto jumps = [&] {
            auto all = from(rig.tap->chunks(), mark);
            int count = 0;
            for (std::size_t i = 1; i < all.size(); ++i) count += all[i].track < all[i - 1].track - 0.2;
            return count;
        };
        ASSERT_TRUE(test::spinUntil([&] { return jumps() >= 3; }));
        chunks = from(rig.tap->chunks(), mark);
        int seen = 0;
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            const Chunk& before = chunks[i - 1];
            const Chunk& after = chunks[i];
            if (after.track >= before.track - 0.2) continue;
            ++seen;
            SCOPED_TRACE(testing::Message() << "jump " << seen << " at " << before.track << " -> " << after.track);
            EXPECT_NEAR(before.track + 1.5 * before.seconds, 1.6, c.end);
            EXPECT_NEAR(after.track, 1.0, c.landing);
            EXPECT_NEAR(after.running, before.running + before.seconds, c.seam);
            std::size_t into = i;
            while (into < chunks.size() && chunks[into].track < 1.1) ++into;
            if (into + 2 >= chunks.size()) break;  // the capture ends in this round
            EXPECT_NEAR(test::frequency(test::joined(chunks, into, 0.04), after.rate),
                        sweepAt(chunks[into].track + 0.03) * c.pitch, 12 * c.pitch);
        }
        EXPECT_GE(seen, 3);
    }
}

TEST(SpeedChange, TheNextTrackOfAGaplessJoinPlaysAtTheSpeed) {
    // A tone cut in two at 0.7013 s, continuing each other's phase.
    auto folder = test::freshFolder("speed-join");
    test::Audio whole = test::sine(tone, amplitude, 1.5, sampleRate);
    auto cut = static_cast<std::size_t>(std::llround(0.7013 * sampleRate)) * 2;
    auto firstFile =
        test::audioFile(folder, "first", {sampleRate, 2, {whole.samples.begin(), whole.samples.begin() + cut}}, "wav");
    auto secondFile =
        test::audioFile(folder, "second", {sampleRate, 2, {whole.samples.begin() + cut, whole.samples.end()}}, "wav");
    struct Case {
        bool keepPitch;
        double hz;
        double stepAllowance;  // as in the drag
    } cases[] = {{true, tone, 1.25}, {false, tone * 1.5, 1.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keepPitch ? "pitch kept" : "pitch follows");
        Rig rig(/*sync=*/false);
        auto a = rig.backend->makeItem(firstFile.string());
        auto b = rig.backend->makeItem(secondFile.string());
        a->setKeepPitch(c.keepPitch);
        b->setKeepPitch(c.keepPitch);
        rig.backend->setDefaultRate(1.5);
        rig.backend->replaceItem(a);
        rig.backend->setNext(b, 1);
        rig.backend->play();
        ASSERT_TRUE(test::spinUntil([&] { return rig.ends.size() == 1; }));
        EXPECT_EQ(rig.ends[0], b.get());
        ASSERT_EQ(rig.advances.size(), 1u);
        auto chunks = rig.tap->chunks();
        // Without a flush, the running time runs on through the join: 1.5 s of
        // track in 1 s.
        Faults f = faultsOf(chunks);
        EXPECT_LT(f.silence, 0.010);
        if (c.keepPitch) {
            EXPECT_LT(f.drift, stretchedDrift);
        } else {
            EXPECT_LT(f.hole, resampledSeam);
            EXPECT_LT(f.overlap, resampledSeam);
        }
        double out = 0;
        for (const auto& chunk : chunks) out += chunk.seconds;
        EXPECT_NEAR(out, 1.0, 0.05);
        // The second item at the speed from its first samples on.
        std::size_t second = 1;
        while (second < chunks.size() && chunks[second].track >= chunks[second - 1].track) ++second;
        ASSERT_LT(second + 5, chunks.size());
        EXPECT_LT(chunks[second].track, 0.05);
        auto heard = test::joined(chunks, second, 0.3);
        EXPECT_NEAR(test::frequency(heard, chunks[second].rate), c.hz, 3);
        const Chunk& end = chunks.back();
        EXPECT_NEAR((end.track - chunks[second].track) / (end.running - chunks[second].running), 1.5, 0.03);
        EXPECT_LT(f.step, c.stepAllowance * ownStep(c.hz));
    }
}

}  // namespace
}  // namespace lumi
