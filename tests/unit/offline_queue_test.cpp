// The download queue: two slots, the retry ladder on virtual time, the events,
// persistence and resumption, and removal while a download is under way.

#include "core/files.h"
#include "offline/offline_rig.h"

#include <gtest/gtest.h>

using namespace lumi;
using namespace lumi::test;

namespace {

json fileJson(const fs::path& file) { return json::parse(readFile(file)); }

}  // namespace

TEST(OfflineQueue, QueuesTwoAtATimeAndListsNewestFirst) {
    OfflineRig rig(json{{"downloads", {{"ya:1", {"stall"}}}}});
    rig.start();
    rig.dispatcher.runPending();
    for (const char* id : {"ya:1", "ya:2", "ya:3"}) rig.offline->download(track(id));
    // One "offline" event per queued track, each already showing it pending.
    ASSERT_EQ(rig.count("offline"), 3u);
    EXPECT_EQ(OfflineRig::pending(rig.events[2].second), (std::vector<std::string>{"ya:1", "ya:2", "ya:3"}));
    EXPECT_EQ(rig.offline->active(), 2);
    // Rewritten when a track is queued: the downloads in flight, then those waiting.
    EXPECT_EQ(fileJson(Paths::offline() / "queue.json"), (json{track("ya:1").raw(), track("ya:2").raw(), track("ya:3").raw()}));
    std::string text = readFile(Paths::offline() / "queue.json");
    EXPECT_EQ(text.find(", "), std::string::npos) << "compact: " << text;
    EXPECT_EQ(text.find("\": "), std::string::npos) << "compact: " << text;

    // Already pending or listed: nothing happens.
    rig.offline->download(track("ya:1"));
    ASSERT_TRUE(rig.until([&] { return OfflineRig::listed(rig.offline->info()).size() == 1; }));
    size_t before = rig.events.size();
    rig.offline->download(track("ya:2"));  // listed now
    rig.offline->download(track("ya:3"));  // pending
    EXPECT_EQ(rig.events.size(), before);

    ASSERT_TRUE(rig.until([&] { return OfflineRig::listed(rig.offline->info()).size() == 2; }));
    // ya:3 started only after ya:2's slot freed; ya:1 still holds the other one.
    ASSERT_EQ(rig.downloads().size(), 3u);
    EXPECT_EQ(rig.downloads()[2], "ya:3");
    EXPECT_EQ(rig.offline->active(), 1);
    // ya:1 is still downloading when ya:2's end rewrites the file: a crash now must
    // not forget it.
    EXPECT_EQ(fileJson(Paths::offline() / "queue.json"), json{track("ya:1").raw()});
    rig.release("ya:1");
    ASSERT_TRUE(rig.until([&] { return rig.offline->active() == 0; }));
    json info = rig.offline->info();
    EXPECT_EQ(OfflineRig::listed(info), (json{"ya:1", "ya:3", "ya:2"}));
    EXPECT_TRUE(info["pending"].empty());
    EXPECT_EQ(OfflineRig::listed(json{{"items", fileJson(Paths::offline() / "index.json")}}), OfflineRig::listed(info));
    EXPECT_EQ(fileJson(Paths::offline() / "queue.json"), json::array());
    EXPECT_TRUE(rig.offline->file(track("ya:3")));
    EXPECT_EQ(rig.count("error"), 0u);
}

