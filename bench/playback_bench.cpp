// Playback start and CPU against bare playbin, side by side in one run.
//
//   lumi_bench_playback [--rounds N]
//
// 1. Time to the first buffer at the sink (a fakesink that runs in real time,
//    preroll included) for a local MP3 and for the same file from a loopback
//    HTTP server with byte ranges:
//      - floor: a bare playbin made for each start (what gst-launch-1.0 playbin
//        does, without the process start-up), and a bare playbin reused
//        (READY, new URI, PLAYING);
//      - ours: GstBackend::replaceItem + play on a backend kept for the run, the
//        previous item still playing (a skip), and Player::setQueue through the
//        player (source resolution included) on the same backend.
// 2. CPU time to play a 60-second MP3 through to its end with fakesink
//    sync=false (a throughput measure): bare playbin against GstBackend with the
//    equalizer on.
// Medians of N rounds, the sides taking turns in each round.
#include "core/glib_dispatcher.h"
#include "playback/gst_backend.h"
#include "playback/player.h"
#include "support/audio_files.h"
#include "support/backend_rig.h"

#include <gst/gst.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lumi;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The first buffer of a new stream that a fakesink is given (preroll or
// render), from any thread. Buffers of the stream before (still flowing while
// the pipeline stops) do not count; consecutive starts play different files.
struct FirstBuffer {
    std::atomic<bool> seen{false};
    Clock::time_point at;
    std::mutex lock;
    std::string current, before;

