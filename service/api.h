#pragma once

// The service's paths: one synchronous call per HTTP request, so it runs the same
// under any transport and in any number of processes.

#include "storage.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lumi::service {

struct Request {
    std::string method;
    std::string target;         // path and query as sent
    std::string authorization;  // the Authorization header's value
    std::string address;        // the peer's address, for throttling
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;  // always a JSON object
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Limits {
    std::size_t body = std::size_t(256) << 10;      // every path but the library and sharing
    std::size_t library = std::size_t(8) << 20;
    std::size_t share = std::size_t(2) << 20;
    std::size_t catalogue = std::size_t(8) << 20;   // a track's landmarks
    int loginFailures = 5;                          // per login, then 429
    int addressFailures = 20;                       // per address, then 429
    int failureWindow = 15 * 60;                    // seconds
};

// The largest body any path takes; the transport refuses bigger ones before reading them.
std::size_t largestBody(const Limits& limits);

class Api {
public:
    using Clock = std::function<int64_t()>;  // seconds since the epoch

    Api(Storage& storage, Limits limits = {}, Clock clock = {});

    // Any request, on a thread that may block (storage writes, the key hash).
    Reply handle(const Request& request);
    // A request that only reads (every GET), answered on the calling thread; nothing
    // when answering it needs a write (a token's last-seen time is due), and then it
    // goes to handle().
    std::optional<Reply> handleRead(const Request& request);

private:
    std::optional<Reply> serve(const Request& request, bool mayWrite);
    std::optional<Reply> route(const Request& request, bool mayWrite);
    Reply registerAccount(const Request& request);
    Reply login(const Request& request);
    Reply me(const Session& session);
    Reply logout(const Session& session);
    Reply getLibrary(const Session& session);
    Reply putLibrary(const Session& session, const Request& request);
    Reply connections(const Session& session);
    Reply revoke(const Session& session, const Request& request);
    Reply addShare(const Session& session, const Request& request);
    Reply getShare(const std::string& id);
    Reply getLyrics(const Session& session, const std::string& query);
    Reply putLyrics(const Session& session, const Request& request);
    Reply addCatalogueTrack(const Session& session, const Request& request);
    Reply recognize(const Request& request);
    fingerprint::Lookup catalogueLookup();
    static fingerprint::Lookup lookupThrough(const Storage::CatalogueHits& hits);

    // The session behind the request's token. With `mayWrite` false, a session whose
    // last-seen time is due comes back with `due` set and the time not moved.
    struct Authorized {
        std::optional<Session> session;
        bool due = false;
    };
    Authorized authorize(const Request& request, bool mayWrite);
    Reply issueToken(const Account& account, const std::string& device);

    Storage& storage_;
    Limits limits_;
    Clock clock_;
};

}  // namespace lumi::service
