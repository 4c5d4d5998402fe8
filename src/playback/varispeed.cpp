// Varispeed that sounds clean: instead of letting the sink drop and repeat
// samples, the stage resamples the audio by the speed (a speed of 1.5 turns
// 1.5 seconds of track into 1 second of output, every tone 1.5 times higher)
// and, like a time stretcher, turns the speed into the segment's applied rate,
// so running time flows at the wall clock while stream time stays track time.
//
// The speed is live: a change is made at the next buffer by a new segment, not
// by a flushing seek, so a dragged speed slider is heard without dropouts.
// Upstream plays at rate 1; the stage keeps the map from upstream's running time
// to its own (out = mapOut + (in - mapIn) / speed), moved on at each change, so
// the segments upstream sends later (a loop's next round, the next track of a
// gapless join) continue the running time the sink has seen.
#include "playback/varispeed.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The stretcher goes to passthrough at a rate of exactly 1, leaving what it
// had queued to come out, stale, when it is next used (and dropping it now: a
// jump in the sound; a flush does not empty it either). Once used it is kept at
// work at this rate instead, which it plays as 1, until the pipeline stops.
constexpr double nearlyOne = 1 + 1e-6;

double seconds(GstClockTime t) { return double(t) / GST_SECOND; }
GstClockTime clockOf(double seconds) { return GstClockTime(std::llround(std::max(0.0, seconds) * GST_SECOND)); }

struct VarispeedState {
    std::atomic<bool> keepPitch{false};
    std::atomic<double> wanted{1.0};

    // Streaming thread only.
    GstAudioInfo info{};
    bool haveSegment = false;  // a time segment at rate 1 came from upstream since the last flush
    bool keep = false;         // the running segment leaves the rate to the stretcher
    bool stretched = false;    // the stretcher was handed a rate other than 1 since the stage started
    double rate = 1;           // the speed of the running segment
    double slope = 1;          // the rate the sink plays the running segment at (for the stretcher, its rate)
    GstSegment in{};
    GstSegment out{};
    double mapIn = 0, mapOut = 0;  // running times, seconds
    GstElement* stretcher = nullptr;  // the element after this one, when known
    GstAudioResampler* resampler = nullptr;  // the pitch follows: this resamples
    GstClockTime base = GST_CLOCK_TIME_NONE;  // output time of the first frame since `base` was set
    guint64 produced = 0;                      // frames put out since then
    // A change that starts the resampler or the stretcher, to be made inside the
    // next buffer: its first frames go out as they are, fading out, then the
    // new segment, then the rest.
    GstEvent* pending = nullptr;
    guint fadeFrames = 0;
    // The last frames passed through while not resampling, to start the
    // resampler's filter with; and how many of its first output frames repeat
    // them (dropped).
    std::vector<float> history;
    gsize discard = 0;

    void dropPending() {
        if (pending) gst_event_unref(pending);
        pending = nullptr;
        fadeFrames = 0;
    }

