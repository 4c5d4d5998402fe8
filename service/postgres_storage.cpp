// PostgreSQL back-end: a connection per calling thread, every statement prepared on
// it once. Each method is one transaction; a lost connection is dropped and made
// again on the next request, so the service rides out a database restart with 503s
// in between.

#include "storage.h"

#include "per_thread.h"

#include <pqxx/pqxx>

#include <utility>

namespace lumi::service {

namespace {

// Each entry moves the schema one version up; never edit one that has shipped.
const char* const kMigrations[] = {
    R"(CREATE TABLE accounts (
         id BIGSERIAL PRIMARY KEY,
         login TEXT NOT NULL UNIQUE,
         name TEXT NOT NULL,
         key_hash TEXT NOT NULL,
         created BIGINT NOT NULL);
       CREATE TABLE tokens (
         id BIGSERIAL PRIMARY KEY,
         account BIGINT NOT NULL REFERENCES accounts(id),
         hash TEXT NOT NULL UNIQUE,
         device TEXT NOT NULL,
         created BIGINT NOT NULL,
         last_seen BIGINT NOT NULL);
       CREATE INDEX tokens_account ON tokens(account);
       CREATE TABLE login_failures (
         key TEXT NOT NULL,
         at BIGINT NOT NULL);
       CREATE INDEX login_failures_key ON login_failures(key, at);
       CREATE TABLE libraries (
         account BIGINT PRIMARY KEY REFERENCES accounts(id),
         version BIGINT NOT NULL,
         body TEXT NOT NULL,
         updated BIGINT NOT NULL);
       CREATE TABLE shares (
         id TEXT PRIMARY KEY,
         account BIGINT NOT NULL REFERENCES accounts(id),
         body TEXT NOT NULL,
         created BIGINT NOT NULL);
       CREATE TABLE lyrics (
         account BIGINT NOT NULL REFERENCES accounts(id),
         key TEXT NOT NULL,
         body TEXT NOT NULL,
         updated BIGINT NOT NULL,
         PRIMARY KEY (account, key));)",
    R"(CREATE TABLE catalogue_tracks (
         id BIGSERIAL PRIMARY KEY,
         title TEXT NOT NULL,
         artist TEXT NOT NULL,
         album TEXT NOT NULL,
         duration_ms BIGINT NOT NULL,
         account BIGINT NOT NULL REFERENCES accounts(id),
         created BIGINT NOT NULL);
       CREATE TABLE catalogue_hashes (
         hash BIGINT NOT NULL,
         track BIGINT NOT NULL REFERENCES catalogue_tracks(id),
         time BIGINT NOT NULL);
       CREATE INDEX catalogue_hashes_hash ON catalogue_hashes(hash);)",
};

