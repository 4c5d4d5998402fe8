// The MPRIS adapter on a private session bus, called and watched over D-Bus
// from a second connection.

#include "desktop/mpris.h"
#include "remote/loopback.h"
#include "unit/player_rig.h"

#include <gio/gio.h>

namespace lumi::test {
namespace {

// Checks the Mpris adapter from the desktop's side: Client sends calls over a private bus, and the
// tests compare replies and signals as printed GVariant text. Adapter and client share one main
// context on the test's thread, so nothing is answered or delivered unless that context is
// iterated; call() and waitSignals() do this while they wait. MprisTest stands in for the player
// with commands that append to done and a clock moved by hand through now, which makes positions
// exact. MprisPlayer uses PlayerRig's player instead, so a D-Bus write can be followed into the
// player's state and back out as a property.
constexpr const char* kName = "org.mpris.MediaPlayer2.lumitone";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// FALSE leaves out type annotations at the top level, but GLib still writes them inside a variant.
// That is why a time reads "(<int64 10000000>,)" as the Position property and "(12250000,)" as the
// argument of Seeked.
std::string print(GVariant* value) {
    if (!value) return "<none>";
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

// A client of the bus, on the test's main context, which also runs the adapter.
class Client {
public:
    // Opens a connection of its own, so the adapter meets a separate peer as it would on a
    // desktop. MESSAGE_BUS_CONNECTION makes GLib introduce itself to the bus daemon, which then
    // gives the connection a name and routes messages to it.
    explicit Client(const std::string& address)
        : connection_(g_dbus_connection_new_for_address_sync(
              address.c_str(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr)) {
        // The null interface and member let through any signal from the player's path, so
        // PropertiesChanged and Seeked end up in one list in order of arrival.
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, nullptr, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
               GVariant* parameters, gpointer self) {
                static_cast<Client*>(self)->signals.push_back(std::string(interface) + "." + name + " " + print(parameters));
            },
            this, nullptr);
    }
    ~Client() {
        // The callback holds a plain pointer to this object, so the subscription goes first.
        g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_object_unref(connection_);
    }

    // The reply's text, or the error's name.
    std::string call(const char* interface, const char* method, GVariant* parameters = nullptr) {
        struct Reply {
            bool done = false;
            std::string text;
        } reply;
        // Asynchronous because the adapter answers from this same thread. A synchronous call would
        // block the main context and wait for a reply that could not be produced. After 30,000 ms
        // GLib reports an error, which also ends the loop.
        g_dbus_connection_call(
            connection_, kName, kPath, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* r = static_cast<Reply*>(data);
                GError* error = nullptr;
                GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (value) {
                    r->text = print(value);
                    g_variant_unref(value);
                } else {
                    // The remote name, such as org.freedesktop.DBus.Error.NotSupported, is what
                    // the tests compare; a failure on this side has none and gives its message.
                    gchar* remote = g_dbus_error_get_remote_error(error);
                    r->text = remote ? remote : error->message;
                    g_free(remote);
                    g_error_free(error);
                }
                r->done = true;
            },
            &reply);
        while (!reply.done) g_main_context_iteration(nullptr, TRUE);
        return reply.text;
    }
    // Get returns a tuple holding one variant, so the text has the form "(<'Playing'>,)".
    std::string get(const char* interface, const char* property) {
        return call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property));
    }
    std::string player(const char* property) { return get(kPlayer, property); }
    // Runs the main context until `count` signals have arrived.
    bool waitSignals(size_t count) {
        // Turns of the context that do not block keep the deadline effective when no signal comes;
        // a blocking one could sleep past it.
        auto end = std::chrono::steady_clock::now() + 30s;
        while (signals.size() < count && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
        return signals.size() >= count;
    }

    std::vector<std::string> signals;

private:
    GDBusConnection* connection_;
    unsigned subscription_ = 0;
};