    void dropResampler() {
        if (resampler) gst_audio_resampler_free(resampler);
        resampler = nullptr;
    }
    void restart() {
        if (resampler) gst_audio_resampler_reset(resampler);
        base = GST_CLOCK_TIME_NONE;
        produced = 0;
        history.clear();
        discard = 0;
    }
    static constexpr gsize historyFrames = 256;
    void remember(GstBuffer* buffer) {
        int channels = std::max(GST_AUDIO_INFO_CHANNELS(&info), 1);
        gsize most = historyFrames * channels;
        gsize size = gst_buffer_get_size(buffer) / sizeof(float);
        gsize take = std::min(size, most);
        gsize old = history.size();
        history.resize(old + take);
        gst_buffer_extract(buffer, (size - take) * sizeof(float), history.data() + old, take * sizeof(float));
        if (history.size() > most) history.erase(history.begin(), history.end() - most);
    }
    // A new resampler, its filter filled with the frames just passed through so
    // that it goes on from them without starting from silence. Its output
    // frames fall at input positions k × in/out from the first frame fed in;
    // the history's length is chosen so that one falls (nearly) on the first
    // frame not yet out, and every one before it is dropped.
    void startResampler() {
        std::vector<float> past = std::move(history);
        makeResampler();
        if (!resampler) return;
        int channels = std::max(GST_AUDIO_INFO_CHANNELS(&info), 1);
        gsize have = past.size() / channels;
        gsize least = gst_audio_resampler_get_max_latency(resampler) + 1;
        if (have < least) return;
        gint64 inHz = inRate(rate), outHz = GST_AUDIO_INFO_RATE(&info);
        gsize best = have, bestError = gsize(inHz);
        for (gsize h = least; h <= have; ++h) {
            gint64 k = (gint64(h) * outHz + inHz - 1) / inHz;  // the first output at or after frame h
            auto error = gsize(k * inHz - gint64(h) * outHz);  // how far after it, in 1/out frames
            if (error < bestError) best = h, bestError = error;
        }
        const float* from = past.data() + (have - best) * channels;
        gsize outFrames = gst_audio_resampler_get_out_frames(resampler, best);
        std::vector<float> scratch((outFrames + 1) * channels);
        gpointer inPlanes[1] = {const_cast<float*>(from)};
        gpointer outPlanes[1] = {scratch.data()};
        gst_audio_resampler_resample(resampler, inPlanes, best, outPlanes, outFrames);
        gsize all = gsize((gint64(best) * outHz + inHz - 1) / inHz);
        discard = all > outFrames ? all - outFrames : 0;
    }
    // The input is read as if it had been recorded at rate × speed.
    int inRate(double speed) const { return static_cast<int>(std::lround(GST_AUDIO_INFO_RATE(&info) * speed)); }
    bool makeResampler() {
        dropResampler();
        int outRate = GST_AUDIO_INFO_RATE(&info);
        int channels = GST_AUDIO_INFO_CHANNELS(&info);
        if (outRate <= 0 || channels <= 0) return false;
        GstStructure* options = gst_structure_new_empty("options");
        gst_audio_resampler_options_set_quality(GST_AUDIO_RESAMPLER_METHOD_KAISER, GST_AUDIO_RESAMPLER_QUALITY_DEFAULT,
                                                inRate(rate), outRate, options);
        // Variable rate: a new speed is an update of the running filter, not a new one.
        resampler = gst_audio_resampler_new(GST_AUDIO_RESAMPLER_METHOD_KAISER, GST_AUDIO_RESAMPLER_FLAG_VARIABLE_RATE,
                                            GST_AUDIO_FORMAT_F32, channels, inRate(rate), outRate, options);
        gst_structure_free(options);
        restart();
        return resampler != nullptr;
    }
    void updateResampler() {
        if (!resampler) {
            makeResampler();
        } else {
            gst_audio_resampler_update(resampler, inRate(rate), GST_AUDIO_INFO_RATE(&info), nullptr);
        }
    }
    // The rate handed to the stretcher for the current speed.
    double tempoRate() {
        if (rate != 1.0) stretched = true;
        return rate != 1.0 ? rate : stretched ? nearlyOne : 1.0;
    }
    // How far the stretcher's output lags its input (its queue), as it computes it.
    GstClockTime tempoLatency() const {
        int sampleRate = GST_AUDIO_INFO_RATE(&info);
        if (!stretcher || sampleRate <= 0) return 0;
        GObjectClass* klass = G_OBJECT_GET_CLASS(stretcher);
        if (!g_object_class_find_property(klass, "stride") || !g_object_class_find_property(klass, "overlap") ||
            !g_object_class_find_property(klass, "search"))
            return 0;
        guint stride = 0, search = 0;
        gdouble overlap = 0;
        g_object_get(stretcher, "stride", &stride, "overlap", &overlap, "search", &search, nullptr);
        auto framesStride = guint(stride * sampleRate / 1000.0);
        auto framesOverlap = guint(framesStride * overlap);
        guint framesSearch = framesOverlap <= 1 ? 0 : guint(search * sampleRate / 1000.0);
        return gst_util_uint64_scale(framesSearch + framesStride + framesOverlap, GST_SECOND, sampleRate);
    }
    double inRunning(GstClockTime position) const {
        guint64 running = 0;
        if (gst_segment_to_running_time_full(&in, GST_FORMAT_TIME, position, &running) < 0) return -seconds(running);
        return seconds(running);
    }
    double outRunning(double inRunning) const { return mapOut + (inRunning - mapIn) / slope; }
};

}  // namespace