TEST(OfflineQueue, RetriesTransientFailuresOnTheLadderThenGivesUp) {
    OfflineRig rig(json{{"downloads", {{"ya:1", {"offline"}}, {"ya:2", {"fail"}}, {"ya:3", {"offline", "offline", "write"}}}}});
    rig.start();
    rig.offline->download(track("ya:1"));
    // Each failure schedules the next attempt; it must not come a millisecond early.
    size_t attempts = 0;
    for (int delay : {2000, 5000, 10000, 20000}) {
        ++attempts;
        ASSERT_TRUE(rig.until([&] { return rig.dispatcher.pending() == 1 && rig.downloads().size() == attempts; }));
        rig.settle();
        EXPECT_EQ(rig.events.size(), 1u) << "a retried failure sends nothing";
        rig.dispatcher.advance(std::chrono::milliseconds(delay - 1));
        rig.settle();
        EXPECT_EQ(rig.downloads().size(), attempts) << "retry before " << delay << " ms";
        rig.dispatcher.advance(1ms);
        ASSERT_TRUE(rig.until([&] { return rig.downloads().size() == attempts + 1; })) << delay;
    }
    ASSERT_TRUE(rig.until([&] { return rig.count("error") == 1; }));
    EXPECT_EQ(rig.downloads().size(), 5u);
    ASSERT_EQ(rig.events.size(), 3u);
    EXPECT_EQ(rig.events[1].second, (json{{"id", "ya:1"}, {"message", "Не скачалось «Песня ya:1»: Нет связи с модулем"}}));
    EXPECT_EQ(rig.events[2].first, "offline");
    EXPECT_TRUE(rig.events[2].second["pending"].empty());
    EXPECT_EQ(rig.offline->active(), 0);

    // Not retryable: given up at once, with the title as given ("" when missing).
    rig.events.clear();
    rig.offline->download(*Track::from(json{{"id", "ya:2"}}));
    ASSERT_TRUE(rig.until([&] { return rig.count("error") == 1; }));
    EXPECT_EQ(rig.events[1].second["message"], "Не скачалось «»: Трек недоступен");

    // A later success after retries is listed.
    rig.offline->download(track("ya:3"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rig.until([&] { return rig.dispatcher.pending() == 1; }));
        rig.dispatcher.advance(20s);
    }
    ASSERT_TRUE(rig.until([&] { return OfflineRig::listed(rig.offline->info()) == json{"ya:3"}; }));
}

TEST(OfflineQueue, TracksWaitingForRetriesHoldBothSlots) {
    OfflineRig rig(json{{"downloads", {{"ya:1", {"offline", "write"}}, {"ya:2", {"offline", "write"}}}}});
    rig.start();
    for (const char* id : {"ya:1", "ya:2", "ya:3"}) rig.offline->download(track(id));
    ASSERT_TRUE(rig.until([&] { return rig.dispatcher.pending() == 2; }));  // two retry timers
    rig.settle();
    EXPECT_EQ(rig.downloads().size(), 2u);
    EXPECT_EQ(rig.offline->active(), 2);
    EXPECT_EQ(OfflineRig::pending(rig.offline->info()), (std::vector<std::string>{"ya:1", "ya:2", "ya:3"}));
    rig.dispatcher.advance(2s);
    ASSERT_TRUE(rig.until([&] { return OfflineRig::listed(rig.offline->info()).size() == 3; }));
}

TEST(OfflineQueue, LumiCoversAreClearedInTheIndex) {
    OfflineRig rig;
    rig.start();
    rig.offline->download(track("ya:1", {{"cover", "lumi://app/offline/ya_9.jpg"}, {"extra", {1, 2}}}));
    ASSERT_TRUE(rig.until([&] { return rig.offline->active() == 0; }));
    json saved = fileJson(Paths::offline() / "index.json");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["cover"], "");
    EXPECT_EQ(saved[0]["extra"], json({1, 2})) << "the page's keys are kept";
    writeFile(Paths::offline() / "ya_9.jpg", "P1\n1 1\n1\n");
    EXPECT_EQ(rig.offline->info()["items"][0]["cover"], "") << "another track's cover";
    writeFile(Paths::offline() / "ya_1.jpg", "P1\n1 1\n1\n");
    EXPECT_EQ(rig.offline->info()["items"][0]["cover"], "lumi://app/offline/ya_1.jpg");
    rig.settle();
    for (const auto& path : rig.apiPaths()) EXPECT_EQ(path.rfind("/api/cover", 0), std::string::npos) << path;
}

