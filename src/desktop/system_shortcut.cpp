/*
 * Finds and writes a GNOME custom keybinding through GSettings, and separately asks the session
 * bus whether a tray host is present. The keybinding functions first check that both schemas are
 * installed, then work with two levels of settings: a list of object paths in the media-keys
 * schema, and one name, command and binding stored under each path. Looking up walks that list and
 * matches on the command, while registering fills in one fixed path and then makes sure the list
 * names it. The tray probe shares nothing with them: it is a chain of two asynchronous calls that
 * passes one heap-held callback along.
 */
#include "desktop/system_shortcut.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <vector>

namespace lumi {

namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kOurs = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/lumitone-listen/";

// g_settings_new ends the program when its schema is missing, so the schema is looked up first.
// TRUE extends the search to the parent sources, and the source itself is borrowed while the
// schema found is a reference to give back.
bool installed(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) return false;
    g_settings_schema_unref(schema);
    return true;
}

std::string text(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

std::string trimmed(std::string value) {
    while (!value.empty() && g_ascii_isspace(value.back())) value.pop_back();
    size_t start = 0;
    while (start < value.size() && g_ascii_isspace(value[start])) ++start;
    // For a value of blanks alone start equals the size, which substr accepts and answers with an
    // empty string.
    return value.substr(start);
}

}  // namespace

bool SystemShortcut::available() { return installed(kMediaKeys) && installed(kCustom); }

std::optional<std::string> SystemShortcut::bound() {
    if (!available()) return std::nullopt;
    GSettings* media = g_settings_new(kMediaKeys);
    gchar** paths = g_settings_get_strv(media, "custom-keybindings");
    std::optional<std::string> found;
    for (gchar** path = paths; path && *path && !found; ++path) {
        // GSettings refuses other paths (and stops the program on some).
        if (!g_str_has_prefix(*path, "/") || !g_str_has_suffix(*path, "/") || std::strstr(*path, "//")) continue;
        GSettings* one = g_settings_new_with_path(kCustom, *path);
        // Blanks around the stored command don't matter, but the rest must equal kCommand exactly:
        // the same link with another option added is no match.
        if (trimmed(text(one, "command")) == kCommand) {
            guint key = 0;
            GdkModifierType modifiers{};
            gtk_accelerator_parse(text(one, "binding").c_str(), &key, &modifiers);
            // A key of 0 means the binding is empty or can't be parsed; the loop then goes on, as
            // a later entry may run the same command with usable keys. "<Control><Alt>s" parses to
            // a key and two modifiers, and gives a label such as "Ctrl+Alt+S".
            if (key != 0) {
                gchar* label = gtk_accelerator_get_label(key, modifiers);
                found = label;
                g_free(label);
            }
        }
        g_object_unref(one);
    }
    g_strfreev(paths);
    g_object_unref(media);
    return found;
}

std::optional<std::string> SystemShortcut::registerBinding() {
    if (!available()) return "В этой системе нельзя добавить сочетание клавиш";
    // The path is fixed, so registering again overwrites the same entry instead of adding a second
    // one.
    GSettings* one = g_settings_new_with_path(kCustom, kOurs);
    g_settings_set_string(one, "name", "Lumitone: узнать песню");
    g_settings_set_string(one, "command", kCommand);
    g_settings_set_string(one, "binding", kBinding);
    g_object_unref(one);
    // Listed after the user's own keybindings, which stay as they are.
    GSettings* media = g_settings_new(kMediaKeys);
    gchar** paths = g_settings_get_strv(media, "custom-keybindings");
    // Holds borrowed pointers into paths, so paths may be freed only after the list has been
    // written.
    std::vector<const gchar*> list;
    bool listed = false;
    for (gchar** path = paths; path && *path; ++path) {
        listed = listed || std::strcmp(*path, kOurs) == 0;
        list.push_back(*path);
    }
    bool written = true;
    if (!listed) {
        list.push_back(kOurs);
        // g_settings_set_strv finds the end of the array by this null.
        list.push_back(nullptr);
        written = g_settings_set_strv(media, "custom-keybindings", list.data());
    }
    g_strfreev(paths);
    g_object_unref(media);
    // Writes are handed over asynchronously; this blocks until they have been processed.
    g_settings_sync();
    if (!written) return "Не удалось добавить сочетание клавиш";
    return std::nullopt;
}

void probeTrayHost(std::function<void(bool present)> done) {
    using Done = std::function<void(bool)>;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* result, gpointer data) {
        // The callback's one owner is whichever step ends the chain: this one without a bus,
        // otherwise the reply handler, which GLib also runs on error or timeout.
        auto* held = static_cast<Done*>(data);
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (!bus) {
            (*held)(false);
            delete held;
            return;
        }
        // Not started on demand, and bounded: a watcher that does not answer is no tray.
        g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                               +[](GObject* source, GAsyncResult* answer, gpointer heldData) {
                                   auto* then = static_cast<Done*>(heldData);
                                   GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), answer, nullptr);
                                   bool present = false;
                                   if (reply) {
                                       GVariant* value = nullptr;
                                       // Unpacks the variant inside the reply as a new reference,
                                       // hence the two unrefs below.
                                       g_variant_get(reply, "(v)", &value);
                                       present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                                       g_variant_unref(value);
                                       g_variant_unref(reply);
                                   }
                                   (*then)(present);
                                   delete then;
                               },
                               held);
        // The pending call keeps its own reference to the connection.
        g_object_unref(bus);
    }, new Done(std::move(done)));
}

}  // namespace lumi
