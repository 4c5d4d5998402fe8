// The equalizer's GStreamer stage on its own, driven buffer by buffer through
// GStreamer's element harness.
#include "playback/equalizer_stage.h"
#include "support/audio_files.h"

#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace lumi {
namespace {

// Two channels interleaved means one frame is two samples. Tones are made in frames while vectors
// are indexed in samples, so 9600 frames give 19200 samples and index 9600 is the middle of them.
constexpr const char* stereoFloat = "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=interleaved";

template <typename T>
GstBuffer* bufferOf(const std::vector<T>& samples) {
    // The buffer gets its own copy of the bytes, so the vector may die while the buffer is still
    // travelling. The size is in bytes, hence the sizeof.
    return gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(T));
}

// Takes over the caller's reference and drops it, so a pulled buffer can be handed in directly. A
// buffer must not be used again after this call.
template <typename T>
std::vector<T> samplesOf(GstBuffer* buffer) {
    std::vector<T> samples(gst_buffer_get_size(buffer) / sizeof(T));
    gst_buffer_extract(buffer, 0, samples.data(), samples.size() * sizeof(T));
    gst_buffer_unref(buffer);
    return samples;
}

// `from` counts samples, not frames. Tests pass the middle of the output there, so that the
// stretch where the filter is still settling is not measured.
double peak(const std::vector<float>& samples, std::size_t from = 0) {
    double largest = 0;
    for (std::size_t i = from; i < samples.size(); ++i) largest = std::max(largest, double(std::abs(samples[i])));
    return largest;
}

class EqualizerStageTest : public testing::Test {
protected:
    void SetUp() override {
        test::initGStreamer();
        stage = EqualizerStage::make(eq);
        // A new element carries a floating reference. Sinking it gives the fixture a reference of
        // its own, so the stage can still be queried while the harness uses it and is released by
        // the fixture itself.
        gst_object_ref_sink(stage);
        harness = gst_harness_new_with_element(stage, "sink", "src");
    }
    void TearDown() override {
        // The harness goes first, while the stage it drives still exists. `eq` is a member and
        // outlives both, since gtest destroys the fixture after TearDown.
        gst_harness_teardown(harness);
        gst_object_unref(stage);
    }
    // Relies on one buffer out for each buffer in: the pull waits for an output buffer, so a stage
    // that held audio back would stall here.
    std::vector<float> pushFloats(const std::vector<float>& samples) {
        return samplesOf<float>(gst_harness_push_and_pull(harness, bufferOf(samples)));
    }

    EqualizerSettings eq;
    GstElement* stage = nullptr;
    GstHarness* harness = nullptr;
};

// The amplitude factor of a 12 dB cut, 10^-0.6 or about 0.251. A tone of amplitude 0.5 therefore
// comes out with a peak near 0.126.
const double cut12 = std::pow(10.0, -12.0 / 20);

TEST_F(EqualizerStageTest, FiltersFloatAudioOnlyOnceAttached) {
    gst_harness_set_src_caps_str(harness, stereoFloat);
    eq.set({0, 0, -12, 0, 0});
    auto tone = test::sineFrames(910, 0.5, 48000, 4800, 2);
    // Compared for exact equality, with a cut already set: gains alone must not change a single
    // sample until the stage is attached.
    EXPECT_EQ(pushFloats(tone), tone);  // not attached: a pass-through
    EXPECT_FALSE(EqualizerStage::attached(stage));

    eq.attach(stage);
    EXPECT_TRUE(EqualizerStage::attached(stage));
    auto out = pushFloats(test::sineFrames(910, 0.5, 48000, 9600, 2));
    // Of the 19200 samples the first 9600, which are 100 ms, are skipped; the cut is judged on the
    // second 100 ms.
    EXPECT_NEAR(peak(out, 9600), 0.5 * cut12, 0.003);

    // Flat gains on an attached stage: unchanged but clipped.
    eq.set({0, 0, 0, 0, 0});
    std::vector<float> loud{0.5f, -0.25f, 1.5f, -3.0f};
    EXPECT_NE(pushFloats(loud), loud);
}

