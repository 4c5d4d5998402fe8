// The equalizer's place in the GStreamer pipeline: an in-place audio filter that
// runs EqualizerSettings::Filters over every buffer of 32-bit float audio.
//
// An "item" is what plays through the stage between its start and either its
// stop (the pipeline leaving PAUSED, as it does when the player changes the
// URI) or a stream-start of another stream group (a gapless switch). attach()
// turns the stage on for the item playing now, or for the next one to start
// when the stage is stopped; the item's end turns it off again. Seeks and a
// replay after end-of-stream keep it on.
#include "playback/equalizer_stage.h"
#include "playback/stream_starts.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using lumi::AudioBuffer;
using lumi::AudioFormat;
using lumi::EqualizerSettings;

struct StageState {
    // Written by attach() on the main thread, read on the streaming thread.
    std::atomic<EqualizerSettings*> settings{nullptr};
    std::atomic<bool> armed{false};
    std::atomic<std::uint64_t> attaches{0};
    std::atomic<int> nextArmed{-1};  // for the next stream group: -1 unset, else 0 or 1

    // Streaming thread only (and the state changes, which GStreamer serialises with it).
    std::optional<EqualizerSettings::Filters> filters;
    std::uint64_t seenAttaches = 0;
    AudioFormat format;
    std::vector<AudioBuffer> buffers;
    lumi::StreamStarts streams;
};

}  // namespace

struct LumiEqualizerStage {
    GstAudioFilter parent;
    StageState* state;
};

struct LumiEqualizerStageClass {
    GstAudioFilterClass parent_class;
};

G_DEFINE_TYPE(LumiEqualizerStage, lumi_equalizer_stage, GST_TYPE_AUDIO_FILTER)

namespace {

StageState& stateOf(gpointer object) { return *reinterpret_cast<LumiEqualizerStage*>(object)->state; }

gboolean setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    auto& s = stateOf(filter);
    const GstAudioFormatInfo* f = info->finfo;
    s.format = AudioFormat{
        .sampleRate = static_cast<double>(GST_AUDIO_INFO_RATE(info)),
        .isFloat = GST_AUDIO_FORMAT_INFO_IS_FLOAT(f) && GST_AUDIO_FORMAT_INFO_ENDIANNESS(f) == G_BYTE_ORDER,
        .nonInterleaved = GST_AUDIO_INFO_LAYOUT(info) == GST_AUDIO_LAYOUT_NON_INTERLEAVED,
        .bitsPerChannel = static_cast<unsigned>(GST_AUDIO_FORMAT_INFO_WIDTH(f)),
        .channelsPerFrame = static_cast<unsigned>(GST_AUDIO_INFO_CHANNELS(info)),
    };
    s.buffers.resize(std::max(GST_AUDIO_INFO_CHANNELS(info), 1));
    if (s.filters) s.filters->prepare(s.format);
    return TRUE;
}

void beforeTransform(GstBaseTransform* trans, GstBuffer*) {
    auto& s = stateOf(trans);
    bool on = s.armed.load() && s.format.isFloat && s.format.bitsPerChannel == 32;
    if (on) {
        std::uint64_t attaches = s.attaches.load();
        if (!s.filters || attaches != s.seenAttaches) {
            // Every attach starts from fresh filters, as a newly installed tap would.
            s.filters.emplace(*s.settings.load());
            s.filters->prepare(s.format);
            s.seenAttaches = attaches;
        }
    }
    if (bool(gst_base_transform_is_passthrough(trans)) == on) gst_base_transform_set_passthrough(trans, !on);
}

