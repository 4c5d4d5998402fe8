#pragma once

#include "core/dispatcher.h"
#include "core/track.h"
#include "playback/equalizer.h"
#include "playback/media_backend.h"
#include "remote/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumi {

using json = nlohmann::json;

class Helper;
class Offline;
class NowPlayingCenter;
struct RemoteCommands;
namespace Http {
class Client;
}

// The one playback engine: the play queue sent by the web UI, the current index,
// the intent to play, the repeat mode and one media player. Loads each track from
// the best source with retries, keeps the audio cache, and shapes the volume with
// the track-edge fade, loudness level and sleep timer. Main thread only; every
// deferred handler holds the player weakly.
class Player {
public:
    using Emit = std::function<void(const std::string& name, const json& payload)>;
    using BackendFactory = std::function<std::unique_ptr<MediaBackend>(Dispatcher&, EqualizerSettings&)>;
    using FileResult = Result<std::filesystem::path>;
    using FileDone = std::function<void(FileResult)>;

    // Where tracks and loudness values come from. An empty function uses the real
    // service: the music module host, the loudness queue.
    struct Sources {
        // A loopback stream address of the track (`other`: the alternative source),
        // or none; may block while the music module starts.
        std::function<std::optional<std::string>(const Track&, bool other)> stream;
        // The alternative source's address from `seconds` into the track, made
        // from its address (that stream cannot seek; the player asks for it anew).
        // Empty: the music module's.
        std::function<std::string(const std::string& address, double seconds)> streamFrom;
        // Stores the track's audio in `folder`; `done` once, on any thread.
        std::function<void(const Track&, const std::filesystem::path& folder, FileDone done)> download;
        // The remembered loudness of a track id (LUFS), or none.
        std::function<std::optional<double>(const std::string& id)> remembered;
        // Measures (or recalls) the loudness of a file; `done` once, on any thread.
        std::function<void(const std::string& id, const std::filesystem::path& file,
                           std::function<void(std::optional<double>)> done)>
            measure;
        std::filesystem::path cache;  // empty: Paths::cache()
        std::uintmax_t cacheBudget = 500'000'000;  // bytes kept by trimCache
        // Where the copy of the current cover goes; empty: $XDG_CACHE_HOME/Lumi/artwork.
        std::filesystem::path artwork;
        std::string authorities;  // CA bundle for cover downloads; empty: the system's
        // Tells the music module that a track of its library was heard (once per
        // listen); empty: the module's "played" call.
        std::function<void(const std::string& id)> played;
        // Where the queue, position and modes are kept between runs; empty: not kept.
        std::filesystem::path resume;
    };

    // A downloaded cover of one track. 0 by 0 is the placeholder kept while the
    // download runs (and after one that brought no image).
    struct Artwork {
        int width = 0;
        int height = 0;
        std::string bytes;            // the image file as downloaded
        std::filesystem::path file;   // a copy in the cache folder, for the desktop
    };

    struct NowShowing {
        std::string title;
        std::string artist;
        // Present only when the current track's cover has arrived (width > 0).
        std::shared_ptr<const Artwork> cover;
        bool playing = false;
    };

    // Prunes the audio cache before it returns.
    Player(std::shared_ptr<Helper> helper, std::shared_ptr<Offline> offline, Dispatcher& dispatcher,
           const BackendFactory& backend);
    Player(std::shared_ptr<Helper> helper, std::shared_ptr<Offline> offline, Dispatcher& dispatcher,
           const BackendFactory& backend, Sources sources);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void setQueue(std::vector<Track> tracks, std::int64_t index, double position = 0, bool play = true);
    void update(std::vector<Track> tracks, std::int64_t index);
    void jump(std::int64_t index);
    void step(std::int64_t delta, bool automatic);
    void previous();
    void toggle();
    void setPlaying(bool on);
    void seek(double seconds);
    void setTicks(double ms);

    void setFade(double seconds);
    void setEffects(const std::vector<double>& bands, bool level);
    void sleep(double seconds);
    void setLoop(double from, double to);
    void setSpeed(float rate, bool keepPitch);
    // "off", "all" or "one"; anything else is "off".
    void setRepeat(const std::string& mode);
    // Shuffle plays the queue in a random order that starts at the current track;
    // next, previous, the automatic advance and repeat-all follow that order.
    void setShuffle(bool on);
    // The listener's volume, 0 to 1 (a value that is not a number leaves it as it
    // is), and mute, which silences without forgetting the volume. Either may be
    // left out.
    void setVolume(std::optional<double> volume, std::optional<bool> muted);

