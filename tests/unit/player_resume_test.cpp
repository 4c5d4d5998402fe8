// Resume: the queue, position and modes written whole while the player runs, and
// restored paused at the next start without starting the media backend.

#include "core/files.h"
#include "unit/player_rig.h"

namespace lumi::test {
namespace {

json readJson(const fs::path& file) {
    auto text = Files::read(file);
    return text ? json::parse(*text, nullptr, false) : json();
}

class PlayerResume : public ::testing::Test {
protected:
    std::unique_ptr<PlayerRig> start(bool lazy = true) {
        Player::Sources sources;
        sources.resume = file;
        return std::make_unique<PlayerRig>(sources, nullptr, lazy);
    }
    fs::path folder = freshFolder("resume");
    fs::path file = folder / "player.json";
};

TEST_F(PlayerResume, ARestartFindsTheQueuePositionAndModesPaused) {
    std::vector<std::int64_t> order;
    {
        auto rig = start();
        rig->player->setQueue(songs(4, 300), 2);
        rig->ready(300);
        rig->player->setRepeat("all");
        rig->player->setShuffle(true);
        rig->player->setVolume(0.4, true);
        order = rig->player->order();
        rig->run(12s);
        rig->player->toggle();  // paused at 12 s
        json saved = readJson(file);
        EXPECT_EQ(saved["index"], 2);
        EXPECT_NEAR(saved["position"].get<double>(), 12, 0.01);
        EXPECT_EQ(saved["tracks"].size(), 4u);
    }
    auto rig = start();
    ASSERT_NE(rig->lazyBackend, nullptr);
    auto snapshot = rig->player->snapshot();
    ASSERT_TRUE(snapshot);
    json expectedTracks = json::array();
    for (const Track& t : songs(4, 300)) expectedTracks.push_back(t.raw());
    EXPECT_EQ((*snapshot)["tracks"], expectedTracks);
    EXPECT_EQ((*snapshot)["index"], 2);
    EXPECT_EQ((*snapshot)["playing"], false);
    EXPECT_NEAR((*snapshot)["position"].get<double>(), 12, 0.01);
    EXPECT_EQ((*snapshot)["repeat"], "all");
    EXPECT_EQ((*snapshot)["shuffle"], true);
    EXPECT_EQ((*snapshot)["volume"], 0.4);
    EXPECT_EQ((*snapshot)["muted"], true);
    EXPECT_EQ(rig->player->order(), order);
    // Nothing was loaded, and the backend is not even made.
    EXPECT_FALSE(rig->lazyBackend->made());
    EXPECT_TRUE(rig->streams.empty());

    // Play continues where it stopped, with the volume as it was.
    rig->player->setVolume(std::nullopt, false);
    rig->player->toggle();
    ASSERT_TRUE(rig->lazyBackend->made());
    // Ended while it loads, the next start is still at the same place.
    EXPECT_NEAR(readJson(file)["position"].get<double>(), 12, 0.01);
    EXPECT_EQ(rig->player->index(), 2);
    ASSERT_FALSE(rig->av->seeks.empty());
    EXPECT_NEAR(rig->av->seeks.back().seconds, 12, 0.01);
    EXPECT_NEAR(rig->av->volume(), 0.4f * 0.4f * 0.4f, 1e-6);
    EXPECT_TRUE(rig->av->wantsPlay());
}

TEST_F(PlayerResume, WrittenWhileItPlaysAndOnEveryChange) {
    auto rig = start(false);
    rig->player->setQueue(songs(3, 300), 0);
    rig->ready(300);
    EXPECT_EQ(readJson(file)["position"], 0.0);
    rig->run(6s);
    EXPECT_NEAR(readJson(file)["position"].get<double>(), 5, 0.01);  // the 5-second beat
    rig->run(5s);
    EXPECT_NEAR(readJson(file)["position"].get<double>(), 10, 0.01);

    rig->player->step(1, false);
    EXPECT_EQ(readJson(file)["index"], 1);
    rig->player->setRepeat("one");
    EXPECT_EQ(readJson(file)["repeat"], "one");
    rig->player->update(songs(2, 300), 1);
    EXPECT_EQ(readJson(file)["tracks"].size(), 2u);
    rig->player->setVolume(0.25, std::nullopt);
    EXPECT_EQ(readJson(file)["volume"], 0.25);
    // Whole files only: no temporary file is left beside it.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{file});

    // A cleared queue is not brought back at the next start.
    rig->player->update({}, -1);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(PlayerResume, NothingIsWrittenWhileTheQueueIsEmpty) {
    auto rig = start(false);
    rig->player->setVolume(0.3, true);
    rig->player->setRepeat("all");
    rig->player->setShuffle(true);
    rig->player->setQueue({}, 0);
    rig->run(30s);
    rig.reset();
    EXPECT_FALSE(fs::exists(folder / "player.json"));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(PlayerResume, ADamagedFileIsKeptAsideAndTheStartIsEmpty) {
    json track = {{"id", "ym:1"}, {"title", "t"}};
    const std::string cases[] = {
        "{\"tracks\": [",                                        // cut short
        "[]",                                                    // not an object
        "\xff\xfe\x00garbage",                                   // not text
        json{{"tracks", json::array()}, {"index", 0}}.dump(),    // an empty queue is never saved
        json{{"tracks", json::array({track})}, {"index", 3}}.dump(),          // past the queue
        json{{"tracks", json::array({track})}}.dump(),                        // no index
        json{{"tracks", json::array({json{{"id", "bad id"}}})}, {"index", 0}}.dump(),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        fs::remove(folder / "player.json.broken");
        ASSERT_TRUE(Files::writeAtomically(file, text));
        auto rig = start();
        EXPECT_FALSE(rig->player->snapshot());
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(Files::read(folder / "player.json.broken"), text);
        // The player works from empty, and writes a good file again.
        rig->player->setQueue(songs(1), 0, 0, false);
        EXPECT_EQ(readJson(file)["index"], 0);
        fs::remove(file);
    }
    // Fields of the wrong kind fall back to their defaults, the queue stands.
    ASSERT_TRUE(Files::writeAtomically(file, json{{"tracks", json::array({track})}, {"index", 0}, {"position", "x"}, {"repeat", 5},
                                                  {"shuffle", true}, {"order", {7, 7}}, {"volume", 9}}
                                                 .dump()));
    auto rig = start();
    auto snapshot = rig->player->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["position"], 0.0);
    EXPECT_EQ((*snapshot)["repeat"], "off");
    EXPECT_EQ((*snapshot)["volume"], 1.0);
    EXPECT_EQ(rig->player->order(), std::vector<std::int64_t>{0});
}

}  // namespace
}  // namespace lumi::test