struct LumiVarispeed {
    GstAudioFilter parent;
    VarispeedState* state;
};

struct LumiVarispeedClass {
    GstAudioFilterClass parent_class;
};

G_DEFINE_TYPE(LumiVarispeed, lumi_varispeed, GST_TYPE_AUDIO_FILTER)

namespace {

VarispeedState& stateOf(gpointer object) { return *reinterpret_cast<LumiVarispeed*>(object)->state; }

void settle(GstBaseTransform* trans) {
    auto& s = stateOf(trans);
    bool passthrough = !s.resampler;
    if (bool(gst_base_transform_is_passthrough(trans)) != passthrough)
        gst_base_transform_set_passthrough(trans, passthrough);
}

void findStretcher(GstBaseTransform* trans) {
    auto& s = stateOf(trans);
    if (s.stretcher) return;
    if (GstPad* peer = gst_pad_get_peer(GST_BASE_TRANSFORM_SRC_PAD(trans))) {
        // Weak: the element lives in the same bin as this one.
        if (GstElement* next = gst_pad_get_parent_element(peer)) {
            s.stretcher = next;
            gst_object_unref(next);
        }
        gst_object_unref(peer);
    }
}

gboolean setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    auto& s = stateOf(filter);
    bool sameRate = GST_AUDIO_INFO_RATE(&s.info) == GST_AUDIO_INFO_RATE(info) &&
                    GST_AUDIO_INFO_CHANNELS(&s.info) == GST_AUDIO_INFO_CHANNELS(info);
    s.info = *info;
    if (s.resampler && !sameRate) s.makeResampler();
    settle(GST_BASE_TRANSFORM(filter));
    return TRUE;
}

// The output segment for a segment from upstream, continuing the running time.
GstSegment following(VarispeedState& s, const GstSegment& segment) {
    // Upstream's running time where this segment begins; the map follows it
    // there at the old speed (after a flush both start again at 0).
    double inBase = seconds(segment.base);
    double mapped = s.haveSegment ? s.outRunning(inBase) : inBase;
    s.in = segment;
    s.mapIn = inBase;
    s.mapOut = std::max(0.0, mapped);
    bool stretching = s.haveSegment && s.keep && s.out.rate != 1.0;
    s.rate = s.wanted.load();
    s.keep = s.keepPitch.load();
    s.haveSegment = true;

    GstSegment out = segment;
    out.base = clockOf(s.mapOut);
    if (s.keep) {
        s.dropResampler();
        out.rate = s.tempoRate();
        s.slope = out.rate;
        // Without a flush (a loop's next round) the stretcher still holds the
        // end of the segment before and puts that out first: the segment starts
        // that much earlier, so that it is stamped as continuing the running
        // time rather than over it.
        GstClockTime lag = stretching && out.rate != 1.0 ? s.tempoLatency() : 0;
        if (lag && out.start >= lag && out.time >= lag && out.offset == 0) {
            out.start -= lag;
            out.time -= lag;
            if (GST_CLOCK_TIME_IS_VALID(out.position)) out.position = std::max(out.position, lag) - lag;
            out.base = clockOf(s.mapOut - seconds(lag) / out.rate);
        }
        return out;
    }
    s.slope = s.rate;
    if (s.rate == 1.0 && !s.resampler) return out;
    // Resampling: kept on at rate 1 once used, so that a speed dragged through
    // 1 does not drop what the filter holds.
    s.updateResampler();
    s.base = GST_CLOCK_TIME_NONE;
    s.produced = 0;
    out.rate = 1.0;
    out.applied_rate = segment.applied_rate * s.rate;
    out.offset = guint64(segment.offset / s.rate);
    if (GST_CLOCK_TIME_IS_VALID(segment.stop))
        out.stop = segment.start + guint64((segment.stop - segment.start) / s.rate);
    if (GST_CLOCK_TIME_IS_VALID(segment.position) && segment.position >= segment.start)
        out.position = segment.start + guint64((segment.position - segment.start) / s.rate);
    if (GST_CLOCK_TIME_IS_VALID(segment.duration)) out.duration = guint64(segment.duration / s.rate);
    return out;
}

gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    auto& s = stateOf(trans);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT: {
        findStretcher(trans);
        GstSegment segment;
        gst_event_copy_segment(event, &segment);
        if (segment.format != GST_FORMAT_TIME || segment.rate != 1.0) {
            // Not ours to play at a speed: as it comes.
            s.haveSegment = false;
            s.dropResampler();
            settle(trans);
            break;
        }
        GstSegment out = following(s, segment);
        GstEvent* replaced = gst_event_new_segment(&out);
        gst_event_set_seqnum(replaced, gst_event_get_seqnum(event));
        gst_event_unref(event);
        event = replaced;
        s.out = out;
        settle(trans);
        break;
    }
    case GST_EVENT_FLUSH_STOP:
        // Running time starts again; at the normal speed nothing needs the
        // resampler or the stretcher until the speed changes.
        s.haveSegment = false;
        s.mapIn = s.mapOut = 0;
        s.restart();
        s.dropPending();
        if (s.wanted.load() == 1.0) s.dropResampler();
        break;
    default:
        break;
    }
    bool replaced = GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && s.haveSegment;
    gboolean handled = GST_BASE_TRANSFORM_CLASS(lumi_varispeed_parent_class)->sink_event(trans, event);
    // The base class keeps the segment it passed on as the input's, and the
    // audio filter clips input buffers by it: it must be the input's own.
    if (replaced) trans->segment = s.in;
    return handled;
}

// Frames faded out before the resampler or the stretcher takes over: both start
// from silence (an empty filter, an empty overlap), so the sound they leave
// must end there too, not step to it.
constexpr double fadeSeconds = 0.003;

