// The media player on one playbin. Everything here runs on the main thread but
// the bus sync handler, which only stamps each message with the item and seek it
// belongs to and hands it to the dispatcher.
//
// Seeks: every seek is accurate and flushing; a seek asked before the item has
// prerolled, or while another is still settling, is held and sent after. A
// flushing seek has completed at the ASYNC_DONE that follows it. Seeks go at
// rate 1: the speed is the varispeed stage's, changed live without a flush (a
// dragged slider is heard without dropouts), and applied by the stage to every
// segment, a new track's at a gapless join included. The A-B loop is a segment
// seek ending at B, renewed at each SEGMENT_DONE by a non-flushing segment seek
// from A.
//
// Restartable items (a stream that cannot seek, which its server starts again
// from any point): a seek puts the same stream from that point in playbin, from
// READY, keeping the play/pause intent; it completes at the preroll. Positions
// and the duration count from where the stream starts. A loop on such an item
// goes back to A that way once playback passes B.
//
// Gapless: the item set by setNext is handed to playbin at about-to-finish (on
// a streaming thread), so its decoding starts while the current one still
// plays; at the STREAM_START that follows, the sync handler moves the
// generation on, and the main thread makes that item current. The equalizer and
// the gain stage take their settings for it at the same stream start.
#include "playback/gst_backend.h"

#include "playback/equalizer_stage.h"
#include "playback/gain_stage.h"
#include "playback/lazy_backend.h"
#include "playback/varispeed.h"

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

namespace lumi {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// playbin's flags: audio only (no cover-art decoding into a video branch). Not
// native-audio: playsink trips over it when the next item comes.
constexpr guint playAudio = 0x2;

// Past B by this much without the segment end having looped: loop by seeking.
constexpr double loopOvershoot = 0.25;

gint64 toClock(double seconds) { return static_cast<gint64>(std::llround(std::max(0.0, seconds) * GST_SECOND)); }

class Item;

}  // namespace

struct GstBackend::State : std::enable_shared_from_this<GstBackend::State> {
    State(Dispatcher& d, EqualizerSettings& e) : dispatcher(d), eq(e) {}

    Dispatcher& dispatcher;
    EqualizerSettings& eq;
    GstElement* playbin = nullptr;
    GstElement* stage = nullptr;
    GstElement* varispeed = nullptr;
    GstElement* volume = nullptr;
    GstElement* output = nullptr;

    std::shared_ptr<Item> item;
    // Read by the sync handler on streaming threads.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> seekSerial{0};
    // The generation whose samples last reached the output, and the one the
    // current item joined at (0 for an item loaded the usual way). After a
    // gapless join the sink answers a position query from the old stream's
    // segment until the new one's first buffer gets there.
    std::atomic<std::uint64_t> outputGeneration{0};
    std::uint64_t joinGeneration = 0;

    bool ready = false;  // the current item has prerolled
    double origin = 0;   // track time of the playing stream's start (restartable items)
    SeekDone restarted;  // of the seek that restarts the stream, done at its preroll
    // Nothing of the current item was played yet; a gain set meanwhile must apply
    // to what prerolled with the one before.
    bool heardItem = false;
    bool staleGain = false;
    int buffering = 100;
    bool playWanted = false;
    GstState target = GST_STATE_READY;
    float defaultRate = 1;
    float rate = 1;

    struct Seek {
        double position;
        SeekDone done;  // empty for the backend's own seeks
    };
    std::optional<Seek> held;
    bool inflight = false;
    double inflightPosition = 0;
    std::uint64_t inflightSerial = 0;
    SeekDone inflightDone;

    struct Loop {
        LoopId id;
        double from;
        double to;
        Callback looped;
    };
    std::optional<Loop> loop;
    LoopId nextLoop = 1;
    bool segmentArmed = false;  // the running segment ends at the loop's B
    Dispatcher::TimerId loopGuard = 0;
    // Segments from A queued behind what plays (the decoder reads ahead), and
    // where the output was at the last look.
    int loopsQueued = 0;
    double lastSeen = nan;

