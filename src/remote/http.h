#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumi::Http {

using Duration = std::chrono::milliseconds;

struct Request {
    std::string method = "GET";
    std::string url;
    // Whole header lines ("Name: value"); "Name:" removes a header curl would add.
    std::vector<std::string> headers;
    std::optional<std::string> body;
    // The transfer fails when no byte moves in either direction for this long;
    // zero means no limit.
    Duration idleTimeout{0};
    // A reply body longer than this fails the transfer: a broken peer must not
    // exhaust memory.
    std::size_t maxBody = std::size_t(256) << 20;
};

struct Response {
    long status = 0;          // 0 when no HTTP response arrived
    bool complete = false;    // the transfer ended normally and `body` is whole
    bool failed = false;      // a transport failure (refused, reset, time-out, TLS)
    bool timedOut = false;    // ended by the request's inactivity limit
    std::string body;
};

// Which servers a client trusts. Connections to `pinnedHost` (exact comparison of
// the URL's host) are accepted exactly when the leaf certificate's DER bytes equal
// `pin`; an empty pin refuses that host. Every other host gets ordinary
// verification against the system's authorities (or `authorities` when set).
struct Trust {
    std::string pinnedHost;
    std::string pin;
    std::string authorities;  // a PEM bundle file; empty: the system's
};

// An HTTP client with one transfer thread: requests run concurrently, and each
// completion is called exactly once, on that thread, in the order transfers end.
// Connections are kept and reused between requests.
class Client {
public:
    using Done = std::function<void(Response)>;

    explicit Client(Trust trust = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the request and returns at once.
    void perform(Request request, Done done);
    // Runs the request and waits for it (not on the transfer thread).
    Response performNow(Request request);

    // The host part of an absolute URL, or nothing when it does not parse or has no
    // host. Case is kept as written.
    static std::optional<std::string> host(const std::string& url);

private:
    struct Transfer;
    void run();
    void startPending();
    void finish(Transfer* transfer, bool failed);

    const std::shared_ptr<const Trust> trust_;
    void* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> pending_;  // guarded by mutex_
    bool stopping_ = false;                           // guarded by mutex_
    std::list<std::unique_ptr<Transfer>> active_;     // transfer thread only
    std::thread thread_;
};

// libcurl's process-wide set-up, done once before the first handle.
void initialise();

}  // namespace lumi::Http
