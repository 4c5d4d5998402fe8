#pragma once

#include "loudness/landmark_feed.h"
#include "loudness/scan.h"
#include "remote/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumi {

class Helper;
class Server;

// Grows the service's song-recognition catalogue from the music folders: in the
// background, one track at a time, each track of the library is decoded and
// fingerprinted on this computer and its landmarks are sent with its title, artist,
// album and duration ("/api/catalogue"); no audio leaves the computer. A track is
// sent once, and again only when its file changes: what was sent is remembered by
// path, size and modification time in a file written whole.
//
// The work runs on a thread of its own at the lowest CPU and disk priority, and
// while the player plays it takes at most a quarter of that thread's time, so it
// never competes with playback.
class Catalogue {
public:
    using json = nlohmann::json;
    using Clock = std::chrono::steady_clock;
    using Landmarks = std::vector<fingerprint::Landmark>;

    struct Options {
        // What was sent; empty: "catalogue.json" in the support folder.
        std::filesystem::path state;
        // The first pass waits this long after start (the player starts first),
        // later passes come this often, or when `wake` is called.
        std::chrono::milliseconds firstDelay{std::chrono::seconds(45)};
        std::chrono::milliseconds every{std::chrono::minutes(20)};
        // After a pass that stopped early (signed out, no service).
        std::chrono::milliseconds retry{std::chrono::minutes(3)};
        // The seams below default to the music module, the service and the loudness
        // decoder; tests put their own in.
        // One page of the library's tracks (the module's /api/library/tracks reply).
        std::function<Result<json>(int offset, int limit)> tracks;
        // Decodes and fingerprints a file; nothing when it holds no audio or
        // `proceed` said stop.
        std::function<std::optional<Landmarks>(const std::filesystem::path&, const Loudness::Proceed&)> landmarks;
        // Sends one body to "/api/catalogue"; the reply's bytes or the relay's error.
        std::function<Data(const std::string& body)> upload;
        // Whether uploads can succeed at all (signed in); false skips the pass.
        std::function<bool()> signedIn;
        // Who the state belongs to: another service address starts from nothing.
        std::string service;
        // Whether the loudness scan still has tracks to decode: a track it will
        // hear is left to it (see `listener`) rather than decoded twice. Empty: no scan.
        std::function<bool()> scanning;
    };

    // What one pass did.
    struct Pass {
        int sent = 0;     // uploaded (added or found in the catalogue already)
        int kept = 0;     // unchanged since they were sent
        int skipped = 0;  // no audio, too little of it, or refused by the service
        int waiting = 0;  // left for the loudness scan to hear first
        bool stopped = false;  // ended early: no service, signed out, or stopping
        std::string error;     // why, when the service failed
    };

    // The default seams on the module and the service.
    Catalogue(std::shared_ptr<Helper> helper, std::shared_ptr<Server> server, Options options);
    // Only the given seams (tests).
    explicit Catalogue(Options options);
    ~Catalogue();  // stop()
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // Starts the background thread (passes as described above). Idempotent.
    void start();
    // Ends the thread, dropping the track under way. Idempotent; waits for it.
    void stop();
    // Runs a pass soon (a sign-in, a change of the music folders).
    void wake();
    // From the player, on any thread.
    void setPlaying(bool playing) { playing_ = playing; }

    // One whole pass on the calling thread.
    Pass pass();

    // For the loudness scan (`Loudness::Scan::setListener`): one decode, both uses.
    // The landmarks of a file not sent yet are made from the audio the scan
    // decodes and kept for the next pass, which sends them without decoding the
    // file again. A few dozen tracks at most are kept; the rest the pass decodes.
    std::shared_ptr<Loudness::ScanListener> listener();
    static constexpr std::size_t kKept = 32;

    // The body for one track (a module track object) and its landmarks; nothing
    // for a track the service would refuse (no title, no duration, no landmarks, too big).
    static std::optional<std::string> body(const json& track, const Landmarks& landmarks);
    // Base64 of the (hash, frame) pairs as 32-bit little-endian numbers.
    static std::string encode(const Landmarks& landmarks);

    // The largest body the service takes.
    static constexpr std::size_t kMaxBody = 8u << 20;

private:
    struct Sent {
        std::uintmax_t size = 0;
        std::int64_t mtime = 0;  // nanoseconds of the file time
        bool operator==(const Sent&) const = default;
    };
    // Shared with the scan's thread (and outliving this object in the listener).
    struct Shelf {
        std::mutex mutex;
        std::map<std::string, Sent> sent;  // by path: what the service has
        std::map<std::string, std::pair<Sent, Landmarks>> heard;  // by path: made from the scan's decode
        std::function<bool()> signedIn;
        std::function<void()> wake;  // runs a pass soon; empty once stopped
    };
    class Heard;
    std::optional<Landmarks> takeHeard(const std::string& path, const Sent& now);
    static std::optional<Sent> stat(const std::filesystem::path& file);
    void load();
    bool save();
    // Between pieces of a decode: false when stopping; while playing, rests three
    // times as long as it worked.
    bool proceed();
    void loop();

    Options options_;
    std::shared_ptr<Shelf> shelf_;  // made in the constructor, where a landmark is a complete type
    bool loaded_ = false;
    std::atomic<bool> playing_{false};
    std::atomic<bool> stopping_{false};
    Clock::time_point worked_{};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::thread thread_;
};

}  // namespace lumi
