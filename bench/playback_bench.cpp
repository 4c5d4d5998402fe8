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
// 3. The join between two tracks: a tone cut into two WAV files, played to an
//    appsink in real time. Gap: the time between the end of the first file's
//    last buffer and the start of the second one's first, as the sink takes
//    them; step: the largest sample step around the join over the tone's own.
//    Bare playbin with about-to-finish (the floor) against GstBackend::setNext,
//    and against the change at the end by replaceItem (the player without it).
// 4. The first audio at the right level: Player::setQueue of a never-measured
//    4-minute MP3 with the level on (measured before its first sample) against
//    the same with the level off (first audio alone), with a loudness tag, and
//    with the value the background scan would have remembered.
// 5. Player::step while the loudness worker measures a long file against the
//    same with nothing measuring.
// Medians of N rounds, the sides taking turns in each round.
#include "loudness/loudness.h"
#include "core/glib_dispatcher.h"
#include "playback/gst_backend.h"
#include "playback/player.h"
#include "support/audio_files.h"
#include "support/backend_rig.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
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

// Every buffer an appsink renders, with the moment it arrived.
class Capture {
public:
    Capture() {
        GError* error = nullptr;
        bin_ = gst_parse_bin_from_description(test::Tap::description(true).c_str(), TRUE, &error);
        if (error) g_error_free(error);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(bin_), "tap");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Capture::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_object_unref(sink);
    }
    GstElement* bin() const { return bin_; }
    struct Piece {
        Clock::time_point at;
        int rate;
        std::vector<float> left;
    };
    std::vector<Piece> take() {
        std::lock_guard lock(mutex_);
        return std::move(pieces_);
    }

private:
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Capture*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstAudioInfo info;
        gst_audio_info_from_caps(&info, gst_sample_get_caps(sample));
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::vector<float> all(gst_buffer_get_size(buffer) / sizeof(float));
        gst_buffer_extract(buffer, 0, all.data(), all.size() * sizeof(float));
        Piece piece{Clock::now(), GST_AUDIO_INFO_RATE(&info), {}};
        int channels = std::max(GST_AUDIO_INFO_CHANNELS(&info), 1);
        for (std::size_t i = 0; i < all.size(); i += channels) piece.left.push_back(all[i]);
        gst_sample_unref(sample);
        std::lock_guard lock(self->mutex_);
        self->pieces_.push_back(std::move(piece));
        return GST_FLOW_OK;
    }
    GstElement* bin_;
    std::mutex mutex_;
    std::vector<Piece> pieces_;
};

// The gap (ms) and the largest step over `ownStep` of a join after `firstFrames`.
std::pair<double, double> judgeJoin(const std::vector<Capture::Piece>& pieces, std::size_t firstFrames, double ownStep) {
    std::size_t frames = 0;
    double gap = 0;
    std::vector<float> all;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& p = pieces[i];
        if (frames < firstFrames && frames + p.left.size() >= firstFrames && i + 1 < pieces.size()) {
            // The piece holding the first file's end (or ending with it): the next
            // one should arrive when this one's remaining samples have played.
            std::size_t rest = frames + p.left.size() - firstFrames;
            if (rest == 0) {
                double due = ms(pieces[i + 1].at - p.at) - 1000.0 * double(p.left.size()) / p.rate;
                gap = std::max(0.0, due);
            }
        }
        frames += p.left.size();
        all.insert(all.end(), p.left.begin(), p.left.end());
    }
    double largest = 0;
    std::size_t from = firstFrames > 2400 ? firstFrames - 2400 : 1;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(all.size(), firstFrames + 2400); ++i)
        largest = std::max(largest, double(std::abs(all[i] - all[i - 1])));
    return {gap, largest / ownStep};
}

