/*
 * Answers the player's HTTP requests: accounts and tokens, a library copy per account, shared
 * links, lyrics, and a catalogue of landmarks that recorded clips are matched against. A request
 * goes through serve, which turns exceptions into replies, to route, which checks the body size,
 * lets registration and sign-in through without a token, and asks authorize for a session before
 * another handler runs. Handlers check the JSON body member by member, answer 400 at the first
 * fault, and only then use storage_, where whatever must outlast the request is kept. A caller
 * that must not write uses handleRead, which gives nothing when the request needs handle instead.
 */
#include "api.h"

#include "audio_decode.h"
#include "secrets.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace lumi::service {

namespace {

using nlohmann::json;

Reply reply(int status, const json& body) { return {status, body.dump(), {}}; }
Reply error(int status, const std::string& text) { return reply(status, {{"error", text}}); }

// A parsed body that is an object, or nothing.
std::optional<json> object(const std::string& body) {
    // With exceptions off, malformed text gives a discarded value, so a bad body ends in the
    // handler's 400 and not in serve's 500.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A text member: absent counts as `fallback`; another type or an over-long text as nothing.
std::optional<std::string> text(const json& body, const char* name, size_t longest, std::optional<std::string> fallback = {}) {
    auto it = body.find(name);
    // Without a fallback an absent member also comes back as nothing, which is how handlers make
    // one required: login passes none, while device passes an empty text and may be left out. The
    // length is counted in bytes.
    if (it == body.end()) return fallback;
    if (!it->is_string()) return std::nullopt;
    const auto& value = it->get_ref<const std::string&>();
    if (value.size() > longest) return std::nullopt;
    return value;
}

// The same form is asked of sign-in keys and of bearer tokens. Upper case is refused because the
// text itself is hashed, and another spelling of the same digits would give another hash.
bool isKey(const std::string& key) {
    return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isShareId(const std::string& id) {
    return id.size() == 22 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
           });
}

std::string trimmed(std::string value) {
    const char* space = " \t\r\n";
    // For a text of blanks alone this erases everything; below, find_last_not_of then gives npos,
    // and npos + 1 wraps to 0, which is a valid position in an empty string.
    value.erase(0, value.find_first_not_of(space));
    value.erase(value.find_last_not_of(space) + 1);
    return value;
}

json user(const std::string& name, const std::string& login) { return {{"name", name}, {"login", login}}; }

std::string decodePercent(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A percent sign without two hex digits after it is kept, so "100%" comes out unchanged,
        // while "a%20b+c" becomes "a b c".
        char c = value[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out += char(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The first value of `name` in a query ("a=1&b=2"), decoded.
std::string queryValue(const std::string& query, const std::string& name) {
    // The query is split before it is decoded, so an encoded ampersand stays inside its value:
    // title=a%26b gives "a&b". Names are compared as sent. A missing name and an empty value look
    // the same to the caller.
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name) return equals == std::string::npos ? "" : decodePercent(pair.substr(equals + 1));
        start = end + 1;
    }
    return {};
}

// Lyrics are found again by artist and title, whatever service the track came from.
std::string lyricsKey(const std::string& artist, const std::string& title) {
    // The newline keeps the parts apart: without it "ab" with "c" would share a key with "a" and
    // "bc". Edge spaces and case do not count, so " ABBA" and "SOS" find what "abba" and "sos"
    // stored. Lower-casing works byte by byte, so multi-byte letters are not folded as letters.
    std::string key = trimmed(artist) + "\n" + trimmed(title);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return key;
}

// Timed lines of an LRC text ("[mm:ss.xx]text", several stamps to a line allowed).
json lrcLines(const std::string& synced) {
    json lines = json::array();
    size_t start = 0;
    while (start < synced.size()) {
        size_t end = synced.find('\n', start);
        if (end == std::string::npos) end = synced.size();
        std::string line = synced.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        std::vector<double> times;
        size_t at = 0;
        // Collects the stamps in front of the words: "[00:10][01:05.5]la" gives 10 and 65.5, and
        // the words are pushed once for each. A line without a stamp pushes nothing.
        while (at < line.size() && line[at] == '[') {
            size_t close = line.find(']', at);
            if (close == std::string::npos) break;
            std::string stamp = line.substr(at + 1, close - at - 1);
            int minutes = 0;
            double seconds = 0;
            char colon = 0;
            int used = 0;
            // %n stores how many characters were read and is not among the three counted
            // conversions. Comparing it with the stamp's length refuses trailing text, as in
            // "01:02x".
            if (std::sscanf(stamp.c_str(), "%d%c%lf%n", &minutes, &colon, &seconds, &used) != 3 || colon != ':' ||
                size_t(used) != stamp.size() || minutes < 0 || seconds < 0)
                break;  // a tag such as [ar:…], not a time
            times.push_back(minutes * 60 + seconds);
            at = close + 1;
        }
        std::string words = trimmed(line.substr(at));
        for (double time : times) lines.push_back({{"time", std::round(time * 1000) / 1000}, {"text", words}});
    }
    // A line with several stamps was pushed in one go, out of time order. The stable sort keeps
    // lines with equal times in the order of the text.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const json& a, const json& b) { return a["time"].get<double>() < b["time"].get<double>(); });
    return lines;
}

// Standard Base64 (with padding, no line breaks) to bytes; nothing when malformed.
std::optional<std::string> fromBase64(const std::string& text) {
    // Four characters give at most three bytes; the extra three cover a length that is not a
    // multiple of four. As no end pointer is passed below, sodium reports unread characters as an
    // error, so the text must be consumed whole.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// A clip longer than this is cut; the player records nine seconds.
constexpr double kLongestClip = 20;
// An upload that matches a stored track this well (share of its sampled landmarks
// agreeing, at the same place) is the same recording, from another listener.
constexpr double kSameRecording = 0.2;
// The landmarks compared for that: a stretch of the upload's middle.
constexpr uint32_t kSampleFrames = uint32_t(30 / fingerprint::kFrameSeconds);

// Compared against when the login is unknown, so both answers take the same time.
const std::string& decoyHash() {
    static const std::string hash = secrets::hashKey(std::string(64, '0'));
    return hash;
}

}  // namespace

// An upper bound for a body whose path is not known yet; route then holds each path to its own
// limit.
std::size_t largestBody(const Limits& limits) {
    return std::max({limits.body, limits.library, limits.share, limits.catalogue});
}

Api::Api(Storage& storage, Limits limits, Clock clock)
    : storage_(storage), limits_(limits), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        };
    // Makes the hash now, so the first sign-in with an unknown login is not slower than later ones
    // by the time it takes.
    decoyHash();
}

