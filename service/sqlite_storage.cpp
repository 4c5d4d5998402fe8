// SQLite back-end: one file in write-ahead-log mode, a connection per calling thread.
// Readers run side by side without a lock and never wait for a writer; writers take
// one lock of the process in turn (SQLite writes one at a time anyway, and waiting on
// a lock wakes at once where SQLite's busy handler would sleep and poll).

#include "storage.h"

#include "per_thread.h"

#include <sqlite3.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace lumi::service {

namespace {

// Each entry moves the schema one version up; never edit one that has shipped.
const char* const kMigrations[] = {
    R"(CREATE TABLE accounts (
         id INTEGER PRIMARY KEY,
         login TEXT NOT NULL UNIQUE,
         name TEXT NOT NULL,
         key_hash TEXT NOT NULL,
         created INTEGER NOT NULL);
       CREATE TABLE tokens (
         id INTEGER PRIMARY KEY,
         account INTEGER NOT NULL REFERENCES accounts(id),
         hash TEXT NOT NULL UNIQUE,
         device TEXT NOT NULL,
         created INTEGER NOT NULL,
         last_seen INTEGER NOT NULL);
       CREATE INDEX tokens_account ON tokens(account);
       CREATE TABLE login_failures (
         key TEXT NOT NULL,
         at INTEGER NOT NULL);
       CREATE INDEX login_failures_key ON login_failures(key, at);
       CREATE TABLE libraries (
         account INTEGER PRIMARY KEY REFERENCES accounts(id),
         version INTEGER NOT NULL,
         body TEXT NOT NULL,
         updated INTEGER NOT NULL);
       CREATE TABLE shares (
         id TEXT PRIMARY KEY,
         account INTEGER NOT NULL REFERENCES accounts(id),
         body TEXT NOT NULL,
         created INTEGER NOT NULL);
       CREATE TABLE lyrics (
         account INTEGER NOT NULL REFERENCES accounts(id),
         key TEXT NOT NULL,
         body TEXT NOT NULL,
         updated INTEGER NOT NULL,
         PRIMARY KEY (account, key));)",
    R"(CREATE TABLE catalogue_tracks (
         id INTEGER PRIMARY KEY,
         title TEXT NOT NULL,
         artist TEXT NOT NULL,
         album TEXT NOT NULL,
         duration_ms INTEGER NOT NULL,
         account INTEGER NOT NULL REFERENCES accounts(id),
         created INTEGER NOT NULL);
       CREATE TABLE catalogue_hashes (
         hash INTEGER NOT NULL,
         track INTEGER NOT NULL REFERENCES catalogue_tracks(id),
         time INTEGER NOT NULL);
       CREATE INDEX catalogue_hashes_hash ON catalogue_hashes(hash);)",
};

// Sorts SQLite errors into two kinds: those that may pass (a lock, the disk, opening the file)
// become Unavailable, the rest runtime_error. It reads the connection's latest error code, so it
// has to be called before anything else is run on that connection.
[[noreturn]] void failWith(sqlite3* db, const std::string& message) {
    int code = sqlite3_errcode(db);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_IOERR || code == SQLITE_FULL ||
        code == SQLITE_CANTOPEN)
        throw Unavailable(message);
    throw std::runtime_error(message);
}

// A prepared statement borrowed from the storage's cache, reset when given back.
class Statement {
public:
    // Borrows both pointers; the Connection finalizes the statement, so a Statement must not
    // outlive it.
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    // Without the reset, a SELECT left at its first row, as most single-row reads here are, would
    // keep its read snapshot open. A reset alone keeps the bound values, so they are cleared too
    // and none can carry over to the next user.
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // A copy would reset the shared statement while the other was still reading. prepare() can
    // still return one by value, because C++17 builds it in place.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Indexes start at 1, while the columns read below start at 0. Returns itself so that binds
    // can be chained up to step().
    Statement& bind(int index, int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& bind(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go before the
        // statement runs. The length is passed, so a zero byte does not end the text early.
        sqlite3_bind_text(stmt_, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is there.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail();
    }
    // For an insert where a duplicate is an expected answer: true when stored, false when a unique
    // or primary key is already there. The extended code is needed because the plain one is
    // SQLITE_CONSTRAINT for a broken foreign key as well, which still throws.
    bool stepUnique() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) return true;
        if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
            sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY)
            return false;
        fail();
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        // The text is asked for before its size, since reading it may convert the value and change
        // the length. A NULL column gives an empty string. The pointer lasts until the next step
        // or reset, so the text is copied.
        auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return data ? std::string(data, size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
    }

private:
    [[noreturn]] void fail() const { failWith(db_, std::string("sqlite: ") + sqlite3_errmsg(db_)); }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};


