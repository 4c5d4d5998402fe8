/*
 * Builds the application's objects in dependency order and ties them together with callbacks.
 * activate() and open() run launch() while nothing is built yet; it makes the offline library, the
 * player and the bridge through getters that create on first use, then the web view and the
 * window, and loads the page once the event path is in place. Events from the bridge, the player
 * and the offline library share that path: emit, the gate, then a script run in the web view.
 * Quitting is a round trip with the page, cut off by a timer; shutdown() then stops the background
 * work.
 */
#include "app/app_delegate.h"

#include "app/gtk_host.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/settings.h"
#include "desktop/menu_bar.h"
#include "desktop/mic.h"
#include "loudness/loudness.h"
#include "loudness/scan.h"
#include "module/catalogue.h"
#include "desktop/mpris.h"
#include "playback/gst_backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace lumi {

AppDelegate::AppDelegate(GtkApplication* app, Options options)
    : app_(app),
      options_(options),
      server_(std::make_shared<Server>()),
      helper_(std::make_shared<Helper>()),
      host_(std::make_shared<GtkHost>()) {}

Offline& AppDelegate::offline() {
    if (!offline_) offline_ = std::make_shared<Offline>(helper_, dispatcher_);
    return *offline_;
}

Player& AppDelegate::player() {
    // Called for its side effect: offline_ must be filled before it is copied into the player.
    offline();
    if (!player_) {
        Player::Sources sources;
        sources.resume = Paths::support() / "player.json";
        player_ = std::make_shared<Player>(helper_, offline_, dispatcher_, makeGstBackend, std::move(sources));
    }
    return *player_;
}

// Joins two workers: LibraryScan fetches the library through the helper and hands its tracks to
// the loudness scan, or drops them when there is no such scan. A second call does nothing.
void AppDelegate::startLibraryScan() {
    if (libraryScan_) return;
    libraryScan_ = std::make_shared<LibraryScan>(
        dispatcher_, [helper = helper_](const std::string& path, DataDone done) { helper->get(path, std::move(done)); },
        [](std::vector<Loudness::Scan::Item> items) {
            if (Loudness::Scan* scan = Loudness::scan()) scan->setTracks(std::move(items));
        });
    // After start-up has settled; again now and then for the library's changes.
    libraryScan_->start(std::chrono::seconds(20), std::chrono::minutes(30));
}

Bridge& AppDelegate::bridge() {
    // Both getters run first because the bridge copies offline_ and player_ as they stand. With a
    // null player the bridge would still answer the page, but its player calls would do nothing.
    offline();
    player();
    if (!bridge_) bridge_ = std::make_shared<Bridge>(server_, helper_, offline_, player_, host_, dispatcher_);
    return *bridge_;
}

// Runs once: web_ marks a launched application, and activate(), open() and quit() test the same
// pointer. The order matters: leftovers are swept before the offline library and the player are
// made, and the page loads only after everything that sends it events has its emit.
void AppDelegate::launch() {
    if (web_) return;
    sweepLeftovers();
    offline();
    auto scheme = std::make_shared<AppScheme>(Paths::resources() / "web", Paths::offline());
    bridge();
    startLibraryScan();
    web_ = std::make_shared<WebView>(scheme, bridge_, WebView::Options{options_.inspect, options_.automation});
    if (options_.automation)
        web_->onClose = [this] { g_application_quit(G_APPLICATION(app_)); };

    addActions();
    // buildMenu() gives its reference to the caller, so it is released once the window has been
    // constructed.
    GMenu* menu = buildMenu();
    window_ = std::make_shared<MainWindow>(app_, web_->widget(), G_MENU_MODEL(menu), Settings::shared(), dispatcher_);
    g_object_unref(menu);

    bridge_->window = window_;
    if (auto gtk = std::dynamic_pointer_cast<GtkHost>(host_)) gtk->setParent(window_->window());
    // The gate holds the web view weakly: an event that comes after the view is gone is dropped,
    // as is one whose payload cannot be written as JSON.
    std::weak_ptr<WebView> web = web_;
    gate_ = std::make_shared<EventGate>([web](const std::string& name, const json& payload) {
        auto view = web.lock();
        if (!view) return;
        if (auto script = Bridge::eventScript(name, payload)) view->evaluate(*script);
    });
    bridge_->emit = [gate = gate_](const std::string& name, const json& payload) { gate->emit(name, payload); };
    watchShown();
    // These are copies of the function, so bridge_->emit must be assigned first; copied any
    // earlier they would be empty.
    player_->emit = bridge_->emit;
    offline_->emit = bridge_->emit;

    // The tray item and the hot key; the delegate outlives both.
    menuBar_ = std::make_shared<MenuBar>(
        player_, [this] { bridge_->open("lumitone://listen"); }, [this] { showWindow(); });
    bridge_->hotKeyBound = [bar = std::weak_ptr<MenuBar>(menuBar_)] {
        auto shown = bar.lock();
        return shown && shown->hotKeyBound();
    };
    bridge_->onShortcutChanged = [bar = std::weak_ptr<MenuBar>(menuBar_)] {
        if (auto shown = bar.lock()) shown->shortcutChanged();
    };

    // The desktop's media controls and media keys (MPRIS); Raise shows the window.
    mpris_ = std::make_shared<Mpris>(player_->remote(), [this] { showWindow(); });
    player_->publishTo(mpris_);

    web_->load();
    showWindow();
    startCatalogue();
}