    // The state report with the whole queue under "tracks"; none without a current track.
    std::optional<json> snapshot() const;
    std::optional<NowShowing> nowShowing() const;
    // `listener` runs on the main thread after every state report and every Now
    // Playing publication, that is whenever `nowShowing` may have changed.
    void watch(std::function<void()> listener) { watchers_.push_back(std::move(listener)); }
    // Adds a target of the Now Playing publications (see now_playing.h) and
    // publishes the current track to it.
    void publishTo(std::shared_ptr<NowPlayingCenter> center);
    // The media controls' commands, holding the player weakly.
    RemoteCommands remote();

    Emit emit = [](const std::string&, const json&) {};
    std::string repeatMode = "off";

    // Read-only views for the desktop parts and for tests.
    const std::vector<Track>& queue() const { return queue_; }
    std::int64_t index() const { return index_; }
    bool playing() const { return playing_; }
    double tickEvery() const { return tickEvery_; }
    double fadeSeconds() const { return fadeSeconds_; }
    float rate() const { return rate_; }
    bool keepPitch() const { return keepPitch_; }
    float sleepGain() const { return sleepGain_; }
    float fadeGain() const { return fadeGain_; }
    float levelGain() const { return levelGain_; }
    // The volume's factor of the gain: 0 when muted, else the cube of the volume,
    // so equal steps of the slider sound like equal steps of loudness.
    float volumeGain() const;
    double volume() const { return volume_; }
    bool muted() const { return muted_; }
    bool shuffle() const { return shuffle_; }
    // The shuffled play order (queue indices), empty while shuffle is off.
    const std::vector<std::int64_t>& order() const { return order_; }
    std::int64_t failures() const { return failures_; }
    EqualizerSettings& equalizer() { return eq_; }
    const std::filesystem::path& cacheFolder() const { return sources_.cache; }

    // Keeps the newest files of `folder` up to `budget` bytes in all and deletes
    // the file that crosses it and every older one.
    static void trimCache(const std::filesystem::path& folder, std::uintmax_t budget);

private:
    using Weak = std::weak_ptr<Player*>;

    const Track* current() const;
    std::optional<json> state() const;
    void sendState();
    double currentDuration() const;
    double position() const;
    void changePlaying(bool on);
    void retime();
    void exactSeek(double seconds);
    void seekDone();
    // Publishes the current track to the desktop's media controls and starts the
    // download of its cover when it has none yet.
    void nowPlaying();
    void fetchArtwork(const Track& track);
    void artworkArrived(const std::string& id, std::shared_ptr<const Artwork> image);
    // Deletes the cover copies that neither `artwork_` nor the last publication uses.
    void pruneArtwork();

    void load(std::int64_t i);
    void failed(const Track& track, const std::string& message);
    void status(const std::shared_ptr<MediaItem>& item, const Track& track, MediaItem::Status status);
    void watchStatus(const std::shared_ptr<MediaItem>& item, const Track& track);
    void dropStatusWatch();
    std::optional<std::filesystem::path> localFile(const Track& track) const;
    std::optional<std::filesystem::path> cached(const Track& track) const;
    void fetch(const Track& track, FileDone done);
    void prefetch();
    void trimCache();

    // Gapless: the track that follows the current one at its end (repeat one: the
    // same; repeat all: the first after the last), or none.
    std::optional<std::int64_t> followingIndex() const;
    // Hands that track to the backend to be joined without a gap, when its audio is
    // on this machine already (else the track changes at the end as before).
    void queueNext();
    // The queued item started: it is the current track from its first sample.
    void advanced(const MediaItem* item);
    // The level factor of a track known without waiting: its remembered loudness,
    // else the loudness its tags state; none when it must be measured.
    std::optional<float> knownLevel(const Track& track) const;
    // The output gain of a track's first sample (fade-in start, its level).
    float startVolume(const Track& track) const;

