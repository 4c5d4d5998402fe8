// Launch probe: starts a command, watches one pixel of the X screen until the bench
// page's colour shows there (the first paint, timed from the spawn), lets the page
// settle, then sums the PSS of the process and of the WebKit processes below it
// (web, network) and counts the distinct pages they map; other descendants are
// listed and summed apart. Ends the whole process tree before it returns, and
// prints one JSON object.
//
//   lumi_bench_probe [--colour RRGGBB] [--at X,Y] [--poll MS] [--settle MS] [--timeout S] -- COMMAND [ARG...]
//
// The pixel defaults to the centre of the screen, where a centred window shows its
// page. Polling is a 1x1 XGetImage every 4 ms: each costs the probe and the X server
// a little CPU that the launch would otherwise have, so not every millisecond.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Probe {
    Display* display = nullptr;
    Window root = 0;
    Visual* visual = nullptr;
    int x = 0, y = 0;

    // The pixel as 0xRRGGBB.
    unsigned long rgb() const {
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return ~0UL;
        unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        auto channel = [&](unsigned long mask) {
            if (!mask) return 0UL;
            int shift = __builtin_ctzl(mask);
            unsigned long value = (pixel & mask) >> shift, max = mask >> shift;
            return value * 255 / max;
        };
        return channel(visual->red_mask) << 16 | channel(visual->green_mask) << 8 | channel(visual->blue_mask);
    }
};

struct Process {
    int pid;
    std::string name;
    bool counted = false;  // the UI process or one of WebKit's
    long pssKiB = 0, rssKiB = 0, ussKiB = 0;  // USS: pages no other process maps
};

int parentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int parent = -1;
    rest >> state >> parent;
    return parent;
}

// `root` and every process below it.
std::vector<int> tree(int root) {
    std::multimap<int, int> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            int pid = std::atoi(entry->d_name);
            if (pid > 0) children.emplace(parentOf(pid), pid);
        }
        closedir(proc);
    }
    std::vector<int> out{root};
    for (size_t i = 0; i < out.size(); ++i) {
        auto [from, to] = children.equal_range(out[i]);
        for (auto it = from; it != to; ++it) out.push_back(it->second);
    }
    return out;
}

// WebKit's own processes, and what its sandbox puts around them. Anything else the
// program starts (a helper, a player) is reported on its own, outside the total.
bool fromWebKit(int pid, const std::string& name) {
    char exe[4096];
    ssize_t size = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    std::string path = size > 0 ? std::string(exe, static_cast<size_t>(size)) : std::string();
    std::string base = path.substr(path.rfind('/') + 1);
    return name.rfind("WebKit", 0) == 0 || path.find("/webkit2gtk-") != std::string::npos || base == "bwrap" ||
           base == "xdg-dbus-proxy";
}

Process measure(int pid, bool ui) {
    Process process{pid, {}};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, process.name);
    process.counted = ui || fromWebKit(pid, process.name);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key) {
        if (key == "Pss:" && rollup >> value >> unit) process.pssKiB = value;
        else if (key == "Rss:" && rollup >> value >> unit) process.rssKiB = value;
        else if ((key == "Private_Clean:" || key == "Private_Dirty:") && rollup >> value >> unit)
            process.ussKiB += value;
        else rollup.ignore(1 << 20, '\n');
    }
    return process;
}

// The distinct physical pages that the processes map, in KiB: what the tree holds
// when nothing else on the machine maps the same files. PSS and USS both move with
// whatever else runs (another WebKit program shares the same library pages), this
// does not. Frame numbers need root; without them there is no figure.
std::optional<long> footprintKiB(const std::vector<int>& pids) {
    std::unordered_set<std::uint64_t> frames;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    for (int pid : pids) {
        std::string base = "/proc/" + std::to_string(pid);
        std::ifstream smaps(base + "/smaps");
        int pagemap = open((base + "/pagemap").c_str(), O_RDONLY);
        if (pagemap < 0) continue;
        std::string line;
        unsigned long start = 0, stop = 0;
        std::vector<std::uint64_t> entries(4096);
        while (std::getline(smaps, line)) {
            unsigned long from, to;
            if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
                start = from;
                stop = to;
                continue;
            }
            long rss = 0;
            if (std::sscanf(line.c_str(), "Rss: %ld kB", &rss) != 1 || rss == 0) continue;
            for (std::uint64_t at = start / page; at < stop / page;) {
                size_t want = std::min<std::uint64_t>(entries.size(), stop / page - at);
                ssize_t got = pread(pagemap, entries.data(), want * sizeof(std::uint64_t),
                                    static_cast<off_t>(at * sizeof(std::uint64_t)));
                if (got <= 0) break;
                size_t n = static_cast<size_t>(got) / sizeof(std::uint64_t);
                for (size_t k = 0; k < n; ++k) {
                    if (!(entries[k] >> 63)) continue;  // not present
                    std::uint64_t frame = entries[k] & ((1ULL << 55) - 1);
                    if (!frame) {
                        close(pagemap);
                        return std::nullopt;  // hidden from this user
                    }
                    frames.insert(frame);
                }
                at += n;
            }
        }
        close(pagemap);
    }
    return static_cast<long>(frames.size() * page / 1024);
}

