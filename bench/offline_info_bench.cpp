// Time of Offline::info for a library of listed tracks (5,000 by default, half of
// them with a cover), built afresh as after every change; also with the JSON text
// that the "offline" event hands to the page. Goal: under 5 ms at the median.
//
//   build/bench/lumi_bench_offline_info [tracks] [runs]
#include "core/files.h"
#include "core/glib_dispatcher.h"
#include "core/paths.h"
#include "module/helper.h"
#include "offline/offline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace lumi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

template <class Work>
std::vector<double> measure(int runs, Work work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    int tracks = argc > 1 ? std::atoi(argv[1]) : 5000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    char pattern[] = "/tmp/lumi-offline-bench-XXXXXX";
    fs::path home = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    fs::create_directories(home / "resources");

    fs::path folder = Paths::offline();
    json index = json::array();
    for (int i = 0; i < tracks; ++i) {
        std::string id = "ya:" + std::to_string(1000000 + i);
        index.push_back({{"id", id}, {"title", "Песня номер " + std::to_string(i)}, {"artist", "Исполнитель"},
                         {"album", "Альбом"}, {"duration", 215.5}, {"cover", "https://covers.example/" + std::to_string(i)}});
        std::string stem = Track::stem(id);
        Files::writeAtomically(folder / (stem + ".m4a"), "a");
        if (i % 2 == 0) Files::writeAtomically(folder / (stem + ".jpg"), "c");
    }
    Files::writeAtomically(folder / "index.json", index.dump());

    GlibDispatcher dispatcher;
    Helper::Options options;
    options.resources = home / "resources";  // no module to launch
    auto helper = std::make_shared<Helper>(options);
    Offline offline(helper, dispatcher);
    if (offline.info()["items"].size() != size_t(tracks)) {
        std::fprintf(stderr, "library not loaded\n");
        return 1;
    }
    measure(10, [&] { offline.info(); });  // warm the file system's caches
    auto info = measure(runs, [&] { offline.info(); });
    auto event = measure(runs, [&] { (void)offline.info().dump(); });
    std::printf("Offline::info, %d listed tracks, %d runs\n", tracks, runs);
    std::printf("%-22s %10s %10s\n", "", "p50 ms", "p99 ms");
    std::printf("%-22s %10.3f %10.3f\n", "info", percentile(info, 0.5), percentile(info, 0.99));
    std::printf("%-22s %10.3f %10.3f\n", "info + JSON text", percentile(event, 0.5), percentile(event, 0.99));
    std::printf("goal: info p50 under 5 ms: %s\n", percentile(info, 0.5) < 5 ? "met" : "NOT met");
    std::error_code error;
    fs::remove_all(home, error);
    return 0;
}
