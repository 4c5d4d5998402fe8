// Bridge bench: sequential page -> native -> page round trips and the rate of
// native -> page events, through one of
//   real  the player's own shell (AppDelegate, so the WebView message handler,
//         Bridge::receive and Bridge::emit exactly as the player wires them);
//   bare  the floor: a WebKitGTK message handler with reply that answers null at
//         once, and events as one evaluate_javascript each, in a plain window.
//
// Both load pages/bridge/web/index.html, which runs the round-trip loop itself and
// reports through document.title. One JSON object goes to stdout.
//
// The page's clock is too coarse for a round trip (performance.now() steps by 1 ms),
// so round trips are timed on the native side: an emission hook on the message
// signal stamps every arrival before any handler runs, and in a sequential loop the
// time between two arrivals is one whole cycle page -> native -> page -> native.
// The hook is the same in both modes. CPU time per round trip and per event, of
// this process and of its WebKit processes, comes with the figures to show which
// side a difference comes from.
//
//   lumi_bench_bridge --mode real|bare [--count N] [--warmup N] [--events N] [--pages DIR]

#include "app/app_delegate.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef LUMI_BENCH_PAGES
#define LUMI_BENCH_PAGES "pages"
#endif

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Config {
    std::string mode;
    std::string pages = LUMI_BENCH_PAGES;
    int count = 5000;    // measured round trips
    int warmup = 500;    // round trips before measuring
    int events = 20000;  // events for the rate
    int timeout = 180;   // seconds for the whole run
};

// CPU time on the scheduler's clock (ns, exact, unlike tick-sampled rusage) of
// this process and of the WebKit processes it started, summed over their threads.
struct Cpu {
    std::int64_t ui = 0, web = 0;
};

std::int64_t cpuNs(int pid) {
    std::int64_t total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
            long long ns = 0;
            if (in >> ns) total += ns;
        }
        closedir(dir);
    }
    return total;
}

// This process's descendants: the WebKit web and network processes.
std::vector<int> helpers() {
    std::vector<std::pair<int, int>> links;  // child, parent
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 4 > stat.size()) continue;
            links.emplace_back(pid, std::atoi(stat.c_str() + close + 4));
        }
        closedir(proc);
    }
    std::vector<int> tree{static_cast<int>(getpid())};
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto [child, parent] : links)
            if (parent == tree[i]) tree.push_back(child);
    tree.erase(tree.begin());
    return tree;
}

std::vector<int> webPids;  // found once the page is up, before anything is measured

Cpu cpuNow() {
    Cpu cpu;
    cpu.ui = cpuNs(static_cast<int>(getpid()));
    for (int pid : webPids) cpu.web += cpuNs(pid);
    return cpu;
}

// One run: answers the page's reports on document.title and fires the events.
struct Run {
    Config config;
    std::function<void(int index)> emit;  // sends one "bench.tick" event
    std::function<void()> quit;
    std::string roundTrip, emitted;  // JSON objects, for the report
    int status = 1;
    Clock::time_point emitStart;
    double emitQueueMs = 0;  // the time to hand every event over
    Cpu emitCpu;
};

std::vector<std::int64_t> arrivals;  // steady clock, ns
size_t cpuFrom = 0, cpuTo = 0;       // arrivals between which CPU time is taken
Cpu rtCpu[2];

gboolean stamp(GSignalInvocationHint* hint, guint, const GValue*, gpointer) {
    static const GQuark lumi = g_quark_from_static_string("lumi");
    if (hint->detail != lumi) return TRUE;
    arrivals.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    // Taken once at each end of the measured cycles: one cycle of thousands pays for it.
    if (arrivals.size() == cpuFrom + 1) rtCpu[0] = cpuNow();
    else if (arrivals.size() == cpuTo + 1) rtCpu[1] = cpuNow();
    return TRUE;  // keep the hook
}

void stampArrivals(const Config& config) {
    cpuFrom = static_cast<size_t>(config.warmup);
    cpuTo = cpuFrom + static_cast<size_t>(config.count);
    arrivals.reserve(cpuTo + 16);
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
    guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_signal_add_emission_hook(signal, 0, stamp, nullptr, nullptr);
}

