// Damaged bookkeeping files: kept aside, rebuilt from what is on disk, the listener
// told once, and a download that ends afterwards never writes a shorter list.

#include "core/damage.h"
#include "core/files.h"
#include "offline/offline_rig.h"

#include <gtest/gtest.h>

#include <set>

using namespace lumi;
using namespace lumi::test;

namespace {

json fileJson(const fs::path& file) { return json::parse(readFile(file)); }

// Deletes what is in the folder but not the folder itself, which must exist or directory_iterator
// throws. The cases of a test share one offline folder, so without this a later case would find
// the audio and ".broken" copies of an earlier one.
void emptyFolder(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// Reduces a list to a set, so comparisons ignore order and repeats. An entry without a string "id"
// is not tolerated here; it means the list under test is malformed.
std::set<std::string> ids(const json& list) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item["id"].get<std::string>());
    return out;
}

// One way to damage a file: "how" labels failures through SCOPED_TRACE, "text" is written to disk
// as it stands. It is a std::string because the contents may hold zero bytes.
struct Damaged {
    const char* how;
    std::string text;
};

}  // namespace

TEST(OfflineDamage, ADamagedIndexIsRebuiltFromTheAudioPresentAndNeverSavedShorter) {
    const json listed = json{track("lc:a", {{"title", "Первая"}}).raw(), track("lc:b", {{"title", "Вторая"}}).raw(),
                             track("ya:c", {{"title", "Третья"}}).raw()};
    const std::string whole = listed.dump();
    // The truncated text ends ten characters after the start of "lc:b", so the first entry alone
    // is whole. The garbage needs its explicit length of 17, since a plain literal would stop at
    // the first zero byte. The last two parse as JSON but have the wrong shape: a numeric id and a
    // bare string in the list, or the list wrapped in an object.
    const Damaged cases[] = {
        {"truncated", whole.substr(0, whole.find("lc:b") + 10)},
        {"garbage", std::string("\x89PNG\r\n\x1a\n\0\0garbage", 17)},
        {"wrong types", json{listed[0], {{"id", 17}, {"title", "Вторая"}}, "ya:c"}.dump()},
        {"an object", json{{"items", listed}}.dump()},
    };
    fs::path folder = Paths::offline();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        emptyFolder(folder);
        // Takes notices left from before, so that the count below belongs to this case alone.
        Damage::takeNotices();
        writeFile(folder / "index.json", c.text);
        // The audio must be on disk before start(), because the rebuild gets its ids from file
        // names: "lc_a.m4a" stands for "lc:a".
        for (const char* stem : {"lc_a", "lc_b", "ya_c"}) writeFile(folder / (std::string(stem) + ".m4a"), "audio");
        writeFile(folder / "lc_b.jpg", "cover");
        writeFile(folder / "lc_z.m4a", "");  // an empty file is no download
        writeFile(folder / ".lc_y.m4a", "audio");  // nor a leftover of a crash
        // The module knows the local tracks; the "ya:" one is not in its library.
        json api = json::object();
        for (const auto& item : listed) {
            std::string id = item["id"];
            // The reply carries the original entry, so "lc:b" can regain its title even where the
            // damaged index no longer holds it in full.
            if (id.rfind("lc:", 0) == 0) api["/api/prepare/" + id] = json{{"id", id}, {"ready", true}, {"track", item}}.dump();
        }
        OfflineRig rig(json{{"api", api}});
        rig.start();

        // Checked before the dispatcher runs: the rebuild and the saving of the new index happen
        // within start() itself. The module's descriptions arrive later.
        EXPECT_EQ(ids(rig.offline->info()["items"]), (std::set<std::string>{"lc:a", "lc:b", "ya:c"}));
        EXPECT_EQ(readFile(folder / "index.json.broken"), c.text);
        EXPECT_EQ(ids(fileJson(folder / "index.json")), (std::set<std::string>{"lc:a", "lc:b", "ya:c"}));
        auto notices = Damage::takeNotices();
        // An assertion that ends the test, since the next lines index notices[0].
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("index.json.broken"), std::string::npos) << notices[0];
        EXPECT_NE(notices[0].find("Восстановлено треков: 3"), std::string::npos) << notices[0];

        // The module's descriptions replace the placeholders of the rebuilt entries.
        ASSERT_TRUE(rig.until([&] {
            // A named copy keeps the list alive for the whole loop.
            json info = rig.offline->info();
            for (const auto& item : info["items"])
                if (item["id"] == "lc:b" && item["title"] == "Вторая") return true;
            return false;
        })) << rig.offline->info().dump();
        json info = rig.offline->info();
        for (const auto& item : info["items"]) {
            // Braced: EXPECT_* is an if of its own.
            if (item["id"] == "lc:b") {
                EXPECT_EQ(item["cover"], "lumi://app/offline/lc_b.jpg");
            }
            if (item["id"] == "ya:c") {
                // Holds in the "an object" case too, where the real title stands in the damaged
                // text: an index of the wrong shape is not searched for titles.
                EXPECT_EQ(item["title"], "Без названия") << "the module does not know it";
            }
        }

        // A download that ends afterwards adds to the list instead of replacing it.
        rig.offline->download(track("ya:9"));
        ASSERT_TRUE(rig.until([&] { return rig.offline->active() == 0; }));
        EXPECT_EQ(ids(fileJson(folder / "index.json")), (std::set<std::string>{"lc:a", "lc:b", "ya:c", "ya:9"}));

        // Told once: the next start reads a whole list and says nothing.
        rig.offline.reset();
        rig.start();
        rig.dispatcher.runPending();
        EXPECT_EQ(ids(rig.offline->info()["items"]), (std::set<std::string>{"lc:a", "lc:b", "ya:c", "ya:9"}));
        EXPECT_TRUE(Damage::takeNotices().empty());
        // The copy from the first start still holds the plain ".broken" name, so a second one
        // would need a new name.
        EXPECT_FALSE(fs::exists(folder / "index.json.broken-2"));
    }
}