TEST_F(EqualizerStageTest, OtherFormatsPassUntouched) {
    // A strong boost on an attached stage, so that the format is the one reason left for the bytes
    // to stay as they are.
    eq.set({12, 12, 12, 12, 12});
    eq.attach(stage);
    struct Case {
        const char* caps;
        std::size_t bytes;
    } cases[] = {
        {"audio/x-raw, format=S16LE, rate=44100, channels=2, layout=interleaved", 4096},
        {"audio/x-raw, format=F64LE, rate=44100, channels=2, layout=interleaved", 4096},
        {"audio/x-raw, format=F32BE, rate=44100, channels=2, layout=interleaved", 4096},
        {"audio/x-raw, format=S32LE, rate=44100, channels=1, layout=interleaved", 4096},
    };
    for (const auto& c : cases) {
        gst_harness_set_src_caps_str(harness, c.caps);
        std::vector<std::uint8_t> bytes(c.bytes);
        // 37 is odd, so the pattern runs through all 256 byte values before it repeats. A changed,
        // swapped or moved sample would show up in the comparison.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        EXPECT_EQ(samplesOf<std::uint8_t>(gst_harness_push_and_pull(harness, bufferOf(bytes))), bytes) << c.caps;
    }
}

TEST_F(EqualizerStageTest, PlanarBuffersAreFilteredPerChannel) {
    gst_harness_set_src_caps_str(harness,
                                 "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=non-interleaved");
    eq.set({0, 0, -12, 0, 0});
    eq.attach(stage);
    const std::size_t frames = 9600;
    auto left = test::sineFrames(910, 0.5, 48000, frames, 1);
    // Planar layout: 9600 samples of the left channel, then 9600 of the right, instead of
    // alternating samples.
    std::vector<float> planes(left);
    planes.resize(2 * frames, 0.0f);  // right: silence
    GstBuffer* buffer = bufferOf(planes);
    GstAudioInfo info;
    gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_F32LE, 48000, 2, nullptr);
    // gst_audio_info_set_format describes interleaved audio, so the layout has to be changed after
    // it, not before.
    info.layout = GST_AUDIO_LAYOUT_NON_INTERLEAVED;
    // Non-interleaved buffers need this meta to say where each channel starts. Null offsets mean
    // that the planes follow each other without gaps, as in `planes`.
    gst_buffer_add_audio_meta(buffer, &info, frames, nullptr);
    auto out = samplesOf<float>(gst_harness_push_and_pull(harness, buffer));
    ASSERT_EQ(out.size(), 2 * frames);
    std::vector<float> outLeft(out.begin(), out.begin() + frames), outRight(out.begin() + frames, out.end());
    EXPECT_NEAR(peak(outLeft, frames / 2), 0.5 * cut12, 0.003);
    // Exactly zero, not nearly: a filter that mixed up the planes or shared its state between
    // channels would leak some of the left tone into the silence.
    EXPECT_EQ(peak(outRight), 0.0);
}

TEST_F(EqualizerStageTest, NewFormatRedesignsForItsRate) {
    // The 14 kHz band sits at 0.45 fs for 22.05 kHz: a tone there is cut by the
    // full 12 dB only when the stage designed for the new rate.
    eq.set({0, 0, 0, 0, -12});
    eq.attach(stage);
    gst_harness_set_src_caps_str(harness, stereoFloat);
    // Audio at 48 kHz goes through first, so the next caps are a real change of rate on a stage
    // that has already been filtering.
    pushFloats(test::sineFrames(1000, 0.5, 48000, 4800, 2));
    gst_harness_set_src_caps_str(harness, "audio/x-raw, format=F32LE, rate=22050, channels=2, layout=interleaved");
    // 9922.5 Hz is 0.45 * 22050. One second is pushed, and the peak is taken from sample 22050 of
    // 44100, the second half.
    auto out = pushFloats(test::sineFrames(9922.5, 0.5, 22050, 22050, 2));
    EXPECT_NEAR(peak(out, 22050), 0.5 * cut12, 0.005);
}