// serve gives nothing only when a last-seen write is due and not allowed. With mayWrite true that
// cannot happen, so the optional holds a reply.
Reply Api::handle(const Request& request) { return *serve(request, true); }

// Nothing means the request must go to handle: the method is not GET, or the token's last-seen
// time is due to be written. No handler has run by then, so passing the request on repeats no work
// of theirs.
std::optional<Reply> Api::handleRead(const Request& request) {
    if (request.method != "GET") return std::nullopt;
    return serve(request, false);
}

std::optional<Reply> Api::serve(const Request& request, bool mayWrite) {
    try {
        return route(request, mayWrite);
    } catch (const Unavailable& e) {
        std::cerr << "storage unavailable: " << e.what() << std::endl;
        Reply out = error(503, "storage unavailable");
        out.headers.emplace_back("Retry-After", "1");
        return out;
    } catch (const std::exception& e) {
        std::cerr << "request failed: " << e.what() << std::endl;
        return error(500, "internal error");
    }
}

std::optional<Reply> Api::route(const Request& request, bool mayWrite) {
    std::string path = request.target.substr(0, request.target.find('?'));
    std::string query = path.size() < request.target.size() ? request.target.substr(path.size() + 1) : "";
    const std::string& method = request.method;
    bool get = method == "GET", post = method == "POST", put = method == "PUT";

    size_t limit = path == "/api/library"     ? limits_.library
                   : path == "/api/share"     ? limits_.share
                   : path == "/api/catalogue" ? limits_.catalogue
                                              : limits_.body;
    // Checked before the token, so an oversized body costs no session lookup.
    if (request.body.size() > limit) return error(413, "body too large");

    if (path == "/api/auth/register") return post ? registerAccount(request) : error(405, "method not allowed");
    if (path == "/api/auth/login") return post ? login(request) : error(405, "method not allowed");

    // Paths are checked before the token, so an unknown one is a 404 with or without a session. A
    // new path needs an entry here as well as its line below, or it is answered 404 before that
    // line is reached.
    bool known = path == "/api/auth/me" || path == "/api/auth/logout" || path == "/api/library" ||
                 path == "/api/connections" || path == "/api/connections/revoke" || path == "/api/share" ||
                 path.starts_with("/api/share/") || path == "/api/lyrics" ||
                 path == "/api/catalogue" || path == "/api/recognize";
    if (!known) return error(404, "no such path");
    auto [session, due] = authorize(request, mayWrite);
    if (due) return std::nullopt;
    if (!session) return error(401, "token missing, expired or revoked");

    if (path == "/api/auth/me" && get) return me(*session);
    if (path == "/api/auth/logout" && post) return logout(*session);
    if (path == "/api/library" && get) return getLibrary(*session);
    if (path == "/api/library" && put) return putLibrary(*session, request);
    if (path == "/api/connections" && get) return connections(*session);
    if (path == "/api/connections/revoke" && post) return revoke(*session, request);
    if (path == "/api/share" && post) return addShare(*session, request);
    if (path.starts_with("/api/share/") && get) return getShare(path.substr(std::string_view("/api/share/").size()));
    if (path == "/api/lyrics" && get) return getLyrics(*session, query);
    if (path == "/api/lyrics" && post) return putLyrics(*session, request);
    if (path == "/api/catalogue" && post) return addCatalogueTrack(*session, request);
    if (path == "/api/recognize" && post) return recognize(request);
    return error(405, "method not allowed");
}

