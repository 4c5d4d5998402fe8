/*
 * Turns an encoded recording held in a string into mono float samples, using FFmpeg without
 * touching the disk. Two callbacks let the demuxer read and seek in the string; packets of the
 * best audio stream then go through the decoder and the resampler into one growing vector. Small
 * owning structs release the FFmpeg objects on every return path. Decoding ends at the end of the
 * input or once the sample limit is reached.
 */
#include "audio_decode.h"

#include "fingerprint.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace lumi::service {
namespace {

struct Reader {
    const std::string* bytes;
    size_t at = 0;
};

// Asked for 32768 bytes at a time, a 40000-byte clip gives 32768, then 7232, then AVERROR_EOF. The
// subtraction cannot wrap, because seekPacket keeps the position between 0 and the size.
int readPacket(void* opaque, uint8_t* buffer, int size) {
    auto* r = static_cast<Reader*>(opaque);
    const size_t n = std::min(size_t(size), r->bytes->size() - r->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    return int(n);
}

int64_t seekPacket(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<Reader*>(opaque);
    const int64_t size = int64_t(r->bytes->size());
    // AVSEEK_SIZE asks for the length and must leave the position alone.
    if (whence == AVSEEK_SIZE) return size;
    int64_t to = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? int64_t(r->at) + offset
                 : (whence & ~AVSEEK_FORCE) == SEEK_END ? size + offset
                                                         : offset;
    if (to < 0 || to > size) return -1;
    r->at = size_t(to);
    return to;
}

struct Io {
    AVIOContext* io = nullptr;
    ~Io() {
        // FFmpeg may have swapped the buffer for another, so the context's current one is freed,
        // and avio_context_free does not do it.
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct Format {
    AVFormatContext* ctx = nullptr;
    ~Format() { avformat_close_input(&ctx); }
};
struct Codec {
    AVCodecContext* ctx = nullptr;
    ~Codec() { avcodec_free_context(&ctx); }
};
struct Resampler {
    SwrContext* ctx = nullptr;
    ~Resampler() { swr_free(&ctx); }
};
struct Frame {
    AVFrame* f = av_frame_alloc();
    ~Frame() { av_frame_free(&f); }
};
struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};

}  // namespace

std::optional<std::vector<float>> decodeClip(const std::string& bytes, double maxSeconds) {
    if (bytes.empty()) return std::nullopt;
    Reader reader{&bytes};
    constexpr int kBuffer = 1 << 15;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (!buffer) return std::nullopt;
    // Declared before Format, so destroyed after it: the demuxer closes while its input still
    // exists.
    Io io;
    io.io = avio_alloc_context(buffer, kBuffer, 0, &reader, readPacket, nullptr, seekPacket);
    if (!io.io) {
        av_free(buffer);
        return std::nullopt;
    }
    Format format;
    format.ctx = avformat_alloc_context();
    format.ctx->pb = io.io;
    format.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&format.ctx, nullptr, nullptr, nullptr) < 0) return std::nullopt;  // frees ctx
    if (avformat_find_stream_info(format.ctx, nullptr) < 0) return std::nullopt;
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(format.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return std::nullopt;
    Codec codec;
    codec.ctx = avcodec_alloc_context3(decoder);
    if (!codec.ctx || avcodec_parameters_to_context(codec.ctx, format.ctx->streams[stream]->codecpar) < 0 ||
        avcodec_open2(codec.ctx, decoder, nullptr) < 0)
        return std::nullopt;

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    Resampler resampler;
    if (swr_alloc_set_opts2(&resampler.ctx, &mono, AV_SAMPLE_FMT_FLT, fingerprint::kSampleRate, &codec.ctx->ch_layout,
                            codec.ctx->sample_fmt, codec.ctx->sample_rate, 0, nullptr) < 0 ||
        swr_init(resampler.ctx) < 0)
        return std::nullopt;

    const size_t most = size_t(maxSeconds * fingerprint::kSampleRate);
    std::vector<float> out;
    Packet packet;
    Frame frame;
    auto drain = [&]() -> bool {
        while (avcodec_receive_frame(codec.ctx, frame.f) == 0) {
            const int room = swr_get_out_samples(resampler.ctx, frame.f->nb_samples);
            const size_t at = out.size();
            // Grow to the upper bound, then cut back to what was written: with room for 1200 and
            // 1100 converted, the last 100 go.
            out.resize(at + size_t(std::max(room, 0)));
            uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + at);
            const int got = swr_convert(resampler.ctx, &dst, room, const_cast<const uint8_t**>(frame.f->extended_data),
                                        frame.f->nb_samples);
            out.resize(at + size_t(std::max(got, 0)));
            if (out.size() >= most) return false;
        }
        return true;
    };
    bool more = true;
    while (more && av_read_frame(format.ctx, packet.p) >= 0) {
        // Packets of other streams, such as cover art, are skipped, and one the decoder rejects
        // does not end the decoding.
        if (packet.p->stream_index == stream && avcodec_send_packet(codec.ctx, packet.p) >= 0) more = drain();
        av_packet_unref(packet.p);
    }
    if (more) {
        // A null packet makes the decoder hand over the frames it still holds.
        avcodec_send_packet(codec.ctx, nullptr);
        drain();
    }
    // The last frame can overshoot the limit. A stream that yields no frames returns an empty
    // vector, not nullopt.
    if (out.size() > most) out.resize(most);
    return out;
}

}  // namespace lumi::service
