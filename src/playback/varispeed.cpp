// Varispeed that sounds clean: instead of letting the sink drop and repeat
// samples, the stage resamples the audio by the speed (a speed of 1.5 turns
// 1.5 seconds of track into 1 second of output, every tone 1.5 times higher)
// and, like a time stretcher, turns the segment's rate into its applied rate, so
// running time flows at the wall clock while stream time stays track time.
#include "playback/varispeed.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace {

struct VarispeedState {
    std::atomic<bool> keepPitch{false};

    // Streaming thread only.
    GstAudioInfo info{};
    bool active = false;  // this stage resamples the current segment
    double scale = 1;
    GstSegment in{};
    GstSegment out{};
    GstAudioResampler* resampler = nullptr;
    GstClockTime base = GST_CLOCK_TIME_NONE;  // output time of the first frame since `base` was set
    guint64 produced = 0;                      // frames put out since then

    void dropResampler() {
        if (resampler) gst_audio_resampler_free(resampler);
        resampler = nullptr;
    }
    void restart() {
        if (resampler) gst_audio_resampler_reset(resampler);
        base = GST_CLOCK_TIME_NONE;
        produced = 0;
    }
    bool makeResampler() {
        dropResampler();
        int rate = GST_AUDIO_INFO_RATE(&info);
        int channels = GST_AUDIO_INFO_CHANNELS(&info);
        if (rate <= 0 || channels <= 0) return false;
        // The input is read as if it had been recorded at rate × speed.
        int inRate = static_cast<int>(std::lround(rate * scale));
        GstStructure* options = gst_structure_new_empty("options");
        gst_audio_resampler_options_set_quality(GST_AUDIO_RESAMPLER_METHOD_KAISER, GST_AUDIO_RESAMPLER_QUALITY_DEFAULT,
                                                inRate, rate, options);
        resampler = gst_audio_resampler_new(GST_AUDIO_RESAMPLER_METHOD_KAISER, GST_AUDIO_RESAMPLER_FLAG_NONE,
                                            GST_AUDIO_FORMAT_F32, channels, inRate, rate, options);
        gst_structure_free(options);
        restart();
        return resampler != nullptr;
    }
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
    bool passthrough = !s.active || !s.resampler;
    if (bool(gst_base_transform_is_passthrough(trans)) != passthrough)
        gst_base_transform_set_passthrough(trans, passthrough);
}

gboolean setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    auto& s = stateOf(filter);
    s.info = *info;
    if (s.active) s.makeResampler();
    settle(GST_BASE_TRANSFORM(filter));
    return TRUE;
}

gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    auto& s = stateOf(trans);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT: {
        GstSegment segment;
        gst_event_copy_segment(event, &segment);
        bool take = segment.format == GST_FORMAT_TIME && segment.rate > 0 && std::abs(segment.rate - 1.0) > 1e-9 &&
                    !s.keepPitch.load();
        s.active = take;
        if (take) {
            if (s.scale != segment.rate || !s.resampler) {
                s.scale = segment.rate;
                s.makeResampler();
            } else {
                s.restart();
            }
            s.in = segment;
            GstSegment out = segment;
            out.applied_rate = segment.rate * segment.applied_rate;
            out.rate = 1.0;
            if (GST_CLOCK_TIME_IS_VALID(segment.stop))
                out.stop = segment.start + guint64((segment.stop - segment.start) / segment.rate);
            if (GST_CLOCK_TIME_IS_VALID(segment.position) && segment.position >= segment.start)
                out.position = segment.start + guint64((segment.position - segment.start) / segment.rate);
            if (GST_CLOCK_TIME_IS_VALID(segment.duration))
                out.duration = guint64(segment.duration / segment.rate);
            s.out = out;
            GstEvent* replaced = gst_event_new_segment(&out);
            gst_event_set_seqnum(replaced, gst_event_get_seqnum(event));
            gst_event_unref(event);
            event = replaced;
        } else {
            s.dropResampler();
        }
        settle(trans);
        break;
    }
    case GST_EVENT_FLUSH_STOP:
        s.restart();
        break;
    default:
        break;
    }
    return GST_BASE_TRANSFORM_CLASS(lumi_varispeed_parent_class)->sink_event(trans, event);
}

gboolean transformSize(GstBaseTransform* trans, GstPadDirection direction, GstCaps*, gsize size, GstCaps*,
                       gsize* othersize) {
    auto& s = stateOf(trans);
    gsize frameSize = std::max(GST_AUDIO_INFO_BPF(&s.info), 1);
    gsize frames = size / frameSize;
    if (!s.active || !s.resampler) {
        *othersize = size;
    } else if (direction == GST_PAD_SINK) {
        *othersize = gst_audio_resampler_get_out_frames(s.resampler, frames) * frameSize;
    } else {
        *othersize = gst_audio_resampler_get_in_frames(s.resampler, frames) * frameSize;
    }
    return TRUE;
}

GstFlowReturn resample(GstBaseTransform* trans, GstBuffer* inbuf, GstBuffer* outbuf) {
    auto& s = stateOf(trans);
    if (!s.resampler) return GST_FLOW_OK;
    gsize frameSize = std::max(GST_AUDIO_INFO_BPF(&s.info), 1);

    if (GST_BUFFER_IS_DISCONT(inbuf)) s.restart();
    if (!GST_CLOCK_TIME_IS_VALID(s.base) && GST_BUFFER_PTS_IS_VALID(inbuf)) {
        // Track time to running time at the speed, to the output segment's time.
        guint64 running = gst_segment_to_running_time(&s.in, GST_FORMAT_TIME, GST_BUFFER_PTS(inbuf));
        if (GST_CLOCK_TIME_IS_VALID(running)) {
            s.base = gst_segment_position_from_running_time(&s.out, GST_FORMAT_TIME, running);
            s.produced = 0;
        }
    }

    GstMapInfo in, out;
    if (!gst_buffer_map(inbuf, &in, GST_MAP_READ)) return GST_FLOW_ERROR;
    if (!gst_buffer_map(outbuf, &out, GST_MAP_WRITE)) {
        gst_buffer_unmap(inbuf, &in);
        return GST_FLOW_ERROR;
    }
    gsize inFrames = in.size / frameSize;
    gsize outFrames = std::min(gst_audio_resampler_get_out_frames(s.resampler, inFrames), out.size / frameSize);
    gpointer inPlanes[1] = {in.data};
    gpointer outPlanes[1] = {out.data};
    gst_audio_resampler_resample(s.resampler, inPlanes, inFrames, outPlanes, outFrames);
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
    s.active = false;
    s.scale = 1;
    s.restart();
    auto* parent = GST_BASE_TRANSFORM_CLASS(lumi_varispeed_parent_class);
    return parent->stop ? parent->stop(trans) : TRUE;
}

void finalize(GObject* object) {
    auto* state = reinterpret_cast<LumiVarispeed*>(object)->state;
    state->dropResampler();
    delete state;
    G_OBJECT_CLASS(lumi_varispeed_parent_class)->finalize(object);
}

}  // namespace

static void lumi_varispeed_class_init(LumiVarispeedClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Lumitone varispeed", "Filter/Effect/Audio",
                                          "Plays at the segment's rate by resampling, pitch following speed",
                                          "Lumitone");
    auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->sink_event = sinkEvent;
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

void setKeepPitch(GstElement* stage, bool keep) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_varispeed_get_type())) stateOf(stage).keepPitch = keep;
}

}  // namespace lumi::Varispeed
