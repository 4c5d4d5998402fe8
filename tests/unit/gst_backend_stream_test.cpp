// The GStreamer backend on streams from a loopback HTTP server, and on items
// that cannot play: what a server without byte ranges, a broken file and a
// missing file do to an item.
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace lumi {
namespace {

namespace fs = std::filesystem;
using Status = MediaItem::Status;

constexpr double sweepBase = 300, sweepSlope = 200;
double sweepAt(double t) { return sweepBase + sweepSlope * t; }

std::vector<std::string> serverCommand(const fs::path& root, bool ranges) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(LUMI_TEST_SOURCE_DIR) + "/support/media_server.py",
                                  "--root", root.string()};
    if (!ranges) argv.push_back("--no-range");
    return argv;
}

struct Rig {
    explicit Rig(bool sync) {
        test::initGStreamer();
        backend = std::make_unique<GstBackend>(dispatcher, eq, test::Tap::description(sync));
        tap = std::make_unique<test::Tap>(backend->output());
        backend->watchEnd([this](const MediaItem*) { ++ends; });
    }
    // The pipeline stops before the tap goes: a sample still on its way would
    // otherwise reach a tap that is gone.
    ~Rig() { backend.reset(); }
    Status settle(const std::shared_ptr<MediaItem>& item) {
        test::spinUntil([&] { return item->status() != Status::Unknown; }, 15);
        return item->status();
    }
    EqualizerSettings eq;
    GlibDispatcher dispatcher;
    std::unique_ptr<GstBackend> backend;
    std::unique_ptr<test::Tap> tap;
    int ends = 0;
};

TEST(GstBackendStream, AStreamWithByteRangesPlaysAndSeeks) {
    auto root = test::freshFolder("backend-stream");
    test::audioFile(root, "sweep", test::sweep(sweepBase, sweepSlope, 4), "mp3");
    test::Server server(serverCommand(root, /*ranges=*/true));
    ASSERT_GT(server.port(), 0);

    struct Case {
        double target;
        bool beforeReady;
    } cases[] = {{2.5, true}, {1.2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "to " << c.target << (c.beforeReady ? " before ready" : " when ready"));
        Rig rig(/*sync=*/false);
        auto item = rig.backend->makeItem(server.url("sweep.mp3"));
        item->setForwardBuffer(2);
        rig.backend->replaceItem(item);
        bool done = false, finished = false;
        auto seek = [&] { rig.backend->seekExactly(c.target, [&](bool f) { done = true, finished = f; }); };
        if (c.beforeReady) seek();
        ASSERT_EQ(rig.settle(item), Status::ReadyToPlay);
        EXPECT_NEAR(item->duration(), 4, 0.1);
        if (!c.beforeReady) seek();
        ASSERT_TRUE(test::spinUntil([&] { return done; }));
        EXPECT_TRUE(finished);
        EXPECT_NEAR(rig.backend->currentTime(), c.target, 0.05);
        rig.backend->play();
        ASSERT_TRUE(test::spinUntil([&] { return rig.ends == 1; }, 15));
        auto chunks = rig.tap->chunks();
        ASSERT_FALSE(chunks.empty());
        EXPECT_NEAR(chunks.front().track, c.target, 0.01);
        EXPECT_NEAR(test::frequency(test::joined(chunks, 0, 0.06), chunks[0].rate), sweepAt(c.target + 0.03), 15);
        EXPECT_NEAR(chunks.back().track + chunks.back().seconds, 4, 0.05);
    }
}

TEST(GstBackendStream, AServerWithoutByteRangesPlaysFromTheStartAndFailsASeek) {
    auto root = test::freshFolder("backend-norange");
    test::audioFile(root, "sweep", test::sweep(sweepBase, sweepSlope, 4), "mp3");
    test::Server server(serverCommand(root, /*ranges=*/false));
    ASSERT_GT(server.port(), 0);
    Rig rig(/*sync=*/true);
    auto item = rig.backend->makeItem(server.url("sweep.mp3"));
    item->setForwardBuffer(2);
    std::vector<Status> seen;
    item->watchStatus([&] { seen.push_back(item->status()); });
    rig.backend->replaceItem(item);
    rig.backend->play();
    ASSERT_EQ(rig.settle(item), Status::ReadyToPlay);
    ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > 0.3; }));
    auto chunks = rig.tap->chunks();
    EXPECT_LT(chunks.front().track, 0.01);

    bool done = false, finished = true;
    rig.backend->seekExactly(2.5, [&](bool f) { done = true, finished = f; });
    ASSERT_TRUE(test::spinUntil([&] { return done && item->status() == Status::Failed; }));
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, (std::vector<Status>{Status::ReadyToPlay, Status::Failed}));
    EXPECT_EQ(rig.ends, 0);
    // Nothing of 2.5 s was played.
    for (const auto& chunk : rig.tap->chunks()) EXPECT_LT(chunk.track, 2.0);
}