// Every statement the back-end runs after the migration, prepared on each connection
// (on its first use there), so a request costs one round trip and no planning.
const std::pair<const char*, const char*> kStatements[] = {
    {"create_account",
     "INSERT INTO accounts(login, name, key_hash, created) VALUES ($1, $2, $3, $4) ON CONFLICT (login) DO NOTHING RETURNING id"},
    {"account",
     "SELECT id, login, name, key_hash FROM accounts WHERE login = $1"},
    {"add_token",
     "INSERT INTO tokens(account, hash, device, created, last_seen) VALUES ($1, $2, $3, $4, $4) RETURNING id"},
    {"session",
     "SELECT tokens.id, accounts.id, accounts.login, accounts.name, tokens.last_seen FROM tokens JOIN accounts ON accounts.id = tokens.account WHERE tokens.hash = $1"},
    {"touch_token",
     "UPDATE tokens SET last_seen = $1 WHERE id = $2"},
    {"revoke_token",
     "DELETE FROM tokens WHERE id = $1 AND account = $2"},
    {"devices",
     "SELECT id, device, created, last_seen FROM tokens WHERE account = $1 ORDER BY id"},
    {"failures",
     "SELECT count(*) FROM login_failures WHERE key = $1 AND at >= $2"},
    {"prune_failures",
     "DELETE FROM login_failures WHERE at < $1"},
    {"add_failure",
     "INSERT INTO login_failures(key, at) VALUES ($1, $2)"},
    {"clear_failures",
     "DELETE FROM login_failures WHERE key = $1"},
    {"library",
     "SELECT version, body FROM libraries WHERE account = $1"},
    {"first_library",
     "INSERT INTO libraries(account, version, body, updated) VALUES ($1, 1, $2, $3) ON CONFLICT (account) DO NOTHING"},
    {"next_library",
     "UPDATE libraries SET version = version + 1, body = $2, updated = $3 WHERE account = $1 AND version = $4"},
    {"add_share",
     "INSERT INTO shares(id, account, body, created) VALUES ($1, $2, $3, $4)"},
    {"share",
     "SELECT body FROM shares WHERE id = $1"},
    {"put_lyrics",
     "INSERT INTO lyrics(account, key, body, updated) VALUES ($1, $2, $3, $4) ON CONFLICT (account, key) DO UPDATE SET body = excluded.body, updated = excluded.updated"},
    {"lyrics",
     "SELECT body FROM lyrics WHERE account = $1 AND key = $2"},
    {"add_catalogue_track",
     "INSERT INTO catalogue_tracks(title, artist, album, duration_ms, account, created) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id"},
    {"add_catalogue_hashes",
     "INSERT INTO catalogue_hashes(hash, track, time) SELECT h, $1, t FROM unnest($2::bigint[], $3::bigint[]) AS l(h, t)"},
    {"catalogue_hits",
     "SELECT hash, track, time FROM catalogue_hashes WHERE hash = ANY($1::bigint[])"},
    {"catalogue_track",
     "SELECT title, artist, album, duration_ms FROM catalogue_tracks WHERE id = $1"},
};

// Any process migrating holds this lock, so two starting at once do not race.
constexpr long long kMigrationLock = 0x4c756d6953764331LL;

// Each override hands a body to run() or read(), which both go through withConnection() to the
// calling thread's Slot. That may call a body a second time on a new connection, so a body keeps
// its results in its own locals and changes nothing it captures. Bodies with nothing to report
// return 0, since transact() stores the result before it commits.
class PostgresStorage final : public Storage {
public:
    // The factory makes an empty Slot and does not connect, so a thread gets its slot even while
    // the database is down. The constructor itself does connect, to bring the schema up to date,
    // so an unreachable server ends it with Unavailable.
    explicit PostgresStorage(std::string url)
        : url_(std::move(url)), slots_([] { return std::make_unique<Slot>(); }) {
        // The lock, the version check and the migrations share one transaction. PostgreSQL rolls
        // back CREATE TABLE like any other change, so a failure part way leaves the schema and its
        // recorded version as they were. The lock goes when the transaction ends, with no unlock
        // call.
        run([](pqxx::transaction_base& work) {
            work.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
            work.exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
            // Read after the lock is granted, so a process that waited sees the versions another
            // one has just committed. On a new table max() is NULL and coalesce makes it 0, which
            // is the index of the first migration.
            auto version = work.exec("SELECT coalesce(max(version), 0) FROM schema_version")[0][0].as<int64_t>();
            int64_t known = int64_t(std::size(kMigrations));
            // A plain runtime_error, which none of the handlers in withConnection() catch, so it
            // reaches the caller as it is and not as Unavailable.
            if (version > known)
                throw std::runtime_error("postgresql: the database is from a newer service (schema " +
                                         std::to_string(version) + ")");
            // The version is also the index of the next migration to run. With two entries and
            // version 1, the loop runs kMigrations[1] and records 2; with version 2 it does
            // nothing. Each step adds a row, and the highest one counts.
            for (int64_t next = version; next < known; ++next) {
                work.exec(kMigrations[next]);
                work.exec_params("INSERT INTO schema_version(version) VALUES ($1)", next + 1);
            }
            return 0;
        });
    }