    TimeControl reported = TimeControl::Paused;
    Callback timeControlChanged;
    Ended ended;
    Advanced advanced;

    // The gapless hand-over, shared with the streaming threads.
    std::mutex nextLock;
    std::shared_ptr<Item> next;       // to follow the current item
    float nextVolume = 1;
    std::shared_ptr<Item> switching;  // handed to playbin, its stream not started yet
    bool currentStarted = false;      // the current item's own stream start was seen

    // Runs `task` later on the main thread unless the backend is gone by then.
    void later(std::function<void(State&)> task) {
        dispatcher.post([weak = weak_from_this(), task = std::move(task)] {
            if (auto self = weak.lock()) task(*self);
        });
    }
    void finish(SeekDone done, bool finished) {
        if (done) later([done = std::move(done), finished](State&) { done(finished); });
    }

    bool isCurrent(const Item* candidate) const;
    double position() const;
    double duration() const;
    TimeControl control() const;
    void reportControl();
    void applyState();
    void request(double position, SeekDone done);
    void send(Seek seek);
    void restart(Seek seek);
    void failItem();
    void dropSeeks();
    void ensureRate();
    void onMessage(GstMessage* message, std::uint64_t generation, std::uint64_t serial);
    void onSegmentDone(GstMessage* message);
    void guardLoop();
    void aboutToFinish();
    void onAdvance(std::shared_ptr<Item> started, std::uint64_t stamp);
    void forgetNext();
};

namespace {

class Item final : public MediaItem {
public:
    Item(std::weak_ptr<GstBackend::State> owner, std::string location)
        : owner_(std::move(owner)), location_(std::move(location)) {
        uri_ = GstBackend::uriFor(location_);
    }

    Status status() const override { return status_; }
    double duration() const override {
        if (auto s = owner_.lock(); s && s->isCurrent(this) && s->ready) {
            double known = s->duration();
            if (known > 0) duration_ = known;
        }
        return duration_;
    }
    void setForwardBuffer(double seconds) override { forward_ = seconds; }
    void setKeepPitch(bool keep) override {
        if (keep == keepPitch_) return;
        keepPitch_ = keep;
        auto s = owner_.lock();
        if (!s || !s->isCurrent(this)) return;
        Varispeed::setKeepPitch(s->varispeed, keep);
        // The speed stage chooses at each segment from upstream: a new one makes
        // the change heard.
        if (s->ready && !s->inflight && !s->held && s->rate != 1.0f) s->send({s->position(), {}});
    }
    void attachEqualizer() override {
        equalized_ = true;
        auto s = owner_.lock();
        if (s && s->isCurrent(this)) s->eq.attach(s->stage);
    }
    void watchStatus(Changed changed) override { watch_ = std::move(changed); }
    void setRestart(Restart from) override { restart_ = std::move(from); }

    void setStatus(Status status) {
        if (status == status_) return;
        status_ = status;
        if (watch_) {
            Changed watch = watch_;  // the watcher may replace itself
            watch();
        }
    }

    const std::string& uri() const { return uri_; }
    double forward() const { return forward_; }
    bool keepPitch() const { return keepPitch_; }
    bool equalized() const { return equalized_.load(); }
    bool restartable() const { return static_cast<bool>(restart_); }
    std::string uriFrom(double seconds) const { return GstBackend::uriFor(restart_(seconds)); }

private:
    std::weak_ptr<GstBackend::State> owner_;
    std::string location_;
    std::string uri_;
    Status status_ = Status::Unknown;
    mutable double duration_ = nan;
    double forward_ = -1;
    bool keepPitch_ = false;
    std::atomic<bool> equalized_{false};  // read at the gapless hand-over, on a streaming thread
    Changed watch_;
    Restart restart_;
};

GstElement* makeOutput(const std::string& description) {
    std::string chosen = description;
    if (chosen.empty())
        if (const char* env = std::getenv("LUMITONE_AUDIO_SINK")) chosen = env;
    if (!chosen.empty()) {
        GError* error = nullptr;
        GstElement* bin = gst_parse_bin_from_description(chosen.c_str(), TRUE, &error);
        if (error) g_error_free(error);
        if (bin) return bin;
    }
    return gst_element_factory_make("autoaudiosink", nullptr);
}

GstElement* element(const char* factory) {
    GstElement* made = gst_element_factory_make(factory, nullptr);
    if (!made) g_error("GStreamer element %s is missing", factory);
    return made;
}

}  // namespace

