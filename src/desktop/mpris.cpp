/*
 * Offers the player to the desktop as an MPRIS media player on the session bus. Requests from
 * clients come in through the static callbacks of Glue, which turn them into the functions of
 * RemoteCommands; news from the player goes out through publish(), volumeChanged() and seeked() as
 * D-Bus signals. The last published NowPlayingInfo and the clock reading taken with it are the
 * shared state: changing() derives property values from the former, position() extrapolates from
 * both. A command does not touch that state itself, so a client sees its effect once the player
 * publishes again. Nothing here locks, so calls belong on the thread whose main context runs the
 * GDBus callbacks.
 */
#include "desktop/mpris.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace lumi {

namespace {

// Both interfaces are registered on this one path, and the signals are sent from it too.
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
// The speeds the player accepts (Player::setSpeed clamps to them).
constexpr double kMinimumRate = 0.5;
constexpr double kMaximumRate = 2.0;

// GDBus checks incoming calls against this description before it runs a callback, so argument
// types and access rights here must stay in step with call(), property() and Glue::set. A property
// made writable here still needs its own branch in Glue::set, or writing it ends in the read-only
// error there.
constexpr const char* kInterfaces = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="const"/>
    </property>
  </interface>
</node>)";

// Parsed on first use and kept for the life of the process; the interface descriptions looked up
// in it are borrowed from it, not owned by the caller.
GDBusNodeInfo* interfaces() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    return info;
}

// D-Bus strings must be UTF-8; the page's texts normally are.
GVariant* text(const std::string& value) {
    // With an explicit length a NUL inside the value fails this check as well, so
    // g_variant_new_string(), which stops at the first NUL, does not silently cut such a text.
    if (g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
        return g_variant_new_string(value.c_str());
    gchar* valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
    GVariant* result = g_variant_new_string(valid);
    g_free(valid);
    return result;
}

// An empty "as" value; the explicit count of 0 is what permits the null array.
GVariant* noStrings() { return g_variant_new_strv(nullptr, 0); }

// Seconds to the microseconds MPRIS counts in: 1.5 becomes 1500000. Infinity and NaN become 0,
// because llround() has no defined result for them.
std::int64_t micros(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

// Calling an empty std::function throws, and an exception must not pass through GLib's C frames,
// so a command that was not supplied does nothing.
void run(const std::function<void()>& command) {
    if (command) command();
}

}  // namespace

// The C callbacks GDBus needs. Each gets the Mpris object as its user data and, being nested in
// the class, can reach its private members.
struct Mpris::Glue {
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<Mpris*>(self)->call(interface, method, parameters, invocation);
    }
    static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                         GError** error, gpointer self) {
        // The result may be a floating value or a full reference; GDBus takes over either kind.
        // Null has to come with an error set, which the next line does.
        GVariant* value = static_cast<const Mpris*>(self)->property(interface, name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return value;
    }
    // Each writable property is matched by interface, name and value type together, and a mismatch
    // falls through to the read-only error at the end. A write only runs a command: the new value
    // is signalled when the player reports it through publish() or volumeChanged().
    static gboolean set(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                        GVariant* value, GError** error, gpointer self) {
        auto* mpris = static_cast<Mpris*>(self);
        std::string property = name;
        bool isDouble = g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE);
        if (std::string(interface) == kPlayer && property == "Rate" && isDouble) {
            double rate = g_variant_get_double(value);
            // NaN passes every comparison as false and would reach the player through clamp(), so
            // the write is accepted and ignored.
            if (std::isnan(rate)) return TRUE;
            // 0 means pause; other values outside the range end at its bounds.
            if (rate <= 0) run(mpris->commands_.pause);
            else if (mpris->commands_.setRate) mpris->commands_.setRate(std::clamp(rate, kMinimumRate, kMaximumRate));
            return TRUE;
        }
        if (std::string(interface) == kPlayer && property == "LoopStatus" &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            std::string loop = g_variant_get_string(value, nullptr);
            // The reverse of the mapping in changing(): a new repeat mode has to be added in both
            // places.
            const char* mode = loop == "None" ? "off" : loop == "Track" ? "one" : loop == "Playlist" ? "all" : nullptr;
            if (!mode) {
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No loop status %s", loop.c_str());
                return FALSE;
            }
            if (mpris->commands_.setRepeat) mpris->commands_.setRepeat(mode);
            return TRUE;
        }
        if (std::string(interface) == kPlayer && property == "Shuffle" &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            if (mpris->commands_.setShuffle) mpris->commands_.setShuffle(g_variant_get_boolean(value));
            return TRUE;
        }
        if (std::string(interface) != kPlayer || property != "Volume" || !isDouble) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "Property %s is not writable", name);
            return FALSE;
        }
        double volume = g_variant_get_double(value);
        // Below 0 is 0, as MPRIS asks; above 1 would be amplification, which the player has not.
        volume = std::isnan(volume) ? mpris->volume_ : std::clamp(volume, 0.0, 1.0);
        // volume_ is left as it is here. Setting it now would make the later volumeChanged() see
        // no difference and send no signal.
        if (mpris->commands_.setVolume) mpris->commands_.setVolume(volume);
        return TRUE;
    }
    static void busAcquired(GDBusConnection* connection, const gchar*, gpointer self) {
        static_cast<Mpris*>(self)->registerObjects(connection);
    }
    static void nameLost(GDBusConnection* connection, const gchar*, gpointer data) {
        auto* self = static_cast<Mpris*>(data);
        // No session bus: the application runs on without media controls. The name
        // taken by another process (a second build running): a name of this
        // process's own, as MPRIS suggests.
        if (!connection || self->retried_) return;
        // Set before the second attempt so that losing the fallback name as well ends the matter
        // instead of starting an endless round.
        self->retried_ = true;
        self->own(self->options_.busName + ".instance" + std::to_string(getpid()));
    }
};