// A new speed, at this buffer: a new segment from where the output is, at the
// running time and track position it has reached.
void beforeTransform(GstBaseTransform* trans, GstBuffer* buffer) {
    auto& s = stateOf(trans);
    double want = s.wanted.load();
    bool change = s.haveSegment && want != s.rate && GST_BUFFER_PTS_IS_VALID(buffer) && !s.pending;
    if (!change) {
        if (!s.keep && !s.resampler) s.remember(buffer);
        return;
    }
    GstClockTime at = GST_BUFFER_PTS(buffer);
    int sampleRate = GST_AUDIO_INFO_RATE(&s.info);
    gsize frameSize = std::max(GST_AUDIO_INFO_BPF(&s.info), 1);
    // From passing through to processing: the change is made a fade's length into this buffer.
    bool starts = s.keep && s.out.rate == 1.0 && want != 1.0;
    guint fade = 0;
    if (starts && sampleRate > 0) {
        fade = std::min<guint>(guint(fadeSeconds * sampleRate), guint(gst_buffer_get_size(buffer) / frameSize));
        at += gst_util_uint64_scale_int(fade, GST_SECOND, sampleRate);
    }
    GstSegment next = s.out;
    GstClockTime from = at;  // where the new segment starts, in the output's time
    double mapIn = 0;
    if (s.keep) {
        double before = s.out.rate;
        s.rate = want;
        double after = s.tempoRate();
        if (after == before) return;
        // The stretcher's output lags its input by its queue: the new rate
        // starts with what it puts out next, stamped as it would have been.
        GstClockTime lag = before != 1.0 ? s.tempoLatency() : 0;
        from = at > s.out.start + lag ? at - lag : s.out.start;
        next.rate = after;
        s.slope = after;
        mapIn = s.inRunning(from);
    } else {
        if (s.resampler && GST_CLOCK_TIME_IS_VALID(s.base)) {
            from = s.base + gst_util_uint64_scale_int(s.produced, GST_SECOND, sampleRate);
        } else {
            GstClockTime running = clockOf(s.outRunning(s.inRunning(at)));
            from = gst_segment_position_from_running_time(&s.out, GST_FORMAT_TIME, running);
            if (!GST_CLOCK_TIME_IS_VALID(from)) from = s.out.start;
        }
        s.rate = want;
        s.slope = want;
        next.rate = 1.0;
        next.applied_rate = s.in.applied_rate * want;
        next.stop = GST_CLOCK_TIME_IS_VALID(s.in.stop) && s.in.stop > at
                        ? from + guint64((s.in.stop - at) / want)
                        : (GST_CLOCK_TIME_IS_VALID(s.in.stop) ? from : GST_CLOCK_TIME_NONE);
        mapIn = s.inRunning(at);
    }
    GstClockTime running = gst_segment_to_running_time(&s.out, GST_FORMAT_TIME, from);
    GstClockTime track = gst_segment_to_stream_time(&s.out, GST_FORMAT_TIME, from);
    next.base = GST_CLOCK_TIME_IS_VALID(running) ? running : s.out.base;
    next.time = GST_CLOCK_TIME_IS_VALID(track) ? track : s.out.time;
    next.start = from;
    next.position = from;
    next.offset = 0;
    next.duration = GST_CLOCK_TIME_NONE;
    s.mapIn = mapIn;
    s.mapOut = seconds(next.base);
    if (!s.keep) {
        if (s.resampler) {
            s.updateResampler();
        } else {
            s.startResampler();
        }
        s.base = from;
        s.produced = 0;
    }
    s.out = next;
    GstEvent* event = gst_event_new_segment(&next);
    if (starts) {
        s.pending = event;
        s.fadeFrames = fade;
        // This buffer goes through transform(), which makes the change inside it.
        if (gst_base_transform_is_passthrough(trans)) gst_base_transform_set_passthrough(trans, FALSE);
        return;
    }
    settle(trans);
    gst_pad_push_event(GST_BASE_TRANSFORM_SRC_PAD(trans), event);
}

gboolean transformSize(GstBaseTransform* trans, GstPadDirection direction, GstCaps*, gsize size, GstCaps*,
                       gsize* othersize) {
    auto& s = stateOf(trans);
    gsize frameSize = std::max(GST_AUDIO_INFO_BPF(&s.info), 1);
    gsize frames = size / frameSize;
    if (!s.resampler) {
        *othersize = size;
    } else if (direction == GST_PAD_SINK) {
        *othersize = gst_audio_resampler_get_out_frames(s.resampler, frames) * frameSize;
    } else {
        *othersize = gst_audio_resampler_get_in_frames(s.resampler, frames) * frameSize;
    }
    return TRUE;
}

// The first frames of `inbuf`, fading out, pushed as they are.
GstFlowReturn pushFadeOut(GstBaseTransform* trans, GstBuffer* inbuf, guint frames) {
    auto& s = stateOf(trans);
    gsize frameSize = std::max(GST_AUDIO_INFO_BPF(&s.info), 1);
    int channels = std::max(GST_AUDIO_INFO_CHANNELS(&s.info), 1);
    int sampleRate = GST_AUDIO_INFO_RATE(&s.info);
    if (frames == 0 || sampleRate <= 0) return GST_FLOW_OK;
    GstBuffer* part = gst_buffer_new_allocate(nullptr, frames * frameSize, nullptr);
    GstMapInfo map;
    gst_buffer_map(part, &map, GST_MAP_WRITE);
    gst_buffer_extract(inbuf, 0, map.data, frames * frameSize);
    auto* samples = reinterpret_cast<float*>(map.data);
    for (guint i = 0; i < frames; ++i) {
        float gain = 1.0f - float(i + 1) / float(frames);
        for (int c = 0; c < channels; ++c) samples[i * channels + c] *= gain;
    }
    gst_buffer_unmap(part, &map);
    GST_BUFFER_PTS(part) = GST_BUFFER_PTS(inbuf);
    GST_BUFFER_DURATION(part) = gst_util_uint64_scale_int(frames, GST_SECOND, sampleRate);
    return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(trans), part);
}