class MprisTest : public ::testing::Test {
protected:
    void SetUp() override {
        RemoteCommands commands;
        commands.play = [this] { done.push_back("play"); };
        commands.pause = [this] { done.push_back("pause"); };
        commands.toggle = [this] { done.push_back("toggle"); };
        commands.next = [this] { done.push_back("next"); };
        commands.previous = [this] { done.push_back("previous"); };
        commands.setPosition = [this](double seconds) { done.push_back("position " + std::to_string(seconds)); };
        commands.setVolume = [this](double volume) { done.push_back("volume " + std::to_string(volume)); };
        commands.setRate = [this](double rate) { done.push_back("rate " + std::to_string(rate)); };
        commands.setRepeat = [this](const std::string& mode) { done.push_back("repeat " + mode); };
        commands.setShuffle = [this](bool on) { done.push_back(on ? "shuffle on" : "shuffle off"); };
        Mpris::Options options;
        // The clock counts microseconds: adding 2,000,000 to now is two seconds of playback.
        options.clock = [this] { return now; };
        mpris = std::make_unique<Mpris>(commands, [this] { done.push_back("raise"); }, options);
        // The name is taken asynchronously and needs turns of the main context. A call sent before
        // that would find no owner for it.
        ASSERT_TRUE(eventually([&] {
            g_main_context_iteration(nullptr, FALSE);
            return bus.hasOwner(kName);
        }, 30s));
        client = std::make_unique<Client>(bus.address());
    }
    // The common starting point: playing at 10 s of 200 at normal speed. rate is how fast the
    // position moves now and is 0 in a pause, while speed is the listener's choice and stays.
    static NowPlayingInfo song(const std::string& id) {
        NowPlayingInfo info;
        info.id = id;
        info.title = "Песня";
        info.artist = "Исполнитель";
        info.duration = 200;
        info.elapsed = 10;
        info.rate = 1;
        info.speed = 1;
        info.playing = true;
        return info;
    }

    // Declared first and so destroyed last: the bus outlives the adapter and the client that use
    // it.
    PrivateBus bus;
    std::int64_t now = 1'000'000'000;
    std::vector<std::string> done;
    std::unique_ptr<Mpris> mpris;
    std::unique_ptr<Client> client;
};

// D-Bus allows letters, digits and underscores in a path element. The underscore is the escape
// sign, so it is escaped itself, which keeps different ids from meeting in one path.
TEST(MprisTrackPath, EveryByteOutsideLettersAndDigitsIsEscaped) {
    EXPECT_EQ(Mpris::trackPath("ym:123"), "/org/lumitone/track/ym_3a123");
    EXPECT_EQ(Mpris::trackPath("yt:a_b-C"), "/org/lumitone/track/yt_3aa_5fb_2dC");
    // Escaping works on UTF-8 bytes: this letter is two bytes, d1 and 8f, and gives two escapes.
    EXPECT_EQ(Mpris::trackPath("я"), "/org/lumitone/track/_d1_8f");
    // A path element may not be empty, so an empty id needs a mark of its own.
    EXPECT_EQ(Mpris::trackPath(""), "/org/lumitone/track/_");
    EXPECT_TRUE(g_variant_is_object_path(Mpris::trackPath("x:/../ y").c_str()));
}