TEST(OfflineQueue, RemovalDuringADownloadOrARetryLeavesNoAudio) {
    OfflineRig rig(json{{"downloads", {{"ya:1", {"stall"}}, {"ya:2", {"offline", "write"}}, {"ya:4", {"stall"}}}}});
    rig.start();
    for (const char* id : {"ya:1", "ya:2", "ya:3"}) rig.offline->download(track(id));
    ASSERT_TRUE(rig.until([&] { return rig.dispatcher.pending() == 1; }));  // ya:2 waits for its retry
    rig.events.clear();
    rig.offline->remove("ya:1");
    rig.offline->remove("ya:2");
    ASSERT_EQ(rig.count("offline"), 2u);
    EXPECT_EQ(OfflineRig::pending(rig.offline->info()), (std::vector<std::string>{"ya:3"}));
    EXPECT_EQ(fileJson(Paths::offline() / "queue.json").size(), 1u);

    // The stalled download ends with a file after its removal: the file goes, the slot frees.
    rig.release("ya:1");
    ASSERT_TRUE(rig.until([&] { return rig.downloads().size() == 3; }));
    EXPECT_EQ(rig.downloads()[2], "ya:3");
    EXPECT_FALSE(rig.offline->file(track("ya:1")));
    // The retry of the removed track is never made.
    rig.dispatcher.advance(2s);
    ASSERT_TRUE(rig.until([&] { return rig.offline->active() == 0; }));
    rig.settle();
    EXPECT_EQ(rig.downloads().size(), 3u);
    EXPECT_EQ(OfflineRig::listed(rig.offline->info()), json{"ya:3"});
    EXPECT_EQ(rig.count("error"), 0u);
    EXPECT_EQ(rig.count("offline"), 3u) << "two removals and ya:3 listed";

    // Removed and queued again while the first download runs: the file stays, listed once.
    rig.offline->download(track("ya:4"));
    ASSERT_TRUE(rig.until([&] { return rig.downloads().size() == 4; }));
    rig.offline->remove("ya:4");
    rig.offline->download(track("ya:4"));
    rig.release("ya:4");
    ASSERT_TRUE(rig.until([&] { return rig.offline->active() == 0; }));
    rig.settle();
    EXPECT_EQ(OfflineRig::listed(rig.offline->info()), (json{"ya:4", "ya:3"}));
    EXPECT_TRUE(rig.offline->file(track("ya:4")));
}

TEST(OfflineQueue, RestartKeepsTracksWithAudioAndResumesTheQueue) {
    fs::path folder = Paths::offline();
    writeFile(folder / "index.json", json{track("ya:1").raw(), track("ya:2").raw(), json{{"id", "bad"}}}.dump());
    writeFile(folder / "ya_1.mp3", "audio");
    writeFile(folder / "queue.json", json{track("ya:5").raw(), track("ya:4").raw()}.dump());
    OfflineRig rig(json{{"downloads", {{"ya:5", {"stall"}}, {"ya:4", {"stall"}}}}});
    rig.start();
    EXPECT_EQ(OfflineRig::listed(rig.offline->info()), json{"ya:1"}) << "ya:2 has no audio";
    EXPECT_TRUE(rig.events.empty()) << "resumed only once the main thread is free";
    EXPECT_EQ(fileJson(folder / "index.json").size(), 3u) << "not rewritten at start";
    rig.dispatcher.runPending();
    ASSERT_EQ(rig.count("offline"), 2u);
    EXPECT_EQ(rig.events[0].second["pending"], json{"ya:5"});
    ASSERT_TRUE(rig.until([&] { return rig.downloads().size() == 2; }));
    EXPECT_EQ(OfflineRig::pending(rig.offline->info()), (std::vector<std::string>{"ya:4", "ya:5"}));
    rig.offline->remove("ya:1");
    EXPECT_EQ(fileJson(folder / "index.json"), json::array());
    EXPECT_FALSE(fs::exists(folder / "ya_1.mp3"));

    // Unreadable files with no audio left give an empty library and resume nothing;
    // what was there is kept aside.
    rig.offline.reset();
    writeFile(folder / "index.json", "[{\"id\":");
    writeFile(folder / "queue.json", "nonsense");
    rig.events.clear();
    rig.start();
    rig.dispatcher.runPending();
    EXPECT_TRUE(rig.events.empty());
    EXPECT_EQ(rig.offline->info(), (json{{"items", json::array()}, {"pending", json::array()}}));
    EXPECT_EQ(readFile(folder / "index.json.broken"), "[{\"id\":");
    EXPECT_EQ(readFile(folder / "queue.json.broken"), "nonsense");
}