// One thread's connection and its prepared statements.
class Connection {
public:
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must never use it
    // at once. PerThread sees to that by giving each thread its own.
    explicit Connection(const std::string& path) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        // SQLite usually gives a handle even when opening fails, and that has to be closed too; it
        // is null when there was no memory for one. The message belongs to the handle, so it is
        // copied before the close.
        if (rc != SQLITE_OK) {
            std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw Unavailable("sqlite: cannot open " + path + ": " + message);
        }
        // The storage's mutex orders writers of this process alone. Against another process on the
        // file SQLite waits up to 5000 ms and then reports SQLITE_BUSY, which becomes Unavailable.
        // Set first, so that the change to WAL below waits too.
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode this leaves out the disk sync at each commit. A power cut may lose the
        // latest commits but does not damage the file.
        exec("PRAGMA synchronous=NORMAL");
        // SQLite sets this per connection and by default leaves it off, so without this line the
        // REFERENCES in the schema would not be enforced.
        exec("PRAGMA foreign_keys=ON");
    }
    ~Connection() {
        // Statements go first, because sqlite3_close() refuses a connection that still has any.
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db() const { return db_; }

    // Runs all the statements in the string, which the migrations rely on. The error text is
    // allocated by SQLite, so it is copied and freed before failWith() throws.
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = std::string("sqlite: ") + (error ? error : "failed");
            sqlite3_free(error);
            failWith(db_, message);
        }
    }

    // Every statement is a literal, so its address names it.
    Statement prepare(const char* sql) {
        // The first use of a literal on this connection adds a null entry and compiles into it;
        // later uses find it ready. Two live Statements from the same literal would share one
        // sqlite3_stmt and disturb each other, so the first has to be gone before the literal is
        // prepared again.
        auto& stmt = cache_[sql];
        if (!stmt && sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            std::string message = std::string("sqlite: ") + sqlite3_errmsg(db_);
            cache_.erase(sql);
            failWith(db_, message);
        }
        return Statement(db_, stmt);
    }

    // Runs `body` between BEGIN IMMEDIATE and COMMIT, or rolls back.
    template <class Body>
    auto transaction(Body&& body) {
        // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first
        // write, which fails if another connection has written since the body's first read.
        exec("BEGIN IMMEDIATE");
        try {
            // The body's Statements are destroyed when it returns, so they are reset before the
            // COMMIT. It has to return a value, which is why migrate() returns 0.
            auto result = body();
            exec("COMMIT");
            return result;
        } catch (...) {
            // Called directly and its result ignored: SQLite may have rolled back by itself
            // already, and an error from here would hide the one being thrown. A COMMIT that fails
            // also ends up here.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// Writing methods take write_ before they borrow a Statement, so the statement is reset before the
// next writer gets in. Reading methods take no lock and use their own thread's connection, where
// WAL gives them a steady snapshot beside a writer.
class SqliteStorage final : public Storage {
public:
    // The file is opened on each thread's first call, the constructor's thread included. If that
    // throws, PerThread stores nothing and the thread's next call tries again.
    explicit SqliteStorage(const std::string& path)
        : connections_([path] { return std::make_unique<Connection>(path); }) {
        std::lock_guard lock(write_);
        migrate(connection());
    }

    std::optional<int64_t> createAccount(const std::string& login, const std::string& name,
                                         const std::string& keyHash, int64_t now) override {
        std::lock_guard lock(write_);
        Connection& c = connection();
        Statement insert = c.prepare("INSERT INTO accounts(login, name, key_hash, created) VALUES (?, ?, ?, ?)");
        insert.bind(1, login).bind(2, name).bind(3, keyHash).bind(4, now);
        if (!insert.stepUnique()) return std::nullopt;
        // The last row id is kept per connection, and this one belongs to the calling thread, so
        // an insert on another thread cannot change it.
        return sqlite3_last_insert_rowid(c.db());
    }

    std::optional<Account> account(const std::string& login) override {
        Statement select = connection().prepare("SELECT id, login, name, key_hash FROM accounts WHERE login = ?");
        select.bind(1, login);
        if (!select.step()) return std::nullopt;
        return Account{select.integer(0), select.text(1), select.text(2), select.text(3)};
    }

    int64_t addToken(int64_t account, const std::string& tokenHash, const std::string& device, int64_t now) override {
        std::lock_guard lock(write_);
        Connection& c = connection();
        Statement insert = c.prepare("INSERT INTO tokens(account, hash, device, created, last_seen) VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, account).bind(2, tokenHash).bind(3, device).bind(4, now).bind(5, now);
        // A repeated hash or an unknown account throws from step(), so the id below is read only
        // after a row went in.
        insert.step();
        return sqlite3_last_insert_rowid(c.db());
    }

    std::optional<Session> session(const std::string& tokenHash) override {
        Statement select = connection().prepare(
            "SELECT tokens.id, accounts.id, accounts.login, accounts.name, tokens.last_seen "
            "FROM tokens JOIN accounts ON accounts.id = tokens.account WHERE tokens.hash = ?");
        select.bind(1, tokenHash);
        if (!select.step()) return std::nullopt;
        // Filled by position: token id, then account id, both integers, so the order of the SELECT
        // must stay in line with Session.
        return Session{select.integer(0), select.integer(1), select.text(2), select.text(3), select.integer(4)};
    }

    void touchToken(int64_t tokenId, int64_t now) override {
        std::lock_guard lock(write_);
        Statement touch = connection().prepare("UPDATE tokens SET last_seen = ? WHERE id = ?");
        touch.bind(1, now).bind(2, tokenId).step();
    }

    bool revokeToken(int64_t account, int64_t tokenId) override {
        std::lock_guard lock(write_);
        Connection& c = connection();
        Statement remove = c.prepare("DELETE FROM tokens WHERE id = ? AND account = ?");
        remove.bind(1, tokenId).bind(2, account).step();
        // Counts the rows of the DELETE just finished on this connection. It is 0, and the answer
        // false, when the token does not exist or belongs to another account.
        return sqlite3_changes(c.db()) > 0;
    }

    std::vector<Device> devices(int64_t account) override {
        Statement select = connection().prepare("SELECT id, device, created, last_seen FROM tokens WHERE account = ? ORDER BY id");
        select.bind(1, account);
        std::vector<Device> out;
        while (select.step()) out.push_back({select.integer(0), select.text(1), select.integer(2), select.integer(3)});
        return out;
    }

    int failures(const std::string& key, int64_t since) override {
        Statement count = connection().prepare("SELECT count(*) FROM login_failures WHERE key = ? AND at >= ?");
        // count(*) always gives a row, so the result of step() needs no test; with no matches it
        // reads 0.
        count.bind(1, key).bind(2, since).step();
        return int(count.integer(0));
    }

    void addFailure(const std::string& key, int64_t now) override {
        std::lock_guard lock(write_);
        Connection& c = connection();
        // Old entries go with the new ones, so the table stays small.
        Statement prune = c.prepare("DELETE FROM login_failures WHERE at < ?");
        // Applies to all keys. With now = 100000 rows before 13600 are deleted and one at 13600
        // stays, so failures() cannot count further back than that.
        prune.bind(1, now - 86400).step();
        Statement insert = c.prepare("INSERT INTO login_failures(key, at) VALUES (?, ?)");
        insert.bind(1, key).bind(2, now).step();
    }

    void clearFailures(const std::string& key) override {
        std::lock_guard lock(write_);
        Statement remove = connection().prepare("DELETE FROM login_failures WHERE key = ?");
        remove.bind(1, key).step();
    }

    LibraryCopy library(int64_t account) override { return readLibrary(connection(), account); }

    LibraryWrite putLibrary(int64_t account, int64_t baseVersion, const std::string& library, int64_t now) override {
        std::lock_guard lock(write_);
        Connection& c = connection();
        return c.transaction([&]() -> LibraryWrite {
            // The write lock is already held, so the version cannot change between this check and
            // the upsert. With 4 stored, baseVersion 4 writes 5, while baseVersion 3 writes
            // nothing and returns the copy at 4. An account without a row is compared by the
            // version of a default LibraryCopy.
            LibraryCopy current = readLibrary(c, account);
            if (current.version != baseVersion) return {false, std::move(current)};
            Statement upsert = c.prepare("INSERT INTO libraries(account, version, body, updated) VALUES (?, ?, ?, ?) "
                                         "ON CONFLICT(account) DO UPDATE SET version = excluded.version, body = excluded.body, "
                                         "updated = excluded.updated");
            upsert.bind(1, account).bind(2, baseVersion + 1).bind(3, library).bind(4, now).step();
            return {true, {baseVersion + 1, library}};
        });
    }

    void addShare(const std::string& id, int64_t account, const std::string& item, int64_t now) override {
        std::lock_guard lock(write_);
        Statement insert = connection().prepare("INSERT INTO shares(id, account, body, created) VALUES (?, ?, ?, ?)");
        // A repeated id breaks the primary key and throws runtime_error, since a plain step() does
        // not treat duplicates as an answer.
        insert.bind(1, id).bind(2, account).bind(3, item).bind(4, now).step();
    }

    std::optional<std::string> share(const std::string& id) override {
        Statement select = connection().prepare("SELECT body FROM shares WHERE id = ?");
        select.bind(1, id);
        if (!select.step()) return std::nullopt;
        return select.text(0);
    }

    void putLyrics(int64_t account, const std::string& key, const std::string& lyrics, int64_t now) override {
        std::lock_guard lock(write_);
        Statement upsert = connection().prepare(
            "INSERT INTO lyrics(account, key, body, updated) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(account, key) DO UPDATE SET body = excluded.body, updated = excluded.updated");
        upsert.bind(1, account).bind(2, key).bind(3, lyrics).bind(4, now).step();
    }

    std::optional<std::string> lyrics(int64_t account, const std::string& key) override {
        Statement select = connection().prepare("SELECT body FROM lyrics WHERE account = ? AND key = ?");
        select.bind(1, account).bind(2, key);
        if (!select.step()) return std::nullopt;
        return select.text(0);
    }

    std::pair<int64_t, bool> addCatalogueTrack(const CatalogueTrack& track,
                                               const std::vector<fingerprint::Landmark>& landmarks, int64_t account,
                                               int64_t now, const SameRecording& same) override {
        std::lock_guard lock(write_);
        Connection& c = connection();
        // BEGIN IMMEDIATE holds the database's write lock from the look to the addition,
        // also against another process on the same file.
        return c.transaction([&]() -> std::pair<int64_t, bool> {
            // `same` runs with the mutex and the transaction held, so it must look hashes up
            // through the function it is given. A writing method of this storage would lock write_
            // a second time, and catalogueHits() would try to BEGIN inside this transaction. When
            // it finds a track, nothing is inserted and that id is returned with false.
            if (auto found = same([&c](const std::vector<uint32_t>& hashes) { return hitsOn(c, hashes); }))
                return {*found, false};
            Statement insert = c.prepare("INSERT INTO catalogue_tracks(title, artist, album, duration_ms, account, created) "
                                         "VALUES (?, ?, ?, ?, ?, ?)");
            insert.bind(1, track.title).bind(2, track.artist).bind(3, track.album).bind(4, track.durationMs);
            insert.bind(5, account).bind(6, now).step();
            // Read before the loop, because each hash inserted below changes the connection's last
            // row id.
            const int64_t id = sqlite3_last_insert_rowid(c.db());
            for (const auto& l : landmarks) {
                // Borrowed anew for each landmark, so the destructor resets it before the next
                // one. The cache compiles it once, and the single transaction around the loop
                // saves a commit for each row.
                Statement add = c.prepare("INSERT INTO catalogue_hashes(hash, track, time) VALUES (?, ?, ?)");
                add.bind(1, int64_t(l.hash)).bind(2, id).bind(3, int64_t(l.time)).step();
            }
            return {id, true};
        });
    }

    std::vector<CatalogueHit> catalogueHits(const std::vector<uint32_t>& hashes) override {
        Connection& c = connection();
        // One read transaction, so every hash is looked up in the same catalogue.
        c.exec("BEGIN");
        try {
            // A plain BEGIN takes no lock yet; the snapshot starts at the first SELECT and stays
            // the same for the rest.
            auto out = hitsOn(c, hashes);
            c.exec("COMMIT");
            return out;
        } catch (...) {
            sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::optional<CatalogueTrack> catalogueTrack(int64_t id) override {
        Statement select = connection().prepare("SELECT title, artist, album, duration_ms FROM catalogue_tracks WHERE id = ?");
        select.bind(1, id);
        if (!select.step()) return std::nullopt;
        return CatalogueTrack{id, select.text(0), select.text(1), select.text(2), select.integer(3)};
    }

private:
    Connection& connection() { return connections_.get(); }

    static std::vector<CatalogueHit> hitsOn(Connection& c, const std::vector<uint32_t>& hashes) {
        std::vector<CatalogueHit> out;
        // Hits come out grouped in the order the hashes were asked, and a hash given twice gives
        // its rows twice. The Statement ends with each round, which frees the literal for the
        // next.
        for (uint32_t hash : hashes) {
            Statement select = c.prepare("SELECT track, time FROM catalogue_hashes WHERE hash = ?");
            select.bind(1, int64_t(hash));
            while (select.step()) out.push_back({hash, {select.integer(0), uint32_t(select.integer(1))}});
        }
        return out;
    }

    static LibraryCopy readLibrary(Connection& c, int64_t account) {
        Statement select = c.prepare("SELECT version, body FROM libraries WHERE account = ?");
        select.bind(1, account);
        // No row means the account has stored nothing yet, and the caller gets a default
        // LibraryCopy.
        if (!select.step()) return {};
        return {select.integer(0), select.text(1)};
    }

    // Runs as one transaction, and SQLite rolls back schema changes too, so a failed migration
    // leaves the old schema and version. A second process starting at the same time waits at BEGIN
    // IMMEDIATE and then finds the work done.
    static void migrate(Connection& c) {
        c.transaction([&] {
            c.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            int64_t version = 0;
            {
                // On an empty table max() still gives one row, holding NULL, which integer() reads
                // as 0. The block ends the borrowed Statement, and with it the read, before the
                // schema is changed.
                Statement select = c.prepare("SELECT max(version) FROM schema_version");
                if (select.step()) version = select.integer(0);
            }
            int64_t known = int64_t(std::size(kMigrations));
            if (version > known) throw std::runtime_error("sqlite: the database is from a newer service (schema " +
                                                          std::to_string(version) + ")");
            // The version is the index of the next entry. A new file starts at 0, runs both
            // migrations and records 1 and then 2; a file at 2 runs none.
            for (int64_t next = version; next < known; ++next) {
                c.exec(kMigrations[next]);
                Statement mark = c.prepare("INSERT INTO schema_version(version) VALUES (?)");
                mark.bind(1, next + 1).step();
            }
            return 0;
        });
    }

    PerThread<Connection> connections_;
    // Not recursive: a method holding it must not call another that takes it.
    std::mutex write_;
};

}  // namespace

// The file is opened and migrated here, so a path that cannot be opened throws Unavailable at once
// and not at the first request.
std::unique_ptr<Storage> openSqlite(const std::string& path) { return std::make_unique<SqliteStorage>(path); }

}  // namespace lumi::service