    void arm() {
        std::lock_guard hold(lock);
        before = current;
        seen = false;
    }
    void watch(GstElement* sink) {
        g_object_set(sink, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(&FirstBuffer::onBuffer), this);
        g_signal_connect(sink, "preroll-handoff", G_CALLBACK(&FirstBuffer::onBuffer), this);
    }
    static void onBuffer(GstElement*, GstBuffer*, GstPad* pad, gpointer data) {
        auto* self = static_cast<FirstBuffer*>(data);
        if (self->seen) return;
        auto now = Clock::now();
        std::string id;
        if (GstEvent* start = gst_pad_get_sticky_event(pad, GST_EVENT_STREAM_START, 0)) {
            const gchar* text = nullptr;
            gst_event_parse_stream_start(start, &text);
            if (text) id = text;
            gst_event_unref(start);
        }
        std::lock_guard hold(self->lock);
        self->current = id;
        if (id == self->before) return;
        self->at = now;
        self->seen = true;
    }
    // Waits (running the main context) until seen; false after 10 s.
    bool wait() {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (!seen) {
            if (Clock::now() > end) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
};

GstElement* sinkOf(GstElement* output) {
    return GST_IS_BIN(output) ? gst_bin_get_by_name(GST_BIN(output), "out") : GST_ELEMENT(gst_object_ref(output));
}

std::string uriOf(const std::string& location) {
    if (gst_uri_is_valid(location.c_str())) return location;
    gchar* uri = gst_filename_to_uri(location.c_str(), nullptr);
    std::string out = uri;
    g_free(uri);
    return out;
}

class BarePlaybin {
public:
    explicit BarePlaybin(bool sync) {
        playbin_ = gst_element_factory_make("playbin", nullptr);
        gst_object_ref_sink(playbin_);
        sink_ = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink_, "sync", sync, nullptr);
        g_object_set(playbin_, "audio-sink", sink_, nullptr);
    }
    ~BarePlaybin() {
        gst_element_set_state(playbin_, GST_STATE_NULL);
        gst_object_unref(playbin_);
    }
    void start(const std::string& location) {
        gst_element_set_state(playbin_, GST_STATE_READY);
        g_object_set(playbin_, "uri", uriOf(location).c_str(), nullptr);
        gst_element_set_state(playbin_, GST_STATE_PLAYING);
    }
    // Until EOS (or an error); false on an error.
    bool finish() {
        GstBus* bus = gst_element_get_bus(playbin_);
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                   GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
        if (m) gst_message_unref(m);
        gst_object_unref(bus);
        return ok;
    }
    GstElement* sink() const { return sink_; }

private:
    GstElement* playbin_;
    GstElement* sink_;
};

void row(const char* name, double ours, double floor, const char* unit) {
    std::printf("  %-46s %9.2f %s   floor %9.2f %s   ratio %.2f\n", name, ours, unit, floor, unit,
                floor > 0 ? ours / floor : 0);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    test::initGStreamer();
    gchar* made = g_dir_make_tmp("lumi-bench-playback-XXXXXX", nullptr);
    fs::path folder = made;
    g_free(made);
    // Two names for the same file: each start plays the other one.
    fs::path start = test::audioFile(folder, "start_a", test::music(20, 44100), "mp3");
    fs::copy_file(start, folder / "start_b.mp3");
    fs::path long_ = test::audioFile(folder, "long", test::music(60, 44100), "mp3");
    test::Server server({"/usr/bin/python3", std::string(LUMI_SOURCE_DIR) + "/tests/support/media_server.py", "--root",
                         folder.string()});
    if (server.port() <= 0) {
        std::fprintf(stderr, "the loopback server did not start\n");
        return 1;
    }
    std::string stream = "http://127.0.0.1:" + std::to_string(server.port()) + "/start_a.mp3";

    GlibDispatcher dispatcher;
    EqualizerSettings eq;
    GstBackend backend(dispatcher, eq, "fakesink name=out sync=true");
    FirstBuffer ourFirst;
    GstElement* ourSink = sinkOf(backend.output());
    ourFirst.watch(ourSink);

    // The player on a backend of its own, its sources answering at once.
    GstBackend* playerBackend = nullptr;
    Player::Sources sources;
    std::string playerLocation;
    sources.stream = [&](const Track&, bool) -> std::optional<std::string> { return playerLocation; };
    sources.download = [](const Track&, const fs::path&, Player::FileDone done) {
        done(Player::FileResult::fail("no download in the benchmark"));
    };
    sources.remembered = [](const std::string&) -> std::optional<double> { return std::nullopt; };
    sources.measure = [](const std::string&, const fs::path&, std::function<void(std::optional<double>)> done) {
        done(std::nullopt);
    };
    sources.cache = folder / "cache";
    fs::create_directories(sources.cache);
    Player player(nullptr, nullptr, dispatcher,
                  [&](Dispatcher& d, EqualizerSettings& e) {
                      auto b = std::make_unique<GstBackend>(d, e, "fakesink name=out sync=true");
                      playerBackend = b.get();
                      return b;
                  },
                  sources);
    player.setEffects({0, 0, 0, 0, 0}, false);
    FirstBuffer playerFirst;
    GstElement* playerSink = sinkOf(playerBackend->output());
    playerFirst.watch(playerSink);

    BarePlaybin reused(/*sync=*/true);
    FirstBuffer reusedFirst;
    reusedFirst.watch(reused.sink());

    std::printf("Time to the first buffer at the sink, median of %d (ms)\n", rounds);
    for (const auto& [label, base] : std::vector<std::pair<std::string, std::string>>{
             {"local file", start.string()}, {"loopback stream", stream}}) {
        std::map<std::string, std::vector<double>> times;
        int serial = 0;
        for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up
            std::map<std::string, double> now;
            std::string location = base;
            if (r % 2) location.replace(location.rfind("start_a"), 7, "start_b");
            // Each side takes each place in the round in turn.
            std::vector<std::function<void()>> sides;
            sides.push_back([&] {
                BarePlaybin fresh(/*sync=*/true);
                FirstBuffer first;
                first.watch(fresh.sink());
                auto t0 = Clock::now();
                fresh.start(location);
                if (first.wait()) now["fresh"] = ms(first.at - t0);
            });
            sides.push_back([&] {
                reusedFirst.arm();
                auto t0 = Clock::now();
                reused.start(location);
                if (reusedFirst.wait()) now["reused"] = ms(reusedFirst.at - t0);
            });
            sides.push_back([&] {
                ourFirst.arm();
                auto t0 = Clock::now();
                backend.replaceItem(backend.makeItem(location));
                backend.play();
                if (ourFirst.wait()) now["backend"] = ms(ourFirst.at - t0);
            });
            sides.push_back([&] {
                playerFirst.arm();
                playerLocation = location;
                auto track = *Track::from(
                    nlohmann::json{{"id", "ym:bench" + std::to_string(serial++)}, {"title", "b"}, {"duration", 20}});
                auto t0 = Clock::now();
                player.setQueue({track}, 0, 0, true);
                if (playerFirst.wait()) now["player"] = ms(playerFirst.at - t0);
            });
            for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + r) % sides.size()]();
            if (r > 0)
                for (auto& [k, v] : now) times[k].push_back(v);
        }
        std::printf(" %s\n", label.c_str());
        double fresh = median(times["fresh"]), again = median(times["reused"]);
        row("GstBackend replaceItem+play vs fresh playbin", median(times["backend"]), fresh, "ms");
        row("GstBackend replaceItem+play vs reused playbin", median(times["backend"]), again, "ms");
        row("Player::setQueue vs fresh playbin", median(times["player"]), fresh, "ms");
        row("Player::setQueue vs reused playbin", median(times["player"]), again, "ms");
    }
    backend.replaceItem(nullptr);
    player.setPlaying(false);

    // CPU: a whole minute of MP3 as fast as it decodes.
    int cpuRounds = std::max(3, rounds / 3);
    std::vector<double> bare, ours;
    eq.set({4, -2, 0, 2, 5});
    GstBackend fast(dispatcher, eq, "fakesink sync=false");
    bool ended = false;
    fast.watchEnd([&](const MediaItem*) { ended = true; });
    for (int r = 0; r < cpuRounds + 1; ++r) {
        {
            BarePlaybin plain(/*sync=*/false);
            double c0 = cpuSeconds();
            plain.start(long_.string());
            plain.finish();
            if (r > 0) bare.push_back(cpuSeconds() - c0);
        }
        {
            ended = false;
            auto item = fast.makeItem(long_.string());
            item->attachEqualizer();
            double c0 = cpuSeconds();
            fast.replaceItem(item);
            fast.play();
            while (!ended) g_main_context_iteration(nullptr, TRUE);
            if (r > 0) ours.push_back(cpuSeconds() - c0);
        }
    }
    std::printf("CPU time to play a 60 s MP3 through (fakesink sync=false), median of %d (s)\n", cpuRounds);
    row("GstBackend with the equalizer on vs bare playbin", median(ours), median(bare), "s");
    fast.replaceItem(nullptr);

    gst_object_unref(ourSink);
    gst_object_unref(playerSink);
    fs::remove_all(folder);
    return 0;
}