TEST_F(MprisTest, PropertiesBeforeAndAfterThePublication) {
    EXPECT_EQ(client->player("PlaybackStatus"), "(<'Stopped'>,)");
    EXPECT_EQ(client->player("Metadata"), "(<@a{sv} {}>,)");
    EXPECT_EQ(client->player("CanPlay"), "(<false>,)");
    EXPECT_EQ(client->player("CanControl"), "(<true>,)");
    EXPECT_EQ(client->get("org.mpris.MediaPlayer2", "Identity"), "(<'Lumitone'>,)");

    NowPlayingInfo info = song("ym:1");
    // No artist must give an empty list and not a list with an empty string.
    info.artist = "";
    info.speed = 1.25;
    info.rate = 1.25;
    auto art = std::make_shared<Player::Artwork>();
    art->width = art->height = 2;
    // A plain path; the adapter makes the file address from it and turns the space into %20.
    art->file = "/tmp/a b/cover-1.png";
    info.artwork = art;
    mpris->publish(info);
    EXPECT_EQ(client->player("PlaybackStatus"), "(<'Playing'>,)");
    // MPRIS counts in microseconds, so the 200 s come out as 200000000.
    EXPECT_EQ(client->player("Metadata"),
              "(<{'mpris:trackid': <objectpath '/org/lumitone/track/ym_3a1'>, 'mpris:length': <int64 200000000>, "
              "'xesam:title': <'Песня'>, 'xesam:artist': <@as []>, 'mpris:artUrl': <'file:///tmp/a%20b/cover-1.png'>}>,)");
    EXPECT_EQ(client->player("Rate"), "(<1.25>,)");
    EXPECT_EQ(client->player("MinimumRate"), "(<0.5>,)");
    EXPECT_EQ(client->player("MaximumRate"), "(<2.0>,)");
    EXPECT_EQ(client->player("CanSeek"), "(<true>,)");
    EXPECT_EQ(client->player("CanGoNext"), "(<true>,)");

    // The position moves with the published rate, and stops at the end.
    EXPECT_EQ(client->player("Position"), "(<int64 10000000>,)");
    // 2 s at rate 1.25 add 2.5 s to the published 10 s.
    now += 2'000'000;
    EXPECT_EQ(client->player("Position"), "(<int64 12500000>,)");
    // Unbounded, 1002 s at 1.25 would give 1262.5 s; the duration of 200 s caps it.
    now += 1'000'000'000;
    EXPECT_EQ(client->player("Position"), "(<int64 200000000>,)");
    info.playing = false;
    info.rate = 0;
    // info still has elapsed at 10, so publishing it again moves the position back there, and rate
    // 0 holds it there for the next 5 s.
    mpris->publish(info);
    now += 5'000'000;
    EXPECT_EQ(client->player("Position"), "(<int64 10000000>,)");
    EXPECT_EQ(client->player("PlaybackStatus"), "(<'Paused'>,)");
    EXPECT_EQ(client->player("Rate"), "(<1.25>,)");  // the chosen speed, also while paused
}

TEST_F(MprisTest, MethodsBecomeCommands) {
    mpris->publish(song("ym:1"));  // at 10 s of 200, moving at speed 1
    now += 3'000'000;              // 13 s
    std::string track = Mpris::trackPath("ym:1");
    struct Case {
        const char* method;
        // A floating reference that the call takes over, so a case can be sent once.
        GVariant* parameters;
        std::vector<std::string> done;
    };
    // Seek is relative to 13 s: +5 gives 18, -100 is held at 0, +187 lands on the end at 200 and
    // is still a position, +188 passes it and becomes next. SetPosition is absolute, takes 0 to
    // 200 s and must name the current track; otherwise it is ignored. The recorded commands move
    // nothing, so the position is 13 s for every row.
    const Case cases[] = {
        {"Play", nullptr, {"play"}},
        {"Pause", nullptr, {"pause"}},
        {"Stop", nullptr, {"pause"}},
        {"PlayPause", nullptr, {"toggle"}},
        {"Next", nullptr, {"next"}},
        {"Previous", nullptr, {"previous"}},
        {"Seek", g_variant_new("(x)", gint64(5'000'000)), {"position 18.000000"}},
        {"Seek", g_variant_new("(x)", gint64(-100'000'000)), {"position 0.000000"}},
        {"Seek", g_variant_new("(x)", gint64(187'000'000)), {"position 200.000000"}},
        {"Seek", g_variant_new("(x)", gint64(188'000'000)), {"next"}},  // past the end
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64(50'500'000)), {"position 50.500000"}},
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64(0)), {"position 0.000000"}},
        {"SetPosition", g_variant_new("(ox)", "/org/lumitone/track/ym_3a2", gint64(50'000'000)), {}},
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64(-1)), {}},
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64(200'000'001)), {}},
    };
    for (const Case& c : cases) {
        // Printed before the call, because the parameters may be freed once it has consumed them.
        SCOPED_TRACE(std::string(c.method) + " " + print(c.parameters));
        done.clear();
        // An ignored request is still answered with an empty reply and not with an error.
        EXPECT_EQ(client->call(kPlayer, c.method, c.parameters), "()");
        EXPECT_EQ(done, c.done);
    }
    done.clear();
    EXPECT_EQ(client->call(kPlayer, "OpenUri", g_variant_new("(s)", "file:///tmp/a.mp3")),
              "org.freedesktop.DBus.Error.NotSupported");
    EXPECT_EQ(client->call("org.mpris.MediaPlayer2", "Raise"), "()");
    // Quit is answered but reaches no command, as the check below shows: raise is the one entry.
    EXPECT_EQ(client->call("org.mpris.MediaPlayer2", "Quit"), "()");
    EXPECT_EQ(done, std::vector<std::string>{"raise"});
}

