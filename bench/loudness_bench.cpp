// Loudness speed, each against its floor in the same run:
//  1. decode and measure a 4-minute MP3 and M4A (Loudness::measure, run as a
//     process of its own) against `ffmpeg -hide_banner -nostats -i FILE -af ebur128
//     -f null -` on the same file; goal: at least 1.2 times faster;
//  2. the measuring step alone (Loudness::Meter) against libebur128's integrated
//     loudness on the same decoded samples; goal: at least as fast.
//
//   lumi_bench_loudness [--rounds R] [--folder DIR] [--check]
//
// The test files are made once (music-like, 44.1 kHz stereo, MP3 at 320 kbit/s,
// AAC at 256 kbit/s) and kept in DIR (default: the temporary folder).
// --check exits 1 when a goal is missed.
#include "loudness/decoder.h"
#include "loudness/loudness.h"
#include "loudness/meter.h"
#include "support/audio_files.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double decodeGoal = 1.2;
constexpr double meterGoal = 1.0;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a command with its output thrown away; the wall time in seconds.
double run(std::vector<std::string> command) {
    std::vector<char*> args;
    for (auto& a : command) args.push_back(a.data());
    args.push_back(nullptr);
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    double elapsed = seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", command[0].c_str());
        std::exit(2);
    }
    return elapsed;
}

fs::path testFile(const fs::path& folder, const char* extension) {
    auto file = folder / (std::string("lumi-bench-music-240s.") + extension);
    if (fs::exists(file)) return file;
    std::fprintf(stderr, "making %s ...\n", file.c_str());
    auto wav = folder / "lumi-bench-music-240s.wav";
    if (!fs::exists(wav)) lumi::test::writeWav(wav, lumi::test::music(240, 44100, 2, 11), lumi::test::WavFormat::Int16);
    auto partial = folder / (std::string("lumi-bench-partial.") + extension);
    lumi::test::encode(wav, partial);
    fs::rename(partial, file);
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--measure") {
        auto value = lumi::Loudness::measure(argv[2]);
        if (!value) return 1;
        std::printf("%.2f LUFS\n", *value);
        return 0;
    }
    int rounds = 5;
    bool check = false;
    fs::path folder = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
        else if (arg == "--check") check = true;
        else {
            std::fprintf(stderr, "usage: %s [--rounds R] [--folder DIR] [--check]\n", argv[0]);
            return 2;
        }
    }
    bool ok = true;
    std::string self = fs::canonical("/proc/self/exe");

    std::printf("decode and measure, 4-minute files, median of %d rounds (wall time)\n", rounds);
    for (const char* extension : {"mp3", "m4a"}) {
        auto file = testFile(folder, extension);
        std::vector<double> ours, ffmpeg;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(run({self, "--measure", file.string()}));
            ffmpeg.push_back(run({"ffmpeg", "-hide_banner", "-nostats", "-i", file.string(), "-af", "ebur128", "-f",
                                  "null", "-"}));
        }
        auto value = lumi::Loudness::measure(file);
        double ratio = median(ffmpeg) / median(ours);
        ok = ok && ratio >= decodeGoal;
        std::printf("  %s  Loudness::measure %6.3f s   ffmpeg ebur128 %6.3f s   ratio %5.2f x faster "
                    "(goal >= %.1f) %s   [%.2f LUFS]\n",
                    extension, median(ours), median(ffmpeg), ratio, decodeGoal, ratio >= decodeGoal ? "ok" : "MISSED",
                    value.value_or(NAN));
    }

    // The same decoded samples for both meters.
    std::vector<float> samples;
    lumi::Loudness::decode(testFile(folder, "mp3"), [&](const float* s, std::size_t n) {
        samples.insert(samples.end(), s, s + n);
    });
    const std::size_t piece = 2 * 4096;
    std::vector<double> ours, reference;
    double oursValue = NAN, referenceValue = NAN;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        lumi::Loudness::Meter meter;
        for (std::size_t i = 0; i < samples.size(); i += piece)
            meter.add(samples.data() + i, std::min(piece, samples.size() - i));
        oursValue = meter.integrated().value_or(NAN);
        ours.push_back(seconds(start));

        start = Clock::now();
        ebur128_state* state = ebur128_init(2, 48000, EBUR128_MODE_I);
        for (std::size_t i = 0; i < samples.size(); i += piece)
            ebur128_add_frames_float(state, samples.data() + i, std::min(piece, samples.size() - i) / 2);
        ebur128_loudness_global(state, &referenceValue);
        ebur128_destroy(&state);
        reference.push_back(seconds(start));
    }
    double ratio = median(reference) / median(ours);
    ok = ok && ratio >= meterGoal;
    std::printf("measure step alone, %zu decoded frames, median of %d rounds\n", samples.size() / 2, rounds);
    std::printf("  Loudness::Meter %6.3f s [%.2f LUFS]   libebur128 %6.3f s [%.2f LUFS]   ratio %5.2f x faster "
                "(goal >= %.1f) %s\n",
                median(ours), oursValue, median(reference), referenceValue, ratio, meterGoal,
                ratio >= meterGoal ? "ok" : "MISSED");
    return check && !ok ? 1 : 0;
}