bool GstBackend::State::isCurrent(const Item* candidate) const { return item && item.get() == candidate; }

double GstBackend::State::position() const {
    if (!item) return nan;
    // Like a platform player, a seek on its way already tells where it goes.
    if (held) return held->position;
    if (!ready) return origin;
    if (inflight) return inflightPosition;
    if (outputGeneration.load() < joinGeneration) return origin;  // joined, its first sample not out yet
    gint64 at = 0;
    if (!gst_element_query_position(playbin, GST_FORMAT_TIME, &at) || at < 0) return nan;
    return origin + at / double(GST_SECOND);
}

double GstBackend::State::duration() const {
    gint64 length = 0;
    if (!item || !gst_element_query_duration(playbin, GST_FORMAT_TIME, &length) || length <= 0) return nan;
    return origin + length / double(GST_SECOND);
}

MediaBackend::TimeControl GstBackend::State::control() const {
    if (!playWanted) return TimeControl::Paused;
    if (!item || !ready || held || buffering < 100 || item->status() == MediaItem::Status::Failed)
        return TimeControl::WaitingToPlay;
    return TimeControl::Playing;
}

void GstBackend::State::reportControl() {
    TimeControl now = control();
    if (now == reported) return;
    reported = now;
    later([](State& s) {
        if (s.timeControlChanged) {
            Callback changed = s.timeControlChanged;
            changed();
        }
    });
}

void GstBackend::State::applyState() {
    GstState want = GST_STATE_READY;
    if (item && item->status() != MediaItem::Status::Failed) {
        // Before the first preroll a held seek must land before anything plays.
        bool go = playWanted && buffering >= 100 && (ready || !held);
        want = go ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    }
    if (want == target) return;
    if (want == GST_STATE_PLAYING && !heardItem) {
        heardItem = true;
        // Prerolled at a gain that changed since: prerolled again, at the new one.
        if (staleGain && ready && !inflight && !held) {
            send(Seek{position(), {}});
            staleGain = false;
        }
    }
    target = want;
    gst_element_set_state(playbin, want);
}

void GstBackend::State::request(double position, SeekDone done) {
    if (!item || item->status() == MediaItem::Status::Failed) {
        finish(std::move(done), false);
        return;
    }
    if (item->restartable()) return restart(Seek{position, std::move(done)});
    if (!ready || inflight) {
        if (held) finish(std::move(held->done), false);
        held = Seek{position, std::move(done)};
        return;
    }
    send(Seek{position, std::move(done)});
}

void GstBackend::State::send(Seek seek) {
    if (item && item->restartable()) return restart(std::move(seek));
    auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    // Without a loop the segment runs to the end (NONE would keep an old B).
    GstSeekType stopType = GST_SEEK_TYPE_SET;
    gint64 stop = GST_CLOCK_TIME_NONE;
    segmentArmed = loop && seek.position < loop->to;
    if (segmentArmed) {
        flags = GstSeekFlags(flags | GST_SEEK_FLAG_SEGMENT);
        stop = toClock(loop->to);
    }
    inflightSerial = ++seekSerial;
    inflight = true;
    inflightPosition = seek.position;
    loopsQueued = 0;
    lastSeen = nan;
    inflightDone = std::move(seek.done);
    if (!gst_element_seek(playbin, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, toClock(seek.position), stopType,
                          stop)) {
        // Nothing will settle. A source that cannot seek cannot give what was asked.
        inflight = false;
        finish(std::move(inflightDone), false);
        failItem();
    }
}

