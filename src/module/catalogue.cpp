/*
 * Sends landmarks of local audio files to a service, each file again only when its size or
 * modification time changes. A background thread runs `pass`, which pages through the track list,
 * gets landmarks from the shelf or by decoding, uploads them and records the file as sent. The
 * shelf is shared with a listener that collects landmarks on the scan's thread while the scan
 * decodes. Lock order is the shelf's mutex, then `mutex_`, because `wake` is called with the shelf
 * locked. `stop` detaches the shelf from this object before ending the thread.
 */
#include "module/catalogue.h"

#include "core/files.h"
#include "core/paths.h"
#include "module/helper.h"
#include "remote/server.h"

#include "fingerprint.h"

#include <openssl/evp.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <future>

namespace lumi {

namespace {

constexpr int kPage = 500;

// The calling thread at the bottom of the CPU and disk queues: it runs only when
// nothing else wants the processor, and reads only when nothing else reads.
void lowerPriority() {
    // SCHED_IDLE accepts only a static priority of 0, which the empty braces give.
    sched_param none{};
    sched_setscheduler(0, SCHED_IDLE, &none);  // 0: this thread
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    constexpr int whoProcess = 1, classIdle = 3, classShift = 13;
    // The class sits above the 13 data bits of the value: 3 << 13 is 24576. The 0 means the
    // calling thread.
    syscall(SYS_ioprio_set, whoProcess, 0, classIdle << classShift);
}

// Waits for an asynchronous reply, giving up when `stopping` turns true (the reply
// then lands in a promise nobody reads).
template <class T>
std::optional<T> await(std::future<T>& future, const std::atomic<bool>& stopping) {
    // Waits in slices of 100 ms, so a stop is noticed within about that time even if the reply
    // never comes.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (stopping) return std::nullopt;
    return future.get();
}

}  // namespace

// The shelf has shared ownership because a listener may outlive the catalogue. Its `wake` holds a
// bare `this`, which is why `stop` must clear it.
Catalogue::Catalogue(Options options) : options_(std::move(options)), shelf_(std::make_shared<Shelf>()) {
    if (options_.state.empty()) options_.state = Paths::support() / "catalogue.json";
    if (!options_.landmarks) options_.landmarks = Loudness::landmarksOf;
    shelf_->signedIn = options_.signedIn;
    shelf_->wake = [this] { wake(); };
}

// Fills in only the options the caller left unset, so any source, upload or check passed in takes
// precedence over the helper and the server.
Catalogue::Catalogue(std::shared_ptr<Helper> helper, std::shared_ptr<Server> server, Options options)
    : Catalogue(std::move(options)) {
    if (!options_.tracks)
        options_.tracks = [this, helper](int offset, int limit) -> Result<json> {
            // Shared with the callback, so a reply that arrives after `await` has given up still
            // finds a live promise.
            auto promise = std::make_shared<std::promise<Data>>();
            auto future = promise->get_future();
            helper->get("/api/library/tracks?sort=added&offset=" + std::to_string(offset) +
                            "&limit=" + std::to_string(limit),
                        [promise](Data data) { promise->set_value(std::move(data)); });
            auto data = await(future, stopping_);
            if (!data) return Result<json>::fail("stopped");
            if (!*data) return Result<json>::fail(*data->error);
            // Parsing without exceptions yields a discarded value for bad text; that is not an
            // object and fails the next check.
            json page = json::parse(*data->value, nullptr, false);
            if (!page.is_object()) return Result<json>::fail("Ошибка сервера");
            return Result<json>::ok(std::move(page));
        };
    if (!options_.upload)
        options_.upload = [this, server](const std::string& body) -> Data {
            auto promise = std::make_shared<std::promise<Data>>();
            auto future = promise->get_future();
            server->send("/api/catalogue", body, "", [promise](Data data) { promise->set_value(std::move(data)); });
            auto data = await(future, stopping_);
            return data ? std::move(*data) : Data::fail("stopped");
        };
    if (!options_.signedIn) options_.signedIn = [server] { return server->hasKey(); };
    if (options_.service.empty()) options_.service = server->base();
    if (!options_.scanning)
        options_.scanning = [] {
            // `scan()` gives null once the process-wide scan can no longer be made; that counts as
            // not scanning, so `pass` decodes for itself.
            Loudness::Scan* scan = Loudness::scan();
            return scan && !scan->finished();
        };
    // Copied again because the delegated constructor filled the shelf before the default above was
    // chosen.
    shelf_->signedIn = options_.signedIn;
}

Catalogue::~Catalogue() { stop(); }

// Does nothing when the thread is already there or `stop` has been called, so a stopped catalogue
// cannot be restarted.
void Catalogue::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { loop(); });
}