    // `at`: the position to judge the fade by (a seek's target, before it lands).
    void watchFade(std::optional<double> at = std::nullopt);
    void applyLevel();
    void applyLevelValue(const std::string& id, double lufs);
    // The measurement of `id` is over: its held first sample may play.
    void releaseFirstSample(const std::string& id);
    // The level factor for a loudness in LUFS: towards the target, attenuating only.
    static float levelFor(double lufs);
    void applyVolume();
    void stopSleep();

    // Shuffle: a fresh order that starts at the current track.
    void shuffleOrder();
    // The queue index `delta` steps away in the play order, or none outside it.
    std::optional<std::int64_t> offsetIndex(std::int64_t delta) const;
    // The position of the current track in the play order.
    std::int64_t orderPosition() const;
    // Puts `index` right after the current track in the order, so that a jump
    // keeps what was heard behind and everything else ahead.
    void moveNextInOrder(std::int64_t index);
    // The order carried over to a changed queue: the same tracks in the same
    // places, new ones among those still to come.
    void reorder(const std::vector<Track>& before, std::int64_t was);

    // Resume: writes the whole state (nothing while the queue is empty); reads it
    // at start, paused. A damaged file is kept aside as "<name>.broken".
    void save();
    void restore();
    // Once a second while playing: counts what was heard and saves every 5 s.
    void heartbeat();
    void startListen();
    void heard();

    // Runs `task` on the main thread later, unless the player is gone by then.
    void later(std::function<void()> task);

    std::shared_ptr<Helper> helper_;
    std::shared_ptr<Offline> offline_;
    Dispatcher& dispatcher_;
    Sources sources_;
    EqualizerSettings eq_;
    std::unique_ptr<MediaBackend> av_;
    std::vector<Track> queue_;
    std::int64_t index_ = -1;
    std::shared_ptr<MediaItem> statusWatch_;  // the item whose status is watched
    bool playing_ = false;
    double tickEvery_ = 0.5;
    double startAt_ = 0;
    double loadingAt_ = 0;  // where the item being loaded starts
    MediaBackend::LoopId loopObserver_ = 0;
    Dispatcher::TimerId fader_ = 0;
    double fadeSeconds_ = 0;
    float sleepGain_ = 1;
    float fadeGain_ = 1;
    float levelGain_ = 1;
    bool level_ = true;
    Dispatcher::TimerId fadeTimer_ = 0;
    std::int64_t failures_ = 0;
    std::map<std::string, std::int64_t> tries_;
    std::set<std::string> otherSource_;
    float rate_ = 1;
    bool keepPitch_ = false;
    std::map<std::string, std::vector<FileDone>> inflight_;
    Dispatcher::TimerId timer_ = 0;
    Dispatcher::TimerId sleeper_ = 0;
    double sleepLeft_ = 0;  // of the running fade-out, seconds
    double sleepRamp_ = 0;
    std::vector<std::function<void()>> watchers_;
    struct ArtworkEntry {
        std::string id;
        std::shared_ptr<const Artwork> image;  // 0 by 0 while the download runs
    };
    std::optional<ArtworkEntry> artwork_;
    std::vector<std::shared_ptr<NowPlayingCenter>> centers_;
    std::filesystem::path publishedArtwork_;     // the cover copy of the last publication
    std::vector<std::filesystem::path> artworkFiles_;  // copies made by this run, not yet deleted
    std::uint64_t artworkCount_ = 0;              // names each copy uniquely
    std::unique_ptr<Http::Client> covers_;       // made at the first cover download
    bool artworkSwept_ = false;                  // the last run's copies are gone
    bool shuffle_ = false;
    std::vector<std::int64_t> order_;
    double volume_ = 1;
    bool muted_ = false;
    Dispatcher::TimerId heartbeat_ = 0;
    int beats_ = 0;
    // The current listen: the track id, the seconds heard and whether it was told.
    std::string listenId_;
    double heard_ = 0;
    double lastHeardAt_ = -1;
    bool told_ = false;
    // Items handed to the backend to follow the current one, newest last.
    struct Queued {
        std::int64_t index;
        std::string id;
        std::string location;
        std::shared_ptr<MediaItem> item;
    };
    std::vector<Queued> queued_;
    // A first sample held back while the track's level is measured.
    Dispatcher::TimerId levelWait_ = 0;
    std::shared_ptr<Player*> self_;  // what deferred handlers hold, weakly
};

}  // namespace lumi
