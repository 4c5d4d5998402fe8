#pragma once

#include "core/track.h"
#include "remote/config.h"
#include "remote/http.h"
#include "remote/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumi {

class KeyStore;

// The client of the maker's web service: its base address ("url" of
// "config.json"), the pinned certificate ("server.pem"), the access key, the
// allowed write paths and the texts for what can go wrong.
class Server {
public:
    struct Options {
        std::filesystem::path resources;  // empty: Paths::resources()
        std::shared_ptr<KeyStore> keys;   // null: the desktop's credential store
        Http::Duration timeout{60000};    // a request fails after this long without a byte
        std::string authorities;          // CA bundle for hosts other than the pinned one; empty: the system's
    };

    Server();
    explicit Server(Options options);
    ~Server();

    const std::string& base() const { return base_; }
    const std::string& pin() const { return pin_; }
    // A member of "config.json" ("salt", "yandex", ...), or nothing.
    std::optional<std::string> setting(const std::string& name) const { return config_.get(name); }

    // Whether a key is stored; waits for the credential store's first read (see keyRead).
    bool hasKey() const;
    // Whether that first read is over; never waits.
    bool keyRead() const;
    // Runs `then` once it is: at once, or later on the credential store's thread.
    void afterKeyRead(std::function<void()> then);
    // Waits at most `limit` for the credential store's writes asked for so far.
    bool flushKey(std::chrono::milliseconds limit);
    void setKey(const std::string& key);

    // The authorised request for a service path, or nothing for a path that is
    // not under "/api/" or does not make an address on the service's host.
    std::optional<Http::Request> request(const std::string& path) const;
    // A GET of the path. `done` runs on the transfer thread, or at once on the
    // caller's thread for a refused path.
    void get(const std::string& path, DataDone done);
    // A write to one of the allowed paths: PUT or POST with a JSON body, or a GET
    // without one; `session` (when not empty) goes in "x-lumi-session".
    void send(const std::string& path, const std::optional<std::string>& body, const std::string& session, DataDone done);

    static bool allowedForSend(const std::string& path);
    static std::string explain(long status);
    // One query value: letters, marks and numbers of any script stay, everything
    // else becomes upper-case percent-escapes of its UTF-8 bytes. Text that is not
    // UTF-8 gives "".
    static std::string query(const std::string& text);
    // In `folder`: fileStem.m4a, else fileStem.mp3, else nothing.
    static std::optional<std::filesystem::path> audioFile(const Track& track, const std::filesystem::path& folder);
    // The pin from the text of a PEM file: lines at line feeds, empty lines and
    // "-----" lines dropped, the rest joined and decoded as strict Base64; "" when
    // that fails.
    static std::string readPin(const std::string& pem);

private:
    Config config_;
    std::string base_;
    std::string host_;
    std::string pin_;
    Http::Duration timeout_;
    std::shared_ptr<KeyStore> keys_;
    std::unique_ptr<Http::Client> client_;
};

}  // namespace lumi