Api::Authorized Api::authorize(const Request& request, bool mayWrite) {
    const std::string prefix = "Bearer ";
    if (!request.authorization.starts_with(prefix)) return {};
    std::string token = request.authorization.substr(prefix.size());
    // A token of another form is turned away without asking the storage, which is given the
    // token's hash and not the token, here as in issueToken.
    if (!isKey(token)) return {};
    auto session = storage_.session(secrets::tokenHash(token));
    // Last seen to the minute: a write per request would serialise every reader.
    int64_t now = clock_();
    // A token last seen at second 1000 causes no write at 1059 and one at 1060. Where writing is
    // not allowed, the whole request is handed back instead of being served with the time left
    // stale.
    if (session && now - session->lastSeen >= 60) {
        if (!mayWrite) return {std::nullopt, true};
        storage_.touchToken(session->tokenId, now);
    }
    return {session, false};
}

// This reply is the one place where the plain token is sent out. The storage gets its hash, so a
// lost token cannot be shown again and takes a new sign-in.
Reply Api::issueToken(const Account& account, const std::string& device) {
    std::string token = secrets::newToken();
    storage_.addToken(account.id, secrets::tokenHash(token), device, clock_());
    return reply(200, {{"token", token}, {"user", user(account.name, account.login)}});
}

Reply Api::registerAccount(const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto login = text(*body, "login", 256);
    auto key = text(*body, "key", 64);
    auto name = text(*body, "name", 200, "");
    auto device = text(*body, "device", 200, "");
    // Edge spaces are refused and not quietly removed: login looks the text up untrimmed, so a
    // login changed here would not be found under what the user typed.
    if (!login || trimmed(*login).empty() || *login != trimmed(*login)) return error(400, "login: a non-empty text without edge spaces");
    if (!key || !isKey(*key)) return error(400, "key: 64 lower-case hex digits");
    if (!name || !device) return error(400, "name and device: texts");
    Account account{0, *login, trimmed(*name).empty() ? *login : trimmed(*name), secrets::hashKey(*key)};
    auto id = storage_.createAccount(account.login, account.name, account.keyHash, clock_());
    // Whether the login is free is left to the call that creates the account. Asking first and
    // creating afterwards would let two registrations of one login both hear that it is free.
    if (!id) return error(409, "login taken");
    account.id = *id;
    return issueToken(account, *device);
}

