// The GStreamer media backend on the real main context, with an appsink as the
// output whose every buffer is kept with its track time: what the player would
// have sent to the sound card. Header only.
#pragma once

#include "core/glib_dispatcher.h"
#include "playback/gst_backend.h"
#include "support/audio_files.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lumi::test {

// Runs the default main context (where GlibDispatcher posts) until `done` holds
// or `seconds` pass; true when it held.
inline bool spinUntil(const std::function<bool()>& done, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void spinFor(double seconds) {
    spinUntil([] { return false; }, seconds);
}

// One buffer that reached the output.
struct Chunk {
    double track = 0;    // track time of its first frame
    double running = 0;  // running time of its first frame
    double seconds = 0;  // its length at the output
    int rate = 0;
    std::vector<float> left;  // the first channel
};

// The appsink named "tap" in the output, and everything it was given.
class Tap {
public:
    explicit Tap(GstElement* output) {
        sink_ = gst_bin_get_by_name(GST_BIN(output), "tap");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Tap::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
    }
    ~Tap() {
        GstAppSinkCallbacks none{};
        gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &none, nullptr, nullptr);
        gst_object_unref(sink_);
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // An output description with the tap: 32-bit float, synchronised to the
    // clock (real time) or as fast as the pipeline goes.
    static std::string description(bool sync) {
        return std::string("appsink name=tap caps=audio/x-raw,format=F32LE,layout=interleaved sync=") +
               (sync ? "true" : "false");
    }

    std::vector<Chunk> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return chunks_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        chunks_.clear();
    }

private:
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Tap*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstAudioInfo info;
        gst_audio_info_from_caps(&info, gst_sample_get_caps(sample));
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstSegment* segment = gst_sample_get_segment(sample);
        int channels = GST_AUDIO_INFO_CHANNELS(&info);
        std::vector<float> all(gst_buffer_get_size(buffer) / sizeof(float));
        if (all.empty() || channels <= 0) {
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        gst_buffer_extract(buffer, 0, all.data(), all.size() * sizeof(float));
        Chunk chunk;
        chunk.rate = GST_AUDIO_INFO_RATE(&info);
        chunk.track = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)) / 1e9;
        chunk.running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)) / 1e9;
        for (std::size_t i = 0; i < all.size(); i += channels) chunk.left.push_back(all[i]);
        chunk.seconds = double(chunk.left.size()) / chunk.rate;
        gst_sample_unref(sample);
        std::lock_guard lock(self->mutex_);
        self->chunks_.push_back(std::move(chunk));
        return GST_FLOW_OK;
    }

    GstElement* sink_;
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
};

// The samples of the chunks from `first` on, joined.
inline std::vector<float> joined(const std::vector<Chunk>& chunks, std::size_t first = 0, double seconds = 1e9) {
    std::vector<float> out;
    for (std::size_t i = first; i < chunks.size(); ++i) {
        out.insert(out.end(), chunks[i].left.begin(), chunks[i].left.end());
        if (out.size() >= seconds * chunks[i].rate) break;
    }
    if (!chunks.empty() && first < chunks.size()) out.resize(std::min<std::size_t>(out.size(), seconds * chunks[first].rate));
    return out;
}

// Frequency from the upward zero crossings (interpolated), Hz; 0 without two.
inline double frequency(const std::vector<float>& x, int rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            double at = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) / ((last - first) / rate);
}

inline double peak(const std::vector<float>& x) {
    double largest = 0;
    for (float v : x) largest = std::max(largest, double(std::abs(v)));
    return largest;
}

// The share of the signal's energy that a sine of `hz` does not explain, fitted
// block by block (so a slow phase drift does not count): 0 for a clean tone.
inline double residual(const std::vector<float>& x, int rate, double hz) {
    const std::size_t block = rate / 50;
    double total = 0, left = 0;
    for (std::size_t start = 0; start + block <= x.size(); start += block) {
        double c = 0, s = 0, dc = 0;
        for (std::size_t i = 0; i < block; ++i) {
            double w = 2 * M_PI * hz * double(i) / rate;
            c += x[start + i] * std::cos(w);
            s += x[start + i] * std::sin(w);
            dc += x[start + i];
        }
        c *= 2.0 / block;
        s *= 2.0 / block;
        dc /= block;
        for (std::size_t i = 0; i < block; ++i) {
            double w = 2 * M_PI * hz * double(i) / rate;
            double v = x[start + i];
            double e = v - (c * std::cos(w) + s * std::sin(w) + dc);
            total += v * v;
            left += e * e;
        }
    }
    return total > 0 ? left / total : 1;
}

// A sine whose frequency rises linearly: `base` Hz at 0 s, `base` + `slope` × t
// at t seconds, so the frequency heard tells the position.
inline Audio sweep(double base, double slope, double seconds, double amplitude = 0.5, int rate = 48000) {
    Audio audio{rate, 2, {}};
    std::size_t frames = std::size_t(seconds * rate);
    audio.samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        double t = double(i) / rate;
        float v = float(amplitude * std::sin(2 * M_PI * (base * t + 0.5 * slope * t * t)));
        audio.samples.push_back(v);
        audio.samples.push_back(v);
    }
    return audio;
}

// A child process killed and reaped when this goes away; reads "PORT n" from
// its first line of output.
class Server {
public:
    explicit Server(std::vector<std::string> argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* output = fdopen(out[0], "r");
        char line[256] = {};
        if (pid_ > 0 && fgets(line, sizeof line, output)) std::sscanf(line, "PORT %d", &port_);
        fclose(output);
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace lumi::test
