// Generated music for the service's recognition tests, which are in Python:
//   lumi_fingerprint_fixture wav SEED SECONDS START LENGTH OUT.wav [SNR]
//                                  a cut of a track, 16-bit 8 kHz mono, with pink noise at SNR dB
//   lumi_fingerprint_fixture landmarks SEED SECONDS OUT.bin         the whole track's landmarks, as the
//                                                                   player uploads them (u32 LE pairs)
#include "fingerprint.h"
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void put(std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(char((value >> (8 * i)) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
    namespace fp = lumi::fingerprint;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "wav" && (argc == 7 || argc == 8)) {
        const auto track = fp::synth::track(std::stoull(argv[2]), std::stod(argv[3]));
        auto clip = fp::synth::cut(track, std::stod(argv[4]), std::stod(argv[5]));
        if (argc == 8) fp::synth::addPinkNoise(clip, std::stod(argv[7]), 1);
        float peak = 0.f;
        for (float v : clip) peak = std::max(peak, std::abs(v));
        if (peak > 1.f) for (float& v : clip) v /= peak;
        std::ofstream out(argv[6], std::ios::binary);
        const uint32_t bytes = uint32_t(clip.size() * 2);
        out.write("RIFF", 4); put(out, 36 + bytes, 4); out.write("WAVEfmt ", 8);
        put(out, 16, 4); put(out, 1, 2); put(out, 1, 2); put(out, fp::kSampleRate, 4);
        put(out, fp::kSampleRate * 2, 4); put(out, 2, 2); put(out, 16, 2);
        out.write("data", 4); put(out, bytes, 4);
        for (float v : clip) put(out, uint32_t(uint16_t(int16_t(std::lround(std::clamp(v, -1.f, 1.f) * 32767)))), 2);
        return out ? 0 : 1;
    }
    if (mode == "landmarks" && argc == 5) {
        const auto landmarks = fp::fingerprint(fp::synth::track(std::stoull(argv[2]), std::stod(argv[3])));
        std::ofstream out(argv[4], std::ios::binary);
        for (const auto& l : landmarks) { put(out, l.hash, 4); put(out, l.time, 4); }
        return out ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s wav SEED SECONDS START LENGTH OUT.wav [SNR] | landmarks SEED SECONDS OUT.bin\n", argv[0]);
    return 2;
}
