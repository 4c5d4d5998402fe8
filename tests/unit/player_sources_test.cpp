// Source resolution, retries, prefetch, shared downloads and the audio cache of
// the player, on the fake backend.

#include "unit/player_rig.h"

#include <thread>

namespace lumi::test {
namespace {

TEST(PlayerSources, OfflineCopyThenCacheThenStream) {
    struct Case {
        bool offline;
        bool cached;
        std::string from;  // "offline", "cache" or "stream"
    };
    const Case cases[] = {{true, true, "offline"}, {true, false, "offline"}, {false, true, "cache"}, {false, false, "stream"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        PlayerRig rig;
        fs::path offlineFile = Paths::offline() / "ym_7.mp3";
        fs::path cacheFile = rig.cache / "ym_7.m4a";
        fs::remove(offlineFile);
        if (c.offline) writeBytes(offlineFile, 1000);
        if (c.cached) writeBytes(cacheFile, 1000);
        rig.player->setQueue({song("ym:7")}, 0);
        ASSERT_TRUE(rig.item());
        if (c.from == "stream") {
            ASSERT_EQ(rig.streams.size(), 1u);
            EXPECT_FALSE(rig.streams[0].other);
            EXPECT_EQ(rig.item()->location, "http://127.0.0.1:9/stream?id=ym:7");
        } else {
            EXPECT_TRUE(rig.streams.empty());
            EXPECT_EQ(rig.item()->location, (c.from == "offline" ? offlineFile : cacheFile).string());
        }
        fs::remove(offlineFile);
    }
}

TEST(PlayerSources, LowBitRateCopiesOfYtTracksAreNotPlayed) {
    struct Case {
        std::string id;
        double duration;
        std::uintmax_t bytes;
        bool fromCache;
    };
    const Case cases[] = {
        {"yt:abc", 180, 1'000'000, false},  // about 44 kbit/s
        {"yt:abc", 180, 3'000'000, true},   // about 133 kbit/s
        {"yt:abc", 180, 1'800'000, true},   // exactly 80 kbit/s
        {"ym:abc", 180, 1'000'000, true},
        {"yt:abc", 0, 1'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.duration << " " << c.bytes);
        PlayerRig rig;
        writeBytes(rig.cache / (Track::stem(c.id) + ".mp3"), c.bytes);
        rig.player->setQueue({song(c.id, c.duration)}, 0);
        EXPECT_EQ(rig.streams.size(), c.fromCache ? 0u : 1u);
        EXPECT_TRUE(fs::exists(rig.cache / (Track::stem(c.id) + ".mp3")));  // kept on disk either way
    }
}

// How a load fails, and what the player says about it once it gives up.
enum class Fault { ItemFails, NeverReady, NoStream };

void failOnce(PlayerRig& rig, Fault fault) {
    switch (fault) {
    case Fault::ItemFails:
        rig.item()->fail();
        rig.run();
        break;
    case Fault::NeverReady:
        rig.run(25s);
        break;
    case Fault::NoStream:
        break;  // the load itself failed
    }
}

TEST(PlayerSources, RetryLadderThenGiveUp) {
    struct Case {
        Fault fault;
        std::string message;
    };
    const Case cases[] = {
        {Fault::ItemFails, "«Первая»: не удалось воспроизвести"},
        {Fault::NeverReady, "«Первая»: долго не загружается"},
        {Fault::NoStream, "«Первая»: не запустился модуль музыки"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        PlayerRig rig;
        if (c.fault == Fault::NoStream) rig.noStream.insert("ym:1");
        std::vector<Track> queue{song("ym:1", 200, "Первая"), song("ym:2")};
        rig.player->setQueue(queue, 0);
        if (c.fault != Fault::NoStream) {
            failOnce(rig, c.fault);  // attempt 1: same source again
            EXPECT_TRUE(rig.errors().empty());
            failOnce(rig, c.fault);  // attempt 2: the alternative source
            EXPECT_TRUE(rig.errors().empty());
            failOnce(rig, c.fault);  // given up
        }
        std::vector<std::pair<std::string, bool>> asked;
        for (auto& s : rig.streams) asked.emplace_back(s.id, s.other);
        std::vector<std::pair<std::string, bool>> expected{{"ym:1", false}, {"ym:1", false}, {"ym:1", true}, {"ym:2", false}};
        EXPECT_EQ(asked, expected);
        ASSERT_EQ(rig.errors().size(), 1u);
        EXPECT_EQ(rig.errors()[0], (json{{"id", "ym:1"}, {"message", c.message}}));
        EXPECT_EQ(rig.player->index(), 1);
        EXPECT_TRUE(rig.player->playing());
        EXPECT_EQ(rig.player->failures(), 1);
        rig.ready();
        EXPECT_EQ(rig.player->failures(), 0);  // a track that plays ends the run of failures
    }
}

TEST(PlayerSources, AlternativeSourceIsTriedOncePerRun) {
    PlayerRig rig;
    rig.player->setQueue({song("ym:1"), song("ym:2")}, 0);
    for (int i = 0; i < 3; ++i) {
        rig.item()->fail();
        rig.run();
    }
    ASSERT_EQ(rig.errors().size(), 1u);
    rig.streams.clear();
    rig.player->jump(0);
    rig.item()->fail();
    rig.run();  // retried on the same source
    EXPECT_EQ(rig.errors().size(), 1u);
    rig.item()->fail();
    rig.run();  // the alternative was used already: given up
    EXPECT_EQ(rig.errors().size(), 2u);
    ASSERT_EQ(rig.streams.size(), 3u);
    EXPECT_TRUE(rig.streams[0].other);  // the track stays on the alternative source
    EXPECT_TRUE(rig.streams[1].other);
    EXPECT_EQ(rig.streams[2].id, "ym:2");
}

TEST(PlayerSources, TheAlternativeSourceIsAskedForAgainFromASeek) {
    PlayerRig rig;
    rig.player->setQueue({song("ym:1")}, 0);
    EXPECT_FALSE(rig.item()->restart);  // the track's own stream seeks by itself
    for (int i = 0; i < 3 && !rig.streams.back().other; ++i) {
        rig.item()->fail();
        rig.run();
    }
    ASSERT_TRUE(rig.streams.back().other);
    ASSERT_TRUE(rig.item()->restart);
    EXPECT_EQ(rig.item()->restart(12.5), rig.item()->location + "&start=12.500");
    EXPECT_EQ(rig.item()->restart(-1), rig.item()->location + "&start=0.000");
}

TEST(PlayerSources, ReadyClearsTheAttempts) {
    PlayerRig rig;
    rig.player->setQueue(songs(2), 0);
    rig.item()->fail();
    rig.run();
    rig.ready();
    rig.item()->fail();
    rig.run();
    ASSERT_EQ(rig.streams.size(), 3u);
    EXPECT_FALSE(rig.streams[2].other);  // counted from 1 again: same source
    EXPECT_TRUE(rig.errors().empty());
}

TEST(PlayerSources, AtMostTwoConsecutiveGiveUps) {
    struct Case {
        int tracks;
        std::string repeat;
        size_t errors;
        std::int64_t stoppedAt;
    };
    const Case cases[] = {
        {4, "off", 3, 2},  // the third give-up stops
        {2, "all", 2, 1},  // the last track given up stops, whatever the repeat mode
        {1, "all", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tracks);
        PlayerRig rig;
        rig.player->repeatMode = c.repeat;
        for (int i = 1; i <= c.tracks; ++i) rig.noStream.insert("ym:" + std::to_string(i));
        rig.player->setQueue(songs(c.tracks), 0);
        EXPECT_EQ(rig.errors().size(), c.errors);
        EXPECT_EQ(rig.player->index(), c.stoppedAt);
        EXPECT_FALSE(rig.player->playing());
        EXPECT_EQ(rig.item(), nullptr);
        EXPECT_EQ(rig.lastState()["playing"], false);
        EXPECT_EQ(rig.lastState()["index"], c.stoppedAt);
        // Play tries the failed track again.
        rig.noStream.clear();
        rig.player->toggle();
        ASSERT_TRUE(rig.item());
        EXPECT_EQ(rig.player->index(), c.stoppedAt);
    }
}

TEST(PlayerSources, StartPositionOfAGivenUpTrackDoesNotMoveOn) {
    PlayerRig rig;
    rig.noStream.insert("ym:1");
    rig.player->setQueue(songs(2), 0, 95, false);
    rig.player->toggle();
    EXPECT_EQ(rig.player->index(), 1);
    ASSERT_TRUE(rig.item());
    EXPECT_TRUE(rig.av->seeks.empty());  // the next track starts at 0
}

TEST(PlayerSources, SupersededItemsChangeNothing) {
    PlayerRig rig;
    rig.player->setQueue(songs(3), 0);
    auto* old = rig.item();
    old->fail();          // reported; handled on the main thread later,
    rig.player->jump(1);  // after the user moved on
    rig.run();
    EXPECT_EQ(rig.av->items.size(), 2u);
    EXPECT_EQ(rig.streams.size(), 2u);
    rig.ready();
    rig.run(30s);  // the first item's time-out passes too
    EXPECT_EQ(rig.av->items.size(), 2u);
    EXPECT_TRUE(rig.errors().empty());
    EXPECT_EQ(rig.player->index(), 1);
    EXPECT_TRUE(rig.player->playing());
}

TEST(PlayerSources, PauseDuringLoadingSilencesTheTimeout) {
    PlayerRig rig;
    rig.player->setQueue(songs(2), 0);
    rig.player->toggle();
    rig.run(30s);
    EXPECT_EQ(rig.av->items.size(), 1u);
    EXPECT_TRUE(rig.errors().empty());
    EXPECT_EQ(rig.player->index(), 0);
}

TEST(PlayerSources, PrefetchFollowsReadyAfterEightTenths) {
    PlayerRig rig;
    rig.lufs["ym:1"] = -14;
    rig.player->setQueue(songs(3), 0);
    rig.ready();
    rig.run(799ms);
    EXPECT_TRUE(rig.downloads.empty());
    rig.run(1ms);
    ASSERT_EQ(rig.downloads.size(), 1u);
    EXPECT_EQ(rig.downloads[0].id, "ym:2");
    // The stored file gets its loudness measured before it plays.
    rig.downloads[0].done(Player::FileResult::ok(rig.cache / "ym_2.m4a"));
    EXPECT_TRUE(rig.measures.empty());  // not before the hop to the main thread
    rig.run();
    ASSERT_EQ(rig.measures.size(), 1u);
    EXPECT_EQ(rig.measures[0].id, "ym:2");
    EXPECT_EQ(rig.measures[0].file, rig.cache / "ym_2.m4a");

    // Superseded before the delay: nothing is fetched.
    PlayerRig other;
    other.lufs["ym:1"] = other.lufs["ym:2"] = -14;
    other.player->setQueue(songs(3), 0);
    other.ready();
    other.player->jump(1);
    other.run(2s);
    EXPECT_TRUE(other.downloads.empty());
}

TEST(PlayerSources, PrefetchWithoutLevelStillDownloads) {
    PlayerRig rig;
    rig.player->setEffects({}, false);
    rig.player->setQueue(songs(2), 0);
    rig.ready();
    rig.run(1s);
    ASSERT_EQ(rig.downloads.size(), 1u);
    rig.downloads[0].done(Player::FileResult::ok(rig.cache / "ym_2.m4a"));
    rig.run();
    EXPECT_TRUE(rig.measures.empty());
}

TEST(PlayerSources, OneDownloadServesEveryCaller) {
    for (bool success : {true, false}) {
        SCOPED_TRACE(success);
        PlayerRig rig;
        rig.lufs["ym:1"] = -14;
        rig.player->setQueue(songs(3), 0);
        rig.ready();
        rig.run(1s);  // the prefetch asks for ym:2
        rig.player->jump(1);  // and so does its level, before the download ends
        ASSERT_EQ(rig.downloads.size(), 1u);
        EXPECT_EQ(rig.downloads[0].id, "ym:2");
        // Completions arrive on any thread.
        auto done = rig.downloads[0].done;
        std::thread([&] {
            done(success ? Player::FileResult::ok(rig.cache / "ym_2.mp3") : Player::FileResult::fail("нет"));
        }).join();
        rig.run();
        if (!success) {
            EXPECT_TRUE(rig.measures.empty());
            EXPECT_EQ(rig.player->levelGain(), 1.0f);
            continue;
        }
        // In request order: the prefetch's measurement first, then the level's.
        ASSERT_EQ(rig.measures.size(), 2u);
        EXPECT_EQ(rig.measures[1].file, rig.cache / "ym_2.mp3");
        rig.measures[0].done(-2.0);
        rig.run();
        EXPECT_EQ(rig.player->levelGain(), 1.0f);  // the prefetch ignores the value
        rig.measures[1].done(-9.0);
        rig.run();
        EXPECT_NEAR(rig.player->levelGain(), 0.5623, 1e-4);
        EXPECT_NEAR(rig.av->volume(), 0.5623, 1e-4);
        // A later fetch starts a new download.
        rig.player->update(songs(3), 0);
        EXPECT_EQ(rig.downloads.size(), 2u);
    }
}

TEST(PlayerSources, CacheKeepsTheNewestFiveHundredMegabytes) {
    struct Entry {
        const char* name;
        std::uintmax_t bytes;
        int age;  // hours
        bool kept;
    };
    const Entry entries[] = {
        {"a.m4a", 200'000'000, 1, true},
        {".b.mp3", 200'000'000, 2, true},
        {"c.mp3", 150'000'000, 3, false},  // crosses the budget
        {"d.mp3", 10'000'000, 4, false},   // older than that one: deleted though small
    };
    fs::path folder = freshFolder("cache-budget");
    auto now = fs::file_time_type::clock::now();
    for (const auto& e : entries) {
        writeBytes(folder / e.name, e.bytes);
        fs::last_write_time(folder / e.name, now - std::chrono::hours(e.age));
    }
    Player::Sources sources;
    sources.cache = folder;  // the default budget
    PlayerRig rig(sources);  // construction prunes
    for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), e.kept) << e.name;

    // A missing folder, an empty one and one within the budget are left alone.
    Player::trimCache(folder / "missing", 1);
    fs::path empty = freshFolder("cache-empty");
    Player::trimCache(empty, 0);
    EXPECT_TRUE(fs::exists(empty));
    Player::trimCache(folder, 400'000'000);
    EXPECT_TRUE(fs::exists(folder / "a.m4a"));
    EXPECT_TRUE(fs::exists(folder / ".b.mp3"));
    Player::trimCache(folder, 399'999'999);
    EXPECT_TRUE(fs::exists(folder / "a.m4a"));
    EXPECT_FALSE(fs::exists(folder / ".b.mp3"));
}

}  // namespace
}  // namespace lumi::test
