#pragma once

#include "playback/player.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumi {

// What the player tells the desktop's media controls about the current track.
// Each publication replaces the previous one as a whole.
struct NowPlayingInfo {
    std::string id;  // the track id
    std::string title;
    std::string artist;
    std::string album;        // "" when unknown
    std::string albumArtist;  // "" when unknown
    std::int64_t trackNumber = 0;  // 0 when unknown
    std::string url;          // file:// of a local copy, "" when none
    double duration = 0;  // seconds; 0 while unknown
    double elapsed = 0;   // seconds, at the moment of publication
    // How fast `elapsed` moves from now on: the speed while audibly playing, 0
    // while paused, loading or waiting for data.
    double rate = 0;
    // The speed chosen by the user (0.5 to 2.0), also while paused.
    double speed = 1;
    // The track's cover, only once its image has arrived.
    std::shared_ptr<const Player::Artwork> artwork;
    bool playing = false;  // the user's intent to play
    std::string repeat = "off";  // "off", "all" or "one"
    bool shuffle = false;
};

// Where Now Playing goes: the desktop's media-player interface (MPRIS), or a
// recorder in tests. Called on the main thread.
class NowPlayingCenter {
public:
    virtual ~NowPlayingCenter() = default;
    virtual void publish(const NowPlayingInfo& info) = 0;
    // The position jumped (a seek or a loop completed); `position` in seconds.
    virtual void seeked(double position) = 0;
    // The listener's volume as the desktop shows it, 0 to 1 (0 while muted).
    virtual void volumeChanged(double) {}
};

// The media controls' commands. Each may be called on any thread and returns at
// once: the action runs later on the main thread, and not at all once the player
// is gone. The dispatcher the player was made with must outlive these functions.
struct RemoteCommands {
    std::function<void()> play;
    std::function<void()> pause;
    std::function<void()> toggle;
    std::function<void()> next;
    std::function<void()> previous;
    std::function<void(double seconds)> setPosition;  // an exact seek
    std::function<void(double volume)> setVolume;     // 0 to 1; unmutes
    std::function<void(double rate)> setRate;         // the speed, 0.5 to 2
    std::function<void(const std::string& mode)> setRepeat;  // "off", "all" or "one"
    std::function<void(bool on)> setShuffle;
};

}  // namespace lumi