void row(const char* name, double ours, double floor, const char* unit) {
    std::printf("  %-46s %9.2f %s   floor %9.2f %s   ratio %.2f\n", name, ours, unit, floor, unit,
                floor > 0 ? ours / floor : 0);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    std::string only;  // one part: start, join, level, step or cpu
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--only start|join|level|step|cpu]\n", argv[0]);
            return 2;
        }
    }
    auto part = [&only](const char* name) { return only.empty() || only == name; };
    test::initGStreamer();
    gchar* made = g_dir_make_tmp("lumi-bench-playback-XXXXXX", nullptr);
    fs::path folder = made;
    g_free(made);
    // The loudness cache lives in the settings: a private one for the run.
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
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

    if (part("start")) std::printf("Time to the first buffer at the sink, median of %d (ms)\n", rounds);
    if (part("start")) for (const auto& [label, base] : std::vector<std::pair<std::string, std::string>>{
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

    if (part("join")) {
        // The join: a 997 Hz tone at half scale cut at 1.5013 s, 2.5 s in all.
        const int rate = 48000;
        const double cutAt = 1.5013;
        test::Audio whole = test::sine(997, 0.5, 2.5, rate);
        auto cut = static_cast<std::size_t>(std::llround(cutAt * rate));
        fs::path a = folder / "join_a.wav", b = folder / "join_b.wav";
        test::writeWav(a, test::Audio{rate, 2, {whole.samples.begin(), whole.samples.begin() + 2 * cut}});
        test::writeWav(b, test::Audio{rate, 2, {whole.samples.begin() + 2 * cut, whole.samples.end()}});
        const double ownStep = 2 * 3.141592653589793 * 997 / rate * 0.5;
        int joinRounds = std::max(3, rounds / 3);
        std::map<std::string, std::vector<double>> gaps, steps;
        for (int r = 0; r < joinRounds; ++r) {
            {
                Capture capture;
                GstElement* playbin = gst_element_factory_make("playbin", nullptr);
                g_object_set(playbin, "audio-sink", capture.bin(), "uri", uriOf(a.string()).c_str(), nullptr);
                std::string next = uriOf(b.string());
                g_signal_connect(playbin, "about-to-finish", G_CALLBACK(+[](GstElement* p, gpointer uri) {
                                     auto* u = static_cast<std::string*>(uri);
                                     if (!u->empty()) g_object_set(p, "uri", u->c_str(), nullptr);
                                     u->clear();
                                 }),
                                 &next);
                gst_element_set_state(playbin, GST_STATE_PLAYING);
                GstBus* bus = gst_element_get_bus(playbin);
                if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
                    gst_message_unref(m);
                gst_object_unref(bus);
                gst_element_set_state(playbin, GST_STATE_NULL);
                gst_object_unref(playbin);
                auto [gap, step] = judgeJoin(capture.take(), cut, ownStep);
                gaps["playbin"].push_back(gap);
                steps["playbin"].push_back(step);
            }
            for (bool gapless : {true, false}) {
                GstBackend joined(dispatcher, eq, test::Tap::description(true));
                test::Tap tap(joined.output());
                std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
                bool over = false;
                auto first = joined.makeItem(a.string());
                auto second = joined.makeItem(b.string());
                joined.watchEnd([&](const MediaItem* item) {
                    if (item == first.get()) {
                        joined.replaceItem(second);
                        return;
                    }
                    over = true;
                });
                joined.replaceItem(first);
                if (gapless) joined.setNext(second, 1);
                joined.play();
                // Arrival times from the tap's chunk count, looked at often.
                std::size_t seen = 0;
                auto end = Clock::now() + std::chrono::seconds(20);
                while (!over && Clock::now() < end) {
                    while (g_main_context_iteration(nullptr, FALSE)) {
                    }
                    std::size_t now = tap.count();
                    if (now != seen) {
                        arrivals.emplace_back(Clock::now(), now);
                        seen = now;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                auto chunks = tap.chunks();
                std::vector<Capture::Piece> pieces;
                std::size_t k = 0;
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    while (k < arrivals.size() && arrivals[k].second <= i) ++k;
                    Clock::time_point at = k < arrivals.size() ? arrivals[k].first : Clock::now();
                    pieces.push_back({at, chunks[i].rate, chunks[i].left});
                }
                auto [gap, step] = judgeJoin(pieces, cut, ownStep);
                gaps[gapless ? "gapless" : "replace"].push_back(gap);
                steps[gapless ? "gapless" : "replace"].push_back(step);
            }
        }
        std::printf("The join of two files, median of %d: gap (ms) and the largest step over the tone's own\n",
                    joinRounds);
        row("gap: GstBackend setNext vs playbin about-to-finish", median(gaps["gapless"]), median(gaps["playbin"]), "ms");
        row("gap: replaceItem at the end vs playbin", median(gaps["replace"]), median(gaps["playbin"]), "ms");
        row("step: GstBackend setNext vs playbin", median(steps["gapless"]), median(steps["playbin"]), "x");
        row("step: replaceItem at the end vs playbin", median(steps["replace"]), median(steps["playbin"]), "x");
    }

    if (part("level")) {
        // The first audio of a never-measured 4-minute MP3 at its level: measured
        // before the first sample, against the level off (first audio alone) and a
        // loudness tag (nothing to measure).
        fs::path cache = folder / "level-cache";
        fs::create_directories(cache);
        fs::path four = test::audioFile(folder, "four", test::music(240, 44100), "mp3");
        int levelRounds = std::max(3, rounds / 3);
        std::map<std::string, std::vector<double>> times;
        std::atomic<int> measuring{0};
        // "scanned": remembered by the background scan before its first play.
        const char* sides[] = {"off", "measured", "tagged", "scanned"};
        for (int r = 0; r < levelRounds; ++r) {
            for (int k = 0; k < 4; ++k) {
                const char* side = sides[(k + r) % 4];
                std::string id = std::string("lc:lvl") + side + std::to_string(r);
                fs::copy_file(four, cache / (Track::stem(id) + ".mp3"), fs::copy_options::overwrite_existing);
                Player::Sources level;
                level.cache = cache;
                level.stream = [](const Track&, bool) { return std::nullopt; };
                level.download = [](const Track&, const fs::path&, Player::FileDone done) {
                    done(Player::FileResult::fail("no download in the benchmark"));
                };
                bool scanned = std::string(side) == "scanned";
                level.remembered = [scanned](const std::string&) -> std::optional<double> {
                    return scanned ? std::optional(-9.0) : std::nullopt;
                };
                level.measure = [&measuring](const std::string&, const fs::path& file,
                                             std::function<void(std::optional<double>)> done) {
                    ++measuring;
                    std::thread([file, done, &measuring] {
                        done(Loudness::measure(file));
                        --measuring;
                    }).detach();
                };
                GstBackend* levelBackend = nullptr;
                Player p(nullptr, nullptr, dispatcher,
                         [&](Dispatcher& d, EqualizerSettings& e) {
                             auto b = std::make_unique<GstBackend>(d, e, "fakesink name=out sync=true");
                             levelBackend = b.get();
                             return b;
                         },
                         level);
                p.setEffects({0, 0, 0, 0, 0}, std::string(side) != "off");
                GstElement* sink = sinkOf(levelBackend->output());
                std::atomic<bool> heard{false};
                Clock::time_point at;
                g_object_set(sink, "signal-handoffs", TRUE, nullptr);
                struct Seen {
                    std::atomic<bool>* heard;
                    Clock::time_point* at;
                } seen{&heard, &at};
                g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                                     auto* s = static_cast<Seen*>(data);
                                     if (!s->heard->load()) {
                                         *s->at = Clock::now();
                                         *s->heard = true;
                                     }
                                 }),
                                 &seen);
                nlohmann::json raw{{"id", id}, {"title", "t"}, {"duration", 240}};
                if (std::string(side) == "tagged") raw["loudness"] = -9.0;
                auto t0 = Clock::now();
                p.setQueue({*Track::from(raw)}, 0, 0, true);
                auto end = Clock::now() + std::chrono::seconds(10);
                while (!heard && Clock::now() < end) {
                    while (g_main_context_iteration(nullptr, FALSE)) {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                if (heard) times[side].push_back(ms(at - t0));
                p.setPlaying(false);
                g_signal_handlers_disconnect_matched(sink, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &seen);
                gst_object_unref(sink);
                // The next side starts on a machine that measures nothing.
                while (measuring > 0) {
                    while (g_main_context_iteration(nullptr, FALSE)) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        }
        std::printf("Player::setQueue to the first rendered buffer of a never-measured 4-min MP3, median of %d (ms)\n",
                    levelRounds);
        row("at its level, measured first vs level off", median(times["measured"]), median(times["off"]), "ms");
        row("at its level, from a loudness tag vs level off", median(times["tagged"]), median(times["off"]), "ms");
        row("at its level, remembered by the scan vs level off", median(times["scanned"]), median(times["off"]), "ms");
    }

    if (part("step")) {
        // Player::step while the loudness worker measures a long file, against the
        // same with nothing measuring (both tracks remembered).
        fs::path cache = folder / "step-cache";
        fs::create_directories(cache);
        for (const char* name : {"lc_s1", "lc_s2"}) fs::copy_file(start, cache / (std::string(name) + ".mp3"));
        Player::Sources stepping;
        stepping.cache = cache;
        stepping.stream = [](const Track&, bool) { return std::nullopt; };
        stepping.download = [](const Track&, const fs::path&, Player::FileDone done) {
            done(Player::FileResult::fail("no download in the benchmark"));
        };
        Player p(nullptr, nullptr, dispatcher,
                 [&](Dispatcher& d, EqualizerSettings& e) {
                     return std::make_unique<GstBackend>(d, e, "fakesink sync=true");
                 },
                 stepping);
        std::vector<Track> two = {*Track::from(nlohmann::json{{"id", "lc:s1"}, {"title", "1"}, {"duration", 20}}),
                                  *Track::from(nlohmann::json{{"id", "lc:s2"}, {"title", "2"}, {"duration", 20}})};
        // Both remembered first.
        std::atomic<int> known{0};
        for (const char* id : {"lc:s1", "lc:s2"})
            Loudness::of(id, start, [&](std::optional<double>) { ++known; });
        while (known < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        p.setQueue(two, 0);
        std::vector<double> idle, busy;
        int stepRounds = std::max(5, rounds);
        for (int r = 0; r < stepRounds; ++r) {
            for (bool measuring : {false, true}) {
                std::atomic<bool> done{!measuring};
                if (measuring) {
                    fs::path copy = folder / ("busy" + std::to_string(r) + ".mp3");
                    fs::copy_file(long_, copy, fs::copy_options::overwrite_existing);
                    Loudness::of("lc:busy" + std::to_string(r), copy, [&](std::optional<double>) { done = true; });
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is decoding now
                }
                auto t0 = Clock::now();
                p.step(1, false);
                (measuring ? busy : idle).push_back(ms(Clock::now() - t0));
                while (!done) {
                    while (g_main_context_iteration(nullptr, FALSE)) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
        std::printf("Player::step (player.next) round trip, median of %d (ms)\n", stepRounds);
        row("while a measurement runs vs both measured, idle", median(busy), median(idle), "ms");
        p.setPlaying(false);
    }

    // CPU: a whole minute of MP3 as fast as it decodes.
    if (part("cpu")) {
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
    }

    gst_object_unref(ourSink);
    gst_object_unref(playerSink);
    fs::remove_all(folder);
    return 0;
}
