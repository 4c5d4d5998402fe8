// A music module that hangs: after printing its port (no reply to a call for the
// whole time-out), or before it (calls waiting for the start). Real child processes
// from tests/module/fake_module.py; the wait for the port on virtual time.
#include "remote/loopback.h"
#include "support/virtual_dispatcher.h"

#include <sys/wait.h>

#include <atomic>
#include <mutex>

namespace lumi {
namespace {

using namespace test;

TEST(HelperHang, ModuleSilentForAWholeCallIsStartedAgain) {
    json hung = {{"delay", 3600}, {"body", {{"ok", true}, {"value", "\"late\""}}}};
    auto resources = fakeModule({{"replies", {{"api", hung}}}});
    auto options = helperOptions(resources);
    options.callTimeout = 500ms;
    Helper helper(options);

    Data first = getNow(helper);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error->message(), "Нет связи с интернетом");
    pid_t hungPid = helper.pid();
    EXPECT_TRUE(eventually([&] { return gone(hungPid); }, 10s)) << "the silent module was left running";

    // The next request starts it again and is answered by the new one.
    writeFile(resources / "fake.json", "{}");
    Data second = getNow(helper);
    ASSERT_TRUE(second) << second.error->message();
    EXPECT_NE(helper.pid(), hungPid);
    EXPECT_EQ(jsonLines(resources / "launches").size(), 2u);

    // A module that answers, however slowly within the limit, or with an error, stays.
    struct Case {
        const char* name;
        json reply;
        bool ok;
    };
    const Case cases[] = {
        {"slow but in time", {{"delay", 0.2}, {"body", {{"ok", true}, {"value", "1"}}}}, true},
        {"an error", {{"body", {{"ok", false}, {"error", "Трек не найден"}}}}, false},
        {"a broken reply", {{"status", 500}, {"body", "oops"}}, false},
        {"headers, then silence", {{"dribble", 3600}, {"body", "{}"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(resources / "fake.json", json{{"replies", {{"api", c.reply}}}}.dump());
        pid_t before = helper.pid();
        EXPECT_EQ(bool(getNow(helper)), c.ok);
        EXPECT_EQ(helper.pid(), before);
        EXPECT_FALSE(gone(before));
    }
    EXPECT_EQ(jsonLines(resources / "launches").size(), 2u);
}

TEST(HelperHang, CallsWaitingForTheStartEndTogetherAtTheLimit) {
    // Hangs before printing its port.
    auto resources = fakeModule({{"before", json::array({json::array({"starting\n", 3600})})}});
    VirtualDispatcher dispatcher;
    auto options = helperOptions(resources, 20s);
    options.timers = &dispatcher;
    Helper helper(options);

    std::mutex mutex;
    std::vector<Data> answers;
    constexpr int kCovers = 24;
    for (int i = 0; i < kCovers; ++i)
        helper.get("/api/cover?id=" + std::to_string(i), [&](Data result) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(result));
        });
    auto answered = [&] {
        std::lock_guard lock(mutex);
        return answers.size();
    };
    dispatcher.advance(19s);
    EXPECT_EQ(answered(), 0u);
    // All of them at the one limit, not four at a time one limit after another.
    dispatcher.advance(1s);
    ASSERT_TRUE(eventually([&] { return answered() == size_t(kCovers); }, 10s)) << answered();
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error->message(), "Не запустился модуль музыки");
    }
    // One launch, still starting (it may not have written its record yet).
    EXPECT_LE(jsonLines(resources / "launches").size(), 1u);
    EXPECT_GT(helper.pid(), 0);
}

TEST(HelperHang, CallsWaitingForTheStartGoOnTogetherAtThePort) {
    auto resources = fakeModule({{"before", json::array({json::array({"starting\n", 1.5}), json::array({"PORT {port}\n", 0})})}});
    VirtualDispatcher dispatcher;
    auto options = helperOptions(resources, 20s);
    options.timers = &dispatcher;
    Helper helper(options);

    std::atomic<int> ok{0}, failed{0};
    constexpr int kCovers = 24;
    for (int i = 0; i < kCovers; ++i)
        helper.get("/api/cover?id=" + std::to_string(i), [&](Data result) { ++(result ? ok : failed); });
    // The port arrives long before the limit, which never passes here.
    ASSERT_TRUE(eventually([&] { return ok + failed == kCovers; }, 30s)) << ok << " " << failed;
    EXPECT_EQ(ok, kCovers);
    EXPECT_EQ(jsonLines(resources / "requests").size(), size_t(kCovers));
    EXPECT_EQ(jsonLines(resources / "launches").size(), 1u);
}

}  // namespace
}  // namespace lumi