Reply Api::login(const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto login = text(*body, "login", 256);
    auto key = text(*body, "key", 64);
    auto device = text(*body, "device", 200, "");
    if (!login || login->empty() || !key || !isKey(*key) || !device) return error(400, "login, key and device expected");

    int64_t now = clock_();
    std::string byLogin = "login:" + *login, byAddress = "address:" + request.address;
    // Failures are counted both by login, which slows guesses at one account from many places, and
    // by address, which slows guesses at many accounts from one place. With a window of 900
    // seconds, a request at 10000 asks for failures since 9100. A request answered 429 adds no
    // failure, so repeated tries do not prolong the wait.
    int64_t since = now - limits_.failureWindow;
    if (storage_.failures(byLogin, since) >= limits_.loginFailures ||
        storage_.failures(byAddress, since) >= limits_.addressFailures) {
        Reply out = error(429, "too many failed sign-ins; try again later");
        out.headers.emplace_back("Retry-After", std::to_string(limits_.failureWindow));
        return out;
    }
    auto account = storage_.account(*login);
    // keyMatches has to stand before account: the other way round, && would skip the comparison
    // for an unknown login, and the quicker answer would tell which logins exist.
    bool matches = secrets::keyMatches(account ? account->keyHash : decoyHash(), *key) && account;
    if (!matches) {
        storage_.addFailure(byLogin, now);
        storage_.addFailure(byAddress, now);
        return error(401, "wrong login or key");
    }
    // Only the login's count is cleared. The address keeps its failures until they leave the
    // window, so one good sign-in does not wipe out misses at other logins.
    storage_.clearFailures(byLogin);
    return issueToken(*account, *device);
}

Reply Api::me(const Session& session) { return reply(200, {{"user", user(session.name, session.login)}}); }

Reply Api::logout(const Session& session) {
    // Revokes just the token that carried this request; the account's other devices stay signed
    // in.
    storage_.revokeToken(session.account, session.tokenId);
    return reply(200, json::object());
}

Reply Api::getLibrary(const Session& session) {
    LibraryCopy copy = storage_.library(session.account);
    // Stored as this service wrote it (a compact dump), so it goes out as it is, unparsed.
    return {200, R"({"version":)" + std::to_string(copy.version) + R"(,"library":)" +
                     (copy.library.empty() ? std::string("null") : copy.library) + "}",
            {}};
}

Reply Api::putLibrary(const Session& session, const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto version = body->find("version");
    auto library = body->find("library");
    if (version == body->end() || !version->is_number_integer() || version->get<int64_t>() < 0)
        return error(400, "version: the version the library was based on");
    if (library == body->end() || !library->is_object()) return error(400, "library: an object");
    // The version is the one the client's edit started from. If two devices both edit version 5
    // and one has stored its copy, the other's 5 is out of date: it gets a 409 with the current
    // version and library, enough to merge and send again without overwriting the first.
    LibraryWrite write = storage_.putLibrary(session.account, version->get<int64_t>(), library->dump(), clock_());
    if (!write.stored) {
        json current = write.current.library.empty() ? json(nullptr) : json::parse(write.current.library);
        return reply(409, {{"error", "the library changed since that version"},
                           {"version", write.current.version},
                           {"library", std::move(current)}});
    }
    return reply(200, {{"version", write.current.version}});
}

Reply Api::connections(const Session& session) {
    // Ids go out as text, the form revoke takes back, and current marks the token this very
    // request came with.
    json devices = json::array();
    for (const Device& device : storage_.devices(session.account))
        devices.push_back({{"id", std::to_string(device.tokenId)},
                           {"name", device.name},
                           {"created", device.created},
                           {"lastSeen", device.lastSeen},
                           {"current", device.tokenId == session.tokenId}});
    return reply(200, {{"devices", std::move(devices)}});
}