void AppDelegate::startCatalogue() {
    Catalogue::Options options;
    // A test run asks for the first pass sooner (seconds).
    if (const char* delay = g_getenv("LUMI_CATALOGUE_DELAY")) {
        // Takes whole seconds from 0 to 86399: "5" sets both the first delay and the retry to 5 s,
        // while "", "5s" and "86400" leave the defaults.
        char* end = nullptr;
        long seconds = std::strtol(delay, &end, 10);
        if (end != delay && *end == '\0' && seconds >= 0 && seconds < 86400)
            options.firstDelay = options.retry = std::chrono::seconds(seconds);
    }
    catalogue_ = std::make_shared<Catalogue>(helper_, server_, options);
    // The loudness scan's decode of the library also makes its fingerprints.
    if (Loudness::Scan* scan = Loudness::scan()) scan->setListener(catalogue_->listener());
    player_->watch([this] { catalogue_->setPlaying(player_->playing()); });
    bridge_->onSignIn = [this] { catalogue_->wake(); };
    catalogue_->start();
}

// The page gets "quit", saves and calls app.quitReady, which runs onQuitReady and so finishQuit();
// without an answer in 3 s the timer does the same. onQuitReady is set before the event goes out
// so that a quick answer is not missed. Before launch there is no page to ask, so the application
// quits at once.
void AppDelegate::quit() {
    if (quitting_) return;
    quitting_ = true;
    if (!web_ || !bridge_) return finishQuit();
    bridge_->onQuitReady = [this] { finishQuit(); };
    // A page that is stuck or gone must not keep the player from quitting.
    quitTimer_ = dispatcher_.after(std::chrono::seconds(3), [this] {
        quitTimer_ = 0;
        finishQuit();
    });
    bridge_->emit("quit", json::object());
}

void AppDelegate::sessionEnding() {
    if (window_) window_->saveFrame();
    // The page flushes its save on "quit" and answers; nothing waits for the answer
    // unless a quit is under way.
    if (bridge_ && !quitting_) bridge_->emit("quit", json::object());
}

void AppDelegate::finishQuit() {
    // The page's answer and the timer can both lead here; the first one wins and the other finds
    // the flag set.
    if (quitDone_) return;
    quitDone_ = true;
    dispatcher_.cancel(quitTimer_);
    quitTimer_ = 0;
    g_application_quit(G_APPLICATION(app_));
}

void AppDelegate::shutdown() {
    if (window_) window_->saveFrame();
    // A fresh sign-in's key may still be on its way to the keyring.
    server_->flushKey(std::chrono::seconds(2));
    // startCatalogue() made the catalogue the loudness scan's listener, so it is stopped before
    // the scan that feeds it.
    if (catalogue_) catalogue_->stop();
    Loudness::stop();
}

void AppDelegate::sweepLeftovers() {
    // Before anything reads or writes them: what a crash left half-written.
    for (const auto& folder : {Paths::support(), Paths::offline(), Paths::lyrics(), Paths::cache(), Paths::config()})
        Files::sweepLeftovers(folder);
    Mic::sweepClips(g_get_tmp_dir());
}

// Tells the gate, after each map, unmap or window-state change, whether the page can be seen:
// mapped and not iconified. The handlers are connected to run after the default ones, so they read
// the state that results.
void AppDelegate::watchShown() {
    // Hidden (closed to the background) or minimised: the page need not follow the position.
    auto update = +[](GtkWidget* widget, gpointer data) {
        GdkWindow* window = gtk_widget_get_window(widget);
        bool iconified = window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED);
        static_cast<EventGate*>(data)->setShown(gtk_widget_get_mapped(widget) && !iconified);
    };
    GtkWidget* widget = GTK_WIDGET(window_->window());
    g_signal_connect_after(widget, "map", G_CALLBACK(update), gate_.get());
    g_signal_connect_after(widget, "unmap", G_CALLBACK(update), gate_.get());
    // This signal also passes an event, so it needs a handler with its own signature; FALSE lets
    // the event go on to other handlers.
    g_signal_connect_after(widget, "window-state-event", G_CALLBACK(+[](GtkWidget* self, GdkEvent*, gpointer data) {
                               GdkWindow* window = gtk_widget_get_window(self);
                               bool iconified = window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED);
                               static_cast<EventGate*>(data)->setShown(gtk_widget_get_mapped(self) && !iconified);
                               return FALSE;
                           }),
                           gate_.get());
}