// Figures as the members of a JSON object. The report is written by hand: the
// JSON library's parser and serialiser would double this file's build time.
std::string cpuFields(const Cpu& from, const Cpu& to, int per) {
    char text[96];
    std::snprintf(text, sizeof text, "\"ui_cpu_us\":%.3f,\"web_cpu_us\":%.3f", (to.ui - from.ui) / 1000.0 / per,
                  (to.web - from.web) / 1000.0 / per);
    return text;
}

// p50/p90/p99 and more of the `count` cycles after the `warmup` first arrivals.
std::optional<std::string> cycles(int warmup, int count) {
    size_t first = static_cast<size_t>(warmup);
    if (arrivals.size() < first + count + 1) return std::nullopt;
    std::vector<double> us;
    for (size_t i = first; i < first + count; ++i) us.push_back((arrivals[i + 1] - arrivals[i]) / 1000.0);
    double sum = 0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"n\":%zu,\"p50_us\":%.3f,\"p90_us\":%.3f,\"p99_us\":%.3f,\"mean_us\":%.3f,\"min_us\":%.3f,"
                  "\"max_us\":%.3f,",
                  us.size(), at(0.5), at(0.9), at(0.99), sum / us.size(), us.front(), us.back());
    return text + cpuFields(rtCpu[0], rtCpu[1], count);
}

// Control calls into the page; they are not part of what is measured.
void control(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void finish(Run* run, int status) {
    run->status = status;
    run->quit();
}

void onTitle(WebKitWebView* view, GParamSpec*, Run* run) {
    const char* raw = webkit_web_view_get_title(view);
    std::string_view title = raw ? raw : "";
    // The page's own figures: a JSON object after the prefix.
    auto tail = [&](std::string_view prefix) -> std::optional<std::string> {
        if (title.substr(0, prefix.size()) != prefix) return std::nullopt;
        std::string_view rest = title.substr(prefix.size());
        return rest.empty() || rest.front() != '{' ? std::string("null") : std::string(rest);
    };
    if (title == "ready") {
        webPids = helpers();
        control(view, "__bench.roundTrip(" + std::to_string(run->config.count) + "," +
                          std::to_string(run->config.warmup) + ")");
    } else if (auto rt = tail("rt:")) {
        auto measured = cycles(run->config.warmup, run->config.count);
        if (!measured) {
            std::fprintf(stderr, "lumi_bench_bridge: %zu messages arrived, fewer than posted\n", arrivals.size());
            return finish(run, 1);
        }
        run->roundTrip = "{" + *measured + ",\"page\":" + *rt + "}";
        control(view, "__bench.armEmit(" + std::to_string(run->config.events) + ")");
    } else if (title == "emit-armed") {
        run->emitCpu = cpuNow();
        run->emitStart = Clock::now();
        for (int i = 0; i < run->config.events; ++i) run->emit(i);
        run->emitQueueMs = std::chrono::duration<double, std::milli>(Clock::now() - run->emitStart).count();
    } else if (auto emitted = tail("emit:")) {
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - run->emitStart).count();
        char text[160];
        std::snprintf(text, sizeof text, "{\"n\":%d,\"events_per_s\":%.1f,\"native_span_ms\":%.3f,\"queue_ms\":%.3f,",
                      run->config.events, run->config.events / (ms / 1000.0), ms, run->emitQueueMs);
        run->emitted = text + cpuFields(run->emitCpu, cpuNow(), run->config.events) + ",\"page\":" + *emitted + "}";
        finish(run, 0);
    } else if (title.substr(0, 6) == "error:") {
        std::fprintf(stderr, "lumi_bench_bridge: page: %.*s\n", static_cast<int>(title.size()), title.data());
        finish(run, 1);
    }
}

void watch(WebKitWebView* view, Run* run) {
    g_signal_connect(view, "notify::title", G_CALLBACK(onTitle), run);
    g_timeout_add_seconds(static_cast<guint>(run->config.timeout), +[](gpointer data) -> gboolean {
        std::fprintf(stderr, "lumi_bench_bridge: timed out\n");
        finish(static_cast<Run*>(data), 1);
        return G_SOURCE_REMOVE;
    }, run);
}