// Running, or at least not yet a zombie (whoever reaps orphans may be slow).
bool alive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends `pids`, the child first. Nothing of theirs is needed any more, and the
// network process takes seconds to honour SIGTERM, so they are killed outright.
void end(int child, const std::vector<int>& pids) {
    kill(-child, SIGKILL);
    for (int pid : pids) kill(pid, SIGKILL);
    waitpid(child, nullptr, 0);
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
        if (std::none_of(pids.begin() + 1, pids.end(), alive)) return;
        std::this_thread::sleep_for(2ms);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: lumi_bench_probe [--colour RRGGBB] [--at X,Y] [--poll MS] [--settle MS] [--timeout S] -- "
                 "COMMAND [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long colour = 0x2bc47e;
    int settleMs = 2000, timeoutS = 30, pollMs = 4, x = -1, y = -1;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--colour") colour = std::strtoul(value, nullptr, 16);
        else if (arg == "--settle") settleMs = std::atoi(value);
        else if (arg == "--poll") pollMs = std::max(1, std::atoi(value));
        else if (arg == "--timeout") timeoutS = std::atoi(value);
        else if (arg == "--at") {
            if (std::sscanf(value, "%d,%d", &x, &y) != 2) return usage();
        } else return usage();
    }
    if (i >= argc) return usage();
    char** command = argv + i;

    Probe probe;
    probe.display = XOpenDisplay(nullptr);
    if (!probe.display) {
        std::fprintf(stderr, "lumi_bench_probe: no X display\n");
        return 1;
    }
    int number = DefaultScreen(probe.display);
    probe.root = RootWindow(probe.display, number);
    probe.visual = DefaultVisual(probe.display, number);
    probe.x = x >= 0 ? x : DisplayWidth(probe.display, number) / 2;
    probe.y = y >= 0 ? y : DisplayHeight(probe.display, number) / 2;

    // What a previous run left on the screen must be gone first.
    for (auto until = Clock::now() + 10s; probe.rgb() == colour;) {
        if (Clock::now() > until) {
            std::fprintf(stderr, "lumi_bench_probe: the colour is already on the screen\n");
            return 1;
        }
        std::this_thread::sleep_for(10ms);
    }

    auto start = Clock::now();
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        setpgid(0, 0);
        dup2(2, 1);  // stdout is the probe's report
        execvp(command[0], command);
        std::perror("lumi_bench_probe: exec");
        _exit(127);
    }
    setpgid(child, child);

    double paintMs = -1;
    auto deadline = start + std::chrono::seconds(timeoutS);
    while (Clock::now() < deadline) {
        if (probe.rgb() == colour) {
            paintMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "lumi_bench_probe: %s ended before its first paint\n", command[0]);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    if (paintMs < 0) {
        std::fprintf(stderr, "lumi_bench_probe: no first paint within %d s\n", timeoutS);
        end(child, tree(child));
        return 1;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    std::vector<int> pids = tree(child);
    std::vector<Process> processes;
    std::vector<int> counted;
    long pss = 0, rss = 0, uss = 0, otherPss = 0;
    for (int pid : pids) {
        const Process& process = processes.emplace_back(measure(pid, pid == child));
        if (!process.counted) {
            otherPss += process.pssKiB;
            continue;
        }
        counted.push_back(pid);
        pss += process.pssKiB;
        rss += process.rssKiB;
        uss += process.ussKiB;
    }
    std::optional<long> footprint = footprintKiB(counted);
    end(child, pids);

    std::string alone = footprint ? std::to_string(*footprint) : "null";
    std::printf("{\"first_paint_ms\":%.2f,\"pss_kib\":%ld,\"uss_kib\":%ld,\"rss_kib\":%ld,\"tree_kib\":%s,"
                "\"other_pss_kib\":%ld,\"processes\":[",
                paintMs, pss, uss, rss, alone.c_str(), otherPss);
    for (size_t k = 0; k < processes.size(); ++k) {
        std::string name;
        for (char c : processes[k].name) name += (c == '"' || c == '\\' || c < 0x20) ? '_' : c;
        std::printf("%s{\"pid\":%d,\"name\":\"%s\",\"counted\":%s,\"pss_kib\":%ld,\"uss_kib\":%ld,\"rss_kib\":%ld}",
                    k ? "," : "", processes[k].pid, name.c_str(), processes[k].counted ? "true" : "false",
                    processes[k].pssKiB, processes[k].ussKiB, processes[k].rssKiB);
    }
    std::printf("]}\n");

    // Leave the screen as it was found for the next run.
    for (auto until = Clock::now() + 5s; probe.rgb() == colour && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    XCloseDisplay(probe.display);
    return 0;
}
