// A drag of the speed slider, heard at the output: ten speed changes 100 ms apart
// (1.05, 1.10, ... 1.50) over a 440 Hz tone, played to an appsink in real time.
//
//   lumi_bench_speed_drag [--rounds N]
//
// Sides, each round in turn:
//   - flush:   bare playbin with scaletempo, every change a flushing seek at the
//              new rate where playback is (how rate changes are usually made);
//   - instant: the same playbin, every change a seek with the instant rate change
//              flag (GStreamer's own way to change the rate without a flush);
//   - ours:    GstBackend::setRate, pitch kept and pitch following the speed.
// Silence: the longest stretch of the drag where the listener hears nothing,
// either samples below 1 % of the tone's peak or time the sink waited for data
// (a buffer arriving later than the previous one's end, by the wall clock).
// Step: the largest sample-to-sample step over the tone's own largest step at
// the output frequency (pitch following: at the fastest speed). Position: how
// far the player's position is from the track time the speeds add up to, at the
// end of the drag. Medians and worst of N rounds.
#include "core/glib_dispatcher.h"
#include "playback/equalizer.h"
#include "playback/gst_backend.h"
#include "support/audio_files.h"
#include "support/backend_rig.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lumi;

constexpr double toneHz = 440, amplitude = 0.5;
constexpr int changes = 10;
constexpr double interval = 0.1, lead = 1.0;

double rateAt(int change) { return 1.0 + 0.05 * (change + 1); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Every buffer an appsink renders, with the moment it arrived.
class Capture {
public:
    explicit Capture(GstElement* sink) : sink_(GST_ELEMENT(gst_object_ref(sink))) {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Capture::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
    }
    ~Capture() {
        GstAppSinkCallbacks none{};
        gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &none, nullptr, nullptr);
        gst_object_unref(sink_);
    }
    struct Piece {
        Clock::time_point at;
        int rate;
        double running;  // seconds
        std::vector<float> left;
    };
    std::vector<Piece> take() {
        std::lock_guard lock(mutex_);
        return std::move(pieces_);
    }

private:
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        auto now = Clock::now();
        auto* self = static_cast<Capture*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstAudioInfo info;
        gst_audio_info_from_caps(&info, gst_sample_get_caps(sample));
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        int channels = std::max(1, GST_AUDIO_INFO_CHANNELS(&info));
        std::vector<float> all(gst_buffer_get_size(buffer) / sizeof(float));
        if (all.empty()) {
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        gst_buffer_extract(buffer, 0, all.data(), all.size() * sizeof(float));
        const GstSegment* segment = gst_sample_get_segment(sample);
        Piece piece{now, GST_AUDIO_INFO_RATE(&info),
                    gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)) / 1e9, {}};
        for (std::size_t i = 0; i < all.size(); i += channels) piece.left.push_back(all[i]);
        gst_sample_unref(sample);
        std::lock_guard lock(self->mutex_);
        self->pieces_.push_back(std::move(piece));
        return GST_FLOW_OK;
    }

    GstElement* sink_;
    std::mutex mutex_;
    std::vector<Piece> pieces_;
};

struct Figures {
    double silenceMs = 0;
    double step = 0;  // over the tone's own
    double driftMs = 0;
    double positionError = 0;
};

// From the pieces that arrived after `from`. Silence: samples below 1 % of the
// tone, and where the running time starts again (a flush), the wall-clock time
// the sink had nothing (the flush, the seek and the new preroll). Drift: how far
// a piece's running time is from the end of the samples before it, between
// flushes (the stretcher stamps 30 ms strides loosely, at any speed).
Figures judge(const std::vector<Capture::Piece>& pieces, Clock::time_point from, double fastestHz) {
    Figures f;
    const Capture::Piece* before = nullptr;
    float last = 0;
    bool haveLast = false;
    double quiet = 0, played = 0, anchor = -1;
    for (const auto& piece : pieces) {
        if (piece.at < from || piece.rate <= 0) {
            before = &piece;
            continue;
        }
        if (before && piece.running < before->running - 0.05) {
            double end = std::chrono::duration<double>(before->at - from).count() +
                         double(before->left.size()) / before->rate;
            double start = std::chrono::duration<double>(piece.at - from).count();
            f.silenceMs = std::max(f.silenceMs, (start - end) * 1000);
            anchor = -1;
        }
        if (anchor < 0) {
            anchor = piece.running;
            played = 0;
        }
        f.driftMs = std::max(f.driftMs, std::abs(piece.running - (anchor + played)) * 1000);
        played += double(piece.left.size()) / piece.rate;
        for (float v : piece.left) {
            if (std::abs(v) < 0.01 * amplitude) {
                quiet += 1.0 / piece.rate;
                f.silenceMs = std::max(f.silenceMs, quiet * 1000);
            } else {
                quiet = 0;
            }
            if (haveLast) f.step = std::max(f.step, double(std::abs(v - last)));
            last = v;
            haveLast = true;
        }
        before = &piece;
    }
    int rate = pieces.empty() ? 48000 : pieces.back().rate;
    f.step /= amplitude * 2 * M_PI * fastestHz / rate;
    return f;
}

void spin(double seconds) { test::spinFor(seconds); }

// The track time the drag adds up to, `seconds` after its first change.
double trackAfter(double startAt, double seconds) {
    double t = startAt;
    double left = seconds;
    for (int i = 0; i < changes && left > 0; ++i) {
        double d = i + 1 < changes ? std::min(interval, left) : left;
        t += d * rateAt(i);
        left -= d;
    }
    return t;
}

