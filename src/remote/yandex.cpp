/*
 * Fetches a public playlist as JSON, sending no access key. A link must pass accepts before
 * playlist appends it to base() and hands the address to one shared client. The base address is
 * the only state that changes; configure and base reach it under the mutex, from any thread.
 */
#include "remote/yandex.h"

#include "core/paths.h"
#include "remote/config.h"
#include "remote/http.h"
#include "remote/json_reply.h"

#include <memory>
#include <mutex>
#include <regex>

namespace lumi::Yandex {

namespace {

std::mutex mutex;
std::optional<std::string> configured;  // guarded by mutex

Http::Client& client() {
    // Lives for the whole process: transfers may still end while it exits.
    static Http::Client* shared = new Http::Client;
    return *shared;
}

}  // namespace

bool accepts(const std::string& link) {
    static const std::regex pattern("^(users/[A-Za-z0-9._-]{1,64}/playlists/[0-9]{1,12}|playlist/[A-Za-z0-9.-]{8,64})$");
    return std::regex_match(link, pattern);
}

void configure(const std::string& value) {
    std::lock_guard lock(mutex);
    configured = value;
}

std::string base() {
    std::lock_guard lock(mutex);
    // Read from disk on first use and then kept, so later edits of the file go unseen; a value
    // from configure skips the read.
    if (!configured) configured = Config::load(Paths::resources() / "config.json").get("yandex").value_or(kDefaultBase);
    return *configured;
}

void playlist(const std::string& link, Done done) {
    if (!accepts(link)) return done(std::nullopt);
    std::string url = base() + link;
    if (!Http::Client::host(url)) return done(std::nullopt);
    Http::Request request;
    request.url = std::move(url);
    request.idleTimeout = Http::Duration(60000);
    client().perform(std::move(request), [done = std::move(done)](Http::Response response) {
        // An empty body counts as a failure even with status 200, and never reaches the decoder.
        if (!response.complete || response.status != 200 || response.body.empty()) return done(std::nullopt);
        done(decodeDocument(response.body));
    });
}

}  // namespace lumi::Yandex
