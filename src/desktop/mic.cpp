#include "desktop/mic.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

namespace lumi {
namespace Mic {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kBitRate = 64000;
// A source that gives nothing for this long has not started (or has stopped).
constexpr auto kStall = std::chrono::seconds(10);
// Room beyond the clip's own length for start-up and the muxer's final write.
constexpr auto kSlack = std::chrono::seconds(30);

MicError refused() { return MicError("mic", 1, kRefused); }
MicError notStarted() { return MicError("mic", 2, kNotStarted); }
MicError fromGError(const GError* error) {
    return MicError(g_quark_to_string(error->domain), error->code, error->message);
}

Outcome failure(MicError error) { return Outcome{std::nullopt, std::move(error)}; }

// GNOME's privacy switch. The schema is looked up first: GSettings aborts the
// process on a schema that is not installed.
bool privacyBlocksMicrophone() {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    if (!schemas) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, "org.gnome.desktop.privacy", TRUE);
    if (!schema) return false;
    bool blocked = false;
    if (g_settings_schema_has_key(schema, "disable-microphone")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        blocked = g_settings_get_boolean(settings, "disable-microphone");
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return blocked;
}

std::string clipPath() {
    gchar* uuid = g_uuid_string_random();
    gchar* upper = g_ascii_strup(uuid, -1);
    std::string name = std::string("listen-") + upper + ".m4a";
    g_free(upper);
    g_free(uuid);
    gchar* path = g_build_filename(g_get_tmp_dir(), name.c_str(), nullptr);
    std::string result = path;
    g_free(path);
    return result;
}

// Removes the clip however the recording ends; a failed removal is ignored.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { g_remove(path.c_str()); }
};

// Counts the samples that reach the encoder and ends the clip at exactly `target`
// of them: the buffer that crosses the end is cut, and end-of-stream follows it
// so the muxer writes a complete file. Fields without atomics belong to the
// streaming thread.
struct Counter {
    explicit Counter(std::int64_t samples) : target(samples) {}

    const std::int64_t target;
    std::int64_t counted = 0;
    int bytesPerFrame = 0;
    int rate = kRate;
    bool finished = false;
    bool passing = false;  // our own cut buffer going through
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::atomic<Clock::rep> lastData{0};
};

GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* counter = static_cast<Counter*>(data);
    if (counter->passing) return GST_PAD_PROBE_OK;
    if (counter->finished) return GST_PAD_PROBE_DROP;
    if (counter->bytesPerFrame == 0) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        GstAudioInfo audio;
        if (caps && gst_audio_info_from_caps(&audio, caps)) {
            counter->bytesPerFrame = GST_AUDIO_INFO_BPF(&audio);
            counter->rate = GST_AUDIO_INFO_RATE(&audio);
        }
        if (caps) gst_caps_unref(caps);
        if (counter->bytesPerFrame == 0) return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    auto frames = static_cast<std::int64_t>(gst_buffer_get_size(buffer) / counter->bytesPerFrame);
    if (frames == 0) return GST_PAD_PROBE_OK;
    counter->lastData.store(Clock::now().time_since_epoch().count());
    counter->started.store(true);
    if (counter->counted + frames < counter->target) {
        counter->counted += frames;
        return GST_PAD_PROBE_OK;
    }
    std::int64_t keep = counter->target - counter->counted;
    counter->counted = counter->target;
    counter->finished = true;
    counter->ended.store(true);
    GstBuffer* last = gst_audio_buffer_truncate(gst_buffer_copy(buffer), counter->bytesPerFrame, 0, static_cast<gsize>(keep));
    GST_BUFFER_DURATION(last) = gst_util_uint64_scale_int(static_cast<guint64>(keep), GST_SECOND, counter->rate);
    counter->passing = true;
    gst_pad_push(pad, last);
    counter->passing = false;
    gst_pad_push_event(pad, gst_event_new_eos());
    return GST_PAD_PROBE_DROP;
}

// Owns the pipeline; stopping it closes the file.
struct Pipeline {
    GstElement* element = gst_pipeline_new("listen");
    ~Pipeline() { stop(); }
    void stop() {
        if (!element) return;
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
        element = nullptr;
    }
    GstElement* add(const char* factory) {
        GstElement* made = gst_element_factory_make(factory, nullptr);
        if (made) gst_bin_add(GST_BIN(element), made);
        return made;
    }
};

bool from(GstMessage* message, GstElement* source) {
    GstObject* origin = GST_MESSAGE_SRC(message);
    return origin == GST_OBJECT(source) || gst_object_has_as_ancestor(origin, GST_OBJECT(source));
}

// What an error on the bus means for the caller: before any sound, the source's
// failure is refused access, the file's is its own, anything else is a recorder
// that did not start; after sound has come, the platform's own error.
MicError classify(GstMessage* message, GstElement* source, GstElement* sink, bool started) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    MicError result = notStarted();
    if (!started && from(message, source)) result = refused();
    else if (error && (started || GST_MESSAGE_SRC(message) == GST_OBJECT(sink))) result = fromGError(error);
    if (error) g_error_free(error);
    return result;
}