void AppDelegate::showWindow() {
    if (window_) window_->present();
}

void AppDelegate::activate() {
    if (!web_) return launch();
    showWindow();
}

// The scheme must stand at the very start, in lower case. The result points into `uris` and is
// good only while that vector stays unchanged.
const std::string* AppDelegate::firstLink(const std::vector<std::string>& uris) {
    for (const auto& uri : uris)
        if (uri.rfind("lumitone:", 0) == 0) return &uri;
    return nullptr;
}

// Launches even when no link fits. After a first launch the page is not ready yet, so
// Bridge::open() holds the link until the page asks for it. With the application already running,
// a call without such a link changes nothing.
void AppDelegate::open(const std::vector<std::string>& uris) {
    const std::string* link = firstLink(uris);
    if (!web_) launch();
    if (!link) return;
    bridge().open(*link);
    showWindow();
}

// Each action carries the delegate and its function as object data, so one handler serves every
// row. A name here plus the "app." prefix is what buildMenu() refers to; if the two differ, the
// menu item has no action behind it.
void AppDelegate::addActions() {
    struct Entry {
        const char* name;
        const char* accel;  // bound as a shortcut; edit keys are left to the page
        void (*run)(AppDelegate*);
    };
    static const Entry entries[] = {
        {"hide", "<Control>h", [](AppDelegate* d) { gtk_widget_hide(GTK_WIDGET(d->window_->window())); }},
        {"quit", "<Control>q", [](AppDelegate* d) { d->quit(); }},
        {"undo", nullptr, [](AppDelegate* d) { webkit_web_view_execute_editing_command(d->web_->view(), WEBKIT_EDITING_COMMAND_UNDO); }},
        {"cut", nullptr, [](AppDelegate* d) { webkit_web_view_execute_editing_command(d->web_->view(), WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", nullptr, [](AppDelegate* d) { webkit_web_view_execute_editing_command(d->web_->view(), WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", nullptr, [](AppDelegate* d) { webkit_web_view_execute_editing_command(d->web_->view(), WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all", nullptr, [](AppDelegate* d) { webkit_web_view_execute_editing_command(d->web_->view(), WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
        {"minimize", "<Control>m", [](AppDelegate* d) { gtk_window_iconify(d->window_->window()); }},
        {"close", "<Control>w", [](AppDelegate* d) { gtk_window_close(d->window_->window()); }},
    };
    for (const Entry& entry : entries) {
        GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             auto* self = static_cast<AppDelegate*>(g_object_get_data(G_OBJECT(data), "delegate"));
                             auto run = reinterpret_cast<void (*)(AppDelegate*)>(g_object_get_data(G_OBJECT(data), "run"));
                             run(self);
                         }),
                         action);
        g_object_set_data(G_OBJECT(action), "delegate", this);
        g_object_set_data(G_OBJECT(action), "run", reinterpret_cast<gpointer>(entry.run));
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
        if (entry.accel) {
            std::string detailed = std::string("app.") + entry.name;
            const char* accels[] = {entry.accel, nullptr};
            gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
        }
    }
}

// An entry without a label closes the current section, and GTK sets sections apart with a line.
// The edit menu thus becomes two sections: undo alone, then the four items after the empty entry.
// The caller owns the returned menu.
GMenu* AppDelegate::buildMenu() {
    struct Item {
        const char* label;  // nullptr: separator
        const char* action;
        const char* accel;  // shown next to the item
    };
    auto menu = [](GMenu* bar, const char* title, std::initializer_list<Item> items) {
        GMenu* submenu = g_menu_new();
        GMenu* section = g_menu_new();
        for (const Item& item : items) {
            if (!item.label) {
                g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
                continue;
            }
            GMenuItem* entry = g_menu_item_new(item.label, item.action);
            g_menu_item_set_attribute(entry, "accel", "s", item.accel);
            g_menu_append_item(section, entry);
            g_object_unref(entry);
        }
        // No empty entry follows the last section, so it is appended here.
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        g_menu_append_submenu(bar, title, G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    };
    GMenu* bar = g_menu_new();
    menu(bar, "Lumitone",
         {{"Скрыть окно", "app.hide", "<Control>h"}, {}, {"Выйти", "app.quit", "<Control>q"}});
    menu(bar, "Правка",
         {{"Отменить", "app.undo", "<Control>z"},
          {},
          {"Вырезать", "app.cut", "<Control>x"},
          {"Копировать", "app.copy", "<Control>c"},
          {"Вставить", "app.paste", "<Control>v"},
          {"Выбрать всё", "app.select-all", "<Control>a"}});
    menu(bar, "Окно", {{"Свернуть", "app.minimize", "<Control>m"}, {"Закрыть", "app.close", "<Control>w"}});
    return bar;
}

}  // namespace lumi
