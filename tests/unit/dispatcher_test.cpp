/*
 * Checks task scheduling on two clocks: a virtual one that moves only when a test advances it, and
 * GLib's default main context in real time. The virtual tests can therefore assert exact order and
 * times, while the GLib tests iterate the context until a condition holds or a time limit passes.
 * Between them, table tests cover the arithmetic that turns seconds into a delay and a delay into
 * a ready time, where huge values must saturate instead of wrapping. The queued lambdas record
 * what ran in locals captured by reference.
 */
#include "core/glib_dispatcher.h"
#include "support/virtual_dispatcher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
    // Posted tasks count as due at 0 ms and "a" at 10, so both posts come first. The clock then
    // stops at 15, the end of the span, not at the last task's time.
    d.advance(milliseconds(15));
    EXPECT_EQ(log, "12a");
    EXPECT_EQ(d.now(), milliseconds(15));
    // 15 + 5 = 20: a task due exactly at the end of the span still runs.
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
    // The first task runs at 100, its post also at 100, and its 50 ms delay counts from there,
    // giving 150. 100 + 500 = 600 lies beyond this span and waits for the next advance, which ends
    // exactly on it.
    d.advance(milliseconds(300));
    EXPECT_EQ(at, (std::vector<long>{100, 100, 150}));
    d.advance(milliseconds(300));
    EXPECT_EQ(at, (std::vector<long>{100, 100, 150, 600}));
}

TEST(VirtualDispatcher, RepeatingAndCancelled) {
    test::VirtualDispatcher d;
    int ticks = 0, never = 0;
    Dispatcher::TimerId tick = 0;
    // The lambda reads `tick` by reference, so the id must be assigned before the first run.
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

TEST(Dispatcher, SecondsBecomeDelaysThatCannotOverflow) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr long year = 365L * 24 * 3600 * 1000;
    struct Case {
        double seconds;
        long ms;
    };
    // Negative values and NaN become 0, and whatever exceeds a year is capped at 31,536,000,000
    // ms. Converting an out-of-range double to an integer is undefined, so the limits must apply
    // before the conversion.
    const Case cases[] = {{1.5, 1500}, {0, 0}, {-3, 0}, {std::nan(""), 0}, {-inf, 0},
                          {inf, year}, {1e308, year}, {18446744073709551616.0, year}};
    for (const auto& c : cases) EXPECT_EQ(Dispatcher::fromSeconds(c.seconds).count(), c.ms) << c.seconds;
}

TEST(GlibDispatcher, ReadyTimesNeverWrapNorOverflow) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t now = 5'000'000;
    struct Case {
        std::int64_t ms;
        std::int64_t ready;
    };
    // Delays are in milliseconds, ready times in microseconds: 10 ms from 5,000,000 gives
    // 5,010,000. In the last row the product by 1000 still fits, but adding `now` would overflow,
    // so the sum has to saturate too.
    const Case cases[] = {
        {10, now + 10'000},
        {0, now},
        {-7, now},
        {std::int64_t(1) << 32, now + (std::int64_t(1) << 32) * 1000},  // where a 32-bit count wraps to 0
        {(std::int64_t(1) << 32) + 5, now + ((std::int64_t(1) << 32) + 5) * 1000},
        {std::numeric_limits<std::int64_t>::max(), most},
        {most / 1000, most},
    };
    for (const auto& c : cases) EXPECT_EQ(GlibDispatcher::readyTime(now, milliseconds(c.ms)), c.ready) << c.ms;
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
    // The thread is joined before the loop starts, so "t" is queued while "c" does not exist yet:
    // "c" is posted only when the first task runs, and lands behind "t".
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
    // 40 ms outlasts the cancelled 10 ms timer and several 5 ms periods of the stopped tick.
    d.after(milliseconds(40), [&] { waited = true; });
    ASSERT_TRUE(spin([&] { return waited; }));
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
}

TEST_F(GlibDispatcherTest, DelaysOfFiftyDaysOrMoreDoNotWrapAround) {
    // 2^32 + 5 ms would fire after 5 ms through a 32-bit count.
    int early = 0;
    bool control = false;
    for (auto ms : {(1LL << 32) + 5, (1LL << 33), std::numeric_limits<long long>::max()})
        d.after(milliseconds(ms), [&] { ++early; });
    // Cut to 32 bits, this period would be 1 ms, well before the 60 ms control timer.
    auto tick = d.every(milliseconds((1LL << 32) + 1), [&] { ++early; });
    d.after(milliseconds(60), [&] { control = true; });
    ASSERT_TRUE(spin([&] { return control; }));
    EXPECT_EQ(early, 0);
    d.cancel(tick);
}

}  // namespace
}  // namespace lumi