Reply Api::revoke(const Session& session, const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto id = text(*body, "id", 20);
    if (!id || id->empty() || !std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return error(400, "id: a device id from the list");
    // Another account's device is as unknown as a missing one.
    if (!storage_.revokeToken(session.account, std::stoll(*id))) return error(404, "no such device");
    return reply(200, json::object());
}

Reply Api::addShare(const Session& session, const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto kind = text(*body, "kind", 20);
    if (!kind || (*kind != "track" && *kind != "album" && *kind != "playlist"))
        return error(400, "kind: track, album or playlist");
    auto tracks = body->find("tracks");
    if (tracks == body->end() || !tracks->is_array() || tracks->empty() ||
        !std::all_of(tracks->begin(), tracks->end(), [](const json& track) { return track.is_object(); }))
        return error(400, "tracks: a non-empty list of track records");
    auto title = text(*body, "title", 1000, "");
    if (!title) return error(400, "title: a text");
    std::string id = secrets::newShareId();
    // The whole body is kept, members not checked above included, and getShare returns it as it
    // was stored.
    storage_.addShare(id, session.account, body->dump(), clock_());
    return reply(200, {{"id", id}, {"link", "lumitone://share/" + id}});
}

// No session is passed in: any signed-in account that has the id can open the share, not just the
// one that made it.
Reply Api::getShare(const std::string& id) {
    if (!isShareId(id)) return error(404, "no such share");
    auto item = storage_.share(id);
    if (!item) return error(404, "no such share");
    return reply(200, {{"id", id}, {"share", json::parse(*item)}});
}

Reply Api::getLyrics(const Session& session, const std::string& query) {
    std::string key = lyricsKey(queryValue(query, "artist"), queryValue(query, "title"));
    // With artist and title both empty the key is the newline alone, and the storage is not asked.
    // Finding nothing is a 200 with empty members, so the client reads the same shape either way.
    auto found = key.size() > 1 ? storage_.lyrics(session.account, key) : std::nullopt;
    if (!found) return reply(200, {{"plain", ""}, {"synced", ""}, {"lines", json::array()}});
    json lyrics = json::parse(*found);
    // The timed lines are worked out at each reading. putLyrics stores just the two texts, so a
    // change to lrcLines also reaches lyrics already kept.
    lyrics["lines"] = lrcLines(lyrics.value("synced", ""));
    return reply(200, lyrics);
}

Reply Api::putLyrics(const Session& session, const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto artist = text(*body, "artist", 1000, "");
    auto title = text(*body, "title", 1000);
    auto plain = text(*body, "plain", 200000, "");
    auto synced = text(*body, "synced", 200000, "");
    if (!title || trimmed(*title).empty() || !artist) return error(400, "title (and artist): texts");
    if (!plain || !synced || (plain->empty() && synced->empty())) return error(400, "plain or synced: the lyrics");
    storage_.putLyrics(session.account, lyricsKey(*artist, *title), json{{"plain", *plain}, {"synced", *synced}}.dump(),
                       clock_());
    return reply(200, json::object());
}

fingerprint::Lookup Api::catalogueLookup() {
    // The returned function holds this, so it must not outlive the Api.
    return lookupThrough([this](const std::vector<uint32_t>& hashes) { return storage_.catalogueHits(hashes); });
}

fingerprint::Lookup Api::lookupThrough(const Storage::CatalogueHits& hits) {
    return [hits](const std::vector<uint32_t>& hashes) {
        std::vector<std::vector<fingerprint::Hit>> out(hashes.size());
        for (const auto& found : hits(hashes)) {
            // The binary search needs hashes in ascending order; out of order, hits would be lost.
            // For hashes 5, 9 and 12 a hit under 9 goes to out[1]. A hash without hits keeps its
            // empty list, and a hit under an unlisted hash is dropped.
            const auto at = std::lower_bound(hashes.begin(), hashes.end(), found.hash) - hashes.begin();
            if (size_t(at) < hashes.size() && hashes[size_t(at)] == found.hash) out[size_t(at)].push_back(found.hit);
        }
        return out;
    };
}

Reply Api::addCatalogueTrack(const Session& session, const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto title = text(*body, "title", 1000);
    auto artist = text(*body, "artist", 1000, "");
    auto album = text(*body, "album", 1000, "");
    auto encoded = text(*body, "landmarks", limits_.catalogue);
    auto duration = body->find("durationMs");
    if (!title || trimmed(*title).empty() || !artist || !album) return error(400, "title (and artist, album): texts");
    if (duration == body->end() || !duration->is_number_integer() || duration->get<int64_t>() <= 0 ||
        duration->get<int64_t>() > int64_t(24) * 3600 * 1000)
        return error(400, "durationMs: a positive whole number");
    auto rate = body->find("sampleRate");
    if (rate != body->end() && (!rate->is_number_integer() || rate->get<int>() != fingerprint::kSampleRate))
        return error(400, "sampleRate: landmarks are made at 8000 Hz");
    auto bytes = encoded ? fromBase64(*encoded) : std::nullopt;
    if (!bytes || bytes->empty() || bytes->size() % 8 != 0)
        return error(400, "landmarks: Base64 of (hash, frame) pairs, 32-bit little-endian each");
    std::vector<fingerprint::Landmark> landmarks(bytes->size() / 8);
    auto word = [&](size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes->data()) + at;
        // Putting the bytes together by shifts gives the same number whatever the machine's byte
        // order: 01 02 00 00 is 513.
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    // Ten seconds are 312.5 frames, cut to 312; the 64 added, about two seconds, leave slack for a
    // duration that is slightly off, so frames up to 376 pass.
    const uint32_t lastFrame = uint32_t(duration->get<int64_t>() / 1000.0 / fingerprint::kFrameSeconds) + 64;
    for (size_t i = 0; i < landmarks.size(); ++i) {
        landmarks[i] = {word(i * 8), word(i * 8 + 4)};
        if (landmarks[i].hash >= (1u << 24) || landmarks[i].time > lastFrame)
            return error(400, "landmarks: a hash or frame out of range");
    }

    // Another listener may have sent the same recording already: compare a stretch
    // from the middle with the catalogue, at the same place in the track.
    const uint32_t middle = landmarks[landmarks.size() / 2].time;
    // The test keeps the unsigned subtraction from wrapping near the start of a track.
    // kSampleFrames is 937, so a middle at frame 3000 gives a stretch from 2532 to 3468.
    const uint32_t from = middle > kSampleFrames / 2 ? middle - kSampleFrames / 2 : 0;
    std::vector<fingerprint::Landmark> sample;
    for (const auto& l : landmarks)
        if (l.time >= from && l.time < from + kSampleFrames) sample.push_back(l);
    // A sample of 1500 landmarks needs 300 to agree; one of 60 would need 12, which is raised to
    // kMinScore, 20.
    const int needed = std::max(fingerprint::kMinScore, int(kSameRecording * double(sample.size())));
    // The sample keeps its frame numbers from the upload, so the same recording lines up at an
    // offset near zero; two frames, 64 ms, are allowed for a slightly different start. A match
    // further off, such as a repeated passage, does not count as the same recording.
    auto same = [&](const Storage::CatalogueHits& hits) -> std::optional<int64_t> {
        if (auto found = fingerprint::bestMatch(sample, lookupThrough(hits), needed);
            found && std::abs(found->offsetFrames) <= 2)
            return found->track;
        return std::nullopt;
    };
    CatalogueTrack track{0, trimmed(*title), trimmed(*artist), trimmed(*album), duration->get<int64_t>()};
    // same is handed over and not called beforehand, so the comparison belongs to the storage call
    // that adds the track.
    const auto [id, added] = storage_.addCatalogueTrack(track, landmarks, session.account, clock_(), same);
    return reply(200, {{"id", id}, {"added", added}});
}

Reply Api::recognize(const Request& request) {
    auto body = object(request.body);
    if (!body) return error(400, "the body is not a JSON object");
    auto encoded = text(*body, "audio", limits_.body);
    auto bytes = encoded ? fromBase64(*encoded) : std::nullopt;
    if (!bytes || bytes->empty()) return error(400, "audio: the clip in Base64");
    auto samples = decodeClip(*bytes, kLongestClip);
    if (!samples) return error(400, "audio: not a recording that can be decoded");
    auto match = fingerprint::matchClip(*samples, catalogueLookup());
    // A match whose track record is not found is answered like no match: a 200 with null, since
    // not knowing a clip is an ordinary result.
    auto track = match ? storage_.catalogueTrack(match->track) : std::nullopt;
    if (!track) return reply(200, {{"match", nullptr}});
    // offset is where in the track the clip starts, in seconds rounded to the millisecond: 100
    // frames give 3.2.
    return reply(200, {{"match",
                        {{"title", track->title},
                         {"artist", track->artist},
                         {"album", track->album},
                         {"cover", ""},
                         {"durationMs", track->durationMs},
                         {"offset", std::round(match->offsetSeconds() * 1000) / 1000},
                         {"score", match->score}}}});
}

}  // namespace lumi::service
