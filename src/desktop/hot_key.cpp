/*
 * Turns one system-wide shortcut into a callback, through a key grab on X11 or an asynchronous
 * D-Bus exchange with the desktop portal. The exchange is a chain in which each answer starts the
 * next step: get the bus, read the portal's version, create a session, bind the shortcut, then
 * listen for Activated. Both routes end in schedule(), which runs the callback from an idle
 * source. Pending replies and idle calls hold weak handles, so they do nothing once the hot key is
 * destroyed.
 */
#include "desktop/hot_key.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>

namespace lumi {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

}  // namespace

// The conversation with the GlobalShortcuts portal: make a session, bind the one
// shortcut to it, then wait for it to be activated. Every step that fails ends
// the conversation quietly. Callbacks hold the portal weakly, so whatever is
// still in flight when the hot key goes away finds nothing to call.
struct HotKey::Portal : std::enable_shared_from_this<HotKey::Portal> {
    using Weak = std::weak_ptr<Portal>;

    Portal(std::function<void()> activated, std::function<void()> granted)
        : activated_(std::move(activated)), granted_(std::move(granted)) {}

    // Cancelled calls still get their callback, with an error, and free their weak handle there.
    // Signal handles are freed by unsubscribing, which has to happen while bus_ is still
    // referenced. An id of 0 means the subscription was never made.
    ~Portal() {
        g_cancellable_cancel(cancel_);
        if (bus_) {
            for (guint id : {response_, activation_})
                if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
            g_object_unref(bus_);
        }
        g_object_unref(cancel_);
    }

    // Call only once a shared_ptr owns the object: before that weak_from_this() is empty and the
    // callbacks would find no portal to continue with.
    void start() {
        g_bus_get(G_BUS_TYPE_SESSION, cancel_, +[](GObject*, GAsyncResult* result, gpointer data) {
            auto weak = take(data);
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            auto self = weak.lock();
            // The finish call hands over a reference to the bus. It is dropped here when the
            // portal is already gone, otherwise bus_ keeps it until the destructor.
            if (!self || !bus) {
                if (bus) g_object_unref(bus);
                return;
            }
            self->bus_ = bus;
            self->checkOffered();
        }, hold());
    }

private:
    // A heap copy of a weak handle for one GLib callback; `take` frees it.
    gpointer hold() { return new Weak(weak_from_this()); }
    // For callbacks that run exactly once. They call it before anything can return, so the handle
    // is freed on each path. Signal handlers can run many times, so they lock the handle in place
    // and leave its deletion to `forget`.
    static Weak take(gpointer data) {
        auto* held = static_cast<Weak*>(data);
        Weak weak = *held;
        delete held;
        return weak;
    }
    static void forget(gpointer data) { delete static_cast<Weak*>(data); }

    // The desktop portal answers for every interface it has; one it lacks fails
    // the property read.
    void checkOffered() {
        g_dbus_connection_call(bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                               +[](GObject* source, GAsyncResult* result, gpointer data) {
                                   auto weak = take(data);
                                   GVariant* reply =
                                       g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                                   if (!reply) {
                                       g_debug("no global shortcuts portal");
                                       return;
                                   }
                                   // Only the success of the read counts; the version number is
                                   // dropped unread.
                                   g_variant_unref(reply);
                                   if (auto self = weak.lock()) self->createSession();
                               },
                               hold());
    }

