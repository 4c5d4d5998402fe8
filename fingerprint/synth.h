#pragma once

// Music-like test signals and the ways a room and a laptop microphone spoil them,
// for the fingerprint tests and benchmark. Everything is made from a seed, so a
// track is the same on every run.

#include <cstdint>
#include <vector>

namespace lumi::fingerprint::synth {

// A track of `seconds` at 8000 Hz: a melody with harmonics over chords and a bass
// line, with a kick, snare and hi-hat pattern; tempo, key and timbre from the seed.
std::vector<float> track(uint64_t seed, double seconds);

// seconds of `signal` from `start` (clipped at the end).
std::vector<float> cut(const std::vector<float>& signal, double start, double seconds);

// Adds pink noise at the given signal-to-noise ratio (over the whole clip).
void addPinkNoise(std::vector<float>& signal, double snrDb, uint64_t seed);
// Several voices' worth of babble: band-limited noise with a syllable-rate envelope.
void addBabble(std::vector<float>& signal, double snrDb, uint64_t seed);
// A small speaker and microphone: 300 Hz … 3400 Hz.
void bandLimit(std::vector<float>& signal);
// A room: two reflections.
void addEcho(std::vector<float>& signal);
// Plays the signal `factor` times as fast (1.02: two percent fast), linear interpolation.
std::vector<float> speed(const std::vector<float>& signal, double factor);

}  // namespace lumi::fingerprint::synth
