#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumi::test {

// Initialises GStreamer for a test process. Every test process has XDG folders
// of its own, so GStreamer's plugin registry is kept in one file for all of
// them instead (otherwise each process would spend seconds rebuilding it).
void initGStreamer();

// Interleaved samples with their layout.
struct Audio {
    int rate = 48000;
    int channels = 2;
    std::vector<float> samples;

    std::size_t frames() const { return samples.size() / channels; }
    // Appends `other` (same rate and channels).
    Audio& then(const Audio& other);
};

// `seconds` of a sine of `frequency` Hz and peak `amplitude` (1 = full scale) in
// each channel whose entry in `gains` is not zero, scaled by that entry.
Audio sine(double frequency, double amplitude, double seconds, int rate = 48000, std::vector<double> gains = {1, 1});
// `frames` interleaved frames of a sine in every one of `channels` channels.
std::vector<float> sineFrames(double frequency, double amplitude, double rate, std::size_t frames, unsigned channels);
Audio silence(double seconds, int rate = 48000, int channels = 2);
// Something like music: a few drifting tones, noise and a slow swell, different
// in each channel; the same for the same seed.
Audio music(double seconds, int rate = 44100, int channels = 2, unsigned seed = 1);

enum class WavFormat { Float32, Int16 };
void writeWav(const std::filesystem::path& file, const Audio& audio, WavFormat format = WavFormat::Float32);

// Encodes a WAV file into `out` with the ffmpeg command line, the format
// following its extension: ".mp3" (LAME, 320 kbit/s) or ".m4a" (AAC in MP4,
// 256 kbit/s). Throws when encoding fails.
void encode(const std::filesystem::path& wav, const std::filesystem::path& out);

// Runs the ffmpeg command line with `arguments`; throws when it fails.
void ffmpeg(const std::string& arguments);
// `path` quoted for the shell.
std::string quoted(const std::filesystem::path& path);

// `audio` written as `name` + "." + `extension` ("wav", "mp3" or "m4a") in `folder`.
std::filesystem::path audioFile(const std::filesystem::path& folder, const std::string& name, const Audio& audio,
                                const std::string& extension);

}  // namespace lumi::test
