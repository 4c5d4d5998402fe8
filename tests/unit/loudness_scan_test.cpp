// The background loudness scan on real audio files and a real settings file: it
// fills the loudness cache ahead of play, gives way to a track that starts, never
// empties a full cache, hands the decoded audio to a second listener; and the
// library's tracks as the music module lists them become its work.
#include "core/glib_dispatcher.h"
#include "core/settings.h"
#include "loudness/scan.h"
#include "playback/library_scan.h"
#include "support/audio_files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lumi::Loudness {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What a listener heard, file by file: "begin KEY", "end KEY whole|cut", and the floats per key.
struct Heard : ScanListener {
    std::mutex mutex;
    std::vector<std::string> events;
    std::map<std::string, std::size_t> floats;
    std::string current;
    std::set<std::string> unwanted;
    std::function<void(const std::string&)> onFirstSamples;

    bool wants(const std::string& key, const fs::path&) override { return !unwanted.count(key); }
    void begin(const std::string& key, const fs::path&) override {
        std::lock_guard lock(mutex);
        current = key;
        floats[key] = 0;
        events.push_back("begin " + key);
    }
    void samples(const float*, std::size_t count) override {
        bool first;
        {
            std::lock_guard lock(mutex);
            first = floats[current] == 0;
            floats[current] += count;
        }
        if (first && onFirstSamples) onFirstSamples(current);
    }
    void end(bool complete) override {
        std::lock_guard lock(mutex);
        events.push_back("end " + current + (complete ? " whole" : " cut"));
    }
};