GstFlowReturn transformInPlace(GstBaseTransform* trans, GstBuffer* buffer) {
    auto& s = stateOf(trans);
    if (!s.filters) return GST_FLOW_OK;
    GstAudioBuffer audio;
    if (!gst_audio_buffer_map(&audio, GST_AUDIO_FILTER_INFO(trans), buffer, GST_MAP_READWRITE))
        return GST_FLOW_OK;  // unmappable: let it through as it is
    std::size_t count = 0;
    for (int p = 0; p < audio.n_planes && count < s.buffers.size(); ++p) {
        s.buffers[count++] = AudioBuffer{
            .channels = static_cast<unsigned>(s.format.nonInterleaved ? 1 : GST_AUDIO_INFO_CHANNELS(&audio.info)),
            .data = audio.planes[p],
        };
    }
    s.filters->process(std::span(s.buffers.data(), count), audio.n_samples);
    gst_audio_buffer_unmap(&audio);
    // Silence in, filter tail out: the buffer is no longer a gap.
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);
    return GST_FLOW_OK;
}

gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    auto& s = stateOf(trans);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        // After a seek the old tail must not ring into the new position.
        if (s.filters) s.filters->prepare(s.format);
        break;
    case GST_EVENT_STREAM_START: {
        if (s.streams.another(event)) {
            // The next item: on when it was armed for it, its filters running on
            // from the item before so the join stays continuous.
            bool on = s.nextArmed.exchange(-1) == 1;
            if (on && !s.armed.load()) ++s.attaches;
            s.armed = on;
        }
        break;
    }
    default:
        break;
    }
    return GST_BASE_TRANSFORM_CLASS(lumi_equalizer_stage_parent_class)->sink_event(trans, event);
}

gboolean stop(GstBaseTransform* trans) {
    auto& s = stateOf(trans);
    s.armed = false;  // the item ends with the run
    s.nextArmed = -1;
    s.streams.reset();
    s.filters.reset();
    auto* parent = GST_BASE_TRANSFORM_CLASS(lumi_equalizer_stage_parent_class);
    return parent->stop ? parent->stop(trans) : TRUE;
}

void finalize(GObject* object) {
    delete reinterpret_cast<LumiEqualizerStage*>(object)->state;
    G_OBJECT_CLASS(lumi_equalizer_stage_parent_class)->finalize(object);
}

}  // namespace

static void lumi_equalizer_stage_class_init(LumiEqualizerStageClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Lumitone equalizer", "Filter/Effect/Audio",
                                          "Five-band graphic equalizer on 32-bit float audio", "Lumitone");
    auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->before_transform = beforeTransform;
    transform->transform_ip = transformInPlace;
    transform->transform_ip_on_passthrough = FALSE;
    transform->sink_event = sinkEvent;
    transform->stop = stop;
    auto* filter = GST_AUDIO_FILTER_CLASS(klass);
    filter->setup = setup;
    GstCaps* caps = gst_caps_from_string("audio/x-raw, format=(string)" GST_AUDIO_FORMATS_ALL
                                         ", rate=" GST_AUDIO_RATE_RANGE ", channels=" GST_AUDIO_CHANNELS_RANGE
                                         ", layout=(string){ interleaved, non-interleaved }");
    gst_audio_filter_class_add_pad_templates(filter, caps);
    gst_caps_unref(caps);
}

static void lumi_equalizer_stage_init(LumiEqualizerStage* self) {
    self->state = new StageState;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

namespace lumi {

namespace EqualizerStage {

GstElement* make(EqualizerSettings& settings) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        gst_element_register(nullptr, factoryName, GST_RANK_NONE, lumi_equalizer_stage_get_type());
    });
    GstElement* stage = gst_element_factory_make(factoryName, nullptr);
    stateOf(stage).settings = &settings;
    return stage;
}

void armNext(GstElement* stage, bool on) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_equalizer_stage_get_type())) return;
    stateOf(stage).nextArmed = on ? 1 : 0;
}

bool attached(GstElement* stage) {
    return G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_equalizer_stage_get_type()) && stateOf(stage).armed.load();
}

}  // namespace EqualizerStage

void EqualizerSettings::attach(GstElement* stage) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(stage, lumi_equalizer_stage_get_type())) return;
    auto& s = stateOf(stage);
    s.settings = this;
    ++s.attaches;
    s.armed = true;
}

}  // namespace lumi