    bool remote() const override { return true; }

    std::optional<int64_t> createAccount(const std::string& login, const std::string& name,
                                         const std::string& keyHash, int64_t now) override {
        return run([&](pqxx::transaction_base& work) -> std::optional<int64_t> {
            // A login already taken makes ON CONFLICT skip the insert, and RETURNING then gives no
            // row. The caller gets nullopt and no error. The sequence behind id has moved on all
            // the same, so ids can have gaps.
            auto rows = work.exec_prepared("create_account", login, name, keyHash, now);
            if (rows.empty()) return std::nullopt;
            return rows[0][0].as<int64_t>();
        });
    }

    std::optional<Account> account(const std::string& login) override {
        return read([&](pqxx::transaction_base& work) -> std::optional<Account> {
            auto rows = work.exec_prepared("account", login);
            if (rows.empty()) return std::nullopt;
            // Filled by position: the column order of the "account" statement has to match the
            // order of the fields here.
            return Account{rows[0][0].as<int64_t>(), rows[0][1].as<std::string>(), rows[0][2].as<std::string>(),
                           rows[0][3].as<std::string>()};
        });
    }

    int64_t addToken(int64_t account, const std::string& tokenHash, const std::string& device, int64_t now) override {
        return run([&](pqxx::transaction_base& work) {
            // RETURNING gives exactly one row when the insert succeeds, so [0][0] needs no check.
            // A repeated hash or an unknown account breaks a constraint and throws instead.
            return work.exec_prepared("add_token", account, tokenHash, device, now)[0][0].as<int64_t>();
        });
    }

    std::optional<Session> session(const std::string& tokenHash) override {
        return read([&](pqxx::transaction_base& work) -> std::optional<Session> {
            auto rows = work.exec_prepared("session", tokenHash);
            if (rows.empty()) return std::nullopt;
            // The token's id comes first and the account's second, both int64_t, so a swap in the
            // statement would compile and give wrong sessions.
            return Session{rows[0][0].as<int64_t>(), rows[0][1].as<int64_t>(), rows[0][2].as<std::string>(),
                           rows[0][3].as<std::string>(), rows[0][4].as<int64_t>()};
        });
    }

    void touchToken(int64_t tokenId, int64_t now) override {
        // One statement: no transaction of its own needed.
        read([&](pqxx::transaction_base& work) {
            work.exec_prepared("touch_token", now, tokenId);
            return 0;
        });
    }

    bool revokeToken(int64_t account, int64_t tokenId) override {
        return run([&](pqxx::transaction_base& work) {
            // The account is part of the condition, so a token of another account matches no row
            // and gives false, just as an id that does not exist does.
            return work.exec_prepared("revoke_token", tokenId, account).affected_rows() > 0;
        });
    }

    std::vector<Device> devices(int64_t account) override {
        return read([&](pqxx::transaction_base& work) {
            // Made inside the body, so a second run after a broken connection starts from an empty
            // list and not from rows already added.
            std::vector<Device> out;
            for (const auto& row : work.exec_prepared("devices", account))
                out.push_back({row[0].as<int64_t>(), row[1].as<std::string>(), row[2].as<int64_t>(), row[3].as<int64_t>()});
            return out;
        });
    }

    int failures(const std::string& key, int64_t since) override {
        return read([&](pqxx::transaction_base& work) {
            // count(*) gives one row even when nothing matches, so there is a value to read. An
            // entry exactly at `since` is counted.
            return work.exec_prepared("failures", key, since)[0][0].as<int>();
        });
    }

    void addFailure(const std::string& key, int64_t now) override {
        run([&](pqxx::transaction_base& work) {
            // Deletes old entries of every key, not just this one. With now = 100000 rows before
            // 13600 go and one at 13600 stays. A count from failures() reaching further back than
            // this misses what was deleted.
            work.exec_prepared("prune_failures", now - 86400);
            work.exec_prepared("add_failure", key, now);
            return 0;
        });
    }

