// Song recognition: accuracy and speed of the landmark fingerprints on a generated
// catalogue (fingerprint/synth: melodies with harmonics, chords, bass and drums).
//
//   lumi_bench_fingerprint [--tracks 1000] [--seconds 60] [--clips 300] [--outside 500]
//
// Accuracy: 9-second clips at random places of random catalogue tracks with pink noise
// at 15, 5 and 0 dB; top-1 correct (right track, place within 0.25 s). False matches:
// clips of generated tracks outside the catalogue (pink noise at 10 dB), any answer.
// Speed (one core): fingerprinting a 4-minute track, and a query against the in-memory
// index (fingerprint of the clip, lookup, vote; the service adds decoding and its database).
#include "fingerprint.h"
#include "synth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace fp = lumi::fingerprint;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int tracks = 1000, clips = 300, outside = 500;
    double seconds = 60, clipSeconds = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--tracks") tracks = std::stoi(argv[i + 1]);
        else if (name == "--seconds") seconds = std::stod(argv[i + 1]);
        else if (name == "--clips") clips = std::stoi(argv[i + 1]);
        else if (name == "--outside") outside = std::stoi(argv[i + 1]);
        else { std::fprintf(stderr, "unknown option %s\n", argv[i]); return 2; }
    }

    // Speed of fingerprinting first, on a quiet process.
    {
        const auto four = fp::synth::track(424242, 240);
        std::vector<double> times;
        size_t count = 0;
        for (int r = 0; r < 7; ++r) {
            const auto t0 = Clock::now();
            count = fp::fingerprint(four).size();
            times.push_back(ms(Clock::now() - t0));
        }
        const double median = percentile(times, 0.5);
        std::printf("fingerprint of a 4-minute track: %.1f ms median (%.3f %% of its duration, goal < 1 %%), %zu landmarks\n",
                    median, median / 2400.0, count);
    }

    std::printf("catalogue: %d generated tracks of %.0f s\n", tracks, seconds);
    fp::MemoryIndex index;
    std::vector<std::vector<float>> audio;
    size_t landmarks = 0;
    const auto built = Clock::now();
    for (int t = 0; t < tracks; ++t) {
        audio.push_back(fp::synth::track(uint64_t(t + 1), seconds));
        const auto l = fp::fingerprint(audio.back());
        landmarks += l.size();
        index.add(t + 1, l);
    }
    std::printf("  built in %.1f s, %zu landmarks (%.0f a second of music)\n", ms(Clock::now() - built) / 1000,
                landmarks, double(landmarks) / (tracks * seconds));

    std::mt19937_64 rng(2026);
    std::vector<double> queryMs;
    for (double snr : {15.0, 5.0, 0.0}) {
        int right = 0, wrong = 0;
        for (int c = 0; c < clips; ++c) {
            const int t = int(rng() % uint64_t(tracks));
            const double start = std::uniform_real_distribution<double>(0, seconds - clipSeconds)(rng);
            auto clip = fp::synth::cut(audio[size_t(t)], start, clipSeconds);
            fp::synth::addPinkNoise(clip, snr, rng());
            const auto t0 = Clock::now();
            const auto match = index.matchClip(clip);
            queryMs.push_back(ms(Clock::now() - t0));
            if (match && match->track == t + 1 && std::abs(match->offsetSeconds() - start) < 0.25) ++right;
            else if (match) ++wrong;
        }
        std::printf("top-1 at %2.0f dB: %5.1f %% (%d/%d; wrong answers %d)\n", snr, 100.0 * right / clips, right, clips, wrong);
    }
    int falseMatches = 0;
    for (int c = 0; c < outside; ++c) {
        auto clip = fp::synth::cut(fp::synth::track(uint64_t(1000000 + c), 20), 5, clipSeconds);
        fp::synth::addPinkNoise(clip, 10, rng());
        const auto t0 = Clock::now();
        falseMatches += bool(index.matchClip(clip));
        queryMs.push_back(ms(Clock::now() - t0));
    }
    std::printf("false matches: %.2f %% (%d/%d clips of music outside the catalogue)\n", 100.0 * falseMatches / outside,
                falseMatches, outside);
    std::printf("query (in memory, no decoding): p50 %.1f ms, p99 %.1f ms\n", percentile(queryMs, 0.5),
                percentile(queryMs, 0.99));
    return 0;
}
