#pragma once

#include "core/dispatcher.h"

#include <unordered_map>

typedef struct _GSource GSource;

namespace lumi {

// The dispatcher on the GLib main context of the GTK main thread.
class GlibDispatcher final : public Dispatcher {
public:
    GlibDispatcher();
    ~GlibDispatcher() override;

    void post(Task task) override;
    TimerId after(Duration delay, Task task) override;
    TimerId every(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    Duration now() const override;

    // When a timer started at `nowMicros` (monotonic clock) with `delay` is due:
    // never before now, saturating at the clock's end instead of wrapping.
    static std::int64_t readyTime(std::int64_t nowMicros, Duration delay);

private:
    struct Timer;
    TimerId start(Duration interval, Task task, bool repeat);
    static int fire(void* data);

    TimerId next_ = 1;
    std::unordered_map<TimerId, GSource*> timers_;
};

}  // namespace lumi