GstFlowReturn resample(GstBaseTransform* trans, GstBuffer* inbuf, GstBuffer* outbuf) {
    auto& s = stateOf(trans);
    gsize frameSize = std::max(GST_AUDIO_INFO_BPF(&s.info), 1);
    gsize skip = 0;  // input frames already out
    if (s.pending) {
        GstFlowReturn pushed = pushFadeOut(trans, inbuf, s.fadeFrames);
        skip = s.fadeFrames;
        GstEvent* event = s.pending;
        s.pending = nullptr;
        s.fadeFrames = 0;
        gst_pad_push_event(GST_BASE_TRANSFORM_SRC_PAD(trans), event);
        settle(trans);
        if (pushed != GST_FLOW_OK) return pushed;
        if (!s.resampler) {
            // The stretcher takes the rest as it comes.
            gsize size = gst_buffer_get_size(inbuf) - skip * frameSize;
            GstMapInfo out;
            if (!gst_buffer_map(outbuf, &out, GST_MAP_WRITE)) return GST_FLOW_ERROR;
            gst_buffer_extract(inbuf, skip * frameSize, out.data, std::min<gsize>(size, out.size));
            gst_buffer_unmap(outbuf, &out);
            gst_buffer_set_size(outbuf, std::min<gsize>(size, gst_buffer_get_size(outbuf)));
            if (size == 0) return GST_BASE_TRANSFORM_FLOW_DROPPED;
            GST_BUFFER_PTS(outbuf) = s.out.start;
            GST_BUFFER_DURATION(outbuf) =
                gst_util_uint64_scale_int(size / frameSize, GST_SECOND, GST_AUDIO_INFO_RATE(&s.info));
            return GST_FLOW_OK;
        }
    }
    if (!s.resampler) return GST_FLOW_OK;

    // A discontinuity (a loop's next round, the next track) is stamped afresh,
    // but the filter runs on through it: reset, it would start from silence.
    if (GST_BUFFER_IS_DISCONT(inbuf) && skip == 0) s.base = GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(s.base) && GST_BUFFER_PTS_IS_VALID(inbuf)) {
        // Track time to running time at the speed, to the output segment's time.
        GstClockTime running = clockOf(s.outRunning(s.inRunning(GST_BUFFER_PTS(inbuf))));
        s.base = gst_segment_position_from_running_time(&s.out, GST_FORMAT_TIME, running);
        s.produced = 0;
    }

    GstMapInfo in, out;
    if (!gst_buffer_map(inbuf, &in, GST_MAP_READ)) return GST_FLOW_ERROR;
    if (!gst_buffer_map(outbuf, &out, GST_MAP_WRITE)) {
        gst_buffer_unmap(inbuf, &in);
        return GST_FLOW_ERROR;
    }
    gsize inFrames = in.size / frameSize - std::min(skip, in.size / frameSize);
    gsize outFrames = std::min(gst_audio_resampler_get_out_frames(s.resampler, inFrames), out.size / frameSize);
    gpointer inPlanes[1] = {in.data + skip * frameSize};
    gpointer outPlanes[1] = {out.data};
    gst_audio_resampler_resample(s.resampler, inPlanes, inFrames, outPlanes, outFrames);
    if (s.discard > 0) {
        gsize drop = std::min(s.discard, outFrames);
        memmove(out.data, out.data + drop * frameSize, (outFrames - drop) * frameSize);
        outFrames -= drop;
        s.discard -= drop;
    }
    gst_buffer_unmap(outbuf, &out);
    gst_buffer_unmap(inbuf, &in);
    gst_buffer_set_size(outbuf, outFrames * frameSize);
    if (outFrames == 0) return GST_BASE_TRANSFORM_FLOW_DROPPED;

    int rate = GST_AUDIO_INFO_RATE(&s.info);
    if (GST_CLOCK_TIME_IS_VALID(s.base)) {
        GST_BUFFER_PTS(outbuf) = s.base + gst_util_uint64_scale_int(s.produced, GST_SECOND, rate);
        GST_BUFFER_DURATION(outbuf) = gst_util_uint64_scale_int(s.produced + outFrames, GST_SECOND, rate) -
                                      gst_util_uint64_scale_int(s.produced, GST_SECOND, rate);
    } else {
        GST_BUFFER_PTS(outbuf) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(outbuf) = gst_util_uint64_scale_int(outFrames, GST_SECOND, rate);
    }
    GST_BUFFER_OFFSET(outbuf) = GST_BUFFER_OFFSET_NONE;
    GST_BUFFER_OFFSET_END(outbuf) = GST_BUFFER_OFFSET_NONE;
    s.produced += outFrames;
    return GST_FLOW_OK;
}

