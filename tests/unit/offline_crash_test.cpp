// Crash safety: a process that queues and removes tracks is killed at random
// moments; the bookkeeping must stay whole and the next start must resume it.

#include "core/files.h"
#include "offline/offline_rig.h"
#include "remote/server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

using namespace lumi;
using namespace lumi::test;

namespace {

// What a fresh start finds: the ids it lists and those it queues again.
struct Snapshot {
    std::set<std::string> listed;
    std::set<std::string> queued;
};

[[noreturn]] void worker(const fs::path& report, unsigned seed) {
    std::mt19937 random(seed);
    json downloads;
    for (int i = 0; i < 8; ++i) downloads["ya:" + std::to_string(i)] = json{i % 3 == 0 ? "offline" : "write", "write"};
    OfflineRig rig(json{{"downloads", downloads}});
    rig.start();
    rig.dispatcher.runPending();  // the saved queue is queued again here
    json info = rig.offline->info();
    json seen{{"listed", json::array()}, {"pending", info["pending"]}};
    for (const auto& item : info["items"]) {
        seen["listed"].push_back(item["id"]);
        if (!rig.offline->file(*Track::from(item))) seen["missing"].push_back(item["id"]);
    }
    Files::writeAtomically(report, seen.dump());
    for (;;) {
        std::string id = "ya:" + std::to_string(random() % 8);
        if (random() % 3 == 0) rig.offline->remove(id);
        else rig.offline->download(track(id));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        rig.dispatcher.advance(500ms);
    }
}

Snapshot onDisk() {
    Snapshot snapshot;
    fs::path folder = Paths::offline();
    for (const char* name : {"index.json", "queue.json"}) {
        if (!fs::exists(folder / name)) continue;
        json value = json::parse(readFile(folder / name), nullptr, false);
        EXPECT_TRUE(value.is_array()) << name << ": " << readFile(folder / name);
        if (!value.is_array()) continue;
        for (const auto& track : Track::list(value)) {
            bool index = std::string(name) == "index.json";
            if (index && Server::audioFile(track, folder)) snapshot.listed.insert(track.id());
            if (!index) snapshot.queued.insert(track.id());
        }
    }
    for (const auto& id : snapshot.listed) snapshot.queued.erase(id);
    return snapshot;
}

}  // namespace

TEST(OfflineCrash, KilledAtRandomTheLibraryStaysWholeAndResumes) {
    fs::path report = freshFolder("crash") / "report.json";
    std::mt19937 random(20261216);
    Snapshot expected;
    int withListed = 0, withQueued = 0;
    for (int round = 0; round < 12; ++round) {
        fs::remove(report);
        unsigned seed = random();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) worker(report, seed);
        ASSERT_TRUE(eventually([&] { return fs::exists(report); }, 20s)) << "round " << round;
        // The previous run's files, as read after its kill, are what this start resumed.
        json seen = json::parse(readFile(report));
        std::set<std::string> listed(seen["listed"].begin(), seen["listed"].end());
        std::set<std::string> pending(seen["pending"].begin(), seen["pending"].end());
        EXPECT_EQ(listed, expected.listed) << "round " << round;
        EXPECT_EQ(pending, expected.queued) << "round " << round;
        EXPECT_FALSE(seen.contains("missing")) << seen.dump();

        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 700));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        expected = onDisk();
        withListed += !expected.listed.empty();
        withQueued += !expected.queued.empty();
    }
    // The kills must have caught the library with tracks both listed and queued.
    EXPECT_GT(withListed, 0);
    EXPECT_GT(withQueued, 0);
}
