// The equalizer stage where the player will put it: inside playbin's audio-sink
// bin (audioconvert ! stage ! appsink), playing WAV files made here.
#include "playback/equalizer_stage.h"
#include "support/audio_files.h"
#include "support/temp_home.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace lumi {
namespace {

namespace fs = std::filesystem;

struct Piece {
    double start;  // seconds of running time
    double peak;   // largest magnitude in it
    std::size_t frames;
};

class Playbin {
public:
    Playbin(EqualizerSettings& eq, bool sync) {
        test::initGStreamer();
        playbin = gst_element_factory_make("playbin", nullptr);
        GstElement* bin = gst_bin_new("audio-sink");
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        stage = EqualizerStage::make(eq);
        sink = gst_element_factory_make("appsink", nullptr);
        GstCaps* caps = gst_caps_from_string("audio/x-raw, format=F32LE, layout=interleaved");
        g_object_set(sink, "caps", caps, "sync", sync, "max-buffers", 2u, "drop", FALSE, nullptr);
        gst_caps_unref(caps);
        gst_bin_add_many(GST_BIN(bin), convert, stage, sink, nullptr);
        gst_element_link_many(convert, stage, sink, nullptr);
        GstPad* pad = gst_element_get_static_pad(convert, "sink");
        gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
        gst_object_unref(pad);
        g_object_set(playbin, "audio-sink", bin, "video-sink", gst_element_factory_make("fakesink", nullptr),
                     nullptr);
    }
    ~Playbin() {
        gst_element_set_state(playbin, GST_STATE_NULL);
        gst_object_unref(playbin);
    }

    // As the player changes items: stop, new URI, (attach), play.
    void load(const fs::path& file) {
        gst_element_set_state(playbin, GST_STATE_READY);
        setUri(playbin, file);
    }
    void start() { gst_element_set_state(playbin, GST_STATE_PLAYING); }
    static void setUri(GstElement* element, const fs::path& file) {
        gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
        g_object_set(element, "uri", uri, nullptr);
        g_free(uri);
    }

    // The next decoded buffer (of the first channel), or none at the end.
    std::optional<Piece> next() {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (!sample) return std::nullopt;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstAudioInfo info;
        gst_audio_info_from_caps(&info, gst_sample_get_caps(sample));
        const GstSegment* segment = gst_sample_get_segment(sample);
        std::vector<float> samples(gst_buffer_get_size(buffer) / sizeof(float));
        gst_buffer_extract(buffer, 0, samples.data(), samples.size() * sizeof(float));
        Piece piece{gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)) / 1e9, 0,
                    samples.size() / GST_AUDIO_INFO_CHANNELS(&info)};
        for (std::size_t i = 0; i < samples.size(); i += GST_AUDIO_INFO_CHANNELS(&info))
            piece.peak = std::max(piece.peak, double(std::abs(samples[i])));
        gst_sample_unref(sample);
        return piece;
    }
    std::vector<Piece> all() {
        std::vector<Piece> pieces;
        while (auto piece = next()) pieces.push_back(*piece);
        return pieces;
    }
    double position() {
        gint64 position = 0;
        gst_element_query_position(playbin, GST_FORMAT_TIME, &position);
        return position / 1e9;
    }

    GstElement* playbin;
    GstElement* stage;
    GstElement* sink;
};

// The largest peak of the pieces that start in [from, to).
double peakBetween(const std::vector<Piece>& pieces, double from, double to) {
    double largest = 0;
    for (const auto& p : pieces)
        if (p.start >= from && p.start < to) largest = std::max(largest, p.peak);
    return largest;
}

TEST(EqualizerPlayback, ABandsGainIsHeardThroughPlaybin) {
    auto folder = test::freshFolder("eq-playbin");
    struct Case {
        std::vector<double> gains;
        bool attach;
        double frequency;
        int rate;
        double factor;
    } cases[] = {
        {{0, 0, -6, 0, 0}, true, 910, 48000, std::pow(10.0, -6.0 / 20)},
        {{0, 0, 6, 0, 0}, true, 910, 48000, std::pow(10.0, 3.0 / 20)},  // less the 3 dB pre-gain
        {{6, 0, 0, 0, 0}, true, 60, 44100, std::pow(10.0, 3.0 / 20)},
        {{0, 0, -6, 0, 0}, false, 910, 48000, 1},  // never attached: untouched
    };
    for (const auto& c : cases) {
        auto file = test::audioFile(folder, "tone" + std::to_string(c.rate) + "-" + std::to_string(int(c.frequency)),
                                    test::sine(c.frequency, 0.5, 1.5, c.rate), "wav");
        EqualizerSettings eq;
        Playbin player(eq, /*sync=*/false);
        eq.set(c.gains);
        player.load(file);
        if (c.attach) eq.attach(player.stage);
        player.start();
        auto pieces = player.all();
        ASSERT_FALSE(pieces.empty());
        EXPECT_NEAR(peakBetween(pieces, 0.3, 10), 0.5 * c.factor, 0.005)
            << testing::PrintToString(c.gains) << (c.attach ? " attached" : "");
    }
}

