// "offline.list" for a library of listed tracks (5,000 by default, half of them with
// a cover): the reply is the snapshot kept ready as JSON text since the last change
// (Offline::listing); beside it, what every change costs (Offline::info, built afresh,
// and with its JSON text as the "offline" event hands it to the page), which is also
// what the list cost when it was built for every request.
// Goal: listing p50 under 5 ms at 5,000 tracks and under 25 ms at 50,000.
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
    // What "offline.list" hands the bridge: the ready text (a shared pointer; the
    // bytes are read once, as the web view hands them to the page).
    std::size_t bytes = 0;
    auto listing = measure(runs, [&] { bytes += offline.listing()->size(); });
    auto info = measure(runs, [&] { offline.info(); });
    auto event = measure(runs, [&] { (void)offline.info().dump(); });
    double goal = tracks <= 5000 ? 5.0 : 25.0 * double(tracks) / 50000.0;
    std::printf("Offline, %d listed tracks, %d runs, snapshot %zu bytes\n", tracks, runs, offline.listing()->size());
    std::printf("%-34s %10s %10s\n", "", "p50 ms", "p99 ms");
    std::printf("%-34s %10.3f %10.3f\n", "offline.list (ready snapshot)", percentile(listing, 0.5), percentile(listing, 0.99));
    // info() builds the value and writes its text once: what every "offline.list"
    // cost when it was built per request (then written out by the web view).
    std::printf("%-34s %10.3f %10.3f\n", "built per request (info + text)", percentile(info, 0.5), percentile(info, 0.99));
    std::printf("%-34s %10.3f %10.3f\n", "a change (+ the event's text)", percentile(event, 0.5), percentile(event, 0.99));
    std::printf("goal: offline.list p50 under %.1f ms: %s\n", goal, percentile(listing, 0.5) < goal ? "met" : "NOT met");
    if (bytes == 0) return 1;
    std::error_code error;
    fs::remove_all(home, error);
    return 0;
}