    void clearFailures(const std::string& key) override {
        run([&](pqxx::transaction_base& work) {
            work.exec_prepared("clear_failures", key);
            return 0;
        });
    }

    LibraryCopy library(int64_t account) override {
        return read([&](pqxx::transaction_base& work) { return readLibrary(work, account); });
    }

    LibraryWrite putLibrary(int64_t account, int64_t baseVersion, const std::string& library, int64_t now) override {
        return run([&](pqxx::transaction_base& work) -> LibraryWrite {
            // One statement each way, so two processes writing at once cannot both win.
            auto changed = baseVersion == 0 ? work.exec_prepared("first_library", account, library, now)
                                            : work.exec_prepared("next_library", account, library, now, baseVersion);
            // One changed row means the write won. With baseVersion 0 the insert stores version 1;
            // with 4 the update matches a row still at 4 and makes it 5. Both equal baseVersion +
            // 1, so the new copy is built without reading it back.
            if (changed.affected_rows() == 1) return {true, {baseVersion + 1, library}};
            // No row changed: the account already has a library, or its version is no longer
            // baseVersion. At PostgreSQL's default read-committed level this statement sees what
            // the other writer committed, so the caller gets the copy that won.
            return {false, readLibrary(work, account)};
        });
    }

    void addShare(const std::string& id, int64_t account, const std::string& item, int64_t now) override {
        run([&](pqxx::transaction_base& work) {
            // The id is the primary key, so a repeated one throws pqxx's own error through
            // withConnection(). It is not turned into Unavailable.
            work.exec_prepared("add_share", id, account, item, now);
            return 0;
        });
    }

    std::optional<std::string> share(const std::string& id) override {
        return read([&](pqxx::transaction_base& work) -> std::optional<std::string> {
            auto rows = work.exec_prepared("share", id);
            // The id is the primary key, so there is one row or none, and no row means the share
            // does not exist.
            if (rows.empty()) return std::nullopt;
            return rows[0][0].as<std::string>();
        });
    }

    void putLyrics(int64_t account, const std::string& key, const std::string& lyrics, int64_t now) override {
        run([&](pqxx::transaction_base& work) {
            work.exec_prepared("put_lyrics", account, key, lyrics, now);
            return 0;
        });
    }

    std::optional<std::string> lyrics(int64_t account, const std::string& key) override {
        return read([&](pqxx::transaction_base& work) -> std::optional<std::string> {
            auto rows = work.exec_prepared("lyrics", account, key);
            if (rows.empty()) return std::nullopt;
            return rows[0][0].as<std::string>();
        });
    }

    std::pair<int64_t, bool> addCatalogueTrack(const CatalogueTrack& track,
                                               const std::vector<fingerprint::Landmark>& landmarks, int64_t account,
                                               int64_t now, const SameRecording& same) override {
        // The landmarks go in as two array literals of numbers: one statement, not thousands.
        std::string hashes = "{", times = "{";
        // Both strings grow in step, so the same position in each belongs to one landmark. Hashes
        // 5 and 9 at times 10 and 12 give "{5,9," and "{10,12,", closed below to "{5,9}" and
        // "{10,12}".
        for (const auto& l : landmarks) {
            hashes += std::to_string(l.hash) + ',';
            times += std::to_string(l.time) + ',';
        }
        // Takes off the last comma, which an array literal may not have. Testing one string is
        // enough, as both have the same number of entries. With no landmarks both become "{}",
        // unnest() gives no rows and the track is stored without hashes.
        if (hashes.size() > 1) hashes.pop_back(), times.pop_back();
        hashes += '}';
        times += '}';
        return run([&](pqxx::transaction_base& work) -> std::pair<int64_t, bool> {
            // Held to the end of the transaction, by whichever process adds to the catalogue.
            work.exec_params("SELECT pg_advisory_xact_lock($1)", kCatalogueLock);
            // `same` decides through the lookup it is given, which runs on this transaction. The
            // lookup comes after the lock and takes a fresh snapshot at the read-committed level,
            // so it sees tracks added by the process that held the lock before. Calling the
            // storage's own methods from `same` would start a second transaction on this thread's
            // connection, which pqxx refuses.
            if (auto found = same([&work](const std::vector<uint32_t>& asked) { return hitsIn(work, asked); }))
                return {*found, false};
            // The track goes in before its hashes, which need its id and refer to it by foreign
            // key. Both are in one transaction, so others never see a track with its hashes still
            // to come.
            const auto id = work.exec_prepared("add_catalogue_track", track.title, track.artist, track.album,
                                               track.durationMs, account, now)[0][0]
                                .as<int64_t>();
            work.exec_prepared("add_catalogue_hashes", id, hashes, times);
            return {id, true};
        });
    }