TEST(EqualizerPlayback, ChangedGainsAreHeardAtOnceWhilePlaying) {
    // MP3 decodes in frames of 24 ms, as most music does.
    auto file = test::audioFile(test::freshFolder("eq-live"), "tone", test::sine(910, 0.5, 2.5), "mp3");
    EqualizerSettings eq;
    Playbin player(eq, /*sync=*/true);  // in real time, as a sound card takes it
    player.load(file);
    eq.attach(player.stage);
    player.start();
    std::vector<Piece> pieces;
    double changedAt = -1;
    while (auto piece = player.next()) {
        pieces.push_back(*piece);
        if (changedAt < 0 && piece->start >= 0.8) {
            eq.set({0, 0, -12, 0, 0});
            changedAt = player.position();
        }
        if (changedAt >= 0 && piece->start > changedAt + 0.5) break;
    }
    ASSERT_GT(changedAt, 0.7);
    auto changed = std::find_if(pieces.begin(), pieces.end(), [](const Piece& p) { return p.peak < 0.45; });
    ASSERT_NE(changed, pieces.end());
    // What the sink plays now and the one buffer after it were filtered before
    // the change; the next ones glide to the new gains (starting anywhere in a
    // buffer) and then have them.
    const double glide = EqualizerSettings::Filters::rampSeconds + 0.024;
    EXPECT_LE(changed->start, changedAt + 0.05 + glide) << "gains changed at " << changedAt << " s";
    EXPECT_NEAR(peakBetween(pieces, 0.1, changed->start), 0.5, 0.01);
    EXPECT_NEAR(peakBetween(pieces, changed->start + 0.01 + glide, changedAt + 0.5), 0.5 * std::pow(10.0, -12.0 / 20),
                0.01);
}

void onAboutToFinish(GstElement* playbin, gpointer next) {
    if (auto* file = static_cast<fs::path*>(next); !file->empty()) {
        Playbin::setUri(playbin, *file);
        file->clear();
    }
}

TEST(EqualizerPlayback, AttachLastsForOneItem) {
    auto folder = test::freshFolder("eq-items");
    auto first = test::audioFile(folder, "first", test::sine(910, 0.5, 1.0), "wav");
    auto second = test::audioFile(folder, "second", test::sine(910, 0.5, 1.0), "wav");
    const double cut = 0.5 * std::pow(10.0, -12.0 / 20);
    EqualizerSettings eq;
    eq.set({0, 0, -12, 0, 0});
    Playbin player(eq, /*sync=*/false);

    // The next item follows gaplessly: the stage is off for it.
    fs::path next = second;
    g_signal_connect(player.playbin, "about-to-finish", G_CALLBACK(onAboutToFinish), &next);
    player.load(first);
    eq.attach(player.stage);
    player.start();
    auto pieces = player.all();
    EXPECT_NEAR(peakBetween(pieces, 0.2, 0.95), cut, 0.005);
    EXPECT_NEAR(peakBetween(pieces, 1.05, 10), 0.5, 0.002);
    EXPECT_FALSE(EqualizerStage::attached(player.stage));

    // Attached between items: on for the next one.
    player.load(first);
    eq.attach(player.stage);
    player.start();
    EXPECT_NEAR(peakBetween(player.all(), 0.2, 10), cut, 0.005);

    // The item ends with the stop before the next: that one starts without it.
    player.load(second);
    EXPECT_FALSE(EqualizerStage::attached(player.stage));
    player.start();
    EXPECT_NEAR(peakBetween(player.all(), 0.2, 10), 0.5, 0.002);
}

}  // namespace
}  // namespace lumi