TEST_F(MprisTest, SeekAndSetPositionNeedATrack) {
    EXPECT_EQ(client->call(kPlayer, "Seek", g_variant_new("(x)", gint64(5'000'000))), "()");
    // This is the path trackPath() makes of an empty id, so a matching path alone must not be
    // enough when nothing is published.
    EXPECT_EQ(client->call(kPlayer, "SetPosition", g_variant_new("(ox)", "/org/lumitone/track/_", gint64(0))), "()");
    EXPECT_TRUE(done.empty());
}

TEST_F(MprisTest, OnlyChangedPropertiesAreSignalled) {
    NowPlayingInfo info = song("ym:1");
    mpris->publish(info);
    ASSERT_TRUE(client->waitSignals(1));
    // The first publication names what differs from the state before it. Rate, LoopStatus, Shuffle
    // and Volume keep their values and are absent, and so is Position.
    EXPECT_EQ(client->signals[0],
              "org.freedesktop.DBus.Properties.PropertiesChanged ('org.mpris.MediaPlayer2.Player', "
              "{'CanGoNext': <true>, 'CanGoPrevious': <true>, 'CanPause': <true>, 'CanPlay': <true>, 'CanSeek': <true>, "
              "'Metadata': <{'mpris:trackid': <objectpath '/org/lumitone/track/ym_3a1'>, 'mpris:length': <int64 200000000>, "
              "'xesam:title': <'Песня'>, 'xesam:artist': <['Исполнитель']>}>, 'PlaybackStatus': <'Playing'>}, [])");

    struct Step {
        const char* what;
        std::function<void(NowPlayingInfo&)> change;
        std::string changed;  // the properties of the signal; empty: none
    };
    // The steps build on one another, since all change the same info. The pause leaves Rate out
    // because that property follows speed, not rate. The last step replaces info whole and sets
    // speed to 1.5 again, which keeps Rate out of its signal, while PlaybackStatus returns because
    // the track before was paused.
    const Step steps[] = {
        {"elapsed only", [](NowPlayingInfo& i) { i.elapsed = 50; }, ""},
        {"rate while loading", [](NowPlayingInfo& i) { i.rate = 0; }, ""},
        {"paused", [](NowPlayingInfo& i) { i.playing = false; }, "{'PlaybackStatus': <'Paused'>}"},
        {"speed", [](NowPlayingInfo& i) { i.speed = 1.5; }, "{'Rate': <1.5>}"},
        {"the item's length", [](NowPlayingInfo& i) { i.duration = 201.5; },
         "{'Metadata': <{'mpris:trackid': <objectpath '/org/lumitone/track/ym_3a1'>, 'mpris:length': <int64 201500000>, "
         "'xesam:title': <'Песня'>, 'xesam:artist': <['Исполнитель']>}>}"},
        {"another track, playing", [](NowPlayingInfo& i) { i = song("ym:2"); i.speed = 1.5; },
         "{'Metadata': <{'mpris:trackid': <objectpath '/org/lumitone/track/ym_3a2'>, 'mpris:length': <int64 200000000>, "
         "'xesam:title': <'Песня'>, 'xesam:artist': <['Исполнитель']>}>, 'PlaybackStatus': <'Playing'>}"},
    };
    size_t seen = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(info);
        mpris->publish(info);
        if (step.changed.empty()) continue;
        // Signals arrive in order: one for a step that should have sent none shows up here.
        ASSERT_TRUE(client->waitSignals(seen + 1));
        EXPECT_EQ(client->signals[seen],
                  "org.freedesktop.DBus.Properties.PropertiesChanged ('org.mpris.MediaPlayer2.Player', " + step.changed +
                      ", [])");
        seen = client->signals.size();
    }

    // 12.25 s become 12250000 microseconds. A jump needs this signal of its own, as a changed
    // elapsed alone is not announced.
    mpris->seeked(12.25);
    ASSERT_TRUE(client->waitSignals(seen + 1));
    EXPECT_EQ(client->signals[seen], "org.mpris.MediaPlayer2.Player.Seeked (12250000,)");
}