void Catalogue::stop() {
    {
        // This lock is released before `mutex_` is taken. Once `wake` is null the listener also
        // refuses further files.
        std::lock_guard lock(shelf_->mutex);
        shelf_->wake = nullptr;  // the scan may still hear a file after this object is gone
    }
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the worker cannot test the flag, miss the change and then sleep
        // through the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so a call from the worker only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The flag outlasts the notification: a wake during a pass makes the next wait return at once.
void Catalogue::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void Catalogue::loop() {
    pthread_setname_np(pthread_self(), "lumi.catalogue");
    lowerPriority();
    std::unique_lock lock(mutex_);
    auto delay = options_.firstDelay;
    for (;;) {
        wake_.wait_for(lock, delay, [this] { return stopping_ || woken_; });
        if (stopping_) return;
        woken_ = false;
        // Unlocked for the whole pass, because `wake` and `proceed` take this mutex themselves and
        // a pass may last long.
        lock.unlock();
        Pass done = pass();
        lock.lock();
        // The shorter-term `retry` applies when the pass broke off or left files to the scan; a
        // pass that got through everything waits `every`.
        delay = done.stopped || done.waiting ? options_.retry : options_.every;
    }
}

// Called between pieces of decoding work; false tells the decoder to give up. With `playing_` set
// it also paces the work: 0.2 s of work is followed by 0.6 s of rest, while 0.5 s would give 1.5 s
// and is cut to 1 s.
bool Catalogue::proceed() {
    if (stopping_) return false;
    if (playing_) {
        // Three times the time just worked, at most a second: a quarter of one core.
        auto rest = std::min<Clock::duration>(3 * (Clock::now() - worked_), std::chrono::seconds(1));
        std::unique_lock lock(mutex_);
        // Only a stop ends the rest early; a `wake` leaves the predicate false and the wait goes
        // on.
        wake_.wait_for(lock, rest, [this] { return stopping_.load(); });
    }
    // Restarted after the rest, so that resting time is not counted as work in the next call.
    worked_ = Clock::now();
    return !stopping_;
}

// Size and modification time together stand for the file's content. The time is only compared for
// equality, so the epoch of the file clock does not matter. A missing, irregular or unreadable
// file gives none.
std::optional<Catalogue::Sent> Catalogue::stat(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    auto time = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    return Sent{size, std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()};
}

void Catalogue::load() {
    if (loaded_) return;
    // Set before reading, so a failed read is not repeated on later passes.
    loaded_ = true;
    // A missing or damaged file only means tracks are sent again: the service
    // keeps one entry per recording whatever it is sent.
    auto text = Files::read(options_.state);
    if (!text) return;
    json state = json::parse(*text, nullptr, false);
    // The record belongs to one service: with another address it is ignored and the tracks count
    // as unsent there.
    if (!state.is_object() || state.value("service", "") != options_.service) return;
    auto files = state.value("files", json::object());
    if (!files.is_object()) return;
    std::map<std::string, Sent> sent;
    for (const auto& [path, entry] : files.items()) {
        if (!entry.is_object()) continue;
        auto size = entry.value("size", json());
        auto mtime = entry.value("mtime", json());
        if (size.is_number_unsigned() && mtime.is_number_integer())
            sent[path] = Sent{size.get<std::uintmax_t>(), mtime.get<std::int64_t>()};
    }
    std::lock_guard lock(shelf_->mutex);
    // `merge` leaves existing keys alone, so an entry already in memory wins over the one from
    // disk.
    shelf_->sent.merge(sent);
}

bool Catalogue::save() {
    json files = json::object();
    {
        // The list is copied under the lock and written after it is released, so the scan's thread
        // does not wait for the disk.
        std::lock_guard lock(shelf_->mutex);
        for (const auto& [path, sent] : shelf_->sent) files[path] = {{"size", sent.size}, {"mtime", sent.mtime}};
    }
    json state = {{"service", options_.service}, {"files", std::move(files)}};
    std::error_code error;
    std::filesystem::create_directories(options_.state.parent_path(), error);
    // Invalid UTF-8 in a path is replaced rather than failing the whole file.
    return Files::writeAtomically(options_.state, state.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Packs each landmark as 8 bytes, hash then time, low byte first, and returns them as Base64. One
// landmark takes 4 * ((8 + 2) / 3) = 12 characters. The byte order is spelled out by shifts, so it
// does not depend on the machine.
std::string Catalogue::encode(const Landmarks& landmarks) {
    std::string bytes;
    bytes.reserve(landmarks.size() * 8);
    auto put = [&bytes](uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
    };
    for (const auto& landmark : landmarks) {
        put(landmark.hash);
        put(landmark.time);
    }
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    // The encoder also writes a closing NUL, which falls on the string's own terminator, outside
    // the counted size.
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

// Builds the upload for one track, or none when it has no title, no usable duration, no landmarks,
// or comes out larger than `kMaxBody`. A missing artist or album is sent as an empty string.
std::optional<std::string> Catalogue::body(const json& track, const Landmarks& landmarks) {
    auto text = [&track](const char* key) {
        auto value = track.value(key, json());
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    std::string title = text("title");
    auto duration = track.value("duration", json());
    if (title.empty() || !duration.is_number() || landmarks.empty()) return std::nullopt;
    double seconds = duration.get<double>();
    // Checked before rounding: 0.0004 s would become 0 ms and is refused, and the upper bound
    // keeps the product well within the range of `llround`.
    if (!std::isfinite(seconds) || seconds * 1000 < 1 || seconds > 1e7) return std::nullopt;
    json body = {{"title", title},
                 {"artist", text("artist")},
                 {"album", text("album")},
                 {"durationMs", std::llround(seconds * 1000)},
                 {"sampleRate", fingerprint::kSampleRate},
                 {"landmarks", encode(landmarks)}};
    std::string out = body.dump(-1, ' ', false, json::error_handler_t::replace);
    if (out.size() > kMaxBody) return std::nullopt;
    return out;
}

// Hears the loudness scan's decode on its thread; keeps what it made on the shelf.
class Catalogue::Heard final : public Loudness::ScanListener {
public:
    explicit Heard(std::shared_ptr<Shelf> shelf) : shelf_(std::move(shelf)) {}

    // Refuses a file that cannot be read, is already sent unchanged, or would find the shelf full,
    // which spares the scan a decode for this listener alone.
    bool wants(const std::string&, const std::filesystem::path& file) override {
        auto now = stat(file);
        if (!now) return false;
        std::function<bool()> signedIn;
        {
            std::lock_guard lock(shelf_->mutex);
            if (shelf_->heard.size() >= kKept || !shelf_->wake) return false;
            auto sent = shelf_->sent.find(file.string());
            if (sent != shelf_->sent.end() && sent->second == *now) return false;
            // Copied here and called after the lock is released, so the outside callback never
            // runs with the shelf locked.
            signedIn = shelf_->signedIn;
        }
        return !signedIn || signedIn();
    }
    void begin(const std::string&, const std::filesystem::path& file) override {
        file_ = file.string();
        // Taken before decoding starts: if the file is rewritten meanwhile, the stored stamp no
        // longer matches and `takeHeard` rejects the landmarks.
        at_ = stat(file);
        feed_ = std::make_unique<Loudness::LandmarkFeed>();
    }
    void samples(const float* samples, std::size_t count) override {
        if (feed_) feed_->add(samples, count);
    }
    void end(bool complete) override {
        // Moved out first, so a file given up midway leaves no feed behind.
        std::unique_ptr<Loudness::LandmarkFeed> feed = std::move(feed_);
        if (!feed || !complete || !at_) return;
        // Finished before locking, to keep the worker from waiting on this computation.
        Landmarks landmarks = feed->finish();
        std::lock_guard lock(shelf_->mutex);
        shelf_->heard[file_] = {*at_, std::move(landmarks)};
        // Half full: a pass sends what is kept before the shelf fills. (Under the
        // lock: `stop` clears `wake` under it before the catalogue goes away.)
        if (shelf_->wake && (shelf_->heard.size() == kKept / 2 || shelf_->heard.size() == kKept)) shelf_->wake();
    }

private:
    std::shared_ptr<Shelf> shelf_;
    std::string file_;
    std::optional<Sent> at_;
    std::unique_ptr<Loudness::LandmarkFeed> feed_;
};

std::shared_ptr<Loudness::ScanListener> Catalogue::listener() { return std::make_shared<Heard>(shelf_); }

// Removes the entry even when its stamp is out of date, which frees a place for the scan to fill.
std::optional<Catalogue::Landmarks> Catalogue::takeHeard(const std::string& path, const Sent& now) {
    std::lock_guard lock(shelf_->mutex);
    auto it = shelf_->heard.find(path);
    if (it == shelf_->heard.end()) return std::nullopt;
    auto kept = std::move(it->second);
    shelf_->heard.erase(it);
    if (kept.first != now) return std::nullopt;  // written again since: decode it anew
    return std::move(kept.second);
}

// One walk over the whole track list. `stopped` means it broke off early, with `error` set when a
// request failed; the counters tell what became of the tracks reached. Files done before a break
// stay recorded, so the next pass moves past them quickly.
Catalogue::Pass Catalogue::pass() {
    Pass result;
    if (options_.signedIn && !options_.signedIn()) {
        result.stopped = true;
        return result;
    }
    load();
    // Written at most every half minute and at the end: a crash costs a few
    // tracks sent again, not a write of the whole list after every track.
    auto saved = Clock::now();
    bool dirty = false;
    // Marks a file as dealt with, whether sent or skipped, and drops landmarks still held for it.
    auto remember = [&](const std::string& file, const Sent& now) {
        {
            std::lock_guard lock(shelf_->mutex);
            shelf_->sent[file] = now;
            shelf_->heard.erase(file);
        }
        dirty = true;
        if (Clock::now() - saved >= std::chrono::seconds(30)) {
            save();
            dirty = false;
            saved = Clock::now();
        }
    };
    // Saves on every way out of the pass. It is declared after `dirty` and so is destroyed first,
    // while the captured variables still exist.
    struct Flush {
        std::function<void()> run;
        ~Flush() { run(); }
    } flush{[&] {
        if (dirty) save();
    }};
    for (int offset = 0;;) {
        if (stopping_) {
            result.stopped = true;
            return result;
        }
        auto page = options_.tracks(offset, kPage);
        if (!page) {
            result.stopped = true;
            result.error = page.error->what();
            return result;
        }
        auto tracks = page.value->value("tracks", json::array());
        if (!tracks.is_array() || tracks.empty()) break;
        for (const auto& track : tracks) {
            if (!track.is_object()) continue;
            auto file = track.value("file", json());
            if (!file.is_string() || file.get<std::string>().empty()) continue;
            const std::string path = file.get<std::string>();
            // This stamp, from before decoding, is the one recorded later; a file changed during
            // the work therefore differs at the next pass and is taken again.
            auto now = stat(path);
            if (!now) continue;  // gone since the module listed it
            bool known;
            {
                std::lock_guard lock(shelf_->mutex);
                auto it = shelf_->sent.find(path);
                known = it != shelf_->sent.end() && it->second == *now;
            }
            if (known) {
                ++result.kept;
                continue;
            }
            auto landmarks = takeHeard(path, *now);
            // While the scan has files left, this one is put off rather than decoded here, since
            // the scan may yet hear it and one decode then serves both. A nonzero `waiting` brings
            // the next pass after `retry`.
            if (!landmarks && options_.scanning && options_.scanning()) {
                ++result.waiting;
                continue;
            }
            if (!landmarks) {
                // Starts the work clock afresh, so time spent on uploads and page requests does
                // not lengthen the first rest.
                worked_ = Clock::now();
                landmarks = options_.landmarks(path, [this] { return proceed(); });
                // Must come before the result is judged: a decode cut short by a stop would
                // otherwise be recorded as skipped and not tried again until the file changed.
                if (stopping_) {
                    result.stopped = true;
                    return result;
                }
            }
            auto body = landmarks ? this->body(track, *landmarks) : std::nullopt;
            if (!body) {
                // Not worth trying again until the file changes.
                ++result.skipped;
                remember(path, *now);
                continue;
            }
            Data reply = options_.upload(*body);
            if (!reply) {
                std::string error = reply.error->what();
                // The reply carries only text, so a refusal of this one track is recognised by the
                // message for status 400. It is recorded and the pass goes on; other errors end
                // the pass with the file unrecorded.
                if (error == Server::explain(400)) {
                    ++result.skipped;
                    remember(path, *now);
                    continue;
                }
                // No service, signed out, or stopping: the rest waits for the next pass.
                result.stopped = true;
                result.error = error;
                return result;
            }
            ++result.sent;
            // Recorded only after the upload succeeded, so an interruption before this point means
            // sending again, not losing the track.
            remember(path, *now);
        }
        // Advances by the number received, including entries passed over. With a total of 1200 and
        // full pages the offsets are 0, 500 and 1000, and 1200 ends the walk; a page without a
        // total is taken as the last.
        offset += static_cast<int>(tracks.size());
        auto total = page.value->value("total", json());
        if (!total.is_number_integer() || offset >= total.get<int>()) break;
    }
    return result;
}

}  // namespace lumi