class BarePlaybin {
public:
    BarePlaybin() {
        playbin_ = gst_element_factory_make("playbin", nullptr);
        gst_object_ref_sink(playbin_);
        GError* error = nullptr;
        std::string description = "scaletempo ! audioconvert ! audioresample ! " + test::Tap::description(true);
        GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
        if (error) g_error_free(error);
        g_object_set(playbin_, "audio-sink", bin, "flags", 0x2, nullptr);
        GstElement* tap = gst_bin_get_by_name(GST_BIN(bin), "tap");
        capture_ = std::make_unique<Capture>(tap);
        gst_object_unref(tap);
    }
    ~BarePlaybin() {
        gst_element_set_state(playbin_, GST_STATE_NULL);
        capture_.reset();
        gst_object_unref(playbin_);
    }
    void play(const std::string& uri) {
        g_object_set(playbin_, "uri", uri.c_str(), nullptr);
        gst_element_set_state(playbin_, GST_STATE_PLAYING);
        gst_element_get_state(playbin_, nullptr, nullptr, 5 * GST_SECOND);
    }
    void rate(double r, bool instant) {
        gint64 at = 0;
        gst_element_query_position(playbin_, GST_FORMAT_TIME, &at);
        if (instant) {
            gst_element_seek(playbin_, r, GST_FORMAT_TIME, GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
                             GST_SEEK_TYPE_NONE, 0);
        } else {
            gst_element_seek(playbin_, r, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                             GST_SEEK_TYPE_SET, at, GST_SEEK_TYPE_NONE, 0);
        }
    }
    double position() {
        gint64 at = 0;
        return gst_element_query_position(playbin_, GST_FORMAT_TIME, &at) ? at / 1e9 : NAN;
    }
    Capture& capture() { return *capture_; }

private:
    GstElement* playbin_;
    std::unique_ptr<Capture> capture_;
};

Figures dragBare(const fs::path& file, bool instant) {
    BarePlaybin bare;
    bare.play(GstBackend::uriFor(file.string()));
    spin(lead);
    double startAt = bare.position();
    auto from = Clock::now();
    for (int i = 0; i < changes; ++i) {
        bare.rate(rateAt(i), instant);
        spin(interval);
    }
    double end = std::chrono::duration<double>(Clock::now() - from).count();
    double at = bare.position();
    spin(0.3);
    auto f = judge(bare.capture().take(), from, toneHz);
    f.positionError = std::abs(at - trackAfter(startAt, end));
    return f;
}

Figures dragOurs(const fs::path& file, bool keepPitch) {
    EqualizerSettings eq;
    GlibDispatcher dispatcher;
    auto backend = std::make_unique<GstBackend>(dispatcher, eq, test::Tap::description(true));
    GstElement* tap = gst_bin_get_by_name(GST_BIN(backend->output()), "tap");
    Capture capture(tap);
    gst_object_unref(tap);
    auto item = backend->makeItem(file.string());
    item->setKeepPitch(keepPitch);
    backend->replaceItem(item);
    backend->play();
    test::spinUntil([&] { return item->status() != MediaItem::Status::Unknown; });
    spin(lead);
    double startAt = backend->currentTime();
    auto from = Clock::now();
    for (int i = 0; i < changes; ++i) {
        backend->setRate(float(rateAt(i)));
        spin(interval);
    }
    double end = std::chrono::duration<double>(Clock::now() - from).count();
    double at = backend->currentTime();
    spin(0.3);
    auto f = judge(capture.take(), from, keepPitch ? toneHz : toneHz * rateAt(changes - 1));
    f.positionError = std::abs(at - trackAfter(startAt, end));
    backend.reset();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf("usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    test::initGStreamer();
    fs::path folder = fs::temp_directory_path() / ("lumi-speed-drag-" + std::to_string(getpid()));
    fs::create_directories(folder);
    auto file = test::audioFile(folder, "tone", test::sine(toneHz, amplitude, 6), "wav");

    struct Side {
        const char* name;
        std::function<Figures()> run;
        std::vector<double> silence, step, drift, position;
    } sides[] = {
        {"flush (bare playbin, flushing seek)", [&] { return dragBare(file, false); }, {}, {}, {}, {}},
        {"instant (bare playbin, instant rate change)", [&] { return dragBare(file, true); }, {}, {}, {}, {}},
        {"ours, pitch kept", [&] { return dragOurs(file, true); }, {}, {}, {}, {}},
        {"ours, pitch follows", [&] { return dragOurs(file, false); }, {}, {}, {}, {}},
    };
    for (int round = 0; round < rounds; ++round) {
        for (auto& side : sides) {
            Figures f = side.run();
            side.silence.push_back(f.silenceMs);
            side.step.push_back(f.step);
            side.drift.push_back(f.driftMs);
            side.position.push_back(f.positionError);
        }
    }
    std::printf("%-44s %20s %20s %20s %20s\n", "side (median / worst)", "silence ms", "step x own", "drift ms",
                "position error s");
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    for (auto& side : sides) {
        std::printf("%-44s %9.1f / %8.1f %9.2f / %8.2f %9.1f / %8.1f %9.3f / %8.3f\n", side.name, median(side.silence),
                    worst(side.silence), median(side.step), worst(side.step), median(side.drift), worst(side.drift),
                    median(side.position), worst(side.position));
    }
    fs::remove_all(folder);
    return 0;
}