TEST_F(MprisTest, VolumeIsReadWrittenAndSignalled) {
    EXPECT_EQ(client->player("Volume"), "(<1.0>,)");
    mpris->volumeChanged(0.25);
    ASSERT_TRUE(client->waitSignals(1));
    EXPECT_EQ(client->signals[0],
              "org.freedesktop.DBus.Properties.PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'Volume': <0.25>}, [])");
    EXPECT_EQ(client->player("Volume"), "(<0.25>,)");
    mpris->volumeChanged(0.25);  // no change, no signal
    mpris->volumeChanged(0);
    // Had the repeated 0.25 sent a signal, it would stand at index 1 in place of the 0.0.
    ASSERT_TRUE(client->waitSignals(2));
    EXPECT_EQ(client->signals[1],
              "org.freedesktop.DBus.Properties.PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'Volume': <0.0>}, [])");

    // Writes become the player's command; what the player then reports is what reads give.
    struct Case {
        GVariant* value;
        std::string reply;
        std::vector<std::string> done;
    };
    // Numbers are held to 0 to 1, so 1.7 becomes 1 and -0.2 becomes 0; a value of the wrong type
    // is refused and reaches no command.
    const Case cases[] = {
        {g_variant_new_double(0.5), "()", {"volume 0.500000"}},
        {g_variant_new_double(1.7), "()", {"volume 1.000000"}},
        {g_variant_new_double(-0.2), "()", {"volume 0.000000"}},
        {g_variant_new_string("loud"), "org.freedesktop.DBus.Error.InvalidArgs", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(print(c.value));
        done.clear();
        EXPECT_EQ(client->call("org.freedesktop.DBus.Properties", "Set", g_variant_new("(ssv)", kPlayer, "Volume", c.value)),
                  c.reply);
        EXPECT_EQ(done, c.done);
    }
}

TEST_F(MprisTest, RateLoopStatusAndShuffleAreWritten) {
    struct Case {
        const char* property;
        GVariant* value;
        std::string reply;
        std::vector<std::string> done;
    };
    // Rate is held to the published limits of 0.5 and 2, so 3 becomes 2 and 0.1 becomes 0.5, but
    // zero must not be raised like other low values. Track, Playlist and None map to one, all and
    // off, and an unknown word is refused.
    const Case cases[] = {
        {"Rate", g_variant_new_double(1.5), "()", {"rate 1.500000"}},
        {"Rate", g_variant_new_double(3), "()", {"rate 2.000000"}},
        {"Rate", g_variant_new_double(0.1), "()", {"rate 0.500000"}},
        {"Rate", g_variant_new_double(0), "()", {"pause"}},  // 0 is a pause
        {"Rate", g_variant_new_string("fast"), "org.freedesktop.DBus.Error.InvalidArgs", {}},
        {"LoopStatus", g_variant_new_string("Track"), "()", {"repeat one"}},
        {"LoopStatus", g_variant_new_string("Playlist"), "()", {"repeat all"}},
        {"LoopStatus", g_variant_new_string("None"), "()", {"repeat off"}},
        {"LoopStatus", g_variant_new_string("Forever"), "org.freedesktop.DBus.Error.InvalidArgs", {}},
        {"Shuffle", g_variant_new_boolean(TRUE), "()", {"shuffle on"}},
        {"Shuffle", g_variant_new_boolean(FALSE), "()", {"shuffle off"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + print(c.value));
        done.clear();
        EXPECT_EQ(client->call("org.freedesktop.DBus.Properties", "Set", g_variant_new("(ssv)", kPlayer, c.property, c.value)),
                  c.reply);
        EXPECT_EQ(done, c.done);
    }
    // Read back from the publication: the player's repeat mode and shuffle.
    NowPlayingInfo info = song("ym:1");
    info.repeat = "one";
    info.shuffle = true;
    mpris->publish(info);
    EXPECT_EQ(client->player("LoopStatus"), "(<'Track'>,)");
    EXPECT_EQ(client->player("Shuffle"), "(<true>,)");
    info.repeat = "all";
    mpris->publish(info);
    EXPECT_EQ(client->player("LoopStatus"), "(<'Playlist'>,)");
}

TEST_F(MprisTest, LocalTracksCarryAlbumNumberAndAddress) {
    NowPlayingInfo info = song("lc:abc");
    info.album = "Альбом";
    info.albumArtist = "Группа";
    info.trackNumber = 7;
    // Already an address with its escapes, and it must come out unchanged: encoding it again would
    // turn %20 into %2520.
    info.url = "file:///home/u/Music/a%20b.flac";
    mpris->publish(info);
    EXPECT_EQ(client->player("Metadata"),
              "(<{'mpris:trackid': <objectpath '/org/lumitone/track/lc_3aabc'>, 'mpris:length': <int64 200000000>, "
              "'xesam:title': <'Песня'>, 'xesam:artist': <['Исполнитель']>, 'xesam:album': <'Альбом'>, "
              "'xesam:albumArtist': <['Группа']>, 'xesam:trackNumber': <7>, "
              "'xesam:url': <'file:///home/u/Music/a%20b.flac'>}>,)");
    // Unknown ones are left out rather than sent empty.
    info.album.clear();
    info.albumArtist.clear();
    // Zero stands for an unknown number.
    info.trackNumber = 0;
    info.url.clear();
    mpris->publish(info);
    EXPECT_EQ(client->player("Metadata"),
              "(<{'mpris:trackid': <objectpath '/org/lumitone/track/lc_3aabc'>, 'mpris:length': <int64 200000000>, "
              "'xesam:title': <'Песня'>, 'xesam:artist': <['Исполнитель']>}>,)");
}

// The real player published through the real adapter on a private bus, and a client there.
class MprisPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        // Commands from the bus go to the player through the remote commands it offers itself. The
        // raise callback is null, as no test of this fixture calls Raise.
        mpris = std::make_shared<Mpris>(rig.player->remote(), nullptr);
        ASSERT_TRUE(eventually([&] {
            g_main_context_iteration(nullptr, FALSE);
            return bus.hasOwner(kName);
        }, 30s));
        rig.player->publishTo(mpris);
        desktop = std::make_unique<Client>(bus.address());
    }

    // Comes before the player and the adapter, so the private bus exists when the adapter looks
    // for a session bus.
    PrivateBus bus;
    PlayerRig rig;
    std::shared_ptr<Mpris> mpris;
    std::unique_ptr<Client> desktop;  // the desktop's side of the bus
};