Mpris::Mpris(RemoteCommands commands, std::function<void()> raise) : Mpris(std::move(commands), std::move(raise), Options{}) {}

Mpris::Mpris(RemoteCommands commands, std::function<void()> raise, Options options)
    : commands_(std::move(commands)), raise_(std::move(raise)), options_(std::move(options)) {
    // position() and publish() call the clock without checking it, so it must be set before either
    // can run. Its unit is microseconds, which a clock passed in the options must share.
    if (!options_.clock) options_.clock = [] { return static_cast<std::int64_t>(g_get_monotonic_time()); };
    // The baseline for the first publish(): the values of a player with nothing loaded. Only what
    // differs from them is then signalled.
    sent_ = changing();
    own(options_.busName);
}

// The registrations hold a bare pointer to this object, so they are withdrawn here, before the
// connection reference is given up. An id of 0 means that nothing was registered.
Mpris::~Mpris() {
    if (owner_) g_bus_unown_name(owner_);
    if (connection_) {
        if (rootObject_) g_dbus_connection_unregister_object(connection_, rootObject_);
        if (playerObject_) g_dbus_connection_unregister_object(connection_, playerObject_);
        g_object_unref(connection_);
    }
    for (auto& [name, value] : sent_) g_variant_unref(value);
}

// Requests a name on the session bus in place of the one held or requested before, so owner_ is
// the single id to release. Without queueing, a name already taken is reported to nameLost() at
// once rather than waited for, which is what lets the fallback name be tried.
void Mpris::own(const std::string& name) {
    if (owner_) g_bus_unown_name(owner_);
    owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &Glue::busAcquired,
                            nullptr, &Glue::nameLost, this, nullptr);
}

// Runs when the bus is connected but before the name is requested, so a client that sees the name
// appear finds the objects already there.
void Mpris::registerObjects(GDBusConnection* connection) {
    if (connection_) return;  // a second name on the same connection
    static const GDBusInterfaceVTable vtable = {&Glue::method, &Glue::get, &Glue::set, {}};
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    GDBusNodeInfo* node = interfaces();
    rootObject_ = g_dbus_connection_register_object(connection, kPath, g_dbus_node_info_lookup_interface(node, kRoot),
                                                    &vtable, this, nullptr, nullptr);
    playerObject_ = g_dbus_connection_register_object(connection, kPath, g_dbus_node_info_lookup_interface(node, kPlayer),
                                                      &vtable, this, nullptr, nullptr);
}

// Turns an id into a valid D-Bus object path, whose elements allow only ASCII letters, digits and
// underscores. Any other byte becomes "_" and two hex digits: "a-1" ends in "a_2d1". The
// underscore itself is escaped to "_5f", so two different ids cannot give the same path, which
// SetPosition relies on to recognise the track.
std::string Mpris::trackPath(const std::string& id) {
    static const char hex[] = "0123456789abcdef";
    std::string path = "/org/lumitone/track/";
    // Unsigned, since a negative char from a non-ASCII byte would index outside the hex table.
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            path += static_cast<char>(c);
        } else {
            path += '_';
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    // A lone "_" cannot come from a non-empty id, where two digits follow each underscore.
    if (id.empty()) path += '_';  // an object path does not end in "/"
    return path;
}

// Microseconds, or 0 when nothing is loaded or the duration is not positive. Callers read 0 as "no
// known end" and then apply no upper limit.
std::int64_t Mpris::length() const { return info_ && info_->duration > 0 ? micros(info_->duration) : 0; }