// A stream that cannot seek, which its server starts again from any point (the
// music module's transcoded source): a seek opens it anew from there, heard at
// the output, and the position counts from where it starts.
struct Restarting {
    Restarting() {
        auto argv = serverCommand(root, /*ranges=*/false);
        argv.push_back("--starts");
        server = std::make_unique<test::Server>(argv);
    }
    std::shared_ptr<MediaItem> item(Rig& rig) {
        std::string url = server->url("sweep.mp3");
        auto made = rig.backend->makeItem(url);
        made->setForwardBuffer(2);
        made->setRestart([url](double seconds) { return url + "?start=" + std::to_string(seconds); });
        made->watchStatus([this, weak = std::weak_ptr<MediaItem>(made)] {
            if (auto still = weak.lock()) seen.push_back(still->status());
        });
        return made;
    }
    // The sweep's frequency 0.1 s into the output from `from` (a chunk index),
    // past the decoder's start of a stream encoded anew.
    static double heardAt(const std::vector<test::Chunk>& chunks, std::size_t from) {
        auto all = test::joined(chunks, from, 0.16);
        std::size_t skip = std::min(all.size(), std::size_t(chunks[from].rate / 10));
        return test::frequency(std::vector<float>(all.begin() + std::ptrdiff_t(skip), all.end()), chunks[from].rate);
    }
    fs::path root = [] {
        auto made = test::freshFolder("backend-restart");
        test::audioFile(made, "sweep", test::sweep(sweepBase, sweepSlope, 6), "mp3");
        return made;
    }();
    std::unique_ptr<test::Server> server;
    std::vector<Status> seen;
};

TEST(GstBackendStream, ARestartableStreamSeeksPausedAndKeepsThePause) {
    Restarting r;
    ASSERT_GT(r.server->port(), 0);
    Rig rig(/*sync=*/true);
    auto item = r.item(rig);
    rig.backend->replaceItem(item);
    bool firstDone = false, firstFinished = false;
    rig.backend->seekExactly(1.0, [&](bool f) { firstDone = true, firstFinished = f; });
    ASSERT_EQ(rig.settle(item), Status::ReadyToPlay);
    ASSERT_TRUE(test::spinUntil([&] { return firstDone; }));
    EXPECT_TRUE(firstFinished);
    EXPECT_NEAR(rig.backend->currentTime(), 1.0, 0.05);

    // A seek overtaken by another one is not finished; the second one is.
    bool overtaken = false, overtakenFinished = true, done = false, finished = false;
    rig.backend->seekExactly(2.0, [&](bool f) { overtaken = true, overtakenFinished = f; });
    rig.backend->seekExactly(3.5, [&](bool f) { done = true, finished = f; });
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_TRUE(overtaken);
    EXPECT_FALSE(overtakenFinished);
    EXPECT_TRUE(finished);
    // Still paused, where it was asked to go, and the track keeps its length.
    rig.backend->setRate(1.5);
    test::spinFor(0.3);
    EXPECT_EQ(rig.backend->timeControl(), MediaBackend::TimeControl::Paused);
    EXPECT_NEAR(rig.backend->currentTime(), 3.5, 0.05);
    // A stream of unknown length leaves it unknown, never the part after the start.
    double length = item->duration();
    if (std::isfinite(length) && length > 0) {
        EXPECT_NEAR(length, 6, 0.2);
    }

    rig.backend->play();
    ASSERT_TRUE(test::spinUntil([&] { return rig.ends == 1; }, 15));
    auto chunks = rig.tap->chunks();
    ASSERT_FALSE(chunks.empty());
    EXPECT_NEAR(Restarting::heardAt(chunks, 0), sweepAt(3.5 + 0.13), 15);
    EXPECT_EQ(r.seen, (std::vector<Status>{Status::ReadyToPlay}));
}

