#pragma once

#include "playback/now_playing.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace lumi {

// The player on the session bus as an MPRIS 2 media player, so that the desktop's
// media controls and media keys show and drive it. Publications become property
// changes; the desktop's method calls become the remote commands, queued for the
// main thread, and are answered at once. Without a session bus nothing happens.
// Made and used on the main thread (its GLib main context delivers the calls).
class Mpris final : public NowPlayingCenter {
public:
    struct Options {
        std::string busName = "org.mpris.MediaPlayer2.lumitone";
        // Microseconds of a monotonic clock; empty: g_get_monotonic_time.
        std::function<std::int64_t()> clock;
    };

    Mpris(RemoteCommands commands, std::function<void()> raise);
    Mpris(RemoteCommands commands, std::function<void()> raise, Options options);
    ~Mpris() override;
    Mpris(const Mpris&) = delete;
    Mpris& operator=(const Mpris&) = delete;

    void publish(const NowPlayingInfo& info) override;
    void seeked(double position) override;
    void volumeChanged(double volume) override;

    // The object path that stands for a track id: every byte outside A-Z, a-z
    // and 0-9 becomes "_" and two lower-case hex digits.
    static std::string trackPath(const std::string& id);

private:
    struct Glue;  // the GDBus callbacks
    friend struct Glue;

    void own(const std::string& name);
    void registerObjects(GDBusConnection* connection);
    void call(const std::string& interface, const std::string& method, GVariant* parameters,
              GDBusMethodInvocation* invocation);
    GVariant* property(const std::string& interface, const std::string& name) const;
    // The current values of the Player interface's properties that can change.
    std::map<std::string, GVariant*> changing() const;
    std::int64_t position() const;  // microseconds, now
    std::int64_t length() const;    // microseconds; 0 while unknown

    RemoteCommands commands_;
    std::function<void()> raise_;
    Options options_;
    unsigned owner_ = 0;
    bool retried_ = false;
    GDBusConnection* connection_ = nullptr;
    unsigned rootObject_ = 0;
    unsigned playerObject_ = 0;
    std::optional<NowPlayingInfo> info_;
    double volume_ = 1;                    // as last announced
    std::int64_t publishedAt_ = 0;         // the clock at the last publication
    std::map<std::string, GVariant*> sent_;  // property values as last announced
};

}  // namespace lumi
