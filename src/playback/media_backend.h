#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumi {

class EqualizerSettings;

// One playable item, made by a MediaBackend from a location: an absolute file
// path or an http(s) address. An item is played by at most one backend, and by
// nothing once another item replaced it.
class MediaItem {
public:
    enum class Status { Unknown, ReadyToPlay, Failed };
    using Changed = std::function<void()>;

    virtual ~MediaItem() = default;

    virtual Status status() const = 0;
    // Seconds; NaN or 0 while unknown (a stream that has not told its length yet).
    virtual double duration() const = 0;
    // How much a stream may read ahead, in seconds. Set before the item plays.
    virtual void setForwardBuffer(double seconds) = 0;
    // Speeds other than 1: true keeps the pitch (time stretching), false lets the
    // pitch follow the speed (varispeed, resampled cleanly). May change while the
    // item plays.
    virtual void setKeepPitch(bool keep) = 0;
    // Runs this item through the equalizer of the backend's settings from now
    // on (or from when the item starts, when it is not current yet) until it ends.
    virtual void attachEqualizer() = 0;
    // A stream that cannot seek but can be asked for again from any point of the
    // track (a transcode made as it is sent): `from` gives its location starting
    // at a track time. Seeks and loops then open the stream anew from there, and
    // positions count from where it starts. Set before the item plays. A backend
    // that cannot restart keeps this default, and such a stream stays unseekable.
    using Restart = std::function<std::string(double seconds)>;
    virtual void setRestart(Restart from) { (void)from; }
    // Called on the main thread after every change of status, until replaced;
    // an empty function ends the watch.
    virtual void watchStatus(Changed changed) = 0;
};

// The one media player: holds at most one current item and plays it. Every
// member is called on the main thread, and every callback arrives there, through
// the dispatcher the backend was made with.
class MediaBackend {
public:
    enum class TimeControl { Paused, WaitingToPlay, Playing };
    using Callback = std::function<void()>;
    using SeekDone = std::function<void(bool finished)>;
    using Ended = std::function<void(const MediaItem* item)>;
    using LoopId = unsigned long;  // 0 is never a loop
    using Advanced = std::function<void(const MediaItem* item)>;

    virtual ~MediaBackend() = default;

    // A new item for `location`; nothing is opened before it becomes current.
    virtual std::shared_ptr<MediaItem> makeItem(const std::string& location) = 0;
    // Makes `item` current (null: none), stopping the previous one. Keeps the
    // play/pause intent: after play() a new item starts as soon as it can.
    virtual void replaceItem(std::shared_ptr<MediaItem> item) = 0;
    virtual std::shared_ptr<MediaItem> currentItem() const = 0;
    // The current item's position in track time, seconds; NaN when unknown.
    virtual double currentTime() const = 0;
    // Paused; waiting to play (preroll, buffering, a stalled stream) while
    // playing is wanted; or playing.
    virtual TimeControl timeControl() const = 0;

    virtual void play() = 0;   // at the default rate
    virtual void pause() = 0;
    // A plain seek: may land near `seconds` rather than on it. Asked before the
    // item is ready, it is held and sent once it is.
    virtual void seek(double seconds) = 0;
    // An exact seek; `done` runs once, on the main thread, when it has completed
    // (true) or was overtaken by another seek or item (false).
    virtual void seekExactly(double seconds, SeekDone done) = 0;

    // Output gain, 0 to 1.
    virtual void setVolume(float volume) = 0;
    // The rate at which play() starts. Does not start playback.
    virtual void setDefaultRate(float rate) = 0;
    // Changes the speed of the item that is playing now (0.5 to 2.0).
    virtual void setRate(float rate) = 0;

    // An A-B loop on the current item: each time playback reaches `to` (track
    // time, going forward) it goes back to `from`, as seamlessly as the backend
    // can (GStreamer: segment seeks, no flush); `looped` then runs on the main
    // thread, like the completion of an exact seek. Gone with the item. Returns
    // 0 when there is no current item.
    virtual LoopId addLoop(double from, double to, Callback looped) = 0;
    virtual void removeLoop(LoopId id) = 0;

    // The item that follows the current one when it ends, joined to it without a
    // gap: prepared while the current one plays, heard from the sample after its
    // last. `volume` is the output gain (as setVolume) from that first sample on;
    // the same item again only updates it. Null: none, the current item ends as
    // usual. Forgotten when replaceItem makes another item current. A backend that
    // cannot join keeps this default and every item simply ends.
    virtual void setNext(std::shared_ptr<MediaItem> item, float volume) {
        (void)item;
        (void)volume;
    }
    // The item set by setNext became current at its first sample: currentItem()
    // is already that item, which is ReadyToPlay; the one before reports no end.
    virtual void watchAdvance(Advanced advanced) { (void)advanced; }

    // Changes of timeControl(), on the main thread (no initial call).
    virtual void watchTimeControl(Callback changed) = 0;
    // The end of an item's playback, with the item that ended.
    virtual void watchEnd(Ended ended) = 0;
};

}  // namespace lumi
