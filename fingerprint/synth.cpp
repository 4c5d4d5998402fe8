/*
 * Builds short pieces of music from a seed and spoils them the way a room, a small speaker or a
 * player running off speed would. A piece is summed note by note and drum by drum into one buffer,
 * then scaled to a fixed peak. The effects change a signal in place and can be chained, each
 * working on what the one before left, while cut and speed return a new signal. Both noise makers
 * leave the level to mixAt, so the ratio holds for the signal as it is at that moment.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace lumi::fingerprint::synth {
namespace {

constexpr double kRate = 8000;
constexpr double kTau = 2 * std::numbers::pi;

double noteHz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// A tone with decaying harmonics and an attack/decay envelope, added into out.
void tone(std::vector<float>& out, double start, double length, double hz, double amp,
          const std::vector<double>& harmonics) {
    const size_t from = size_t(start * kRate);
    const size_t n = size_t(length * kRate);
    for (size_t i = 0; i < n && from + i < out.size(); ++i) {
        const double t = i / kRate;
        // The 10 ms linear attack avoids a click. The decay is measured against the note's length,
        // so short and long notes alike end at exp(-2.5), about 8 percent.
        const double env = std::min(1.0, t / 0.01) * std::exp(-2.5 * t / length);
        double v = 0;
        for (size_t h = 0; h < harmonics.size(); ++h) {
            const double f = hz * double(h + 1);
            // Partials from 4000 Hz up would alias to false pitches. They rise with h, so the
            // first one too high ends the loop: 1500 Hz keeps 1500 and 3000 and stops at 4500.
            if (f >= kRate / 2) break;
            v += harmonics[h] * std::sin(kTau * f * t);
        }
        out[from + i] += float(amp * env * v);
    }
}

}  // namespace

std::vector<float> track(uint64_t seed, double seconds) {
    // Tempo, key, timbre and melody draw from this one generator in turn, so adding, dropping or
    // moving a draw changes what comes after it for the same seed.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

    std::vector<float> out(size_t(seconds * kRate), 0.f);
    const double beat = 60.0 / uniform(80, 150);
    const int key = 48 + pick(12);
    static const int major[] = {0, 2, 4, 5, 7, 9, 11};
    static const int minor[] = {0, 2, 3, 5, 7, 8, 10};
    const int* scale = pick(2) ? major : minor;
    // d counts scale steps from the key, seven to an octave: 9 in major is 12 + 4 = 16 semitones
    // up. A negative d would index before the table.
    auto degree = [&](int d) { return key + 12 * (d / 7) + scale[d % 7]; };

    std::vector<double> lead(6), pad(4);
    for (size_t h = 0; h < lead.size(); ++h) lead[h] = uniform(0.2, 1.0) / double(h + 1);
    for (size_t h = 0; h < pad.size(); ++h) pad[h] = uniform(0.3, 1.0) / double(h + 1);

    // Chords: one per bar of four beats, from a random progression of scale degrees.
    std::vector<int> progression(4);
    for (int& c : progression) c = pick(7);
    int melody = 14 + pick(7);
    const int beats = int(seconds / beat);
    for (int b = 0; b < beats; ++b) {
        const double at = b * beat;
        if (b % 4 == 0) {
            const int root = progression[size_t(b / 4) % progression.size()];
            for (int third : {0, 2, 4}) tone(out, at, beat * 4, noteHz(degree(root + third + 7)), 0.08, pad);
            tone(out, at, beat * 2, noteHz(degree(root)), 0.15, {1.0, 0.5, 0.2});
        }
        // Melody: one or two notes a beat, stepping through the scale.
        const int notes = 1 + pick(2);
        for (int k = 0; k < notes; ++k) {
            // Moves by at most two steps. The clamp holds the melody between one octave above the
            // key and just under four, and so keeps degree's argument positive.
            melody = std::clamp(melody + pick(5) - 2, 7, 27);
            tone(out, at + k * beat / notes, beat / notes * 1.2, noteHz(degree(melody)), 0.18, lead);
        }
        // Drums: kick on 1 and 3, snare on 2 and 4, hi-hat on every half beat.
        std::mt19937 noise(uint32_t(seed * 131 + uint64_t(b)));
        // The noise generator is seeded per beat, so the drums take nothing from rng and a change
        // to them leaves the tune alone.
        std::normal_distribution<float> white(0.f, 1.f);
        const size_t from = size_t(at * kRate);
        for (size_t i = 0; i < size_t(0.15 * kRate) && from + i < out.size(); ++i) {
            const double t = i / kRate;
            if (b % 2 == 0)
                out[from + i] += float(0.3 * std::exp(-t * 30) * std::sin(kTau * (50 + 80 * std::exp(-t * 40)) * t));
            else
                out[from + i] += float(0.08 * std::exp(-t * 25) * white(noise));
        }
        for (double half : {0.0, 0.5}) {
            const size_t h0 = size_t((at + half * beat) * kRate);
            for (size_t i = 0; i < size_t(0.04 * kRate) && h0 + i < out.size(); ++i)
                out[h0 + i] += float(0.03 * std::exp(-double(i) / kRate * 80) * white(noise));
        }
    }
    float peak = 0.f;
    for (float v : out) peak = std::max(peak, std::abs(v));
    if (peak > 0) for (float& v : out) v *= 0.7f / peak;
    return out;
}

std::vector<float> cut(const std::vector<float>& signal, double start, double seconds) {
    const size_t from = std::min(signal.size(), size_t(start * kRate));
    const size_t to = std::min(signal.size(), from + size_t(seconds * kRate));
    return {signal.begin() + long(from), signal.begin() + long(to)};
}

namespace {
double power(const std::vector<float>& s) {
    double p = 0;
    for (float v : s) p += double(v) * v;
    return s.empty() ? 0 : p / double(s.size());
}
// noise must be at least as long as signal. The ratio is one of mean powers: signal power 0.04,
// noise power 1 and 10 dB give a gain of sqrt(0.004), about 0.063. If either is silent no gain can
// give the ratio, and the signal stays as it was.
void mixAt(std::vector<float>& signal, const std::vector<float>& noise, double snrDb) {
    const double ps = power(signal), pn = power(noise);
    if (ps <= 0 || pn <= 0) return;
    const double gain = std::sqrt(ps / pn / std::pow(10.0, snrDb / 10));
    for (size_t i = 0; i < signal.size(); ++i) signal[i] += float(gain * noise[i]);
}
}  // namespace

void addPinkNoise(std::vector<float>& signal, double snrDb, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<float> noise(signal.size());
    // Paul Kellet's economy pink filter.
    double b0 = 0, b1 = 0, b2 = 0;
    for (float& v : noise) {
        const double w = white(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v = float(b0 + b1 + b2 + w * 0.1848);
    }
    mixAt(signal, noise, snrDb);
}

void addBabble(std::vector<float>& signal, double snrDb, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<float> noise(signal.size(), 0.f);
    for (int voice = 0; voice < 6; ++voice) {
        const double pitch = 100 + 120 * std::uniform_real_distribution<double>(0, 1)(rng);
        const double rate = 3 + 3 * std::uniform_real_distribution<double>(0, 1)(rng);
        double lp = 0, phase = 0;
        for (size_t i = 0; i < noise.size(); ++i) {
            const double t = i / kRate;
            lp += 0.3 * (white(rng) - lp);
            // The phase is accumulated because the pitch wanders by 10 percent; multiplying the
            // current pitch by t would make the swings grow with time.
            phase += pitch * (1 + 0.1 * std::sin(kTau * 0.7 * t + voice)) / kRate;
            const double voiced = std::sin(kTau * phase) + 0.5 * std::sin(2 * kTau * phase) + 0.3 * std::sin(3 * kTau * phase);
            const double env = std::max(0.0, std::sin(kTau * rate * t + voice * 1.3));
            noise[i] += float(env * (0.6 * voiced + 0.4 * lp));
        }
    }
    mixAt(signal, noise, snrDb);
}

void bandLimit(std::vector<float>& signal) {
    // Two second-order sections: high-pass at 300 Hz, low-pass at 3400 Hz (RBJ cookbook).
    auto biquad = [&](double f0, bool high) {
        const double w0 = kTau * f0 / kRate, alpha = std::sin(w0) / (2 * 0.7071), c = std::cos(w0);
        const double b0 = high ? (1 + c) / 2 : (1 - c) / 2, b1 = high ? -(1 + c) : 1 - c, b2 = b0;
        const double a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : signal) {
            const double y = (b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
            x2 = x1; x1 = v; y2 = y1; y1 = y;
            v = float(y);
        }
    };
    // Running each section twice doubles its slope to 24 dB an octave.
    biquad(300, true);
    biquad(300, true);
    biquad(3400, false);
    biquad(3400, false);
}

void addEcho(std::vector<float>& signal) {
    // Both reflections are taken from this untouched copy. Reading signal itself would feed each
    // echo back into later ones.
    const std::vector<float> dry = signal;
    for (auto [delay, gain] : {std::pair{0.045, 0.5}, std::pair{0.11, 0.3}}) {
        const size_t d = size_t(delay * kRate);
        for (size_t i = d; i < signal.size(); ++i) signal[i] += float(gain) * dry[i - d];
    }
}

std::vector<float> speed(const std::vector<float>& signal, double factor) {
    std::vector<float> out;
    out.reserve(size_t(double(signal.size()) / factor) + 1);
    // Stops while signal[i + 1] still exists, so fewer than two samples give an empty result.
    // factor must be above zero or pos would not advance.
    for (double pos = 0; pos + 1 < double(signal.size()); pos += factor) {
        const size_t i = size_t(pos);
        const double frac = pos - double(i);
        out.push_back(float(signal[i] * (1 - frac) + signal[i + 1] * frac));
    }
    return out;
}

}  // namespace lumi::fingerprint::synth
