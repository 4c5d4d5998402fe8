/*
 * Runs the on-disk layer against real files: where the folders land, how a file is replaced, how
 * crash leftovers are swept, and how the settings store copes with damage and parallel writers.
 * Apart from the folder-location test, every test that touches the disk takes its own scratch
 * folder, so none sees another's files. Results are mostly read back through Files or a second
 * Settings on the same path, so they prove what reached the disk. Damage notices are shared by the
 * whole process and emptied by taking them, so a test must drain them before it counts.
 */
#include "core/damage.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/settings.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

namespace lumi {
namespace {

namespace fs = std::filesystem;

TEST(Paths, FoldersFollowTheXdgFoldersAndAreMadeOnFirstUse) {
    const auto& home = test::tempHome();
    // First use happens once per process, so the creation checks below only mean something while
    // the folder is absent.
    if (fs::exists(home / "data/Lumi")) GTEST_SKIP() << "another test in this process used the folders first";
    // Many first uses at once: one location, one folder.
    std::vector<std::thread> threads;
    // Sized before any thread starts: each thread writes only its own element, and the vector
    // never reallocates under them. The joins must come before the read below.
    std::vector<fs::path> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = Paths::offline(); });
    for (auto& t : threads) t.join();
    // Eight equal paths collapse to a set of one; a thread that got a different answer would make
    // it two.
    EXPECT_EQ(std::set<fs::path>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(Paths::offline(), home / "data/Lumi/offline");
    EXPECT_TRUE(fs::is_directory(home / "data/Lumi/offline"));
    EXPECT_EQ(Paths::lyrics(), home / "data/Lumi/lyrics");
    EXPECT_EQ(Paths::support(), home / "data/Lumi");
    EXPECT_EQ(Paths::cache(), home / "cache/Lumi/audio");
    EXPECT_TRUE(fs::is_directory(Paths::cache()));
    EXPECT_EQ(Paths::config(), home / "config/lumitone");
    // A folder deleted later is not made again behind the caller's back.
    fs::remove(Paths::lyrics());
    // The folder was made by the earlier lyrics() call and is empty, which fs::remove needs.
    // Asking again still gives the path but leaves the disk alone.
    EXPECT_EQ(Paths::lyrics(), home / "data/Lumi/lyrics");
    EXPECT_FALSE(fs::exists(home / "data/Lumi/lyrics"));
}

TEST(Paths, MakeIgnoresFailures) {
    auto folder = test::freshFolder("make");
    std::ofstream(folder / "file") << "x";
    // "file" is a regular file, so no folder can exist below it. The requested path comes back
    // even so, and the caller learns of the failure only when using it.
    EXPECT_EQ(Paths::make(folder / "file" / "below"), folder / "file" / "below");
    EXPECT_EQ(Paths::make(folder / "a" / "b"), folder / "a" / "b");
    EXPECT_TRUE(fs::is_directory(folder / "a" / "b"));
    EXPECT_EQ(Paths::make(folder / "a"), folder / "a");  // already there
}

TEST(Files, WriteAtomicallyReplacesWholeOrNothing) {
    auto folder = test::freshFolder("files");
    auto file = folder / "data.json";
    EXPECT_TRUE(Files::writeAtomically(file, "first"));
    // Goes from 5 bytes to 3,145,728 and then to none, so a short write or an old tail left behind
    // would show in the reads.
    EXPECT_TRUE(Files::writeAtomically(file, std::string(3 << 20, 'x')));
    EXPECT_EQ(Files::read(file)->size(), size_t(3 << 20));
    EXPECT_TRUE(Files::writeAtomically(file, ""));
    // An empty file reads as an empty string, which differs from the no-value result for a folder
    // or a missing file below.
    EXPECT_EQ(Files::read(file), "");
    EXPECT_FALSE(Files::writeAtomically(folder / "missing" / "x.json", "x"));
    fs::create_directory(folder / "dir.json");
    EXPECT_FALSE(Files::writeAtomically(folder / "dir.json", "x"));
    // No temporary files are left behind, whatever happened.
    size_t entries = 0;
    // Adds 1 for each name starting with a dot. The two failed writes above must leave none
    // either.
    for (const auto& entry : fs::directory_iterator(folder)) entries += entry.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);
    EXPECT_FALSE(Files::read(folder / "dir.json"));
    EXPECT_FALSE(Files::read(folder / "nothing"));
}

TEST(Files, SweepRemovesOnlyWhatACrashLeft) {
    auto folder = test::freshFolder("sweep");
    struct Case {
        std::string name;
        bool leftover;
    };
    // A leftover starts with a dot, has a name, and ends in ".part" or in a dot and six letters or
    // digits. ".hidden" has six letters but no name before them, and ".Ab1-Cd" fails on its
    // hyphen.
    const Case cases[] = {
        {".index.json.Ab12Cd", true},      // writeAtomically's temporary file
        {".queue.json.XXXXXX", true},
        {".lc_kj474GC1H9n0Og-4711894.part", true},  // the module's unfinished download
        {".ya_1.jpg.q9Z0aa", true},
        {"index.json", false},
        {"lc_a.m4a", false},
        {".hidden", false},
        {".settings.json.bak", false},  // not six characters
        {".index.json.Ab1-Cd", false},
        {"x.part", false},                 // not a hidden file: someone else's
        {".part", false},
    };
    for (const auto& c : cases) std::ofstream(folder / c.name) << "x";
    fs::create_directory(folder / ".lyrics.json.ABCDEF");  // folders are never touched
    // The count covers the four files marked true; the folder matches the name pattern but is not
    // counted.
    EXPECT_EQ(Files::sweepLeftovers(folder), 4);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.leftover) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / ".lyrics.json.ABCDEF"));
    EXPECT_EQ(Files::sweepLeftovers(folder / "missing"), 0);
}

