#pragma once

#include "core/app_scheme.h"
#include "app/bridge.h"
#include "app/event_gate.h"
#include "core/glib_dispatcher.h"
#include "app/main_window.h"
#include "app/web_view.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "playback/library_scan.h"
#include "playback/player.h"
#include "remote/server.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GMenu GMenu;

namespace lumi {

class Catalogue;
class MenuBar;
class Mpris;

// Owns every long-lived object of the application for the whole run and builds
// them in a fixed order; answers the application's activate and open calls.
class AppDelegate {
public:
    struct Options {
        bool inspect = false;
        bool automation = false;
    };

    AppDelegate(GtkApplication* app, Options options);

    // Builds the web view, the window and the menus, loads the web UI and shows it.
    void launch();
    // The application was started again: show the window.
    void activate();
    // Deep links: the first of the "lumitone" scheme goes to the bridge.
    void open(const std::vector<std::string>& uris);
    // Ctrl+Q, the menus, SIGTERM: the page first writes its pending library save
    // (it answers the "quit" event, or 3 s pass), then the application quits.
    void quit();
    // The session is about to end (its manager asks; the end may still be
    // cancelled): the page writes its pending library save and the window frame
    // is written, without quitting.
    void sessionEnding();
    // After the main loop, before the process exits: writes the window frame, waits
    // a little for the credential store's writes, and stops the loudness worker
    // while the settings store it writes through still exists.
    void shutdown();

    Bridge& bridge();
    // The offline library, made on first use.
    Offline& offline();
    // The player, made on first use, after the offline library.
    Player& player();
    Dispatcher& dispatcher() { return dispatcher_; }

    // The first link of the "lumitone" scheme, if any.
    static const std::string* firstLink(const std::vector<std::string>& uris);

private:
    GMenu* buildMenu();
    void addActions();
    void showWindow();
    // Removes the temporary files a crash left in the player's folders and the recorder's clips.
    void sweepLeftovers();
    void finishQuit();
    void watchShown();
    // Measures the library's tracks in the background, ahead of their first play.
    void startLibraryScan();

    GtkApplication* app_;
    Options options_;
    GlibDispatcher dispatcher_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<Helper> helper_;  // making it starts the music module
    std::shared_ptr<Host> host_;
    std::shared_ptr<Offline> offline_;
    std::shared_ptr<Player> player_;
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<LibraryScan> libraryScan_;
    std::shared_ptr<WebView> web_;
    std::shared_ptr<MainWindow> window_;
    std::shared_ptr<MenuBar> menuBar_;
    std::shared_ptr<Mpris> mpris_;
    // The music folders fingerprinted in the background for song recognition.
    std::shared_ptr<Catalogue> catalogue_;
    void startCatalogue();
    bool quitting_ = false;
    bool quitDone_ = false;
    Dispatcher::TimerId quitTimer_ = 0;
    std::shared_ptr<EventGate> gate_;  // holds position-only "state" events while the window is hidden
};

}  // namespace lumi
