// The GStreamer backend on streams from a loopback HTTP server, and on items
// that cannot play: what a server without byte ranges, a broken file and a
// missing file do to an item.
#include "support/backend_rig.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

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
