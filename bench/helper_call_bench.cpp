// Per-request cost of Helper::call against the same HTTP request made with the curl
// command line, in the same run, to the same fake music module
// (tests/module/fake_module.py, echoing each call). Rounds alternate which side
// goes first; the table shows medians per request.
//
//   build/bench/lumi_bench_helper_call [requests per round] [rounds]
#include "module/helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

extern char** environ;

using namespace lumi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Sorts its own copy, so the caller's order stays. The list must not be empty; an even count gives
// the upper middle value: 4 values pick index 2.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Takes the strings by value because the spawn call needs mutable char pointers into them. argv[0]
// must be a path, as PATH is not searched. Returns -1 if the spawn fails or a signal ends the
// child.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    char pattern[] = "/tmp/lumi-bench-helper-XXXXXX";
    fs::path home = mkdtemp(pattern);
    fs::path resources = home / "resources";
    fs::path java = resources / "runtime" / "bin" / "java";
    fs::create_directories(java.parent_path());
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it can be launched.
    std::ofstream(java) << "#!/bin/sh\nexec /usr/bin/python3 '" LUMI_SOURCE_DIR "/tests/module/fake_module.py' '"
                        << resources.string() << "' \"$@\"\n";
    fs::permissions(java, fs::perms::owner_all);
    std::ofstream(resources / "fake.json") << "{}";

    Helper::Options options;
    options.resources = resources;
    options.home = home / "helper";
    Helper helper(options);

    const json args = {{"path", "/api/search?q=bench"}};
    const std::string body = json{{"method", "api"}, {"args", args}}.dump();
    std::ofstream(home / "body.json") << body;

    // Blocks until the callback fires, which keeps the captured promise alive; the callback must
    // therefore come from another thread.
    auto call = [&] {
        std::promise<bool> done;
        helper.call("api", args, [&](Data result) { done.set_value(bool(result)); });
        return done.get_future().get();
    };
    if (!call()) {
        std::fprintf(stderr, "the fake module did not answer\n");
        return 1;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(helper.port()) + "/call";
    // -f turns HTTP error statuses into a non-zero exit, and the empty Content-Type stops curl
    // adding its form default.
    std::vector<std::string> curl = {"/usr/bin/curl", "-sf", "-X", "POST", "-H", "X-Token: " + helper.token(), "-H",
                                     "Content-Type:", "--data-binary", "@" + (home / "body.json").string(), url};
    if (run(curl) != 0) {
        std::fprintf(stderr, "curl could not reach the fake module\n");
        return 1;
    }

    // Mean microseconds over one round: 200 requests in 50 ms give 250. For curl this includes
    // process start-up.
    auto perRequest = [&](auto&& one) {
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) one();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
    };
    std::vector<double> calls, curls;
    for (int r = 0; r < rounds; ++r) {
        auto ours = [&] { calls.push_back(perRequest(call)); };
        auto theirs = [&] { curls.push_back(perRequest([&] { run(curl); })); };
        if (r % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
    double callUs = median(calls), curlUs = median(curls);
    std::printf("Helper::call per request (medians of %d rounds x %d requests)\n", rounds, count);
    std::printf("  %-34s %12s %12s %8s\n", "", "call", "curl CLI", "ratio");
    // A ratio below 1 means Helper::call was quicker.
    std::printf("  %-34s %12.1f %12.1f %8.3f\n", "time per request (us)", callUs, curlUs, callUs / curlUs);
    helper.stop();
    fs::remove_all(home);
    return 0;
}