    std::vector<CatalogueHit> catalogueHits(const std::vector<uint32_t>& hashes) override {
        return read([&](pqxx::transaction_base& work) { return hitsIn(work, hashes); });
    }

    std::optional<CatalogueTrack> catalogueTrack(int64_t id) override {
        return read([&](pqxx::transaction_base& work) -> std::optional<CatalogueTrack> {
            auto rows = work.exec_prepared("catalogue_track", id);
            if (rows.empty()) return std::nullopt;
            return CatalogueTrack{id, rows[0][0].as<std::string>(), rows[0][1].as<std::string>(),
                                  rows[0][2].as<std::string>(), rows[0][3].as<int64_t>()};
        });
    }

private:
    // The advisory lock that orders additions to the catalogue (any fixed number the
    // service uses for nothing else).
    static constexpr int64_t kCatalogueLock = 0x4c756d69'0001;

    // Shared by catalogueHits() and addCatalogueTrack(), so it takes the caller's transaction and
    // does not open one.
    static std::vector<CatalogueHit> hitsIn(pqxx::transaction_base& work, const std::vector<uint32_t>& hashes) {
        std::string list = "{";
        for (uint32_t h : hashes) list += std::to_string(h) + ',';
        // Hashes 7 and 8 give "{7,8}"; an empty list stays "{}", which matches nothing.
        if (list.size() > 1) list.pop_back();
        list += '}';
        std::vector<CatalogueHit> out;
        // A hash asked for twice still gives its rows once, as ANY tests each stored row against
        // the whole array. The order of the rows is not fixed. The columns are BIGINT because a
        // uint32_t may exceed PostgreSQL's signed INTEGER.
        for (const auto& row : work.exec_prepared("catalogue_hits", list))
            out.push_back({row[0].as<uint32_t>(), {row[1].as<int64_t>(), row[2].as<uint32_t>()}});
        return out;
    }

    // One thread's connection; empty until its first use and after it broke.
    struct Slot {
        std::unique_ptr<pqxx::connection> connection;
    };

    static LibraryCopy readLibrary(pqxx::transaction_base& work, int64_t account) {
        auto rows = work.exec_prepared("library", account);
        // An account that has stored nothing gives a default LibraryCopy, not an error.
        if (rows.empty()) return {};
        return {rows[0][0].as<int64_t>(), rows[0][1].as<std::string>()};
    }

    // Runs `body` in a transaction on a pooled connection and commits it. A broken
    // or unreachable database becomes Unavailable; the connection is made anew next time.
    template <class Body>
    auto run(Body&& body) -> decltype(body(std::declval<pqxx::transaction_base&>())) {
        // pqxx::work is a real transaction: a body that throws leaves nothing behind, whatever it
        // had already run.
        return withConnection<pqxx::work>(body);
    }

