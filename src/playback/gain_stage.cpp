// The output gain: an in-place filter that multiplies 32-bit float audio by a
// factor that moves in a short linear ramp towards the gain last asked for, so
// that volume, level, fade and sleep changes never step inside a buffer. At the
// stream start of a new group (a gapless switch) a gain prepared for it takes
// over at once: the first sample of the new item is already at its own level.
#include "playback/gain_stage.h"
#include "playback/stream_starts.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace {

struct GainState {
    // Written on any thread, read on the streaming thread.
    std::atomic<float> target{1};
    std::atomic<float> next{-1};
    std::atomic<float> heard{1};
    std::atomic<bool> jump{false};
    std::atomic<bool> touched{false};

    // Streaming thread only.
    float current = 1;
    bool fresh = true;  // no buffer since the start: the target applies from the first sample
    double rate = 48000;
    int channels = 2;
    bool isFloat = false;
    lumi::StreamStarts streams;
};

}  // namespace

struct LumiGainStage {
    GstAudioFilter parent;
    GainState* state;
};

struct LumiGainStageClass {
    GstAudioFilterClass parent_class;
};

G_DEFINE_TYPE(LumiGainStage, lumi_gain_stage, GST_TYPE_AUDIO_FILTER)

namespace {

GainState& stateOf(gpointer object) { return *reinterpret_cast<LumiGainStage*>(object)->state; }

gboolean setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    auto& s = stateOf(filter);
    const GstAudioFormatInfo* f = info->finfo;
    s.rate = std::max(GST_AUDIO_INFO_RATE(info), 1);
    s.channels = std::max(GST_AUDIO_INFO_CHANNELS(info), 1);
    s.isFloat = GST_AUDIO_FORMAT_INFO_IS_FLOAT(f) && GST_AUDIO_FORMAT_INFO_WIDTH(f) == 32 &&
                GST_AUDIO_FORMAT_INFO_ENDIANNESS(f) == G_BYTE_ORDER &&
                GST_AUDIO_INFO_LAYOUT(info) == GST_AUDIO_LAYOUT_INTERLEAVED;
    return TRUE;
}

GstFlowReturn transformInPlace(GstBaseTransform* trans, GstBuffer* buffer) {
    auto& s = stateOf(trans);
    float target = s.target.load();
    s.touched = true;
    if (s.jump.exchange(false) || s.fresh) {
        s.current = target;
        s.fresh = false;
    }
    if (!s.isFloat || (s.current == 1.0f && target == 1.0f)) {
        s.heard = s.current;
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_FLOW_OK;
    auto* samples = reinterpret_cast<float*>(map.data);
    std::size_t frames = map.size / sizeof(float) / static_cast<std::size_t>(s.channels);
    // The step per frame that covers the whole range in one ramp.
    const float step = static_cast<float>(1.0 / (lumi::GainStage::rampSeconds * s.rate));
    float g = s.current;
    for (std::size_t i = 0; i < frames; ++i) {
        if (g != target) g = g < target ? std::min(target, g + step) : std::max(target, g - step);
        float* frame = samples + i * static_cast<std::size_t>(s.channels);
        for (int c = 0; c < s.channels; ++c) frame[c] *= g;
    }
    s.current = g;
    s.heard = g;
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
}

gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    auto& s = stateOf(trans);
    if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
        bool another = s.streams.another(event);
        // The item's own stream start (however early the next one was prepared)
        // leaves the prepared gain for the next.
        float next = another ? s.next.exchange(-1) : -1.0f;
        if (next >= 0) {
            s.target = next;
            s.current = next;
        }
    }
    return GST_BASE_TRANSFORM_CLASS(lumi_gain_stage_parent_class)->sink_event(trans, event);
}

gboolean start(GstBaseTransform* trans) {
    auto& s = stateOf(trans);
    s.fresh = true;
    s.touched = false;
    s.streams.reset();
    s.next = -1;
    return TRUE;
}

void finalize(GObject* object) {
    delete reinterpret_cast<LumiGainStage*>(object)->state;
    G_OBJECT_CLASS(lumi_gain_stage_parent_class)->finalize(object);
}

}  // namespace

static void lumi_gain_stage_class_init(LumiGainStageClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Lumitone gain", "Filter/Effect/Audio",
                                          "Output gain with short ramps on 32-bit float audio", "Lumitone");
    auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->transform_ip = transformInPlace;
    transform->sink_event = sinkEvent;
    transform->start = start;
    auto* filter = GST_AUDIO_FILTER_CLASS(klass);
    filter->setup = setup;
    GstCaps* caps = gst_caps_from_string("audio/x-raw, format=(string)" GST_AUDIO_NE(F32)
                                         ", rate=" GST_AUDIO_RATE_RANGE ", channels=" GST_AUDIO_CHANNELS_RANGE
                                         ", layout=(string)interleaved");
    gst_audio_filter_class_add_pad_templates(filter, caps);
    gst_caps_unref(caps);
}

static void lumi_gain_stage_init(LumiGainStage* self) {
    self->state = new GainState;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

namespace lumi::GainStage {

GstElement* make() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        gst_element_register(nullptr, factoryName, GST_RANK_NONE, lumi_gain_stage_get_type());
    });
    return gst_element_factory_make(factoryName, nullptr);
}

void set(GstElement* stage, float gain) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_gain_stage_get_type())) return;
    stateOf(stage).target = std::clamp(std::isfinite(gain) ? gain : 0.0f, 0.0f, 1.0f);
}

void jump(GstElement* stage, float gain) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_gain_stage_get_type())) return;
    auto& s = stateOf(stage);
    s.target = std::clamp(std::isfinite(gain) ? gain : 0.0f, 0.0f, 1.0f);
    s.jump = true;
}

void setForNext(GstElement* stage, float gain) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_gain_stage_get_type())) return;
    stateOf(stage).next = gain < 0 ? -1.0f : std::min(gain, 1.0f);
}

bool touched(GstElement* stage) {
    return G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_gain_stage_get_type()) && stateOf(stage).touched.load();
}

float heard(GstElement* stage) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_gain_stage_get_type())) return 0;
    return stateOf(stage).heard.load();
}

}  // namespace lumi::GainStage