std::int64_t Mpris::position() const {
    if (!info_) return 0;
    // Clients poll the position rather than being told: it moves with the rate
    // from the last publication on.
    double since = static_cast<double>(options_.clock() - publishedAt_);
    // Published at 10 s with rate 1.5 and asked 2 s later, this gives 10000000 + 3000000, that is
    // 13 s. A clock reading before the publication counts as no time passed.
    auto at = micros(info_->elapsed) + static_cast<std::int64_t>(std::llround(info_->rate * std::max(since, 0.0)));
    std::int64_t end = length();
    if (end > 0) at = std::min(at, end);
    return std::max<std::int64_t>(at, 0);
}

// Builds the values that publish() compares and announces. Each one in the map carries a reference
// of its own, which the caller must release or hand on. Position and Volume are left out: the
// first is polled, the second has its own path in volumeChanged().
std::map<std::string, GVariant*> Mpris::changing() const {
    std::map<std::string, GVariant*> values;
    // Sinking the floating reference makes the map the owner, so the value survives being added to
    // another container.
    auto put = [&values](const char* name, GVariant* value) { values[name] = g_variant_ref_sink(value); };
    put("PlaybackStatus", g_variant_new_string(!info_ ? "Stopped" : info_->playing ? "Playing" : "Paused"));
    put("Rate", g_variant_new_double(info_ ? info_->speed : 1.0));
    std::string repeat = info_ ? info_->repeat : "off";
    put("LoopStatus", g_variant_new_string(repeat == "one" ? "Track" : repeat == "all" ? "Playlist" : "None"));
    put("Shuffle", g_variant_new_boolean(info_ && info_->shuffle));

    GVariantBuilder metadata;
    g_variant_builder_init(&metadata, G_VARIANT_TYPE("a{sv}"));
    // With nothing loaded the dictionary stays empty but is still published, which clears the
    // previous track at the clients. The keys go in in a fixed order because g_variant_equal()
    // compares arrays element by element: another order would count as a change.
    if (info_) {
        g_variant_builder_add(&metadata, "{sv}", "mpris:trackid", g_variant_new_object_path(trackPath(info_->id).c_str()));
        if (std::int64_t end = length(); end > 0) g_variant_builder_add(&metadata, "{sv}", "mpris:length", g_variant_new_int64(end));
        g_variant_builder_add(&metadata, "{sv}", "xesam:title", text(info_->title));
        GVariantBuilder artists;
        g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
        if (!info_->artist.empty()) g_variant_builder_add_value(&artists, text(info_->artist));
        g_variant_builder_add(&metadata, "{sv}", "xesam:artist", g_variant_builder_end(&artists));
        if (!info_->album.empty()) g_variant_builder_add(&metadata, "{sv}", "xesam:album", text(info_->album));
        if (!info_->albumArtist.empty()) {
            GVariantBuilder albumArtists;
            g_variant_builder_init(&albumArtists, G_VARIANT_TYPE("as"));
            g_variant_builder_add_value(&albumArtists, text(info_->albumArtist));
            g_variant_builder_add(&metadata, "{sv}", "xesam:albumArtist", g_variant_builder_end(&albumArtists));
        }
        // The property is a 32-bit integer, so a number that does not fit is omitted rather than
        // wrapped.
        if (info_->trackNumber > 0 && info_->trackNumber <= G_MAXINT32)
            g_variant_builder_add(&metadata, "{sv}", "xesam:trackNumber", g_variant_new_int32(static_cast<gint32>(info_->trackNumber)));
        if (!info_->url.empty()) g_variant_builder_add(&metadata, "{sv}", "xesam:url", text(info_->url));
        if (info_->artwork && !info_->artwork->file.empty()) {
            // Null when the file name cannot be made a URI, for instance a relative path; the
            // track is then published without a cover.
            if (gchar* uri = g_filename_to_uri(info_->artwork->file.c_str(), nullptr, nullptr)) {
                g_variant_builder_add(&metadata, "{sv}", "mpris:artUrl", g_variant_new_string(uri));
                g_free(uri);
            }
        }
    }
    put("Metadata", g_variant_builder_end(&metadata));

    bool track = info_.has_value();
    for (const char* name : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek"})
        put(name, g_variant_new_boolean(track));
    return values;
}

// Returns null for an unknown name, which Glue::get turns into a D-Bus error. The constants and
// the two values missing from changing() are answered first; the rest is built afresh and looked
// up.
GVariant* Mpris::property(const std::string& interface, const std::string& name) const {
    if (interface == kRoot) {
        if (name == "CanQuit") return g_variant_new_boolean(FALSE);
        if (name == "CanRaise") return g_variant_new_boolean(TRUE);
        if (name == "HasTrackList") return g_variant_new_boolean(FALSE);
        if (name == "Identity") return g_variant_new_string("Lumitone");
        if (name == "DesktopEntry") return g_variant_new_string("org.lumitone.Lumitone");
        if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return noStrings();
        return nullptr;
    }
    if (name == "Position") return g_variant_new_int64(position());
    if (name == "Volume") return g_variant_new_double(volume_);
    if (name == "MinimumRate") return g_variant_new_double(kMinimumRate);
    if (name == "MaximumRate") return g_variant_new_double(kMaximumRate);
    if (name == "CanControl") return g_variant_new_boolean(TRUE);
    auto values = changing();
    GVariant* value = nullptr;
    // The extra reference keeps the found value alive through the loop that releases the whole
    // map.
    if (auto it = values.find(name); it != values.end()) value = g_variant_ref(it->second);
    for (auto& [key, held] : values) g_variant_unref(held);
    return value;
}

// Every path must answer the invocation exactly once, since the reply also consumes it. Commands
// that cannot apply, such as Seek with nothing loaded, still get the empty reply rather than an
// error.
void Mpris::call(const std::string& interface, const std::string& method, GVariant* parameters,
                 GDBusMethodInvocation* invocation) {
    if (interface == kRoot) {
        if (method == "Raise") run(raise_);
        // "Quit": the application is not ended from outside (CanQuit is false).
        return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (method == "OpenUri") {
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                          "Lumitone opens no addresses");
    }
    if (method == "Play") run(commands_.play);
    else if (method == "Pause" || method == "Stop") run(commands_.pause);
    else if (method == "PlayPause") run(commands_.toggle);
    else if (method == "Next") run(commands_.next);
    else if (method == "Previous") run(commands_.previous);
    else if (method == "Seek" && info_) {
        gint64 offset = 0;
        g_variant_get(parameters, "(x)", &offset);
        // At 170 s of a 180 s track, an offset of 15 s gives 185 s and goes to the next track; at
        // 5 s, an offset of -10 s gives 0.
        std::int64_t target = std::max<std::int64_t>(position() + offset, 0);
        std::int64_t end = length();
        if (end > 0 && target > end) run(commands_.next);
        else if (commands_.setPosition) commands_.setPosition(static_cast<double>(target) / 1e6);
    } else if (method == "SetPosition" && info_) {
        const gchar* track = nullptr;
        gint64 at = 0;
        // "&o" borrows the path from the parameters, so there is nothing to free.
        g_variant_get(parameters, "(&ox)", &track, &at);
        std::int64_t end = length();
        // A client may still be acting on the previous track, so a request naming another track is
        // dropped, as is a position outside the track. Unlike Seek, nothing is clamped.
        bool valid = track == trackPath(info_->id) && at >= 0 && (end <= 0 || at <= end);
        if (valid && commands_.setPosition) commands_.setPosition(static_cast<double>(at) / 1e6);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Takes the player's new state as the base for position() and signals only the properties that
// differ from those last sent. The state must be stored before changing() is called, as that reads
// it.
void Mpris::publish(const NowPlayingInfo& info) {
    info_ = info;
    publishedAt_ = options_.clock();
    auto values = changing();
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    for (auto& [name, value] : values) {
        auto old = sent_.find(name);
        if (old != sent_.end() && g_variant_equal(old->second, value)) continue;
        g_variant_builder_add(&changed, "{sv}", name.c_str(), value);
        any = true;
    }
    // Entries added to the builder are held by it, so the old values can go now. The new ones
    // become the baseline even without a connection; a client that connects later reads them
    // through property().
    for (auto& [name, value] : sent_) g_variant_unref(value);
    sent_ = std::move(values);
    // A builder that is not ended must be cleared, or what it collected leaks.
    if (!any || !connection_) return g_variant_builder_clear(&changed);
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}@as)", kPlayer, &changed, noStrings()), nullptr);
}

// The only place volume_ changes after construction. An unchanged value sends nothing, so a
// repeated report from the player causes no bus traffic.
void Mpris::volumeChanged(double volume) {
    if (volume == volume_) return;
    volume_ = volume;
    if (!connection_) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Volume", g_variant_new_double(volume));
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}@as)", kPlayer, &changed, noStrings()), nullptr);
}

// Tells clients of a jump they could not predict from the rate. It only sends the signal: the base
// that position() counts from moves with publish() alone.
void Mpris::seeked(double position) {
    if (!connection_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kPlayer, "Seeked",
                                  g_variant_new("(x)", std::max<std::int64_t>(micros(position), 0)), nullptr);
}

}  // namespace lumi
