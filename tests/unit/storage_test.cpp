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
    if (fs::exists(home / "data/Lumi")) GTEST_SKIP() << "another test in this process used the folders first";
    // Many first uses at once: one location, one folder.
    std::vector<std::thread> threads;
    std::vector<fs::path> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = Paths::offline(); });
    for (auto& t : threads) t.join();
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
    EXPECT_EQ(Paths::lyrics(), home / "data/Lumi/lyrics");
    EXPECT_FALSE(fs::exists(home / "data/Lumi/lyrics"));
}

TEST(Paths, MakeIgnoresFailures) {
    auto folder = test::freshFolder("make");
    std::ofstream(folder / "file") << "x";
    EXPECT_EQ(Paths::make(folder / "file" / "below"), folder / "file" / "below");
    EXPECT_EQ(Paths::make(folder / "a" / "b"), folder / "a" / "b");
    EXPECT_TRUE(fs::is_directory(folder / "a" / "b"));
    EXPECT_EQ(Paths::make(folder / "a"), folder / "a");  // already there
}

TEST(Files, WriteAtomicallyReplacesWholeOrNothing) {
    auto folder = test::freshFolder("files");
    auto file = folder / "data.json";
    EXPECT_TRUE(Files::writeAtomically(file, "first"));
    EXPECT_TRUE(Files::writeAtomically(file, std::string(3 << 20, 'x')));
    EXPECT_EQ(Files::read(file)->size(), size_t(3 << 20));
    EXPECT_TRUE(Files::writeAtomically(file, ""));
    EXPECT_EQ(Files::read(file), "");
    EXPECT_FALSE(Files::writeAtomically(folder / "missing" / "x.json", "x"));
    fs::create_directory(folder / "dir.json");
    EXPECT_FALSE(Files::writeAtomically(folder / "dir.json", "x"));
    // No temporary files are left behind, whatever happened.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) entries += entry.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);
    EXPECT_FALSE(Files::read(folder / "dir.json"));
    EXPECT_FALSE(Files::read(folder / "nothing"));
}

TEST(Settings, BadFilesReadAsEmpty) {
    const std::string contents[] = {"", "not json", "[1,2]", "\"text\"", "{\"lufs\":", "\xff\xfe{}"};
    for (const auto& text : contents) {
        auto folder = test::freshFolder("settings");
        std::ofstream(folder / "settings.json", std::ios::binary) << text;
        Settings settings(folder / "settings.json");
        EXPECT_EQ(settings.get("lufs"), json()) << text;
        // The store keeps working and replaces the bad file with a good one.
        EXPECT_TRUE(settings.set("lufs", json{{"a", -14.2}}));
        EXPECT_EQ(Settings(folder / "settings.json").get("lufs"), json({{"a", -14.2}}));
    }
}

TEST(Settings, ValuesPersistAndBadValuesChangeNothing) {
    auto folder = test::freshFolder("settings");
    auto file = folder / "nested" / "settings.json";
    {
        Settings settings(file);
        EXPECT_TRUE(settings.set("main", json{{"width", 1160}}));
        EXPECT_TRUE(settings.set("accessKey", "k"));
        EXPECT_TRUE(settings.remove("accessKey"));
        EXPECT_TRUE(settings.remove("never-there"));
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
