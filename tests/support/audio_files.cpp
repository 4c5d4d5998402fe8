/*
 * Synthesises test signals as interleaved float samples, where channel c of frame i sits at i *
 * channels + c, and turns them into audio files. A signal goes from a generator to audioFile(),
 * which writes a WAV and, for other formats, passes it through encode() to the ffmpeg command
 * line. Failed writes and failed commands throw, so a test does not go on with a broken file. The
 * generators depend only on their arguments, random noise included, since it is seeded.
 */
#include "support/audio_files.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <string>

#include <unistd.h>
#include <stdexcept>

namespace lumi::test {

void initGStreamer() {
    static std::once_flag done;
    std::call_once(done, [] {
        auto registry = std::filesystem::temp_directory_path() /
                        ("lumi-tests-gstreamer-" + std::to_string(getuid()) + ".registry");
        // Has to precede gst_init, which reads the variable when it loads the registry. With
        // overwrite 0, a path already set in the environment wins.
        setenv("GST_REGISTRY", registry.c_str(), /*overwrite=*/0);
        gst_init(nullptr, nullptr);
    });
}

Audio& Audio::then(const Audio& other) {
    samples.insert(samples.end(), other.samples.begin(), other.samples.end());
    return *this;
}

// The number of gains sets the number of channels. For 1000 Hz, amplitude 0.5, rate 48000 and
// gains {1, 0}, frame 12 is a quarter period in, so samples[24] is 0.5 and samples[25] is 0.
Audio sine(double frequency, double amplitude, double seconds, int rate, std::vector<double> gains) {
    Audio audio{rate, static_cast<int>(gains.size()), {}};
    // Rounding keeps a product that falls just below a whole number from losing a frame.
    auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    audio.samples.resize(frames * gains.size());
    for (std::size_t i = 0; i < frames; ++i) {
        double value = amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
        for (std::size_t c = 0; c < gains.size(); ++c)
            audio.samples[i * gains.size() + c] = static_cast<float>(value * gains[c]);
    }
    return audio;
}

Audio silence(double seconds, int rate, int channels) {
    auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    return Audio{rate, channels, std::vector<float>(frames * channels, 0.0f)};
}

Audio music(double seconds, int rate, int channels, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    Audio audio{rate, channels, std::vector<float>(frames * channels)};
    const double tones[] = {110, 220, 330, 440, 660, 880, 1320, 2640};
    // One running phase for each tone in each channel, at k * channels + c. As the frequency
    // drifts, phase is summed step by step; multiplying the current frequency by t would make the
    // pitch swing ever wider as t grows.
    std::vector<double> phase(8 * channels, 0.0);
    double noise = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / rate;
        double swell = 0.75 + 0.25 * std::sin(2 * std::numbers::pi * t / 7.3 + seed);
        // Drawn once per frame, outside the channel loop, so the random sequence does not depend
        // on the channel count. The weights add up to 1, which keeps the noise within -1 to 1.
        noise = 0.97 * noise + 0.03 * uniform(random);  // reddish noise
        for (int c = 0; c < channels; ++c) {
            double value = 0;
            for (int k = 0; k < 8; ++k) {
                // Moves each tone by at most 1%, so 440 Hz stays between 435.6 and 444.4 Hz; the
                // period depends on tone and channel, so channels drift apart.
                double drift = 1 + 0.01 * std::sin(2 * std::numbers::pi * t / (3 + k + c));
                double& p = phase[k * channels + c];
                p += 2 * std::numbers::pi * tones[k] * drift / rate;
                double beat = 0.7 + 0.3 * std::sin(2 * std::numbers::pi * t * (0.5 + 0.25 * k) + c);
                value += std::sin(p) * beat / (k + 1.5);
            }
            value += 2.5 * noise;
            // The tone weights 1 / (k + 1.5) sum to about 2.16, so the tones alone peak below 0.65
            // at full swell, which leaves headroom for the noise.
            audio.samples[i * channels + c] = static_cast<float>(0.3 * swell * value);
        }
    }
    return audio;
}

namespace {
// Writes the lowest `bytes` bytes, least significant first, whatever the host's byte order: 44100
// in 4 bytes becomes 44 AC 00 00.
void put(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}
}  // namespace

void writeWav(const std::filesystem::path& file, const Audio& audio, WavFormat format) {
    const bool isFloat = format == WavFormat::Float32;
    const int bytes = isFloat ? 4 : 2;
    const auto dataSize = static_cast<std::uint32_t>(audio.samples.size() * bytes);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 36 more header bytes, then the
    // samples.
    put(out, 36 + dataSize, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    // Format tag 3 is IEEE float, 1 is integer PCM.
    put(out, isFloat ? 3 : 1, 2);
    put(out, audio.channels, 2);
    put(out, audio.rate, 4);
    // Bytes per second, then bytes per frame: 384000 and 8 for 48 kHz stereo float.
    put(out, audio.rate * audio.channels * bytes, 4);
    put(out, audio.channels * bytes, 2);
    put(out, bytes * 8, 2);
    out.write("data", 4);
    put(out, dataSize, 4);
    for (float sample : audio.samples) {
        if (isFloat) {
            std::uint32_t bits;
            // Copies the bit pattern, not the value. Float samples are not clamped, so peaks above
            // full scale survive.
            std::memcpy(&bits, &sample, 4);
            put(out, bits, 4);
        } else {
            // Clamping first keeps loud samples from wrapping round: 1.5 becomes 32767. Negative
            // values keep their two's complement low bytes, so -1 is stored as 01 80.
            double scaled = std::round(std::clamp(static_cast<double>(sample), -1.0, 1.0) * 32767);
            put(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)), 2);
        }
    }
    // Stream errors persist, so this one check also catches a file that could not be opened.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    for (char ch : path.string()) text += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return text + "'";
}

void ffmpeg(const std::string& arguments) {
    // The shell sees `arguments` unchanged, so callers must quote paths themselves. -y overwrites
    // an existing output instead of asking.
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void encode(const std::filesystem::path& wav, const std::filesystem::path& out) {
    // The ffmpeg command line writes what real files carry: the LAME tag of an MP3,
    // the edit list that trims an M4A's encoder delay.
    std::string codec;
    if (out.extension() == ".mp3") {
        codec = "-c:a libmp3lame -b:a 320k";
    } else if (out.extension() == ".m4a") {
        codec = "-c:a aac -b:a 256k";
    } else {
        throw std::invalid_argument("no encoder for " + out.string());
    }
    ffmpeg("-i " + quoted(wav) + " " + codec + " " + quoted(out));
}

std::filesystem::path audioFile(const std::filesystem::path& folder, const std::string& name, const Audio& audio,
                                const std::string& extension) {
    // For other formats this WAV is an intermediate beside the result: a file of that name is
    // overwritten and then removed. If encoding throws, it stays behind.
    auto wav = folder / (name + ".wav");
    writeWav(wav, audio);
    if (extension == "wav") return wav;
    auto out = folder / (name + "." + extension);
    encode(wav, out);
    std::filesystem::remove(wav);
    return out;
}

// Unlike sine(), takes an exact frame count and a rate that may be fractional.
std::vector<float> sineFrames(double frequency, double amplitude, double rate, std::size_t frames, unsigned channels) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            samples[i * channels + c] =
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
    return samples;
}

}  // namespace lumi::test