// The player's volume and the desktop's, through the real adapter and the player's
// own remote commands.
TEST_F(MprisPlayer, TheDesktopsVolumeIsThePlayers) {
    Client& client = *desktop;
    rig.player->setQueue(songs(1), 0);
    rig.player->setVolume(0.5, std::nullopt);
    EXPECT_EQ(client.player("Volume"), "(<0.5>,)");
    // Sets the mute alone. The volume of 0.5 is not given again, yet the desktop must read 0.
    rig.player->setVolume(std::nullopt, true);
    EXPECT_EQ(client.player("Volume"), "(<0.0>,)");  // muted shows as silent

    // A write unmutes, as a desktop slider moved by the listener should.
    EXPECT_EQ(client.call("org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", kPlayer, "Volume", g_variant_new_double(0.75))),
              "()");
    rig.run();
    EXPECT_EQ(rig.player->volume(), 0.75);
    EXPECT_FALSE(rig.player->muted());
    EXPECT_EQ(rig.lastState()["volume"], 0.75);
    EXPECT_EQ(client.player("Volume"), "(<0.75>,)");
    // Searches the whole list for a fragment, since the number of signals sent before this one is
    // not fixed and one signal may carry several properties.
    auto signalled = [&] {
        for (const auto& signal : client.signals)
            if (signal.find("'Volume': <0.75>") != std::string::npos) return true;
        return false;
    };
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!signalled() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(signalled());
}

