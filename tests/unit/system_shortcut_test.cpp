// Recognition's shortcut where the player cannot bind Ctrl+Alt+S itself, and the
// tray's presence: GNOME's media-keys schemas compiled into a private folder with
// GSettings in memory, and a private session bus with no StatusNotifierWatcher.
#include "app/bridge.h"
#include "desktop/system_shortcut.h"
#include "offline/offline.h"
#include "remote/loopback.h"
#include "support/bridge_calls.h"
#include "support/virtual_dispatcher.h"

#include <gio/gio.h>

namespace lumi {
namespace {

using namespace test;

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kUsers = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

// GSettings sees only the schemas of a private folder (none, or GNOME's two that
// custom keybindings use) and keeps what is written in memory. Set before the
// process first touches GSettings; each case runs in a process of its own.
void stageSchemas(bool withGnome) {
    fs::path data = freshFolder("xdg-data");
    fs::path schemas = data / "glib-2.0" / "schemas";
    fs::create_directories(schemas);
    if (withGnome) {
        writeFile(schemas / "media-keys.gschema.xml", R"(<schemalist>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="custom-keybindings" type="as"><default>[]</default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys.custom-keybinding">
    <key name="name" type="s"><default>''</default></key>
    <key name="command" type="s"><default>''</default></key>
    <key name="binding" type="s"><default>''</default></key>
  </schema>
</schemalist>
)");
        std::string compile = "glib-compile-schemas '" + schemas.string() + "'";
        ASSERT_EQ(std::system(compile.c_str()), 0);
    }
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    setenv("XDG_DATA_HOME", (data / "home").c_str(), 1);
    unsetenv("GSETTINGS_SCHEMA_DIR");
    setenv("GSETTINGS_BACKEND", "memory", 1);
}

// A bridge on a private bus without any tray host.
struct Rig {
    Rig() : resources(fakeModule()), helper(std::make_shared<Helper>(helperOptions(resources))) {
        bridge = std::make_unique<Bridge>(std::make_shared<Server>(serverOptions(resources)), helper,
                                          std::make_shared<Offline>(helper, dispatcher), nullptr,
                                          std::make_shared<NoHost>(), dispatcher);
        bridge->onShortcutChanged = [this] { ++changes; };
    }
    // Posts one message and runs the main loop and the dispatcher until it is answered.
    Answer call(const std::string& method) {
        auto answer = post(*bridge, message(method));
        EXPECT_TRUE(eventually([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            dispatcher.runPending();
            return answer->count > 0;
        }, 20s)) << method;
        return *answer;
    }
    PrivateBus bus;
    fs::path resources;
    VirtualDispatcher dispatcher;
    std::shared_ptr<Helper> helper;
    std::unique_ptr<Bridge> bridge;
    int changes = 0;
};

TEST(SystemShortcut, RegistersBesideTheUsersOwnKeybindings) {
    stageSchemas(true);
    ASSERT_TRUE(SystemShortcut::available());
    // The user's own keybinding, which must stay as it is.
    GSettings* users = g_settings_new_with_path(kCustom, kUsers);
    g_settings_set_string(users, "command", "gnome-terminal");
    g_settings_set_string(users, "binding", "<Super>t");
    GSettings* media = g_settings_new(kMediaKeys);
    const gchar* before[] = {kUsers, nullptr};
    g_settings_set_strv(media, "custom-keybindings", before);

    Rig rig;
    // Nothing binds it yet, and no tray host is on the bus.
    Answer first = rig.call("desktop.shortcut");
    ASSERT_TRUE(first.value) << first.error.value_or("");
    EXPECT_EQ(*first.value, json({{"keys", nullptr},
                                  {"grabbed", false},
                                  {"canRegister", true},
                                  {"command", "lumitone lumitone://listen"},
                                  {"tray", false}}));

    Answer registered = rig.call("desktop.registerShortcut");
    ASSERT_TRUE(registered.value) << registered.error.value_or("");
    EXPECT_EQ((*registered.value)["keys"], "Ctrl+Alt+S");
    EXPECT_EQ((*registered.value)["canRegister"], false);
    EXPECT_EQ(rig.changes, 1);
    gchar** paths = g_settings_get_strv(media, "custom-keybindings");
    ASSERT_EQ(g_strv_length(paths), 2u);
    EXPECT_STREQ(paths[0], kUsers);
    GSettings* ours = g_settings_new_with_path(kCustom, paths[1]);
    EXPECT_EQ(std::string(g_settings_get_string(ours, "command")), "lumitone lumitone://listen");
    EXPECT_EQ(std::string(g_settings_get_string(ours, "binding")), "<Control><Alt>s");
    EXPECT_EQ(std::string(g_settings_get_string(users, "command")), "gnome-terminal");
    g_strfreev(paths);

    // Again: mended in place, not listed twice.
    g_settings_set_string(ours, "binding", "");
    EXPECT_EQ(SystemShortcut::bound(), std::nullopt);
    EXPECT_EQ(SystemShortcut::registerBinding(), std::nullopt);
    paths = g_settings_get_strv(media, "custom-keybindings");
    EXPECT_EQ(g_strv_length(paths), 2u);
    g_strfreev(paths);
    EXPECT_EQ(SystemShortcut::bound(), "Ctrl+Alt+S");

    // A keybinding the user made by hand for the same command counts, on its own keys.
    const gchar* only[] = {kUsers, nullptr};
    g_settings_set_strv(media, "custom-keybindings", only);
    g_settings_set_string(users, "command", "  lumitone lumitone://listen ");
    EXPECT_EQ(SystemShortcut::bound(), "Super+T");
    // Paths GSettings would refuse are passed over.
    const gchar* odd[] = {"not-a-path", "/a//b/", "/no/slash/at/the/end", kUsers, nullptr};
    g_settings_set_strv(media, "custom-keybindings", odd);
    EXPECT_EQ(SystemShortcut::bound(), "Super+T");

    // The player's own hot key wins.
    rig.bridge->hotKeyBound = [] { return true; };
    Answer grabbed = rig.call("desktop.shortcut");
    ASSERT_TRUE(grabbed.value);
    EXPECT_EQ((*grabbed.value)["keys"], "Ctrl+Alt+S");
    EXPECT_EQ((*grabbed.value)["grabbed"], true);
    EXPECT_EQ((*grabbed.value)["canRegister"], false);
    g_object_unref(ours);
    g_object_unref(users);
    g_object_unref(media);
}

TEST(SystemShortcut, WithoutGnomesSchemaNothingIsOffered) {
    stageSchemas(false);
    EXPECT_FALSE(SystemShortcut::available());
    EXPECT_EQ(SystemShortcut::bound(), std::nullopt);
    EXPECT_TRUE(SystemShortcut::registerBinding().has_value());

    Rig rig;
    Answer state = rig.call("desktop.shortcut");
    ASSERT_TRUE(state.value) << state.error.value_or("");
    EXPECT_EQ((*state.value)["keys"], nullptr);
    EXPECT_EQ((*state.value)["canRegister"], false);
    EXPECT_EQ((*state.value)["tray"], false);
    Answer refused = rig.call("desktop.registerShortcut");
    EXPECT_EQ(refused.error, "В этой системе нельзя добавить сочетание клавиш");
    EXPECT_EQ(rig.changes, 0);
}

TEST(SystemShortcut, TrayHostIsSeenOnlyWhenAWatcherHasOne) {
    PrivateBus bus;
    auto probe = [] {
        std::optional<bool> seen;
        probeTrayHost([&](bool present) { seen = present; });
        EXPECT_TRUE(eventually([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return seen.has_value();
        }, 20s));
        return seen.value_or(false);
    };
    EXPECT_FALSE(probe());
    Child watcher({"/usr/bin/python3", (sourceDir() / "e2e" / "sni_watcher.py").string()});
    EXPECT_EQ(watcher.firstLine, "ready");
    EXPECT_TRUE(probe());
}

}  // namespace
}  // namespace lumi
