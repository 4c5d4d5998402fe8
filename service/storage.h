#pragma once

// What the service keeps, behind one interface with a back-end per database.
// Every method is one short transaction; nothing a request needs is kept in a
// process's memory, so several processes may share one database. Any thread may
// call any method at any time: each calling thread gets a database connection of
// its own, so reads run side by side without a lock of the process.
//
// A back-end throws Unavailable when the database cannot be reached or is busy
// for too long; the request then fails with 503 and nothing is acknowledged.
// More tables join through a new migration in each back-end and new methods here.

#include "fingerprint.h"

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::service {

struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Account {
    int64_t id = 0;
    std::string login;
    std::string name;
    std::string keyHash;  // Argon2id string with its salt and cost
};

// The account behind one access token.
struct Session {
    int64_t tokenId = 0;
    int64_t account = 0;
    std::string login;
    std::string name;
    int64_t lastSeen = 0;  // seconds since the epoch
};

struct Device {
    int64_t tokenId = 0;
    std::string name;
    int64_t created = 0;   // seconds since the epoch
    int64_t lastSeen = 0;
};

struct LibraryCopy {
    int64_t version = 0;   // 0: never written
    std::string library;   // JSON text; empty when never written
};

struct LibraryWrite {
    bool stored = false;   // false: the base version was not the current one
    LibraryCopy current;   // after the write, or the copy that won
};

// One recording in the recognition catalogue, shared by all accounts.
struct CatalogueTrack {
    int64_t id = 0;
    std::string title;
    std::string artist;
    std::string album;
    int64_t durationMs = 0;
};

// A catalogue landmark found under one of the asked hashes.
struct CatalogueHit {
    uint32_t hash = 0;
    fingerprint::Hit hit;
};

class Storage {
public:
    virtual ~Storage() = default;

    // True when a call waits for a database server's answer (not the local disk):
    // the threads that read then wait more than they work, so more of them pay.
    virtual bool remote() const { return false; }

    // Accounts. createAccount returns the new id, or nothing when the login is taken.
    virtual std::optional<int64_t> createAccount(const std::string& login, const std::string& name,
                                                 const std::string& keyHash, int64_t now) = 0;
    virtual std::optional<Account> account(const std::string& login) = 0;

    // Access tokens, stored only as their hashes. session() only reads; touchToken()
    // moves the last-seen time.
    virtual int64_t addToken(int64_t account, const std::string& tokenHash, const std::string& device, int64_t now) = 0;
    virtual std::optional<Session> session(const std::string& tokenHash) = 0;
    virtual void touchToken(int64_t tokenId, int64_t now) = 0;
    virtual bool revokeToken(int64_t account, int64_t tokenId) = 0;
    virtual std::vector<Device> devices(int64_t account) = 0;

    // Failed sign-ins per key ("login:…", "address:…") for throttling.
    virtual int failures(const std::string& key, int64_t since) = 0;
    virtual void addFailure(const std::string& key, int64_t now) = 0;
    virtual void clearFailures(const std::string& key) = 0;

    // The page's library with its version; a write succeeds only on the current version.
    virtual LibraryCopy library(int64_t account) = 0;
    virtual LibraryWrite putLibrary(int64_t account, int64_t baseVersion, const std::string& library, int64_t now) = 0;

    // Shared items, readable by any signed-in account.
    virtual void addShare(const std::string& id, int64_t account, const std::string& item, int64_t now) = 0;
    virtual std::optional<std::string> share(const std::string& id) = 0;

    // Lyrics an account's devices found, by a track key of artist and title.
    virtual void putLyrics(int64_t account, const std::string& key, const std::string& lyrics, int64_t now) = 0;
    virtual std::optional<std::string> lyrics(int64_t account, const std::string& key) = 0;

    // The recognition catalogue. A track goes in with its landmarks in one transaction
    // unless `same`, run inside it, finds the recording there already (looking up
    // hashes through the lookup it is given); the look and the addition hold one lock
    // shared by every service process on the database, so one recording sent by two
    // listeners at once is one entry. Returns the id, and whether it was added.
    using CatalogueHits = std::function<std::vector<CatalogueHit>(const std::vector<uint32_t>& hashes)>;
    using SameRecording = std::function<std::optional<int64_t>(const CatalogueHits& hits)>;
    virtual std::pair<int64_t, bool> addCatalogueTrack(const CatalogueTrack& track,
                                                       const std::vector<fingerprint::Landmark>& landmarks,
                                                       int64_t account, int64_t now, const SameRecording& same) = 0;
    // The landmarks under some hashes, and a track's tags.
    virtual std::vector<CatalogueHit> catalogueHits(const std::vector<uint32_t>& hashes) = 0;
    virtual std::optional<CatalogueTrack> catalogueTrack(int64_t id) = 0;
};

// "sqlite:PATH" or "postgresql://…" (also "postgres://…"); throws std::invalid_argument
// for another form, and Unavailable when the database cannot be opened or migrated.
std::unique_ptr<Storage> openStorage(const std::string& url);

std::unique_ptr<Storage> openSqlite(const std::string& path);
std::unique_ptr<Storage> openPostgres(const std::string& url);

}  // namespace lumi::service