TEST_F(MprisPlayer, RateLoopAndShuffleReachThePlayerAndTheEndOfTheQueueIsSeeked) {
    Client& client = *desktop;
    rig.player->setQueue(songs(3), 0);
    auto set = [&](const char* property, GVariant* value) {
        EXPECT_EQ(client.call("org.freedesktop.DBus.Properties", "Set", g_variant_new("(ssv)", kPlayer, property, value)),
                  "()");
        rig.run();
    };
    set("Rate", g_variant_new_double(1.5));
    EXPECT_FLOAT_EQ(rig.player->rate(), 1.5f);
    EXPECT_EQ(client.player("Rate"), "(<1.5>,)");
    EXPECT_EQ(rig.lastState()["speed"], 1.5);  // and the page's speed control follows
    set("LoopStatus", g_variant_new_string("Playlist"));
    EXPECT_EQ(rig.player->repeatMode, "all");
    EXPECT_EQ(rig.lastState()["repeat"], "all");
    EXPECT_EQ(client.player("LoopStatus"), "(<'Playlist'>,)");
    set("Shuffle", g_variant_new_boolean(TRUE));
    EXPECT_TRUE(rig.player->shuffle());
    EXPECT_EQ(rig.lastState()["shuffle"], true);
    EXPECT_EQ(client.player("Shuffle"), "(<true>,)");

    // The stop at the end of the queue is a jump back to 0:00 the desktop is told of.
    set("Shuffle", g_variant_new_boolean(FALSE));
    set("LoopStatus", g_variant_new_string("None"));
    // Index 2 is the last of three songs. With repeat and shuffle off, the step after it has
    // nowhere to go.
    rig.player->jump(2);
    // Drops earlier signals, so an older Seeked to 0 cannot satisfy the search.
    client.signals.clear();
    rig.player->step(1, true);
    auto seeked = [&] {
        for (const auto& signal : client.signals)
            if (signal == "org.mpris.MediaPlayer2.Player.Seeked (0,)") return true;
        return false;
    };
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!seeked() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(seeked());
    EXPECT_FALSE(rig.player->playing());
}

TEST(MprisWithoutBus, PublishesIntoNothing) {
    // The folder is new and holds no socket, so the connection fails. The variable must be set
    // before the adapter is made, and it stays set for the rest of the process.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (freshFolder("nobus") / "socket").string()).c_str(), 1);
    Mpris mpris(RemoteCommands{}, nullptr);
    // Turns that do not block, giving a failed connection the chance to be reported.
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    NowPlayingInfo info;
    info.id = "ym:1";
    // There is nothing to compare: the test passes if these calls return without a crash or a
    // hang.
    mpris.publish(info);
    mpris.seeked(1);
}

}  // namespace
}  // namespace lumi::test