// The queue differs from the index: a track not yet downloaded has no audio to rebuild it from, so
// what the text still yields is all there is. Entries that can be read are downloaded, and lost
// ones are named where a title survives.
TEST(OfflineDamage, ADamagedQueueResumesWhatCanBeReadAndNamesWhatIsLost) {
    const json queued = json{track("ya:5", {{"title", "Пятая"}}).raw(), track("ya:6", {{"title", "Шестая"}}).raw()};
    const std::string whole = queued.dump();
    struct Case {
        const char* how;
        std::string text;
        std::vector<std::string> resumed;
        std::vector<std::string> named;
    };
    // Cutting two characters removes the closing brace and bracket: "ya:5" is whole, while "ya:6"
    // is incomplete but its title is still legible. With wrong types the numeric id rules the
    // entry out and its title is reported; 42 has no title to report.
    const Case cases[] = {
        {"truncated", whole.substr(0, whole.size() - 2), {"ya:5"}, {"Шестая"}},
        {"garbage", "\x01\x02 nonsense {", {}, {}},
        {"wrong types", json{queued[0], {{"id", 6}, {"title", "Шестая"}}, 42}.dump(), {"ya:5"}, {"Шестая"}},
    };
    fs::path folder = Paths::offline();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        emptyFolder(folder);
        Damage::takeNotices();
        // A sound index with its audio keeps the damage to the queue, so exactly one notice is
        // due.
        writeFile(folder / "index.json", json{track("ya:1").raw()}.dump());
        writeFile(folder / "ya_1.m4a", "audio");
        writeFile(folder / "queue.json", c.text);
        OfflineRig rig;
        rig.start();
        // Resumption is posted by start() and begins when the dispatcher runs.
        rig.dispatcher.runPending();
        EXPECT_EQ(readFile(folder / "queue.json.broken"), c.text);
        auto notices = Damage::takeNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("queue.json.broken"), std::string::npos) << notices[0];
        for (const auto& name : c.named) EXPECT_NE(notices[0].find("«" + name + "»"), std::string::npos) << notices[0];
        EXPECT_EQ(notices[0].find("«Пятая»"), std::string::npos) << "resumed, not lost: " << notices[0];

        ASSERT_TRUE(rig.until([&] { return rig.offline->active() == 0 && rig.offline->info()["pending"].empty(); }));
        // "ya:1" was listed from the start; the resumed ids join it, giving "ya:1" and "ya:5" for
        // the truncated queue and "ya:1" alone for garbage.
        std::set<std::string> expected{"ya:1"};
        expected.insert(c.resumed.begin(), c.resumed.end());
        EXPECT_EQ(ids(fileJson(folder / "index.json")), expected);
        // The damaged text is replaced by an empty list even when nothing could be resumed.
        EXPECT_EQ(fileJson(folder / "queue.json"), json::array());
    }
}