TEST(Settings, BadFilesReadAsEmpty) {
    // "[1,2]" and "\"text\"" are valid JSON, but a store needs an object at the root.
    const std::string contents[] = {"", "not json", "[1,2]", "\"text\"", "{\"lufs\":", "\xff\xfe{}"};
    for (const auto& text : contents) {
        auto folder = test::freshFolder("settings");
        std::ofstream(folder / "settings.json", std::ios::binary) << text;
        Settings settings(folder / "settings.json");
        EXPECT_EQ(settings.get("lufs"), json()) << text;
        // The store keeps working and replaces the bad file with a good one.
        EXPECT_TRUE(settings.set("lufs", json{{"a", -14.2}}));
        // A second store on the same path has only the file to read, so the value must have been
        // written out.
        EXPECT_EQ(Settings(folder / "settings.json").get("lufs"), json({{"a", -14.2}}));
    }
}

// A damaged store is kept aside before its first rewrite, and the listener is told once.
TEST(Settings, DamagedFilesAreKeptAsideAndToldOnce) {
    struct Case {
        std::string text;
        bool damaged;
    };
    const Case cases[] = {
        {"{\"lufs\": {\"a\": -9}, \"main\": {\"wid", true},  // truncated
        {"\x89PNG garbage \x01\x02", true},
        {"[\"main\", 1]", true},  // wrong types
        {"\xff\xfe{}", true},      // not UTF-8
        {"", false},
        {" \n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Drops notices left by earlier tests or cases, which would upset the exact counts below.
        Damage::takeNotices();
        auto folder = test::freshFolder("settings");
        std::ofstream(folder / "settings.json", std::ios::binary) << c.text;
        Settings settings(folder / "settings.json");
        EXPECT_TRUE(settings.set("main", json{{"width", 900}}));
        if (!c.damaged) {
            EXPECT_FALSE(fs::exists(folder / "settings.json.broken"));
            // Empty or blank files hold nothing worth keeping, so they are replaced without a copy
            // or a notice.
            EXPECT_TRUE(Damage::takeNotices().empty());
            continue;
        }
        EXPECT_EQ(Files::read(folder / "settings.json.broken"), c.text);
        auto notices = Damage::takeNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("settings.json.broken"), std::string::npos) << notices[0];
        EXPECT_TRUE(settings.set("main", json{{"width", 901}}));
        EXPECT_TRUE(Damage::takeNotices().empty());
        // A second damage later keeps the first copy too.
        std::ofstream(folder / "settings.json", std::ios::binary | std::ios::trunc) << "{{";
        // Reading through a new store is enough to set the damaged file aside. The ".broken" name
        // is taken, so this copy gets "-2".
        Settings(folder / "settings.json").get("main");
        EXPECT_EQ(Files::read(folder / "settings.json.broken"), c.text);
        EXPECT_EQ(Files::read(folder / "settings.json.broken-2"), "{{");
        EXPECT_EQ(Damage::takeNotices().size(), 1u);
    }
}

TEST(Damage, SalvageKeepsTheWholeElementsBeforeAFault) {
    struct Case {
        std::string text;
        json kept;
    };
    // The first text breaks inside its third object, so two elements survive. Elements of any type
    // are kept, but a root that is not an array yields nothing.
    const Case cases[] = {
        {R"([{"id":"lc:a"},{"id":"lc:b","t":[1,2]},{"id":"lc:c","ti)", json::parse(R"([{"id":"lc:a"},{"id":"lc:b","t":[1,2]}])")},
        {R"([{"id":"lc:a"}, 5, "x", [1], {"id": 7}])", json::parse(R"([{"id":"lc:a"}, 5, "x", [1], {"id": 7}])")},
        {R"([{"id":"lc:a"} garbage)", json::parse(R"([{"id":"lc:a"}])")},
        {R"({"items": [{"id":"lc:a"}]})", json::array()},
        {"garbage", json::array()},
        {"", json::array()},
    };
    for (const auto& c : cases) EXPECT_EQ(json(Damage::salvageArray(c.text)), c.kept) << c.text;
}

TEST(Settings, ValuesPersistAndBadValuesChangeNothing) {
    auto folder = test::freshFolder("settings");
    // "nested" does not exist yet, so the first set also has to create it.
    auto file = folder / "nested" / "settings.json";
    {
        Settings settings(file);
        EXPECT_TRUE(settings.set("main", json{{"width", 1160}}));
        EXPECT_TRUE(settings.set("accessKey", "k"));
        EXPECT_TRUE(settings.remove("accessKey"));
        // Removing an absent key counts as success.
        EXPECT_TRUE(settings.remove("never-there"));
        // C3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it.
        EXPECT_FALSE(settings.set("main", "\xc3\x28"));  // not UTF-8: refused
        EXPECT_EQ(settings.get("main"), json({{"width", 1160}}));
    }
    Settings again(file);
    EXPECT_EQ(again.get("main"), json({{"width", 1160}}));
    EXPECT_EQ(again.get("accessKey"), json());
}

TEST(Settings, ConcurrentWritersLoseNothing) {
    auto folder = test::freshFolder("settings");
    Settings settings(folder / "settings.json");
    std::vector<std::thread> threads;
    // Four threads write 25 distinct keys each, "k0-0" to "k3-24". If one save overwrote another's
    // key, fewer than 100 would remain in the file.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&settings, t] {
            for (int i = 0; i < 25; ++i) settings.set("k" + std::to_string(t) + "-" + std::to_string(i), i);
        });
    for (auto& thread : threads) thread.join();
    auto saved = json::parse(*Files::read(folder / "settings.json"));
    EXPECT_EQ(saved.size(), 100u);
}

}  // namespace
}  // namespace lumi
