// FFmpeg's demuxers, decoders and resampler, all on the caller's thread. They
// decode faster than a GStreamer pipeline, and they honour what real files say
// about encoder delay and padding (an MP3's LAME tag, an M4A's edit list), so
// the 400 ms blocks start where the music does.
#include "loudness/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

namespace lumi::Loudness {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int outRate = 48000;

// Until the audio track is found, a slow or stuck open gives up at the deadline.
int pastDeadline(void* opaque) { return Clock::now() > *static_cast<Clock::time_point*>(opaque) ? 1 : 0; }

struct Decoding {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Clock::time_point deadline;
    int track = -1;
    AVRational timeBase{1, 1};
    bool trimToPacket = false;
    // What the resampler was made for.
    int inRate = 0, inFormat = -1, inChannels = 0;
    std::vector<float> out;

    ~Decoding() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&resampler);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    bool open(const std::filesystem::path& file, std::chrono::milliseconds trackLimit);
    bool makeResampler();
    void deliver(const Chunk& chunk, const uint8_t** input, int frames);
    void drain(const Chunk& chunk);
};

bool Decoding::open(const std::filesystem::path& file, std::chrono::milliseconds trackLimit) {
    deadline = Clock::now() + trackLimit;
    format = avformat_alloc_context();
    if (!format || !packet || !frame) return false;
    format->interrupt_callback = {pastDeadline, &deadline};
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return false;  // frees `format`
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        bool audio = format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        if (audio && track < 0) track = static_cast<int>(i);
        else format->streams[i]->discard = AVDISCARD_ALL;  // never demuxed
    }
    if (track < 0) return false;
    const AVCodecParameters* parameters = format->streams[track]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) return false;
    codec = avcodec_alloc_context3(decoder);
    if (!codec || avcodec_parameters_to_context(codec, parameters) < 0) return false;
    codec->pkt_timebase = timeBase = format->streams[track]->time_base;
    // In MP4 the edit list gives the last packet the duration that is music; the
    // decoder would still return a whole frame, the rest of it encoder padding.
    trimToPacket = std::string_view(format->iformat->name).starts_with("mov");
    if (avcodec_open2(codec, decoder, nullptr) < 0) return false;
    // The track is found: the rest of the file takes as long as it takes.
    deadline = Clock::time_point::max();
    return true;
}

bool Decoding::makeResampler() {
    swr_free(&resampler);
    AVChannelLayout in = frame->ch_layout;
    if (in.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, in.nb_channels);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_FLT, outRate, &in,
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0)
        return false;
    if (in.nb_channels == 1) {
        // One channel plays on both loudspeakers at full level: measure it so.
        const double both[] = {1.0, 1.0};
        swr_set_matrix(resampler, both, 1);
    }
    inRate = frame->sample_rate;
    inFormat = frame->format;
    inChannels = frame->ch_layout.nb_channels;
    return swr_init(resampler) >= 0;
}

void Decoding::deliver(const Chunk& chunk, const uint8_t** input, int frames) {
    int room = swr_get_out_samples(resampler, frames);
    if (room <= 0) return;
    out.resize(2 * static_cast<std::size_t>(room));
    auto* target = reinterpret_cast<uint8_t*>(out.data());
    int made = swr_convert(resampler, &target, room, input, frames);
    if (made > 0) chunk(out.data(), 2 * static_cast<std::size_t>(made));
}

void Decoding::drain(const Chunk& chunk) {
    while (avcodec_receive_frame(codec, frame) >= 0) {
        // A stream may change its format midway; the resampler follows it.
        if (!resampler || frame->sample_rate != inRate || frame->format != inFormat ||
            frame->ch_layout.nb_channels != inChannels) {
            if (resampler) deliver(chunk, nullptr, 0);  // the old resampler's tail
            if (!makeResampler()) {
                swr_free(&resampler);
                av_frame_unref(frame);
                continue;
            }
        }
        int frames = frame->nb_samples;
        if (trimToPacket && frame->pkt_duration > 0)
            frames = static_cast<int>(
                std::min<int64_t>(frames, av_rescale_q(frame->pkt_duration, timeBase, {1, frame->sample_rate})));
        deliver(chunk, const_cast<const uint8_t**>(frame->extended_data), frames);
        av_frame_unref(frame);
    }
}

}  // namespace

bool decode(const std::filesystem::path& file, const Chunk& chunk, std::chrono::milliseconds trackLimit,
            const std::function<bool()>& stop) {
    // Pipes and devices may never end (or never open): only plain files are read.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });  // the player writes no log

    Decoding d;
    if (!d.open(file, trackLimit)) return false;
    for (;;) {
        if (stop && stop()) break;
        int read = av_read_frame(d.format, d.packet);
        if (read < 0) break;  // the end, or a damaged file: what was decoded so far counts
        if (d.packet->stream_index == d.track) {
            // A damaged packet is skipped; the decoder picks up at the next one.
            if (avcodec_send_packet(d.codec, d.packet) >= 0) d.drain(chunk);
        }
        av_packet_unref(d.packet);
    }
    avcodec_send_packet(d.codec, nullptr);
    d.drain(chunk);
    if (d.resampler) d.deliver(chunk, nullptr, 0);
    return true;
}

}  // namespace lumi::Loudness
