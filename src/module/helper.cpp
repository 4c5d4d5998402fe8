#include "module/helper.h"

#include "core/dispatcher.h"
#include "core/music_folders.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/workers.h"
#include "remote/json_reply.h"
#include "remote/server.h"

#include <glib.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

extern char** environ;

namespace lumi {

namespace {

constexpr const char* kNotStarted = "Не запустился модуль музыки";
constexpr const char* kNoConnection = "Нет связи с интернетом";
constexpr size_t kMaxChunk = size_t(1) << 20;

// Writes everything, or stops at the first failure. A module that has already
// gone must not take the player down with SIGPIPE.
void writeQuietly(int fd, const std::string& data) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    size_t done = 0;
    bool broken = false;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = errno == EPIPE;
            break;
        }
        done += size_t(n);
    }
    if (broken) {
        timespec zero{0, 0};
        sigtimedwait(&pipe, nullptr, &zero);  // consume the signal this write raised
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Everything readable now, as one chunk: empty at end of output.
std::string readChunk(int fd) {
    std::string chunk;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return chunk;
        chunk.append(buffer, size_t(n));
        break;
    }
    while (chunk.size() < kMaxChunk) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        chunk.append(buffer, size_t(n));
    }
    return chunk;
}

std::string trimmed(const std::string& text) {
    const char* start = text.c_str();
    const char* end = start + text.size();
    while (start < end && g_unichar_isspace(g_utf8_get_char(start))) start = g_utf8_next_char(start);
    // Walk back by characters.
    while (end > start) {
        const char* previous = g_utf8_find_prev_char(start, end);
        if (!previous || !g_unichar_isspace(g_utf8_get_char(previous))) break;
        end = previous;
    }
    return std::string(start, end);
}

std::optional<std::int64_t> wholeInteger(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    unsigned long long magnitude = 0;
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = unsigned(c - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) return magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

long long wholeSeconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    if (seconds >= 9.2e18) return INT64_MAX;
    if (seconds <= -9.2e18) return INT64_MIN;
    return static_cast<long long>(seconds);  // toward zero
}

}  // namespace

void Helper::Gate::openNow() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex);
        if (open) return;
        open = true;
        releasing = true;
        due.swap(waiting);
    }
    changed.notify_all();
    for (auto& next : due) next();
    {
        std::lock_guard lock(mutex);
        releasing = false;
    }
    changed.notify_all();
}

void Helper::Gate::released() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !releasing; });
}

void Helper::Gate::then(std::function<void()> next) {
    {
        std::lock_guard lock(mutex);
        if (!open) return waiting.push_back(std::move(next));
    }
    next();
}

void Helper::Gate::wait(Duration limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return open; });
}

Helper::Helper() : Helper(Options{}) {}

Helper::Helper(Options options)
    : options_(std::move(options)),
      token_(uuid()),
      client_(std::make_unique<Http::Client>()),
      workers_(std::make_unique<Workers>(options_.workers)) {
    start();
}

Helper::~Helper() {
    workers_.reset();  // queued calls finish while everything they use is still here
    // Calls still waiting for a port go on now (and fail) while the client is here.
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard state(stateMutex_);
        gate = ready_;
    }
    gate->openNow();
    gate->released();
    stop();
}

std::string Helper::uuid() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // No entropy source at all: fall back to GLib's generator rather than a fixed token.
        for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int_range(0, 256));
    }
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::int64_t Helper::portIn(const std::string& chunk) {
    // Invalid bytes become U+FFFD, as any other text in the chunk would.
    gchar* valid = g_utf8_make_valid(chunk.data(), static_cast<gssize>(chunk.size()));
    std::string text(valid);
    g_free(valid);
    size_t at = text.find("PORT ");
    if (at == std::string::npos) return 0;
    return wholeInteger(trimmed(text.substr(at + 5))).value_or(0);
}

bool Helper::running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return true;
    exited_ = true;  // reaped now, or not ours to wait for any more
    return false;
}

pid_t Helper::pid() {
    std::lock_guard state(stateMutex_);
    return pid_;
}

