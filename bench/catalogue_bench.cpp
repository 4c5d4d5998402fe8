// The player's side of the recognition catalogue: what fingerprinting one track of the
// music folders costs, beside the loudness measurement of the same file (the background
// job it is meant to share a decode with) and the bare decode both start from.
//
//   lumi_bench_catalogue [--rounds R] [--folder DIR]
//
// The 4-minute test file (music-like, 44.1 kHz stereo AAC at 256 kbit/s) is made once
// and kept in DIR (default: the temporary folder). Times are medians of R rounds on
// the calling thread; the goal is under 1 % of the track's duration.
#include "loudness/decoder.h"
#include "loudness/landmark_feed.h"
#include "loudness/loudness.h"
#include "support/audio_files.h"

#include "fingerprint.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 240;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class Work>
double median(int rounds, Work work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    fs::path folder = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--folder")) folder = argv[i + 1];
    }
    lumi::test::initGStreamer();
    fs::path file = folder / "lumi-catalogue-bench.m4a";
    if (!fs::exists(file)) file = lumi::test::audioFile(folder, "lumi-catalogue-bench", lumi::test::music(kSeconds, 44100, 2, 7), "m4a");

    std::size_t landmarks = 0;
    double decode = median(rounds, [&] { lumi::Loudness::decode(file, [](const float*, std::size_t) {}); });
    double loudness = median(rounds, [&] { lumi::Loudness::measure(file); });
    double catalogue = median(rounds, [&] { landmarks = lumi::Loudness::landmarksOf(file).value_or(std::vector<lumi::fingerprint::Landmark>{}).size(); });

    std::printf("4-minute AAC track, median of %d rounds, one thread\n", rounds);
    std::printf("  decode alone (48 kHz stereo)         %7.0f ms\n", decode * 1000);
    std::printf("  loudness: decode + meter             %7.0f ms\n", loudness * 1000);
    std::printf("  catalogue: decode + 8 kHz + landmarks %6.0f ms  (%.2f %% of the duration; %zu landmarks)\n",
                catalogue * 1000, catalogue / kSeconds * 100, landmarks);
    std::printf("  catalogue / loudness                 %7.2f\n", catalogue / loudness);
    std::printf("  added on a shared decode             %7.0f ms  (%.2f %% of the duration)\n",
                (catalogue - decode) * 1000, (catalogue - decode) / kSeconds * 100);
    return catalogue / kSeconds < 0.01 ? 0 : 1;
}
