#include "core/glib_dispatcher.h"

#include <glib.h>

namespace lumi {

struct GlibDispatcher::Timer {
    GlibDispatcher* owner;
    TimerId id;
    Task task;
    bool repeat;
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
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<Duration::rep>(0, interval.count())));
    g_source_set_callback(source, &GlibDispatcher::fire, new Timer{this, id, std::move(task), repeat},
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
    if (!repeat) return G_SOURCE_REMOVE;
    return owner->timers_.count(id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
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