Outcome run(std::int64_t seconds, std::optional<std::string> sourceDescription) {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        MicError failed = error ? fromGError(error) : notStarted();
        if (error) g_error_free(error);
        return failure(std::move(failed));
    }
    // Tests replace the microphone; the desktop's switch guards only the real one.
    if (!sourceDescription && privacyBlocksMicrophone()) return failure(refused());

    RemoveOnExit file{clipPath()};
    Counter counter(seconds * kRate);
    Pipeline pipeline;

    GstElement* source = nullptr;
    if (sourceDescription) {
        source = gst_parse_bin_from_description(sourceDescription->c_str(), TRUE, &error);
        if (error) {
            g_error_free(error);
            if (source) gst_object_unref(gst_object_ref_sink(source));
            return failure(refused());
        }
        if (!source) return failure(refused());
        gst_bin_add(GST_BIN(pipeline.element), source);
    } else {
        source = pipeline.add("autoaudiosrc");
        if (!source) return failure(refused());
    }

    GstElement* convert = pipeline.add("audioconvert");
    GstElement* resample = pipeline.add("audioresample");
    GstElement* shape = pipeline.add("capsfilter");
    GstElement* encoder = nullptr;
    for (const char* factory : {"avenc_aac", "fdkaacenc", "voaacenc", "faac"}) {
        if ((encoder = pipeline.add(factory))) break;
    }
    GstElement* mux = pipeline.add("mp4mux");
    GstElement* sink = pipeline.add("filesink");
    if (!convert || !resample || !shape || !encoder || !mux || !sink) return failure(notStarted());

    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, kRate, "channels", G_TYPE_INT, 1, nullptr);
    g_object_set(shape, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(encoder, "bitrate", kBitRate, nullptr);
    g_object_set(sink, "location", file.path.c_str(), nullptr);

    if (!gst_element_link(source, convert)) return failure(refused());
    if (!gst_element_link_many(convert, resample, shape, encoder, mux, sink, nullptr)) return failure(notStarted());

    GstPad* counted = gst_element_get_static_pad(shape, "src");
    gst_pad_add_probe(counted, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, &counter, nullptr);
    gst_object_unref(counted);

    GstBus* bus = gst_element_get_bus(pipeline.element);
    struct BusRef {
        GstBus* bus;
        ~BusRef() { gst_object_unref(bus); }
    } busRef{bus};

    auto begun = Clock::now();
    auto deadline = begun + std::chrono::seconds(seconds) + kSlack;
    if (gst_element_set_state(pipeline.element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The element that failed has put its error on the bus already.
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (!message) return failure(notStarted());
        MicError failed = classify(message, source, sink, false);
        gst_message_unref(message);
        return failure(std::move(failed));
    }

    for (;;) {
        auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_WARNING);
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, types);
        bool started = counter.started.load();
        if (message) {
            GstMessageType type = GST_MESSAGE_TYPE(message);
            // autoaudiosrc only warns when no real device opens, then carries on silent.
            bool sourceWarned = type == GST_MESSAGE_WARNING && !started && from(message, source);
            std::optional<MicError> failed;
            if (type == GST_MESSAGE_ERROR) failed = classify(message, source, sink, started);
            else if (sourceWarned) failed = refused();
            gst_message_unref(message);
            if (failed) return failure(std::move(*failed));
            if (type == GST_MESSAGE_EOS) break;
            continue;
        }
        // Once the clip is complete only the muxer's last write is left: no more sound is due.
        auto now = Clock::now();
        auto quietSince = started ? Clock::time_point(Clock::duration(counter.lastData.load())) : begun;
        bool stalled = !counter.ended.load() && now - quietSince > kStall;
        if (stalled || now > deadline) return failure(notStarted());
    }
    // A source that ended by itself before giving any sound recorded nothing.
    if (!counter.started.load()) return failure(notStarted());
    pipeline.stop();

    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.path.c_str(), &contents, &length, &error)) {
        MicError failed = fromGError(error);
        g_error_free(error);
        return failure(std::move(failed));
    }
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(contents), length);
    std::string encoded = text;
    g_free(text);
    g_free(contents);
    return Outcome{std::move(encoded), std::nullopt};
}

}  // namespace

int sweepClips(const std::string& folder) {
    // A recording lasts 15 s at most; ten minutes leaves room for a slow encoder.
    constexpr auto kOldest = std::chrono::minutes(10);
    int removed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("listen-", 0) != 0 || entry.path().extension() != ".m4a") continue;
        struct stat info {};
        // Another user's files in a shared /tmp are theirs.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) continue;
        auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
        if (age < kOldest) continue;
        std::error_code ignored;
        removed += std::filesystem::remove(entry.path(), ignored) ? 1 : 0;
    }
    return removed;
}

std::int64_t clamp(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 4, 15); }

void record(std::int64_t seconds, std::function<void(Outcome)> done) {
    std::optional<std::string> source;
    if (const char* given = std::getenv("LUMITONE_MIC_SOURCE"); given && *given) source = given;
    std::int64_t length = clamp(seconds);
    auto work = [length, source = std::move(source), done]() mutable {
        Outcome outcome;
        try {
            outcome = run(length, std::move(source));
        } catch (const std::exception& e) {
            outcome = failure(MicError("system", 0, e.what()));
        }
        done(std::move(outcome));
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::exception&) {
        done(failure(notStarted()));
    }
}

}  // namespace Mic
}  // namespace lumi