void GstBackend::State::restart(Seek seek) {
    dropSeeks();  // overtaken
    double length = item->duration();
    double at = std::max(0.0, seek.position);
    if (std::isfinite(length) && length > 0) at = std::min(at, length);
    {
        // Whatever was handed over at about-to-finish belonged to the old stream;
        // the next item is handed over again when the new one nears its end.
        std::lock_guard lock(nextLock);
        switching.reset();
        currentStarted = false;
        EqualizerStage::armNext(stage, false);
        GainStage::setForNext(volume, -1);
    }
    gst_element_set_state(playbin, GST_STATE_READY);
    target = GST_STATE_READY;
    ++generation;  // what the old stream still posts is dropped
    joinGeneration = 0;
    origin = at;
    ready = false;
    staleGain = false;
    buffering = 100;
    loopsQueued = 0;
    lastSeen = nan;
    segmentArmed = loop && at < loop->to;
    restarted = std::move(seek.done);
    g_object_set(playbin, "uri", item->uriFrom(at).c_str(), nullptr);
    applyState();
    reportControl();
}

// The stage takes the speed at its next buffer, whatever is playing or still to
// come; nothing is flushed.
void GstBackend::State::ensureRate() { Varispeed::setRate(varispeed, rate); }

void GstBackend::State::dropSeeks() {
    if (held) finish(std::move(held->done), false);
    held.reset();
    if (inflight) finish(std::move(inflightDone), false);
    inflight = false;
    inflightDone = {};
    if (restarted) finish(std::move(restarted), false);
    restarted = {};
}

void GstBackend::State::failItem() {
    if (!item || item->status() == MediaItem::Status::Failed) return;
    dropSeeks();
    std::shared_ptr<Item> failed = item;
    failed->setStatus(MediaItem::Status::Failed);
    if (item != failed) return;  // the watcher moved on already
    ready = false;
    applyState();
    reportControl();
}

void GstBackend::State::onMessage(GstMessage* message, std::uint64_t stamp, std::uint64_t serial) {
    if (stamp != generation.load() || !item) return;  // about an item that is gone
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE: {
        if (!ready) {
            if (item->status() == MediaItem::Status::Failed) return;
            ready = true;
            SeekDone done = std::move(restarted);
            restarted = {};
            if (item->restartable()) {
                // Its loop is watched, not armed in a segment; a stale gain waits
                // for the next seek rather than opening the stream yet again.
                segmentArmed = loop && position() < loop->to;
                staleGain = false;
            } else if (held) {
                Seek seek = std::move(*held);
                held.reset();
                send(std::move(seek));
            } else if ((loop && position() < loop->to) || (staleGain && heardItem)) {
                send(Seek{position(), {}});
            }
            if (inflight) staleGain = false;  // the seek prerolls again
            ensureRate();
            applyState();
            reportControl();
            std::shared_ptr<Item> current = item;
            current->setStatus(MediaItem::Status::ReadyToPlay);
            if (done && item == current) done(true);
            return;
        }
        if (!inflight || serial < inflightSerial) return;
        inflight = false;
        SeekDone done = std::move(inflightDone);
        inflightDone = {};
        if (held) {
            Seek seek = std::move(*held);
            held.reset();
            send(std::move(seek));
        }
        ensureRate();
        applyState();
        reportControl();
        if (done) done(true);
        return;
    }
    case GST_MESSAGE_EOS: {
        if (GST_MESSAGE_SRC(message) != GST_OBJECT(playbin)) return;
        if (loop && segmentArmed && item->restartable()) {
            // B was at the stream's end: back to A as the watch would have done.
            request(loop->from, {});
            if (loop->looped) {
                Callback looped = loop->looped;
                later([looped](State&) { looped(); });
            }
            return;
        }
        if (ended) {
            Ended end = ended;
            end(item.get());
        }
        return;
    }
    case GST_MESSAGE_ERROR:
        failItem();
        return;
    case GST_MESSAGE_BUFFERING: {
        gint percent = 100;
        gst_message_parse_buffering(message, &percent);
        if (percent == buffering) return;
        buffering = percent;
        applyState();
        reportControl();
        return;
    }
    case GST_MESSAGE_SEGMENT_DONE:
        onSegmentDone(message);
        return;
    default:
        return;
    }
}

