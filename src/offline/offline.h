#pragma once

#include "core/dispatcher.h"
#include "core/track.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumi {

using json = nlohmann::json;

class Helper;
namespace Http {
class Client;
}

// The offline library: the downloaded tracks ("index.json"), the tracks still to
// download ("queue.json"), at most two downloads at a time with retries of
// transient failures, and the lyrics and covers of listed tracks. Every member
// except the statics runs on the main thread; completions hop there through the
// dispatcher.
class Offline {
public:
    using Emit = std::function<void(const std::string& name, const json& payload)>;

    struct Options {
        std::string authorities;  // CA bundle for cover downloads; empty: the system's
    };

    // Loads the library and, once the main thread is free, queues the saved queue again.
    Offline(std::shared_ptr<Helper> helper, Dispatcher& dispatcher, Options options = {});
    ~Offline();
    Offline(const Offline&) = delete;
    Offline& operator=(const Offline&) = delete;

    // Queues the track unless it is listed or pending already.
    void download(const Track& track);
    // The track's audio in the offline folder, if any.
    std::optional<std::filesystem::path> file(const Track& track) const;
    // {"items": listed tracks with their local covers, "pending": ids}.
    json info() const;
    // The last info() as JSON text, ready for "offline.list" without building or
    // writing it again. Every change builds info() for its "offline" event, which
    // renews this (one more writing of the text per change, on the main thread);
    // the first call builds it. A change that sends no event must call info().
    std::shared_ptr<const std::string> listing() const;
    // Drops the id from the queue and the library, with its audio and cover.
    void remove(const std::string& id);

    // Downloads started and not finished, including those waiting for a retry.
    std::int64_t active() const { return active_; }

    // Paths::lyrics() / (id with every character outside [A-Za-z0-9_-] made "_") + ".json".
    // No id can name a file outside the lyrics folder. Touches no file.
    static std::filesystem::path lyricsFile(const std::string& id);
    static std::string lyricsName(const std::string& id);
    // The lyrics request of a track: "/api/lyrics?id=…&duration=…&title=…&artist=…".
    static std::string lyricsPath(const Track& track);

    Emit emit = [](const std::string&, const json&) {};

private:
    // Reading the files at start. A damaged list is kept aside as "….broken" and the
    // listener told once: the library is rebuilt from the audio present (described
    // by the module), the queue keeps what can be read and names what it lost.
    void loadIndex();
    void loadQueue();
    // The ids of the non-empty audio files in the folder.
    std::vector<std::string> audioIds() const;
    // Asks the module for a rebuilt entry's title, artist and the rest.
    void describe(const std::string& id);
    void pump();
    void attempt(const Track& track, int n);
    void finished(const Track& track, int n, std::optional<std::filesystem::path> stored, std::optional<std::string> error,
                  bool retry);
    void save();
    void saveQueue();
    void dropInFlight(const std::string& id);
    void fetchExtras(const Track& track);
    void fetchCover(const Track& track, const std::string& address);
    bool listed(const std::string& id) const;
    // Posts `task` to the main thread; it is dropped when the library is gone by then.
    std::function<void(std::function<void()>)> onMain() const;

    std::shared_ptr<Helper> helper_;
    Dispatcher& dispatcher_;
    std::vector<Track> items_;
    std::set<std::string> pending_;
    std::vector<Track> waiting_;
    std::vector<Track> inFlight_;  // downloading or waiting for a retry, in start order
    std::int64_t active_ = 0;
    const std::filesystem::path folder_;
    const std::filesystem::path queueFile_;
    const std::filesystem::path index_;
    std::unique_ptr<Http::Client> http_;
    std::shared_ptr<Offline*> self_;
    mutable std::shared_ptr<const std::string> ready_;  // see listing()
};

}  // namespace lumi