TEST(GstBackendStream, ARestartableStreamSeeksLoopsAndChangesSpeedWhilePlaying) {
    Restarting r;
    ASSERT_GT(r.server->port(), 0);
    Rig rig(/*sync=*/true);
    auto item = r.item(rig);
    rig.backend->replaceItem(item);
    rig.backend->play();
    ASSERT_EQ(rig.settle(item), Status::ReadyToPlay);
    ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > 0.3; }));

    // A plain seek: played on from there.
    rig.tap->clear();
    rig.backend->seek(4.0);
    ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > 4.2; }));
    EXPECT_EQ(rig.backend->timeControl(), MediaBackend::TimeControl::Playing);
    EXPECT_LT(rig.backend->currentTime(), 5.0);
    auto chunks = rig.tap->chunks();
    ASSERT_FALSE(chunks.empty());
    EXPECT_NEAR(Restarting::heardAt(chunks, 0), sweepAt(4.0 + 0.13), 15);

    // An A-B loop: back to A each time B is passed, and nothing ends.
    int looped = 0;
    auto id = rig.backend->addLoop(1.0, 2.0, [&] { ++looped; });
    rig.backend->seek(1.2);
    double lowest = 10, highest = 0;
    ASSERT_TRUE(test::spinUntil(
        [&] {
            double at = rig.backend->currentTime();
            if (std::isfinite(at) && looped > 0) lowest = std::min(lowest, at), highest = std::max(highest, at);
            return looped >= 2;
        },
        15));
    EXPECT_GE(lowest, 0.95);
    EXPECT_LE(highest, 2.2);
    rig.backend->removeLoop(id);

    // A speed change is heard without a restart: the position runs on, faster.
    double start = rig.backend->currentTime();
    ASSERT_TRUE(test::spinUntil([&] { return rig.backend->currentTime() > start + 0.1; }));
    double before = rig.backend->currentTime();
    rig.backend->setRate(1.5);
    test::spinFor(0.6);
    double after = rig.backend->currentTime();
    EXPECT_GT(after, before + 0.6);
    EXPECT_LT(after, before + 1.5);
    EXPECT_EQ(rig.backend->timeControl(), MediaBackend::TimeControl::Playing);

    // A pause keeps where it is, through a seek too.
    rig.backend->pause();
    bool done = false;
    rig.backend->seekExactly(5.0, [&](bool) { done = true; });
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    test::spinFor(0.3);
    EXPECT_EQ(rig.backend->timeControl(), MediaBackend::TimeControl::Paused);
    EXPECT_NEAR(rig.backend->currentTime(), 5.0, 0.05);
    EXPECT_EQ(rig.ends, 0);
    EXPECT_EQ(r.seen, (std::vector<Status>{Status::ReadyToPlay}));
}

TEST(GstBackendStream, ItemsThatCannotPlayFail) {
    auto root = test::freshFolder("backend-broken");
    std::ofstream(root / "broken.mp3", std::ios::binary) << std::string(20000, '\x5a');
    test::audioFile(root, "good", test::sine(440, 0.5, 1), "mp3");
    test::Server server(serverCommand(root, /*ranges=*/true));
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char* what;
        std::string location;
    } cases[] = {
        {"broken file", (root / "broken.mp3").string()},
        {"missing file", (root / "missing.mp3").string()},
        {"broken stream", server.url("broken.mp3")},
        {"missing stream", server.url("missing.mp3")},
        {"nobody listening", "http://127.0.0.1:9/good.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(/*sync=*/false);
        auto item = rig.backend->makeItem(c.location);
        bool done = false, finished = true;
        rig.backend->replaceItem(item);
        rig.backend->seekExactly(0.5, [&](bool f) { done = true, finished = f; });
        rig.backend->play();
        EXPECT_EQ(rig.settle(item), Status::Failed);
        ASSERT_TRUE(test::spinUntil([&] { return done; }));
        EXPECT_FALSE(finished);
        EXPECT_EQ(rig.ends, 0);
        EXPECT_EQ(rig.tap->count(), 0u);

        // The backend plays the next item as if nothing happened.
        auto good = rig.backend->makeItem((root / "good.mp3").string());
        rig.backend->replaceItem(good);
        EXPECT_EQ(rig.settle(good), Status::ReadyToPlay);
        ASSERT_TRUE(test::spinUntil([&] { return rig.ends == 1; }));
    }
}

TEST(GstBackendStream, LocationsBecomeValidUris) {
    test::initGStreamer();
    struct Case {
        std::string location, uri;
    } cases[] = {
        // Stream addresses carry letters of titles raw; their bytes are escaped, escapes kept.
        {"http://127.0.0.1:5/stream?t=A&title=Ёж%20и&n=1", "http://127.0.0.1:5/stream?t=A&title=%D0%81%D0%B6%20%D0%B8&n=1"},
        {"http://127.0.0.1:5/stream?title=a b", "http://127.0.0.1:5/stream?title=a%20b"},
        {"https://example.org/a.mp3", "https://example.org/a.mp3"},
        // Paths become file URIs.
        {"/tmp/Песня #1.mp3", "file:///tmp/%D0%9F%D0%B5%D1%81%D0%BD%D1%8F%20%231.mp3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GstBackend::uriFor(c.location), c.uri) << c.location;
        EXPECT_TRUE(gst_uri_is_valid(GstBackend::uriFor(c.location).c_str())) << c.location;
    }
}

}  // namespace
}  // namespace lumi