void GstBackend::State::onSegmentDone(GstMessage* message) {
    if (GST_MESSAGE_SRC(message) != GST_OBJECT(playbin) || !segmentArmed) return;
    GstFormat format = GST_FORMAT_TIME;
    gint64 at = 0;
    gst_message_parse_segment_done(message, &format, &at);
    if (loop) {
        // Queued after what is still playing: no flush, no gap.
        gst_element_seek(playbin, 1.0, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_ACCURATE | GST_SEEK_FLAG_SEGMENT),
                         GST_SEEK_TYPE_SET, toClock(loop->from), GST_SEEK_TYPE_SET, toClock(loop->to));
        ++loopsQueued;  // reported when the output gets there
        return;
    }
    // The loop went away while its segment ran: play on from its end.
    segmentArmed = false;
    double length = duration();
    double end = at / double(GST_SECOND);
    if (std::isfinite(length) && end >= length - 0.05) {
        if (ended) {
            Ended finished = ended;
            finished(item.get());
        }
        return;
    }
    gst_element_seek(playbin, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_ACCURATE, GST_SEEK_TYPE_SET, at,
                     GST_SEEK_TYPE_SET, GST_CLOCK_TIME_NONE);
}

void GstBackend::State::guardLoop() {
    if (!loop || !ready || inflight || held) return;
    double at = position();
    double before = lastSeen;
    lastSeen = at;
    if (loopsQueued > 0 && std::isfinite(at) && std::isfinite(before) && at < before - 0.05) {
        // The output went back to A.
        --loopsQueued;
        if (loop->looped) {
            Callback looped = loop->looped;
            looped();
        }
        return;
    }
    // A source whose segments end inexactly (a stream read by bytes) may run past
    // B; then the loop returns by a flushing seek. (Playback that was past B when
    // the loop was set is left alone, like a boundary that was never crossed.)
    double overshoot = item->restartable() ? 0.0 : loopOvershoot;
    if (segmentArmed && std::isfinite(at) && at > loop->to + overshoot) {
        request(loop->from, {});
        if (loop->looped) {
            Callback looped = loop->looped;
            later([looped](State&) { looped(); });
        }
    }
}

void GstBackend::State::aboutToFinish() {
    std::lock_guard lock(nextLock);
    if (!next || switching) return;
    switching = next;
    g_object_set(playbin, "uri", next->uri().c_str(), nullptr);
    EqualizerStage::armNext(stage, next->equalized());
    GainStage::setForNext(volume, nextVolume);
}

void GstBackend::State::forgetNext() {
    std::lock_guard lock(nextLock);
    next.reset();
    switching.reset();
    currentStarted = false;
    EqualizerStage::armNext(stage, false);
    GainStage::setForNext(volume, -1);
}

