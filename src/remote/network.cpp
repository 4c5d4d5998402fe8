#include "remote/network.h"

#include <gio/gio.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

namespace lumi::Network {

namespace {

std::atomic<bool> available{false};
std::atomic<bool> metered{false};

void read(GNetworkMonitor* monitor) {
    available = g_network_monitor_get_network_available(monitor);
    metered = g_network_monitor_get_network_metered(monitor);
}

// The monitor lives on a thread of its own ("net") with its own main context, so
// its updates never wait for the UI; readers see the last values through atomics.
void watch(std::shared_ptr<std::promise<void>> started) {
    pthread_setname_np(pthread_self(), "net");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    // Some monitors report a change only as a property notification.
    auto notified = G_CALLBACK(+[](GObject* self, GParamSpec*, gpointer) { read(G_NETWORK_MONITOR(self)); });
    g_signal_connect(monitor, "notify::network-available", notified, nullptr);
    g_signal_connect(monitor, "notify::network-metered", notified, nullptr);
    g_signal_connect(monitor, "network-changed", G_CALLBACK(+[](GNetworkMonitor* self, gboolean, gpointer) { read(self); }),
                     nullptr);
    read(monitor);
    started->set_value();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
}

}  // namespace

namespace {
std::shared_future<void>& firstReading() {
    static std::shared_future<void> first;
    return first;
}
}  // namespace

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Started from the main thread at launch: nothing waits for the monitor here.
        // Until its first reading the network counts as unavailable, the safe answer.
        auto started = std::make_shared<std::promise<void>>();
        firstReading() = started->get_future().share();
        std::thread(watch, started).detach();
    });
}

bool waitForFirstReading(std::chrono::milliseconds limit) {
    start();
    return firstReading().wait_for(limit) == std::future_status::ready;
}

bool unmetered() {
    start();
    return available.load() && !metered.load();
}

}  // namespace lumi::Network
