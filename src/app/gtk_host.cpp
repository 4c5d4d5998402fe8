#include "app/gtk_host.h"

#include "core/files.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <sstream>

namespace lumi {

namespace {

std::string hostnamedName() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus) return {};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
        // Short time-out: this runs on the main thread; a missing service answers at once.
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string name = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return name;
}

}  // namespace

std::string GtkHost::prettyName(const std::string& machineInfo) {
    std::istringstream lines(machineInfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string GtkHost::deviceName() {
    // Looked up once: the name hardly ever changes while the player runs, and the
    // system bus must not be asked on every call from the main thread.
    if (!name_) {
        std::string name = hostnamedName();
        if (name.empty()) name = prettyName(Files::read("/etc/machine-info").value_or(""));
        if (name.empty()) name = g_get_host_name();
        name_ = name;
    }
    return *name_;
}

void GtkHost::copyText(const std::string& text) {
    // On Wayland the clipboard belongs to an input seat, and GTK 3 dereferences the
    // default one unchecked: a compositor that offers none would crash the player.
    // Without a seat there is no clipboard to hand the text to.
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !gdk_display_get_default_seat(display)) return;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_clear(clipboard);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hand the text to a clipboard manager too, so it outlives the player.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

void GtkHost::chooseFolder(Chosen done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Папка с музыкой", parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                                "Добавить", "Отмена");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), music);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<Chosen> answer(static_cast<Chosen*>(data));
                         std::optional<std::string> folder;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // A folder that is no local path (a network location) comes
                             // as its address, which the bridge then refuses clearly.
                             gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                             if (!name) name = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
                             if (name) folder = name;
                             g_free(name);
                         }
                         g_object_unref(dialog);
                         (*answer)(std::move(folder));
                     }),
                     new Chosen(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace lumi