void GstBackend::State::onAdvance(std::shared_ptr<Item> started, std::uint64_t stamp) {
    if (stamp != generation.load() || !started) return;  // replaced meanwhile
    dropSeeks();
    loop.reset();  // a loop belongs to its item
    if (loopGuard) dispatcher.cancel(loopGuard);
    loopGuard = 0;
    segmentArmed = false;
    bool keptPitch = item && item->keepPitch();
    item = std::move(started);
    joinGeneration = stamp;
    origin = 0;
    ready = true;
    heardItem = true;
    staleGain = false;
    buffering = 100;
    // The stage gave the new stream's segment the speed already; only a change
    // of pitch mode needs a segment of its own.
    Varispeed::setKeepPitch(varispeed, item->keepPitch());
    if (item->keepPitch() != keptPitch && rate != 1.0f) send(Seek{position(), {}});
    ensureRate();
    applyState();
    reportControl();
    std::shared_ptr<Item> current = item;
    current->setStatus(MediaItem::Status::ReadyToPlay);
    if (advanced && item == current) {
        Advanced tell = advanced;
        tell(current.get());
    }
}

namespace {

void onAboutToFinish(GstElement*, gpointer data) {
    if (auto s = static_cast<std::weak_ptr<GstBackend::State>*>(data)->lock()) s->aboutToFinish();
}

GstPadProbeReturn onOutputBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    if (auto s = static_cast<std::weak_ptr<GstBackend::State>*>(data)->lock())
        s->outputGeneration.store(s->generation.load());
    return GST_PAD_PROBE_OK;
}

GstBusSyncReply onBus(GstBus*, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_BUFFERING:
    case GST_MESSAGE_SEGMENT_DONE:
    case GST_MESSAGE_STREAM_START:
        break;
    default:
        return GST_BUS_DROP;
    }
    auto& weak = *static_cast<std::weak_ptr<GstBackend::State>*>(data);
    auto s = weak.lock();
    if (!s) return GST_BUS_DROP;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_START) {
        // The first sample of the item handed over at about-to-finish: from here
        // on every message is about it.
        std::shared_ptr<Item> started;
        std::uint64_t stamp = 0;
        {
            std::lock_guard lock(s->nextLock);
            // The first stream start is the current item's own, however early the
            // next one was handed over.
            if (!s->currentStarted) {
                s->currentStarted = true;
                return GST_BUS_DROP;
            }
            if (!s->switching) return GST_BUS_DROP;
            started = std::move(s->switching);
            s->switching.reset();
            s->next.reset();
            stamp = ++s->generation;
        }
        s->dispatcher.post([weak, started, stamp] {
            if (auto self = weak.lock()) self->onAdvance(started, stamp);
        });
        return GST_BUS_DROP;
    }
    std::uint64_t stamp = s->generation.load();
    std::uint64_t serial = s->seekSerial.load();
    std::shared_ptr<GstMessage> held(gst_message_ref(message), gst_message_unref);
    s->dispatcher.post([weak, held, stamp, serial] {
        if (auto self = weak.lock()) self->onMessage(held.get(), stamp, serial);
    });
    return GST_BUS_DROP;
}

}  // namespace

