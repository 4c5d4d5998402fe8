// Equalizer cost: nanoseconds per stereo frame of EqualizerSettings::Filters::process
// against its floor, a bare loop of the same five biquads (transposed direct form
// II, double precision) over the same buffer, in the same run.
//
//   lumi_bench_eq [--frames N] [--buffer FRAMES] [--rounds R] [--check]
//
// --check exits 1 when process costs more than 1.2 times the floor.
#include "playback/equalizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using lumi::AudioBuffer;
using lumi::AudioFormat;
using lumi::EqualizerSettings;
using Filters = EqualizerSettings::Filters;
using Clock = std::chrono::steady_clock;

constexpr double goal = 1.2;
// Shared by the generated tones and the format given to the filters, so both agree on the sample
// rate.
constexpr double rate = 48000;

// The floor: five sections per channel, state in locals, nothing else.
void bareLoop(const std::vector<Filters::Coefficients>& c, float* samples, std::size_t frames,
              std::vector<Filters::Memory>& memory) {
    // Samples are interleaved, so channel ch of frame i sits at 2 * i + ch: the right sample of
    // frame 3 is index 7.
    for (std::size_t ch = 0; ch < 2; ++ch) {
        // Two state values for each of five sections. A local array spares the inner loop from
        // going through the vector; Memory must therefore hold exactly ten values.
        double z[10];
        std::copy(memory[ch].begin(), memory[ch].end(), z);
        for (std::size_t i = 0; i < frames; ++i) {
            double x = samples[2 * i + ch];
            for (std::size_t k = 0; k < 5; ++k) {
                // Coefficients run b0, b1, b2, a1, a2, already divided by a0, since no division
                // happens here.
                double y = c[k][0] * x + z[2 * k];
                // This must come before the next line, because it needs the old value of z[2 * k +
                // 1].
                z[2 * k] = c[k][1] * x - c[k][3] * y + z[2 * k + 1];
                z[2 * k + 1] = c[k][2] * x - c[k][4] * y;
                // The sections are in series: each one's output is the next one's input, kept in
                // double until the final store.
                x = y;
            }
            samples[2 * i + ch] = static_cast<float>(x);
        }
        // Saved so that the next buffer continues the filter where this one stopped.
        std::copy(z, z + 10, memory[ch].begin());
    }
}

// Sorts a copy; with the default 7 rounds it returns index 3. Needs at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t totalFrames = 20'000'000, bufferFrames = 1024;
    int rounds = 7;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that lacks its value fails this test and ends in the usage branch with exit
        // code 2.
        if (arg == "--frames" && i + 1 < argc) totalFrames = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--buffer" && i + 1 < argc) bufferFrames = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (arg == "--check") check = true;
        else {
            std::fprintf(stderr, "usage: %s [--frames N] [--buffer FRAMES] [--rounds R] [--check]\n", argv[0]);
            return 2;
        }
    }

    // Music-like input: two tones and some noise, well within full scale.
    std::vector<float> source(2 * bufferFrames);
    // A fixed seed gives the same noise on every run. With the tones, the peak stays within 0.3 +
    // 0.2 + 0.05 = 0.55.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < bufferFrames; ++i)
        for (std::size_t c = 0; c < 2; ++c)
            source[2 * i + c] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * i / rate) +
                                                   0.2 * std::sin(2 * std::numbers::pi * 3000 * i / rate)) +
                                noise(random);
    std::vector<float> work(source.size());

    EqualizerSettings eq;
    eq.set({4, -2, 3, -1, 5});
    Filters filters(eq);
    filters.prepare(AudioFormat{.sampleRate = rate, .isFloat = true, .nonInterleaved = false, .bitsPerChannel = 32,
                                .channelsPerFrame = 2});
    // One interleaved buffer pointing straight into work, so work must not be resized after this.
    AudioBuffer buffer{2, work.data()};
    filters.process(std::span(&buffer, 1), 0);  // design once, as the first buffer would
    // Read only after the design call above, so that the floor runs the same coefficients as the
    // filters.
    auto coefficients = filters.coefficients();
    std::vector<Filters::Memory> memory(2, Filters::Memory{});

    // Whole buffers only: 20,000,000 / 1024 gives 19,531 buffers, or 19,999,744 frames. The time
    // is divided by that product, not by the requested total.
    const std::size_t buffers = std::max<std::size_t>(1, totalFrames / bufferFrames);
    const double frames = static_cast<double>(buffers * bufferFrames);
    auto timeIt = [&](auto&& body) {
        auto start = Clock::now();
        for (std::size_t b = 0; b < buffers; ++b) {
            // Both sides filter in place, so the input is restored each time; otherwise they would
            // filter their own output again. The copy is timed on both sides alike.
            std::memcpy(work.data(), source.data(), source.size() * sizeof(float));
            body();
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / frames;
    };
    std::vector<double> ours, floor;
    for (int r = 0; r < rounds; ++r) {
        // Both sides run in every round, so a slow change in machine speed reaches both medians.
        ours.push_back(timeIt([&] { filters.process(std::span(&buffer, 1), bufferFrames); }));
        floor.push_back(timeIt([&] { bareLoop(coefficients, work.data(), bufferFrames, memory); }));
    }
    double ratio = median(ours) / median(floor);
    std::printf("equalizer, %zu-frame stereo buffers at 48 kHz, median of %d rounds of %.0f frames\n", bufferFrames,
                rounds, frames);
    std::printf("  Filters::process      %7.2f ns/frame\n", median(ours));
    std::printf("  bare 5-biquad loop    %7.2f ns/frame\n", median(floor));
    std::printf("  ratio                 %7.3f  (goal <= %.1f) %s\n", ratio, goal, ratio <= goal ? "ok" : "MISSED");
    // A ratio of 1.25 prints "MISSED" but gives exit code 1 only with --check.
    return check && ratio > goal ? 1 : 0;
}