void Helper::start() {
    std::lock_guard launch(lock_);
    {
        std::lock_guard state(stateMutex_);
        if (running()) return;
    }
    auto resources = options_.resources.empty() ? Paths::resources() : options_.resources;
    auto runtime = resources / "runtime" / "bin" / "java";
    std::error_code error;
    if (!std::filesystem::is_regular_file(runtime, error) || ::access(runtime.c_str(), X_OK) != 0) return;

    state_->port = 0;
    int output[2], input[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    if (::pipe2(input, O_CLOEXEC) != 0) {
        ::close(output[0]);
        ::close(output[1]);
        return;
    }
    auto gate = std::make_shared<Gate>(false);
    std::shared_ptr<Gate> previous;
    {
        std::lock_guard state(stateMutex_);
        previous = ready_;
        ready_ = gate;
    }
    previous->openNow();
    // The wait's limit, counted from the launch, the same for every call waiting on it.
    if (Dispatcher* timers = options_.timers) {
        timers->post([timers, weak = std::weak_ptr<Gate>(gate), limit = options_.readyWait] {
            timers->after(limit, [weak] {
                if (auto expired = weak.lock()) expired->openNow();
            });
        });
    } else {
        std::thread([gate, limit = options_.readyWait] {
            pthread_setname_np(pthread_self(), "lumi.helper.wait");
            gate->wait(limit);
            gate->openNow();
        }).detach();
    }

    auto home = options_.home.empty() ? Paths::helper() : options_.home;
    std::string classPath = (resources / "lib").string() + "/*";
    std::vector<std::string> args = {runtime.string(), "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                                     "-cp", classPath, "MainKt"};
    // Read at every launch, so a module started again gets the latest choice.
    auto folders = options_.folders ? options_.folders() : MusicFolders::stored(Settings::shared());
    if (!folders.empty()) {
        try {
            args.push_back("--folders=" + json(folders).dump());
        } catch (const json::exception&) {
            // A path that is not UTF-8 cannot go into JSON: the module then uses its default folder.
        }
    }
    args.push_back(home.string());  // always the last argument
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Standard input and output on the pipes, errors to the null device, and no
    // other descriptor of the player reaches the module.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and no blocked signals.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int failed = ::posix_spawn(&child, runtime.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);

    // The reader ends by itself at the port line or the end of the output (which a
    // failed launch gives at once).
    std::thread(readOutput, output[0], std::weak_ptr<State>(state_), gate).detach();

    if (failed != 0) {
        ::close(input[1]);
        return;
    }
    writeQuietly(input[1], token_ + "\n");
    std::lock_guard state(stateMutex_);
    if (input_ >= 0) ::close(input_);
    pid_ = child;
    exited_ = false;
    input_ = input[1];
}

void Helper::readOutput(int fd, std::weak_ptr<State> weak, std::shared_ptr<Gate> gate) {
    pthread_setname_np(pthread_self(), "lumi.helper.out");
    bool stillWanted = true;
    for (;;) {
        std::string chunk = readChunk(fd);
        std::int64_t port = portIn(chunk);
        auto state = weak.lock();
        if (port != 0 && state) state->port = port;
        if (state && state->port == 0 && !chunk.empty()) continue;
        stillWanted = state != nullptr && !chunk.empty();
        break;
    }
    gate->openNow();
    // The module is not expected to write more; whatever it does write is drained so
    // that it can never block on a full pipe.
    if (stillWanted) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
    }
    ::close(fd);
}

std::shared_ptr<Helper::Gate> Helper::launched() {
    bool alive;
    {
        std::lock_guard state(stateMutex_);
        alive = running();
    }
    if (!alive) start();
    std::lock_guard state(stateMutex_);
    return ready_;
}

void Helper::waitReady() { launched()->wait(options_.readyWait); }

void Helper::endHung(pid_t child) {
    std::lock_guard state(stateMutex_);
    if (child <= 0 || child != pid_ || !running()) return;
    // It answers nothing, so nothing is lost by ending it outright; what it writes
    // to disk it writes whole. The next request starts it again.
    ::kill(child, SIGKILL);
    // Reaped here, so the very next request sees it gone and starts another.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
}

void Helper::stop() {
    std::lock_guard state(stateMutex_);
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

bool Helper::handles(const std::string& path) {
    std::string part = path.substr(0, path.find('?'));
    if (part == "/api/lyrics") {
        // The listener's own lyrics live on the maker's service.
        for (size_t at = path.find("own=1"); at != std::string::npos; at = path.find("own=1", at + 1))
            if (at > 0 && (path[at - 1] == '?' || path[at - 1] == '&')) return false;
    }
    for (const char* exact : {"/api/search", "/api/related", "/api/artist/tracks", "/api/releases", "/api/cover",
                              "/api/lyrics", "/api/import/list"})
        if (part == exact) return true;
    return part.rfind("/api/artists/", 0) == 0 || part.rfind("/api/prepare/", 0) == 0 ||
           part.rfind("/api/library/", 0) == 0;
}

void Helper::call(const std::string& method, json args, DataDone done) {
    // The worker only launches; the call then waits for the port without holding
    // it, so any number of calls wait for one start together.
    workers_->post([this, method, args = std::move(args), done = std::move(done)]() mutable {
        launched()->then([this, method = std::move(method), args = std::move(args), done = std::move(done)]() mutable {
            send(method, args, std::move(done));
        });
    });
}

void Helper::send(const std::string& method, const json& args, DataDone done) {
    std::int64_t port = state_->port.load();
    if (port == 0) return done(Data::fail(kNotStarted));
    Http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/call";
    // Only the token: no content type of our own, and none that curl would add.
    request.headers = {"X-Token: " + token_, "Content-Type:"};
    try {
        request.body = json{{"method", method}, {"args", args}}.dump();
    } catch (const json::exception&) {
        request.body = std::string();  // text that is not UTF-8 cannot be sent
    }
    request.idleTimeout = method == "download" ? options_.downloadTimeout : options_.callTimeout;
    client_->perform(std::move(request), [this, child = pid(), done = std::move(done)](Http::Response response) {
        if (response.timedOut && response.status == 0) endHung(child);
        if (!response.complete) return done(Data::fail(kNoConnection, true));
        auto reply = decodeDocument(response.body);
        if (!reply || !reply->is_object()) return done(Data::fail(kNoConnection, true));
        auto ok = reply->find("ok");
        auto value = reply->find("value");
        if (ok != reply->end() && ok->is_boolean() && ok->get<bool>() && value != reply->end() && value->is_string())
            return done(Data::ok(value->get<std::string>()));
        auto error = reply->find("error");
        std::string message = error != reply->end() && error->is_string() ? error->get<std::string>() : "ошибка";
        bool retry = message.find("связи") != std::string::npos;
        done(Data::fail(message, retry));
    });
}

void Helper::get(const std::string& path, DataDone done) { call("api", json{{"path", path}}, std::move(done)); }

std::optional<std::string> Helper::stream(const Track& track, bool other) {
    waitReady();
    std::int64_t port = state_->port.load();
    if (port == 0) return std::nullopt;
    std::int64_t n = ++attempts_;
    std::string address = "http://127.0.0.1:" + std::to_string(port) + "/stream?";
    address += "t=" + Server::query(token_);
    address += "&id=" + Server::query(track.id());
    address += "&title=" + Server::query(track.title());
    address += "&artist=" + Server::query(track.artist());
    address += "&duration=" + Server::query(std::to_string(wholeSeconds(track.duration())));
    address += std::string("&other=") + (other ? "1" : "0");
    address += "&n=" + Server::query(std::to_string(n));
    return address;
}

std::string Helper::streamFrom(const std::string& address, double seconds) {
    char start[32];
    double at = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    // Not printf: the desktop's locale may write a decimal comma.
    auto made = std::to_chars(start, start + sizeof start, at, std::chars_format::fixed, 3);
    return address + "&start=" + std::string(start, made.ptr);
}

void Helper::download(const Track& track, const std::filesystem::path& folder, FileDone done) {
    json args = {{"id", track.id()},
                 {"title", track.title()},
                 {"artist", track.artist()},
                 {"duration", wholeSeconds(track.duration())},
                 {"dir", folder.string()}};
    fetchFile(std::move(args), std::move(done));
}

void Helper::downloadOriginal(const Track& track, const std::filesystem::path& folder, FileDone done) {
    json args = {{"id", track.id()},
                 {"title", track.title()},
                 {"artist", track.artist()},
                 {"duration", wholeSeconds(track.duration())},
                 {"dir", folder.string()},
                 {"original", true}};
    fetchFile(std::move(args), std::move(done));
}

void Helper::fetchFile(json args, FileDone done) {
    call("download", std::move(args), [done = std::move(done)](Data result) {
        if (!result) return done(Result<std::filesystem::path>::fail(*result.error));
        auto reply = json::parse(*result.value, nullptr, /*allow_exceptions=*/false);
        if (reply.is_object()) {
            auto file = reply.find("file");
            if (file != reply.end() && file->is_string())
                return done(Result<std::filesystem::path>::ok(std::filesystem::path(file->get<std::string>())));
        }
        done(Result<std::filesystem::path>::fail("Не скачалось"));
    });
}

}  // namespace lumi