GstBackend::GstBackend(Dispatcher& dispatcher, EqualizerSettings& eq, const std::string& sink)
    : s_(std::make_shared<State>(dispatcher, eq)) {
    auto& s = *s_;
    s.stage = EqualizerStage::make(eq);  // initialises GStreamer when needed
    s.varispeed = Varispeed::make();
    s.playbin = element("playbin");
    gst_object_ref_sink(s.playbin);

    // playsink converts into the bin (its native-audio flag is off), so the bin
    // only states what the stages take: 32-bit float, interleaved.
    GstElement* bin = gst_bin_new("lumi-audio");
    GstElement* floats = element("capsfilter");
    GstCaps* caps = gst_caps_from_string("audio/x-raw, format=(string)" GST_AUDIO_NE(F32) ", layout=interleaved");
    g_object_set(floats, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* tempo = element("scaletempo");
    s.volume = GainStage::make();
    GstElement* outConvert = element("audioconvert");
    GstElement* resample = element("audioresample");
    s.output = makeOutput(sink);
    gst_bin_add_many(GST_BIN(bin), floats, s.stage, s.varispeed, tempo, s.volume, outConvert, resample,
                     s.output, nullptr);
    gst_element_link_many(floats, s.stage, s.varispeed, tempo, s.volume, outConvert, resample, s.output,
                          nullptr);
    GstPad* pad = gst_element_get_static_pad(floats, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
    gst_object_unref(pad);
    // Right before the sink, on its thread: a buffer here comes after the
    // segment it belongs to was taken by the sink.
    pad = gst_element_get_static_pad(resample, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onOutputBuffer, new std::weak_ptr<State>(s_),
                      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    gst_object_unref(pad);
    g_object_set(s.playbin, "audio-sink", bin, "flags", playAudio, nullptr);

    GstBus* bus = gst_element_get_bus(s.playbin);
    gst_bus_set_sync_handler(bus, onBus, new std::weak_ptr<State>(s_),
                             [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    gst_object_unref(bus);
    g_signal_connect_data(s.playbin, "about-to-finish", G_CALLBACK(onAboutToFinish), new std::weak_ptr<State>(s_),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
                          GConnectFlags(0));
    gst_element_set_state(s.playbin, GST_STATE_READY);
}

GstBackend::~GstBackend() {
    auto& s = *s_;
    if (s.loopGuard) s.dispatcher.cancel(s.loopGuard);
    gst_element_set_state(s.playbin, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(s.playbin);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(s.playbin);
}

std::string GstBackend::uriFor(const std::string& location) {
    if (!gst_uri_is_valid(location.c_str())) {
        gchar* uri = gst_filename_to_uri(location.c_str(), nullptr);
        std::string made = uri ? uri : "";
        g_free(uri);
        return made;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(location.size());
    for (unsigned char c : location) {
        if (c > 0x20 && c < 0x7f) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0xf];
        }
    }
    return escaped;
}

std::shared_ptr<MediaItem> GstBackend::makeItem(const std::string& location) {
    return std::make_shared<Item>(s_, location);
}

void GstBackend::replaceItem(std::shared_ptr<MediaItem> next) {
    auto& s = *s_;
    s.dropSeeks();
    s.loop.reset();  // a loop belongs to its item
    if (s.loopGuard) s.dispatcher.cancel(s.loopGuard);
    s.loopGuard = 0;
    s.segmentArmed = false;
    s.forgetNext();
    // READY joins the old item's threads and keeps the output open for the next.
    // After an error only NULL resets playbin fully: from READY it would start
    // the failed URI again.
    bool failed = s.item && s.item->status() == MediaItem::Status::Failed;
    gst_element_set_state(s.playbin, failed ? GST_STATE_NULL : GST_STATE_READY);
    s.target = GST_STATE_READY;
    ++s.generation;
    s.joinGeneration = 0;
    s.origin = 0;
    s.ready = false;
    s.heardItem = false;
    s.staleGain = false;
    s.buffering = 100;
    s.item = std::dynamic_pointer_cast<Item>(next);
    if (s.item) {
        const Item& item = *s.item;
        g_object_set(s.playbin, "uri", item.uri().c_str(), nullptr);
        if (item.forward() >= 0) g_object_set(s.playbin, "buffer-duration", toClock(item.forward()), nullptr);
        Varispeed::setKeepPitch(s.varispeed, item.keepPitch());
        if (item.equalized()) s.eq.attach(s.stage);  // the stage is stopped: on for this item
        s.applyState();
    }
    s.reportControl();
}

std::shared_ptr<MediaItem> GstBackend::currentItem() const { return s_->item; }

double GstBackend::currentTime() const { return s_->position(); }

MediaBackend::TimeControl GstBackend::timeControl() const { return s_->control(); }

void GstBackend::play() {
    auto& s = *s_;
    s.playWanted = true;
    s.rate = s.defaultRate;
    s.ensureRate();
    s.applyState();
    s.reportControl();
}

void GstBackend::pause() {
    auto& s = *s_;
    s.playWanted = false;
    s.applyState();
    s.reportControl();
}

void GstBackend::seek(double seconds) { s_->request(seconds, {}); }

void GstBackend::seekExactly(double seconds, SeekDone done) { s_->request(seconds, std::move(done)); }

void GstBackend::setVolume(float volume) {
    auto& s = *s_;
    volume = std::clamp(volume, 0.0f, 1.0f);
    if (s.heardItem) return GainStage::set(s.volume, volume);  // ramped: the listener hears it
    GainStage::jump(s.volume, volume);
    if (s.item && s.target == GST_STATE_PAUSED && GainStage::touched(s.volume)) s.staleGain = true;
}

void GstBackend::setDefaultRate(float rate) { s_->defaultRate = rate; }

void GstBackend::setRate(float rate) {
    auto& s = *s_;
    s.rate = rate;
    s.ensureRate();
    s.applyState();
}

MediaBackend::LoopId GstBackend::addLoop(double from, double to, Callback looped) {
    auto& s = *s_;
    if (!s.item) return 0;
    LoopId id = s.nextLoop++;
    s.loop = State::Loop{id, from, to, std::move(looped)};
    // Arm the segment end now (a flushing seek where playback is), or with the
    // seek that starts the item.
    if (s.item->restartable()) {
        // Watched, not armed: opening the stream again here would only interrupt it.
        double at = s.position();
        s.segmentArmed = std::isfinite(at) && at < to;
    } else if (s.ready && !s.inflight && !s.held) {
        double at = s.position();
        if (std::isfinite(at) && at < to) s.request(at, {});
    } else if (!s.ready && !s.held) {
        s.held = State::Seek{0, {}};
    }
    if (!s.loopGuard) {
        s.loopGuard = s.dispatcher.every(std::chrono::milliseconds(50), [weak = std::weak_ptr<State>(s_)] {
            if (auto self = weak.lock()) self->guardLoop();
        });
    }
    return id;
}

void GstBackend::removeLoop(LoopId id) {
    auto& s = *s_;
    if (!s.loop || s.loop->id != id) return;
    s.loop.reset();
    if (s.loopGuard) s.dispatcher.cancel(s.loopGuard);
    s.loopGuard = 0;
    // Loops already queued behind the output would still be heard: start afresh
    // where playback is, to the end.
    if (s.item && s.item->restartable()) {
        s.segmentArmed = false;
    } else if (s.item && s.ready && s.segmentArmed && !s.inflight && !s.held) {
        double at = s.position();
        if (std::isfinite(at)) s.request(at, {});
    }
}

void GstBackend::setNext(std::shared_ptr<MediaItem> item, float volume) {
    auto& s = *s_;
    auto chosen = std::dynamic_pointer_cast<Item>(item);
    if (chosen && chosen == s.item) chosen.reset();  // an item plays once at a time
    std::lock_guard lock(s.nextLock);
    if (s.switching) {
        // Already handed to playbin: only its gain can still change.
        if (chosen == s.switching) GainStage::setForNext(s.volume, std::clamp(volume, 0.0f, 1.0f));
        return;
    }
    s.next = std::move(chosen);
    s.nextVolume = std::clamp(volume, 0.0f, 1.0f);
}

void GstBackend::watchAdvance(Advanced advanced) { s_->advanced = std::move(advanced); }

void GstBackend::watchTimeControl(Callback changed) { s_->timeControlChanged = std::move(changed); }

void GstBackend::watchEnd(Ended ended) { s_->ended = std::move(ended); }

GstElement* GstBackend::pipeline() const { return s_->playbin; }

GstElement* GstBackend::output() const { return s_->output; }

std::unique_ptr<MediaBackend> makeGstBackend(Dispatcher& dispatcher, EqualizerSettings& eq) {
    return std::make_unique<LazyBackend>([&dispatcher, &eq] { return std::make_unique<GstBackend>(dispatcher, eq); });
}

}  // namespace lumi