    // Requests answer with a Response signal on a path made of our bus name and
    // a token of ours; the subscription is made before the call so no answer
    // can be missed.
    void expectResponse(const char* token, void (*answered)(Portal&, guint32, GVariant*)) {
        // With the unique name ":1.42" and the token "lumitone_bind_1", sender becomes "1_42" and
        // the path ends in "/request/1_42/lumitone_bind_1". Dots have to go because an object path
        // does not allow them.
        std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
        for (char& c : sender)
            if (c == '.') c = '_';
        std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
        // One request is awaited at a time. bind() gets here from inside the session's own
        // Response handler; that handler holds a shared_ptr and does not touch its data pointer
        // again, so dropping its subscription now does not disturb it.
        if (response_) g_dbus_connection_signal_unsubscribe(bus_, response_);
        answered_ = answered;
        response_ = g_dbus_connection_signal_subscribe(
            bus_, kPortalName, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
                auto self = static_cast<Weak*>(data)->lock();
                // g_variant_get() needs the exact type, so a signal of another shape is ignored
                // before it is unpacked.
                if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
                guint32 code = 0;
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &code, &results);
                // Cleared before the call, not after: the session's handler calls bind(), which
                // stores the next handler in answered_, and clearing later would erase it. It also
                // means a repeated Response for the same request finds nothing to run.
                auto then = self->answered_;
                self->answered_ = nullptr;
                if (then) then(*self, code, results);
                g_variant_unref(results);
            },
            hold(), forget);
    }

    // Sends a portal request. The "(o)" reply only acknowledges it with the request's path; the
    // outcome comes later in the Response signal, so a successful reply needs no further work.
    // Call expectResponse() first.
    void call(const char* method, GVariant* parameters) {
        g_dbus_connection_call(bus_, kPortalName, kPortalPath, kShortcuts, method, parameters, G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                               +[](GObject* source, GAsyncResult* result, gpointer data) {
                                   auto weak = take(data);
                                   GError* error = nullptr;
                                   GVariant* reply =
                                       g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                                   if (reply) {
                                       g_variant_unref(reply);
                                       return;
                                   }
                                   g_debug("global shortcuts portal: %s", error->message);
                                   g_error_free(error);
                                   // The request itself failed, so its handler is dropped and the
                                   // conversation stops here.
                                   if (auto self = weak.lock()) self->answered_ = nullptr;
                               },
                               hold());
    }

    void createSession() {
        // serial_ starts with an underscore: the first conversation in the process uses
        // "lumitone_session_1", "lumitone_1" and "lumitone_bind_1", the second the same names
        // ending in 2.
        const std::string token = "lumitone_session" + serial_;
        expectResponse(token.c_str(), [](Portal& self, guint32 code, GVariant* results) {
            if (code != 0) {
                g_debug("global shortcuts session refused (%u)", code);
                return;
            }
            // Older portals send the handle as a string, newer ones as an object path.
            const gchar* handle = nullptr;
            if (!g_variant_lookup(results, "session_handle", "&o", &handle) &&
                !g_variant_lookup(results, "session_handle", "&s", &handle))
                return;
            // A handle sent as a string may hold any text, while the "o" in bind()'s parameters
            // accepts only a valid object path.
            if (!g_variant_is_object_path(handle)) return;
            // handle points into results, which is released after this handler returns, so the
            // text is copied.
            self.session_ = handle;
            self.bind();
        });
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        // Has to be the token given to expectResponse(), or the answer would come on a path nobody
        // is subscribed to.
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(("lumitone" + serial_).c_str()));
        // g_variant_new() consumes the builder, so options needs no clearing. The same holds for
        // the builders in bind().
        call("CreateSession", g_variant_new("(a{sv})", &options));
    }

    void bind() {
        // Subscribed before the bind request goes out, so a press right after the grant is not
        // missed. It stays in place until the destructor.
        activation_ = g_dbus_connection_signal_subscribe(
            // The session is an object path, which a bus match on arg0 (strings only) never matches.
            bus_, kPortalName, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
                auto self = static_cast<Weak*>(data)->lock();
                if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
                const gchar* session = nullptr;
                const gchar* id = nullptr;
                g_variant_get_child(parameters, 0, "&o", &session);
                g_variant_get_child(parameters, 1, "&s", &id);
                // The subscription is not narrowed to one session, so both the session and the
                // shortcut id are compared here.
                if (self->session_ == session && g_strcmp0(id, kShortcutId) == 0) self->activated_();
            },
            hold(), forget);
        const std::string token = "lumitone_bind" + serial_;
        expectResponse(token.c_str(), [](Portal& self, guint32 code, GVariant*) {
            if (code != 0) g_debug("global shortcut not bound (%u)", code);
            else if (self.granted_) self.granted_();
        });
        GVariantBuilder shortcut;
        g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string("Узнать песню"));
        g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(kTrigger));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        call("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &options));
    }

    std::function<void()> activated_;
    std::function<void()> granted_;
    // Exists from construction on, so the destructor can cancel and release it even when start()
    // was never called.
    GCancellable* cancel_ = g_cancellable_new();
    GDBusConnection* bus_ = nullptr;
    guint response_ = 0;
    guint activation_ = 0;
    // Handler for the request now awaited, or null when there is none. A plain function pointer,
    // so handlers capture nothing and get the portal as an argument.
    void (*answered_)(Portal&, guint32, GVariant*) = nullptr;
    std::string session_;
    // Request paths are made of our bus name and these tokens: each conversation
    // of the process gets its own.
    std::string serial_ = [] {
        static unsigned next = 0;
        return "_" + std::to_string(++next);
    }();
};

HotKey::HotKey(std::function<void()> pressed, Route route)
    : pressed_(std::move(pressed)), self_(std::make_shared<HotKey*>(this)) {
    if (route == Route::Portal) {
        askPortal();
        return;
    }
    // Without a default display, or with one that is neither X11 nor Wayland, nothing is bound and
    // bound() stays false.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        bindX11();
        return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) askPortal();
#endif
}

void HotKey::askPortal() {
    std::weak_ptr<HotKey*> weak = self_;
    portal_ = std::make_shared<Portal>(
        [weak] {
            if (auto self = weak.lock()) (*self)->schedule();
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            (*self)->granted_ = true;
            if ((*self)->changed) (*self)->changed();
        });
    // Started after portal_ owns the object, as start() hands out weak handles to it. The answers
    // come from the main loop, so the owner has time to set `changed` once the constructor
    // returns.
    portal_->start();
}

HotKey::~HotKey() {
    // First, so that presses already queued as idle calls find nothing to run.
    self_.reset();
    // keybinder holds a bare `this`, so the grab has to be gone before the object is.
    if (grabbed_) keybinder_unbind(kAccelerator, &HotKey::onKey);
    portal_.reset();
}

void HotKey::bindX11() {
    // The library is initialised once per process, however many hot keys are made.
    static bool ready = false;
    if (!ready) {
        keybinder_init();
        ready = true;
    }
    // A key already grabbed by another client fails here; the key then does nothing.
    grabbed_ = keybinder_bind(kAccelerator, &HotKey::onKey, this);
    if (!grabbed_) g_debug("could not grab %s", kAccelerator);
}

void HotKey::onKey(const char*, void* data) { static_cast<HotKey*>(data)->schedule(); }

// Queues one call of pressed_ for the main loop. The handle is deleted by the source's destroy
// notification, which runs after the callback and also if the source is removed without running.
void HotKey::schedule() {
    auto* weak = new std::weak_ptr<HotKey*>(self_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto self = static_cast<std::weak_ptr<HotKey*>*>(data)->lock();
            if (self && (*self)->pressed_) (*self)->pressed_();
            return G_SOURCE_REMOVE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<HotKey*>*>(data); });
}

}  // namespace lumi
