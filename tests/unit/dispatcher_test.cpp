#include "core/glib_dispatcher.h"
#include "support/virtual_dispatcher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace lumi {
namespace {

using std::chrono::milliseconds;

TEST(VirtualDispatcher, RunsDueTasksInTimeThenPostingOrder) {
    test::VirtualDispatcher d;
    std::string log;
    d.after(milliseconds(20), [&] { log += "b"; });
    d.post([&] { log += "1"; });
    d.after(milliseconds(10), [&] { log += "a"; });
    d.after(milliseconds(20), [&] { log += "c"; });  // same time as "b", scheduled later
    d.post([&] { log += "2"; });
    EXPECT_EQ(log, "");  // nothing runs by itself
    d.advance(milliseconds(15));
    EXPECT_EQ(log, "12a");
    EXPECT_EQ(d.now(), milliseconds(15));
    d.advance(milliseconds(5));
    EXPECT_EQ(log, "12abc");
    EXPECT_EQ(d.pending(), 0u);
}

TEST(VirtualDispatcher, TasksScheduledWhileRunningFallInTheSameSpan) {
    test::VirtualDispatcher d;
    std::vector<long> at;
    d.after(milliseconds(100), [&] {
        at.push_back(d.now().count());
        d.post([&] { at.push_back(d.now().count()); });
        d.after(milliseconds(50), [&] { at.push_back(d.now().count()); });
        d.after(milliseconds(500), [&] { at.push_back(d.now().count()); });
    });
    d.advance(milliseconds(300));
    EXPECT_EQ(at, (std::vector<long>{100, 100, 150}));
    d.advance(milliseconds(300));
    EXPECT_EQ(at, (std::vector<long>{100, 100, 150, 600}));
}

TEST(VirtualDispatcher, RepeatingAndCancelled) {
    test::VirtualDispatcher d;
    int ticks = 0, never = 0;
    Dispatcher::TimerId tick = 0;
    tick = d.every(milliseconds(500), [&] {
        if (++ticks == 3) d.cancel(tick);  // cancelling itself from inside
    });
    auto gone = d.after(milliseconds(100), [&] { ++never; });
    d.cancel(gone);
    d.cancel(gone);
    d.cancel(9999);
    d.advance(milliseconds(10000));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(never, 0);
    EXPECT_EQ(d.pending(), 0u);
}

// The GLib dispatcher on a real main loop.
class GlibDispatcherTest : public ::testing::Test {
protected:
    // Iterates the default main context until `done` or a generous time limit.
    template <typename Done>
    bool spin(Done done) {
        gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        return done();
    }
    GlibDispatcher d;
};

TEST_F(GlibDispatcherTest, PostedTasksRunLaterInOrderFromAnyThread) {
    std::string log;
    d.post([&] {
        log += "a";
        d.post([&] { log += "c"; });  // never inline
        log += "b";
    });
    std::thread([&] { d.post([&] { log += "t"; }); }).join();
    ASSERT_TRUE(spin([&] { return log.size() == 4; }));
    EXPECT_EQ(log, "abtc");
}

TEST_F(GlibDispatcherTest, TimersRunAndCancel) {
    int once = 0, cancelled = 0, ticks = 0;
    auto start = d.now();
    d.after(milliseconds(30), [&] { ++once; });
    auto gone = d.after(milliseconds(10), [&] { ++cancelled; });
    d.cancel(gone);
    Dispatcher::TimerId tick = 0;
    tick = d.every(milliseconds(5), [&] {
        if (++ticks == 3) d.cancel(tick);
    });
    ASSERT_TRUE(spin([&] { return once == 1 && ticks == 3; }));
    EXPECT_GE((d.now() - start).count(), 30);
    // Give a cancelled timer time to misfire.
    bool waited = false;
    d.after(milliseconds(40), [&] { waited = true; });
    ASSERT_TRUE(spin([&] { return waited; }));
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
}

}  // namespace
}  // namespace lumi
