#pragma once

#include "core/track.h"
#include "remote/http.h"
#include "remote/result.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumi {

class Dispatcher;
class Workers;

// Hosts the music module: a child process (the runtime at runtime/bin/java in the
// resources) that gets a per-run token on its standard input, reports its loopback
// port on its standard output and answers HTTP on 127.0.0.1. A module that has
// exited, or that let a call pass its whole time-out without any reply, is launched
// again by the next request. Requests that come while the module starts wait for its
// port together, none holding a worker; only `stream` waits on its caller's thread.
class Helper {
public:
    using json = nlohmann::json;
    using Duration = std::chrono::milliseconds;
    using FileDone = std::function<void(Result<std::filesystem::path>)>;

    struct Options {
        std::filesystem::path resources;  // empty: Paths::resources()
        std::filesystem::path home;       // the module's own folder; empty: Paths::helper()
        Duration readyWait{20000};        // longest wait for the port line
        Duration callTimeout{90000};      // inactivity limit of a call
        Duration downloadTimeout{180000}; // inactivity limit of a "download" call
        int workers = 4;
        // Times the wait for the port line; null: a thread of its own on real time.
        Dispatcher* timers = nullptr;
        // The music folders handed to the module at each launch (`--folders=`);
        // empty: the ones stored in Settings::shared().
        std::function<std::vector<std::string>()> folders;
    };

    // Launches the module at once.
    Helper();
    explicit Helper(Options options);
    ~Helper();  // closes the module's input; the module ends by itself
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Whether the music module answers this web-API path.
    static bool handles(const std::string& path);

    // One remote call; `done` gets the reply's value bytes or a LumiError, on a
    // background thread.
    void call(const std::string& method, json args, DataDone done);
    // call("api", {"path": path}).
    void get(const std::string& path, DataDone done);
    // The loopback stream address of the track, or nothing when the module did not
    // start. Waits for the module on the calling thread.
    std::optional<std::string> stream(const Track& track, bool other);
    // The alternative source's stream address (`other`) starting `seconds` into
    // the track: the module transcodes from there, since that stream cannot seek.
    static std::string streamFrom(const std::string& address, double seconds);
    // Has the module write the track's audio into `folder`; `done` gets the file.
    void download(const Track& track, const std::filesystem::path& folder, FileDone done);
    // The same, keeping the file's own format wherever the player can play it (a
    // FLAC stays FLAC), for the audio cache.
    void downloadOriginal(const Track& track, const std::filesystem::path& folder, FileDone done);
    // Closes the module's standard input, its signal to end.
    void stop();

    std::int64_t port() const { return state_->port.load(); }
    const std::string& token() const { return token_; }
    std::int64_t attempts() const { return attempts_.load(); }
    // The current child's process id, or -1.
    pid_t pid();

    // The port that a chunk of the module's output reports: "PORT " and nothing but
    // a whole decimal number (surrounding white space aside) after it; 0 otherwise.
    static std::int64_t portIn(const std::string& chunk);
    // A random UUID in upper-case canonical form.
    static std::string uuid();

private:
    // A "download" call with `args`; `done` gets the written file.
    void fetchFile(json args, FileDone done);
    // A launch's wait for the port: opened once, when the port is known, the output
    // ends or the wait's limit passes; a gate made open (no launch) never waits.
    struct Gate {
        explicit Gate(bool opened) : open(opened) {}
        std::mutex mutex;
        std::condition_variable changed;
        bool open;
        bool releasing = false;  // the waiting calls are being run
        std::vector<std::function<void()>> waiting;
        void openNow();
        // Waits until the calls released by opening have been handed on.
        void released();
        // Runs `next` once open: at once when it is, else on the thread that opens it.
        void then(std::function<void()> next);
        void wait(Duration limit);
    };
    // What the output reader shares with the Helper: it outlives neither.
    struct State {
        std::atomic<std::int64_t> port{0};
    };

    void start();
    // Launches the module unless it runs; the current launch's gate.
    std::shared_ptr<Gate> launched();
    void waitReady();
    // Ends the module `child` if it is still the current one: it let a call pass its
    // whole time-out without a reply.
    void endHung(pid_t child);
    bool running();  // state_mutex_ held
    static void readOutput(int fd, std::weak_ptr<State> state, std::shared_ptr<Gate> gate);
    void send(const std::string& method, const json& args, DataDone done);

    const Options options_;
    const std::string token_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::atomic<std::int64_t> attempts_{0};
    std::mutex lock_;        // serialises launching
    std::mutex stateMutex_;  // guards the fields below
    pid_t pid_ = -1;
    bool exited_ = true;
    int input_ = -1;
    std::shared_ptr<Gate> ready_ = std::make_shared<Gate>(true);
    std::unique_ptr<Http::Client> client_;
    std::unique_ptr<Workers> workers_;
};

}  // namespace lumi