TEST_F(EqualizerStageTest, FlushClearsTheFilterTail) {
    gst_harness_set_src_caps_str(harness, stereoFloat);
    eq.set({10, 0, 0, 0, 0});
    eq.attach(stage);
    std::vector<float> quiet(2 * 480, 0.0f);
    // Both rounds use the same stage. The first shows that there is a tail to clear, without which
    // the silence in the second would prove nothing.
    for (bool flush : {false, true}) {
        pushFloats(test::sineFrames(60, 0.9, 48000, 4800, 2));
        if (flush) {
            gst_harness_push_event(harness, gst_event_new_flush_start());
            gst_harness_push_event(harness, gst_event_new_flush_stop(TRUE));
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_TIME);
            // A flush also discards the current segment, and a buffer must have one before it, so
            // a new segment is sent before audio continues.
            gst_harness_push_event(harness, gst_event_new_segment(&segment));
        }
        double tail = peak(pushFloats(quiet));
        if (flush)
            EXPECT_EQ(tail, 0.0) << "silence after a flush stays silent";
        else
            EXPECT_GT(tail, 0.01) << "without a flush the filter rings on";
    }
}

TEST_F(EqualizerStageTest, ANewStreamGroupEndsTheItem) {
    gst_harness_set_src_caps_str(harness, stereoFloat);
    eq.set({0, 0, -12, 0, 0});
    // The stream id is the same in each event, so the group alone tells one item from the next. An
    // empty optional leaves the group unset.
    auto streamStart = [&](std::optional<guint> group) {
        GstEvent* event = gst_event_new_stream_start("lumi-test");
        if (group) gst_event_set_group_id(event, *group);
        gst_harness_push_event(harness, event);
    };
    // The limit lies between the two possible peaks, about 0.126 with the cut and 0.5 without.
    // Each call pushes 200 ms and judges the second half.
    auto filtered = [&] { return peak(pushFloats(test::sineFrames(910, 0.5, 48000, 9600, 2)), 9600) < 0.3; };

    streamStart(7);
    eq.attach(stage);
    EXPECT_TRUE(filtered());
    streamStart(7);  // the same item (another stream of it, or a re-start)
    EXPECT_TRUE(EqualizerStage::attached(stage));
    EXPECT_TRUE(filtered());
    streamStart(8);  // the next item, gaplessly
    EXPECT_FALSE(EqualizerStage::attached(stage));
    EXPECT_FALSE(filtered());

    eq.attach(stage);
    EXPECT_TRUE(filtered());
    streamStart(std::nullopt);  // a stream without a group is a new one too
    EXPECT_FALSE(filtered());
}

TEST(EqualizerStage, AttachIgnoresOtherElements) {
    test::initGStreamer();
    EqualizerSettings eq;
    gst_object_unref(gst_object_ref_sink(EqualizerStage::make(eq)));  // registers the element
    GstElement* other = gst_element_factory_make("identity", nullptr);
    gst_object_ref_sink(other);
    eq.attach(other);
    EXPECT_FALSE(EqualizerStage::attached(other));
    gst_object_unref(other);
    // A description of a single element yields that element itself, not a pipeline around it. It
    // was not created by make(), yet attach must recognize it by its kind.
    GstElement* parsed = gst_parse_launch(EqualizerStage::factoryName, nullptr);
    ASSERT_NE(parsed, nullptr);
    eq.attach(parsed);
    EXPECT_TRUE(EqualizerStage::attached(parsed));
    gst_object_unref(parsed);
}

}  // namespace
}  // namespace lumi
