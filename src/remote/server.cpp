/*
 * Turns paths of one configured web service into authorised requests and each answer into a body
 * or a Russian text for the user. The constructor reads the address, host and pin and builds the
 * HTTP client from them. get and send both go through request, which checks path and host before
 * it adds the access key; send first narrows the paths to a short list. Answers reach the
 * callback, which touches no member of the Server.
 */
#include "remote/server.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/settings.h"
#include "remote/key_store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>

namespace lumi {

namespace {

constexpr const char* kRefused = "Неверный запрос";
constexpr const char* kOffline = "Нет связи с сервером";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict Base64: a multiple of four characters, padding only at the very end.
std::optional<std::string> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        std::array<int, 4> v{};
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only as the third or fourth character of the last group; elsewhere
            // "=" reaches base64Value, gives -1 and fails the whole text.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make three bytes, less one per padding character: "TWE=" gives 19, 22,
        // 4 and 0, so 0x4D6100, of which "Ma" is kept.
        unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += char((bits >> 16) & 0xFF);
        if (pad < 2) out += char((bits >> 8) & 0xFF);
        if (pad < 1) out += char(bits & 0xFF);
    }
    return out;
}

// Header values come from the page and the key store: a line break would start a
// header of its own.
bool headerSafe(const std::string& value) {
    // The explicit length 3 keeps the NUL in the search set; the literal alone would end before
    // it.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// "." and ".." segments (also percent-encoded) would let a path that passes the
// "/api/" and allowed-path tests name another resource once the server resolves them.
bool hasDotSegment(const std::string& path) {
    std::string part = path.substr(0, path.find_first_of("?#"));
    size_t start = 0;
    // With <= the piece after the last slash is examined too. "/api/%2E./x" is split into "",
    // "api", "%2E." and "x", and the third unescapes to "..".
    while (start <= part.size()) {
        size_t end = part.find('/', start);
        if (end == std::string::npos) end = part.size();
        std::string segment = part.substr(start, end - start);
        std::string plain;
        for (size_t i = 0; i < segment.size(); ++i) {
            if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
                (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
                plain += '.';
                i += 2;
            } else {
                plain += segment[i];
            }
        }
        if (plain == "." || plain == "..") return true;
        start = end + 1;
    }
    return false;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

Server::Server() : Server(Options{}) {}

// client_ comes last because its trust settings need host_ and pin_. A server.pem that is missing
// or does not decode leaves pin_ empty, and the constructor carries on.
Server::Server(Options options) : timeout_(options.timeout), keys_(std::move(options.keys)) {
    auto resources = options.resources.empty() ? Paths::resources() : options.resources;
    config_ = Config::load(resources / "config.json");
    base_ = config_.get("url").value_or("");
    host_ = Http::Client::host(base_).value_or("");
    if (auto pem = Files::read(resources / "server.pem")) pin_ = readPin(*pem);
    if (!keys_) keys_ = KeyStore::desktop(Settings::shared());
    client_ = std::make_unique<Http::Client>(Http::Trust{host_, pin_, options.authorities});
}

Server::~Server() = default;

// Every line outside the "-----" ones joins the Base64, so a note with a space in it above the
// certificate makes the whole pin "".
std::string Server::readPin(const std::string& pem) {
    std::string joined;
    size_t start = 0;
    while (start < pem.size()) {
        size_t end = pem.find('\n', start);
        if (end == std::string::npos) end = pem.size();
        std::string line = pem.substr(start, end - start);
        // Files saved with Windows line ends still read.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (line.empty() || startsWith(line, "-----")) continue;
        joined += line;
    }
    return decodeBase64(joined).value_or("");
}

bool Server::hasKey() const { return !keys_->get().empty(); }

bool Server::keyRead() const { return keys_->loaded(); }

void Server::afterKeyRead(std::function<void()> then) { keys_->whenLoaded(std::move(then)); }

void Server::setKey(const std::string& key) { keys_->set(key); }

bool Server::flushKey(std::chrono::milliseconds limit) { return keys_->flush(limit); }

// The key comes from the same keys_->get() as in hasKey, so this can wait for the first read too.
// An empty key is not refused here: the header then goes out with nothing after "Bearer ".
std::optional<Http::Request> Server::request(const std::string& path) const {
    if (!startsWith(path, "/api/") || hasDotSegment(path)) return std::nullopt;
    std::string url = base_ + path;
    // The path only ever extends the base address: it never names another host.
    // Without a configured host the address cannot be reached and fails as such.
    if (!host_.empty() && Http::Client::host(url) != host_) return std::nullopt;
    std::string key = keys_->get();
    if (!headerSafe(key)) return std::nullopt;
    Http::Request request;
    request.url = std::move(url);
    request.headers.push_back("Authorization: Bearer " + key);
    request.idleTimeout = timeout_;
    return request;
}

void Server::get(const std::string& path, DataDone done) {
    auto request = this->request(path);
    if (!request) return done(Data::fail(kRefused));
    client_->perform(std::move(*request), [done = std::move(done)](Http::Response response) {
        if (response.complete && response.status == 200) return done(Data::ok(std::move(response.body)));
        if (response.failed) return done(Data::fail(kOffline));
        done(Data::fail(explain(response.status)));
    });
}

// The first list must match exactly, so "/api/library?x=1" is refused. The second holds bare
// prefixes: "/api/connect" also admits "/api/connect/a". Dot segments are not looked at here;
// request refuses them afterwards.
bool Server::allowedForSend(const std::string& path) {
    for (const char* exact : {"/api/library", "/api/share", "/api/lyrics", "/api/recognize", "/api/catalogue"})
        if (path == exact) return true;
    for (const char* prefix : {"/api/auth/", "/api/connect", "/api/share/"})
        if (startsWith(path, prefix)) return true;
    return false;
}

void Server::send(const std::string& path, const std::optional<std::string>& body, const std::string& session,
                  DataDone done) {
    auto request = allowedForSend(path) ? this->request(path) : std::nullopt;
    if (!request || !headerSafe(session)) return done(Data::fail(kRefused));
    if (body) {
        // A body that is present but empty still makes this a PUT or POST; only nullopt leaves the
        // method as it was.
        request->method = path == "/api/library" ? "PUT" : "POST";
        request->body = *body;
        request->headers.push_back("Content-Type: application/json");
    }
    if (!session.empty()) request->headers.push_back("x-lumi-session: " + session);
    client_->perform(std::move(*request), [done = std::move(done)](Http::Response response) {
        if (response.complete) {
            if (response.status == 200) return done(Data::ok(std::move(response.body)));
            if (response.status == 0) return done(Data::fail(kOffline));
            return done(Data::fail(explain(response.status)));
        }
        // Unlike get, a status that arrived before the transfer broke off is still explained, so a
        // broken 451 reply reports DRM and not a lost connection.
        if (response.status != 0) return done(Data::fail(explain(response.status)));
        done(Data::fail(kOffline));
    });
}

// The wording is more than display text: in the CatalogueScan tests a pass stops on the kOffline
// text but goes on to other tracks after "Сервер ответил 400", and the two failures differ only in
// their message.
std::string Server::explain(long status) {
    switch (status) {
    case 401: return "Сервер не принял токен";
    case 404: return "Трек больше недоступен";
    case 451: return "Трек защищён DRM, выберите другую версию";
    default: return "Сервер ответил " + std::to_string(status);
    }
}

std::string Server::query(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // Moves i past one whole character and makes c negative for malformed UTF-8. All bytes
        // from start to i then share one fate: "é" stays as its two bytes, "€" becomes
        // "%E2%82%AC".
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return "";
        bool keep = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        for (int32_t k = start; k < i; ++k) {
            if (keep) {
                out += static_cast<char>(bytes[k]);
            } else {
                out += '%';
                out += hex[bytes[k] >> 4];
                out += hex[bytes[k] & 0xF];
            }
        }
    }
    return out;
}

std::optional<std::filesystem::path> Server::audioFile(const Track& track, const std::filesystem::path& folder) {
    for (const char* extension : {".m4a", ".mp3"}) {
        auto file = folder / (track.fileStem() + extension);
        // An empty or half-made file (a crash, a full disk) is no audio: the track is
        // fetched again instead of handed to the player as if it were there.
        std::error_code error;
        // On failure file_size returns the largest unsigned value, which passes "> 0", so error
        // has to be tested after it. An empty .m4a does not end the search: the .mp3 is tried
        // next.
        if (std::filesystem::is_regular_file(file, error) && std::filesystem::file_size(file, error) > 0 && !error)
            return file;
    }
    return std::nullopt;
}

}  // namespace lumi
