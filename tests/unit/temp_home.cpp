// Every unit test process runs with its own XDG folders, so nothing a test writes
// lands in the user's real ones, and process-wide paths point somewhere known.
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace lumi::test {

namespace {
struct TempHome : ::testing::Environment {
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumi-unit-XXXXXX").string();
        root = mkdtemp(pattern.data());
        for (const char* name : {"data", "cache", "config"}) std::filesystem::create_directories(root / name);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};

TempHome* home = static_cast<TempHome*>(::testing::AddGlobalTestEnvironment(new TempHome));
}  // namespace

const std::filesystem::path& tempHome() { return home->root; }

std::filesystem::path freshFolder(const char* name) {
    static std::atomic<int> counter{0};
    auto folder = home->root / "scratch" / (std::string(name) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace lumi::test