    // Reads (and the last-seen touch, which may stand alone) need no transaction of
    // their own: one round trip instead of three.
    template <class Body>
    auto read(Body&& body) -> decltype(body(std::declval<pqxx::transaction_base&>())) {
        // Under nontransaction each statement commits by itself and sees its own snapshot. A body
        // passed here therefore holds one statement; one that needs two to agree belongs in run().
        return withConnection<pqxx::nontransaction>(body);
    }

    template <class Transaction, class Body>
    auto withConnection(Body& body) -> decltype(body(std::declval<pqxx::transaction_base&>())) {
        // A reference into the thread's slot, so resetting or replacing the connection here is
        // what the thread's next request finds.
        auto& connection = slots_.get().connection;
        try {
            // is_open() tells what the client knows. A connection the server has closed can still
            // look open until a statement fails on it, which is why the inner try is needed as
            // well.
            if (connection && connection->is_open()) {
                try {
                    return transact<Transaction>(*connection, body);
                } catch (const pqxx::broken_connection&) {
                    // A kept connection the server dropped (a restart): nothing was
                    // committed, so the transaction runs once more on a new one.
                    connection.reset();
                }
            }
            // Reached with an empty slot, a closed connection or one just dropped. The slot
            // changes once connect() has fully succeeded, so a connection with half its statements
            // prepared is never kept. This attempt is the last: a second break goes to the
            // handlers below.
            connection = connect();
            return transact<Transaction>(*connection, body);
        } catch (const pqxx::broken_connection& e) {
            connection.reset();
            throw Unavailable(std::string("postgresql: ") + e.what());
        } catch (const pqxx::in_doubt_error& e) {
            // The connection was lost during the commit, so the outcome is unknown. The body is
            // not run again, since that could apply the same change twice, and the caller gets
            // Unavailable although the change may be stored.
            connection.reset();
            throw Unavailable(std::string("postgresql: ") + e.what());
        } catch (const pqxx::sql_error& e) {
            // Shutting down, too many connections, a serialization failure: all pass.
            std::string state = e.sqlstate();
            // The first two characters of an SQLSTATE are its class, so "57P01" is caught by "57".
            // The two class 40 codes are a serialization failure and a deadlock, where PostgreSQL
            // rolled the transaction back. A unique violation, "23505", matches none of these and
            // is thrown on unchanged.
            if (state.starts_with("57") || state.starts_with("53") || state.starts_with("08") || state == "40001" ||
                state == "40P01") {
                // Dropped even where the session would still work, so the next request starts on a
                // new one.
                connection.reset();
                throw Unavailable(std::string("postgresql: ") + e.what());
            }
            throw;
        }
    }

    // Gives back a connection with the whole of kStatements prepared, or throws. The local
    // unique_ptr closes it if a prepare fails.
    std::unique_ptr<pqxx::connection> connect() const {
        auto connection = std::make_unique<pqxx::connection>(url_);
        // Prepared statements belong to one server session and end with it, so each new connection
        // needs the list again. The names here are the ones the methods pass to exec_prepared().
        for (const auto& [name, sql] : kStatements) connection->prepare(name, sql);
        return connection;
    }

    // The one place a body is called. If it throws, `work` is destroyed uncommitted, which rolls a
    // pqxx::work back.
    template <class Transaction, class Body>
    static auto transact(pqxx::connection& connection, Body& body) -> decltype(body(std::declval<pqxx::transaction_base&>())) {
        Transaction work(connection);
        // Kept until after the commit, so a caller never gets a result whose commit failed. The
        // body has to turn rows into plain values for this.
        auto result = body(work);
        work.commit();
        return result;
    }

    // Kept for connect(), which may need it at any later request and not just at the start.
    std::string url_;
    PerThread<Slot> slots_;
};

}  // namespace

// Returns once the schema is current, so the storage can be used at once.
std::unique_ptr<Storage> openPostgres(const std::string& url) {
    return std::make_unique<PostgresStorage>(url);
}

}  // namespace lumi::service