gboolean stop(GstBaseTransform* trans) {
    auto& s = stateOf(trans);
    s.dropResampler();
    s.dropPending();
    s.haveSegment = false;
    s.stretched = false;
    s.rate = 1;
    s.slope = 1;
    s.mapIn = s.mapOut = 0;
    s.restart();
    auto* parent = GST_BASE_TRANSFORM_CLASS(lumi_varispeed_parent_class);
    return parent->stop ? parent->stop(trans) : TRUE;
}

void finalize(GObject* object) {
    auto* state = reinterpret_cast<LumiVarispeed*>(object)->state;
    state->dropResampler();
    state->dropPending();
    delete state;
    G_OBJECT_CLASS(lumi_varispeed_parent_class)->finalize(object);
}

}  // namespace

static void lumi_varispeed_class_init(LumiVarispeedClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Lumitone varispeed", "Filter/Effect/Audio",
                                          "Plays at a live speed by resampling, pitch following speed",
                                          "Lumitone");
    auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->sink_event = sinkEvent;
    transform->before_transform = beforeTransform;
    transform->transform_size = transformSize;
    transform->transform = resample;
    transform->stop = stop;
    transform->passthrough_on_same_caps = FALSE;
    auto* filter = GST_AUDIO_FILTER_CLASS(klass);
    filter->setup = setup;
    GstCaps* caps = gst_caps_from_string("audio/x-raw, format=(string)" GST_AUDIO_NE(F32) ", rate=" GST_AUDIO_RATE_RANGE
                                         ", channels=" GST_AUDIO_CHANNELS_RANGE ", layout=(string)interleaved");
    gst_audio_filter_class_add_pad_templates(filter, caps);
    gst_caps_unref(caps);
}

static void lumi_varispeed_init(LumiVarispeed* self) {
    self->state = new VarispeedState;
    gst_segment_init(&self->state->in, GST_FORMAT_TIME);
    gst_segment_init(&self->state->out, GST_FORMAT_TIME);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

namespace lumi::Varispeed {

GstElement* make() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        gst_element_register(nullptr, factoryName, GST_RANK_NONE, lumi_varispeed_get_type());
    });
    return gst_element_factory_make(factoryName, nullptr);
}

void setRate(GstElement* stage, double rate) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_varispeed_get_type()) && rate > 0) stateOf(stage).wanted = rate;
}

void setKeepPitch(GstElement* stage, bool keep) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_varispeed_get_type())) stateOf(stage).keepPitch = keep;
}

}  // namespace lumi::Varispeed
