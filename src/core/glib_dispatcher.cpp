#include "core/glib_dispatcher.h"

#include <glib.h>

#include <limits>

namespace lumi {

std::int64_t GlibDispatcher::readyTime(std::int64_t nowMicros, Duration delay) {
    // g_timeout_add takes a 32-bit count of milliseconds and wraps from 2^32 ms
    // (about 50 days) on; a ready time on the 64-bit monotonic clock cannot wrap.
    // Negative delays run at once; delays beyond the clock's range never run.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::int64_t ms = std::max<Duration::rep>(0, delay.count());
    if (ms > (most - nowMicros) / 1000) return most;
    return nowMicros + ms * 1000;
}

namespace {

// A source that is only ever woken by its ready time: no polling, no interval.
gboolean dispatchTimer(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }

GSourceFuncs timerFuncs = {nullptr, nullptr, dispatchTimer, nullptr, nullptr, nullptr};

}  // namespace

struct GlibDispatcher::Timer {
    GlibDispatcher* owner;
    TimerId id;
    Task task;
    bool repeat;
    Duration interval;
    GSource* source;
};

GlibDispatcher::GlibDispatcher() = default;

GlibDispatcher::~GlibDispatcher() {
    for (auto& [id, source] : timers_) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

void GlibDispatcher::post(Task task) {
    // g_main_context_invoke would run the task inline when already on the main
    // thread; a posted task must always run later, in order.
    auto* boxed = new Task(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Task*>(data); });
}

Dispatcher::TimerId GlibDispatcher::after(Duration delay, Task task) {
    return start(delay, std::move(task), false);
}

Dispatcher::TimerId GlibDispatcher::every(Duration interval, Task task) {
    return start(interval, std::move(task), true);
}

Dispatcher::TimerId GlibDispatcher::start(Duration interval, Task task, bool repeat) {
    TimerId id = next_++;
    GSource* source = g_source_new(&timerFuncs, sizeof(GSource));
    g_source_set_ready_time(source, readyTime(g_get_monotonic_time(), interval));
    g_source_set_callback(source, &GlibDispatcher::fire, new Timer{this, id, std::move(task), repeat, interval, source},
                          [](gpointer data) { delete static_cast<Timer*>(data); });
    g_source_attach(source, g_main_context_default());
    timers_.emplace(id, source);
    return id;
}

int GlibDispatcher::fire(void* data) {
    auto* timer = static_cast<Timer*>(data);
    GlibDispatcher* owner = timer->owner;
    TimerId id = timer->id;
    bool repeat = timer->repeat;
    GSource* source = timer->source;
    Duration interval = timer->interval;
    if (!repeat) {
        // Forget the one-shot before it runs, so a cancel from inside is a no-op.
        auto it = owner->timers_.find(id);
        if (it != owner->timers_.end()) {
            g_source_unref(it->second);
            owner->timers_.erase(it);
        }
    }
    // Copy: the task may cancel its own repeating timer, which frees `timer`.
    Task task = timer->task;
    task();
    if (!repeat || !owner->timers_.count(id)) return G_SOURCE_REMOVE;
    // The next period counts from now, as GLib's own timeouts do.
    g_source_set_ready_time(source, readyTime(g_get_monotonic_time(), interval));
    return G_SOURCE_CONTINUE;
}

void GlibDispatcher::cancel(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    g_source_destroy(it->second);
    g_source_unref(it->second);
    timers_.erase(it);
}

Dispatcher::Duration GlibDispatcher::now() const {
    return std::chrono::duration_cast<Duration>(std::chrono::microseconds(g_get_monotonic_time()));
}

}  // namespace lumi