WebKitWebView* findWebView(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it && !found; it = it->next) found = findWebView(GTK_WIDGET(it->data));
    g_list_free(children);
    return found;
}

// The player's shell as main.cpp builds it, with the bench page as its web UI.
int runReal(Run& run) {
    const std::string resources = run.config.pages + "/bridge";
    g_setenv("LUMITONE_RESOURCES", resources.c_str(), TRUE);
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    stampArrivals(run.config);

    // Its own id and no single-instance negotiation, so a running player is left alone.
    GtkApplication* app = gtk_application_new("org.lumitone.Lumitone.Bench", G_APPLICATION_NON_UNIQUE);
    static std::unique_ptr<lumi::AppDelegate> delegate;
    static Run* current = nullptr;
    current = &run;
    run.quit = [app] { g_application_quit(G_APPLICATION(app)); };
    run.emit = [](int index) { delegate->bridge().emit("bench.tick", json{{"i", index}}); };
    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* self, gpointer) {
                         delegate = std::make_unique<lumi::AppDelegate>(GTK_APPLICATION(self),
                                                                        lumi::AppDelegate::Options{});
                     }),
                     nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* self, gpointer) {
                         delegate->activate();
                         GList* windows = gtk_application_get_windows(GTK_APPLICATION(self));
                         WebKitWebView* view = windows ? findWebView(GTK_WIDGET(windows->data)) : nullptr;
                         if (!view) {
                             std::fprintf(stderr, "lumi_bench_bridge: no web view in the main window\n");
                             finish(current, 1);
                             return;
                         }
                         watch(view, current);
                     }),
                     nullptr);
    char name[] = "lumi_bench_bridge";
    char* argv[] = {name, nullptr};
    g_application_run(G_APPLICATION(app), 1, argv);
    // As in the player, nothing is torn down at the end.
    (void)delegate.release();
    return run.status;
}

// The floor: a bare web view in a plain window of the same size.
int runBare(Run& run) {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    stampArrivals(run.config);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1160, 780);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumi", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::lumi",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                         JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         return TRUE;
                     }),
                     nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    run.quit = [] { gtk_main_quit(); };
    run.emit = [view](int index) {
        char script[96];
        std::snprintf(script, sizeof script, "window.__lumi && window.__lumi(...[\"bench.tick\",{\"i\":%d}])", index);
        webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    watch(view, &run);

    std::error_code error;
    auto page = std::filesystem::absolute(run.config.pages + "/bridge/web/index.html", error);
    char* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return run.status;
}

bool parse(int argc, char** argv, Config& config) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](int& out) {
            if (!value) return false;
            out = std::atoi(value);
            ++i;
            return out > 0;
        };
        if (arg == "--mode" && value) config.mode = argv[++i];
        else if (arg == "--pages" && value) config.pages = argv[++i];
        else if (arg == "--count") { if (!number(config.count)) return false; }
        else if (arg == "--warmup") { if (!number(config.warmup)) return false; }
        else if (arg == "--events") { if (!number(config.events)) return false; }
        else if (arg == "--timeout") { if (!number(config.timeout)) return false; }
        else return false;
    }
    return config.mode == "real" || config.mode == "bare";
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    if (!parse(argc, argv, run.config)) {
        std::fprintf(stderr,
                     "usage: lumi_bench_bridge --mode real|bare [--count N] [--warmup N] [--events N] "
                     "[--timeout S] [--pages DIR]\n");
        return 2;
    }
    // Settings, caches and data of this run stay in a folder of its own.
    char* home = g_dir_make_tmp("lumi-bench-XXXXXX", nullptr);
    if (!home) return 2;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        std::string dir = std::string(home) + "/" + name;
        g_mkdir_with_parents(dir.c_str(), 0700);
        g_setenv(name, dir.c_str(), TRUE);
    }

    int status = run.config.mode == "real" ? runReal(run) : runBare(run);
    // Whatever the shell started and left running goes with it.
    for (int pid : helpers()) kill(pid, SIGTERM);
    if (status == 0) {
        std::printf("{\"mode\":\"%s\",\"round_trip\":%s,\"emit\":%s}\n", run.config.mode.c_str(),
                    run.roundTrip.c_str(), run.emitted.c_str());
        std::fflush(stdout);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    g_free(home);
    return status;
}