// Waits (with a guard, not a timing claim) until the scan has looked at everything
// and the queue has stored what it was handed.
void settle(Scan& scan, Queue& queue) {
    for (int i = 0; i < 6000 && !scan.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(scan.finished()) << "the scan never finished";
    queue.remembered("");  // runs after the stores the scan queued
}

class LoudnessScan : public testing::Test {
protected:
    void SetUp() override {
        folder = test::freshFolder("loudness-scan");
        settingsFile = folder / "settings.json";
        quiet = test::audioFile(folder, "quiet", test::sine(997, 0.1, 1.2), "wav");
        loud = test::audioFile(folder, "loud", test::sine(997, 1.0, 1.2), "wav");
    }
    json stored() {
        std::ifstream in(settingsFile);
        return json::parse(in, nullptr, false).value("lufs", json());
    }

    fs::path folder, settingsFile, quiet, loud;
};

TEST_F(LoudnessScan, FillsTheCacheAheadOfPlayAndSharesTheAudio) {
    std::ofstream(settingsFile) << json{{"lufs", {{"lc:known", -30.0}}}}.dump();
    Settings settings(settingsFile);
    Queue queue(settings);
    Scan scan(queue);
    auto heard = std::make_shared<Heard>();
    heard->unwanted = {"lc:loud"};
    scan.setListener(heard);
    scan.setTracks({{"lc:quiet", quiet},
                    {"lc:missing", folder / "missing.wav"},
                    {"lc:known", loud},                  // remembered: not measured again
                    {"lc:tagged", loud, /*measure=*/false},  // its tags say: only for the listener
                    {"lc:loud", loud}});
    settle(scan, queue);

    ASSERT_TRUE(queue.recall("lc:quiet"));
    EXPECT_NEAR(*queue.recall("lc:quiet"), -20, 0.01);  // as a measurement on demand gives it
    ASSERT_TRUE(queue.recall("lc:loud"));
    EXPECT_NEAR(*queue.recall("lc:loud"), -0.0, 0.1);
    EXPECT_EQ(queue.recall("lc:known"), -30.0);
    EXPECT_FALSE(queue.recall("lc:missing"));
    EXPECT_FALSE(queue.recall("lc:tagged"));
    json lufs = stored();  // written through to the settings
    EXPECT_EQ(lufs.size(), 3u) << lufs.dump();
    EXPECT_NEAR(lufs.value("lc:quiet", 0.0), -20, 0.01);

    // The listener had every file it wanted, whole, once, at 48 kHz stereo.
    std::vector<std::string> expected = {"begin lc:quiet", "end lc:quiet whole", "begin lc:missing", "end lc:missing cut",
                                         "begin lc:known", "end lc:known whole", "begin lc:tagged", "end lc:tagged whole"};
    EXPECT_EQ(heard->events, expected);
    EXPECT_NEAR(double(heard->floats["lc:quiet"]), 1.2 * 48000 * 2, 2 * 48);
    EXPECT_EQ(scan.decoded(), 4u);
}

TEST_F(LoudnessScan, AHoldGivesUpTheFileUnderWayAndTakesItAgainAfterwards) {
    Settings settings(settingsFile);
    Queue queue(settings);
    Scan scan(queue);
    auto heard = std::make_shared<Heard>();
    int starts = 0;
    // A track starts to play while the first file is being decoded.
    heard->onFirstSamples = [&](const std::string& key) {
        if (key == "lc:quiet" && starts++ == 0) scan.hold(std::chrono::milliseconds(200));
    };
    scan.setListener(heard);
    scan.setTracks({{"lc:quiet", quiet}, {"lc:loud", loud}});
    settle(scan, queue);
    std::vector<std::string> expected = {"begin lc:quiet", "end lc:quiet cut", "begin lc:quiet", "end lc:quiet whole",
                                         "begin lc:loud", "end lc:loud whole"};
    EXPECT_EQ(heard->events, expected);
    ASSERT_TRUE(queue.recall("lc:quiet"));
    EXPECT_NEAR(*queue.recall("lc:quiet"), -20, 0.01);  // the cut decode left no trace in the value
}

TEST_F(LoudnessScan, TheScanLeavesTheLastTenthOfTheCacheToPlayback) {
    ASSERT_LT(Scan::room, Queue::limit);
    json full = json::object();
    for (std::size_t i = 0; i < Scan::room; ++i) full["lc:" + std::to_string(i)] = -14.0;
    std::ofstream(settingsFile) << json{{"lufs", full}}.dump();
    Settings settings(settingsFile);
    Queue queue(settings);
    Scan scan(queue);
    scan.setTracks({{"lc:quiet", quiet}});
    settle(scan, queue);
    // A full cache is emptied by the next value playback measures: the scan keeps clear of that.
    EXPECT_FALSE(queue.recall("lc:quiet"));
    EXPECT_EQ(queue.size(), Scan::room);
    EXPECT_EQ(stored().size(), Scan::room);
    EXPECT_EQ(scan.decoded(), 0u);  // not even decoded
}

TEST(LibraryScan, TakesTheModulesLocalTracksPageByPage) {
    // One page: what becomes work and what does not.
    json page = {{"tracks",
                  {{{"id", "lc:a"}, {"file", "/m/a.flac"}, {"source", "local"}},
                   {{"id", "lc:b"}, {"file", "/m/b.mp3"}, {"source", "local"}, {"loudness", -9.5}},
                   {{"id", "lc:c"}, {"file", "relative/c.mp3"}, {"source", "local"}},
                   {{"id", "lc:d"}, {"source", "local"}},
                   {{"id", "ym:e"}, {"file", "/m/e.mp3"}, {"source", "remote"}},
                   {{"id", 7}, {"file", "/m/f.mp3"}, {"source", "local"}},
                   "nonsense"}},
                 {"total", 7}};
    auto items = ::lumi::LibraryScan::items(page);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].key, "lc:a");
    EXPECT_EQ(items[0].file, "/m/a.flac");
    EXPECT_TRUE(items[0].measure);
    EXPECT_EQ(items[1].key, "lc:b");
    EXPECT_FALSE(items[1].measure);  // its tags state its level

    // 2,500 tracks in three pages, handed over whole, in the module's order.
    GlibDispatcher dispatcher;
    std::vector<std::string> asked;
    std::vector<Scan::Item> taken;
    int takes = 0;
    ::lumi::LibraryScan feed(
        dispatcher,
        [&](const std::string& path, DataDone done) {
            asked.push_back(path);
            int offset = std::stoi(path.substr(path.rfind('=') + 1));
            json tracks = json::array();
            for (int i = offset; i < std::min(offset + 1000, 2500); ++i)
                tracks.push_back({{"id", "lc:" + std::to_string(i)}, {"file", "/m/" + std::to_string(i) + ".mp3"}, {"source", "local"}});
            done(Data::ok(json{{"tracks", tracks}, {"total", 2500}, {"offset", offset}}.dump()));
        },
        [&](std::vector<Scan::Item> all) {
            ++takes;
            taken = std::move(all);
        });
    feed.refresh();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], "/api/library/tracks?sort=plays&order=desc&limit=1000&offset=0");
    EXPECT_EQ(asked[2], "/api/library/tracks?sort=plays&order=desc&limit=1000&offset=2000");
    EXPECT_EQ(takes, 1);
    ASSERT_EQ(taken.size(), 2500u);
    EXPECT_EQ(taken.front().key, "lc:0");
    EXPECT_EQ(taken.back().key, "lc:2499");

    // A module that fails hands nothing over (the next round tries again), and a walk is not stuck by it.
    ::lumi::LibraryScan failing(
        dispatcher, [](const std::string&, DataDone done) { done(Data::fail("нет модуля")); },
        [&](std::vector<Scan::Item>) { ++takes; });
    failing.refresh();
    failing.refresh();
    EXPECT_EQ(takes, 1);
}

}  // namespace
}  // namespace lumi::Loudness
