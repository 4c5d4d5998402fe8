#pragma once

#include "core/args.h"
#include "core/dispatcher.h"
#include "core/reply.h"
#include "core/settings.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi {

using json = nlohmann::json;

class Helper;
class Offline;
class Player;
class Server;

// What the bridge needs from the desktop: the computer's name, the clipboard and
// the folder chooser.
class Host {
public:
    using Chosen = std::function<void(std::optional<std::string> folder)>;

    virtual ~Host() = default;
    // The computer's display name; empty when the system gives none.
    virtual std::string deviceName() = 0;
    // Replaces the clipboard's content with plain text.
    virtual void copyText(const std::string& text) = 0;
    // Asks the listener for a folder (the desktop's chooser, modal to the window);
    // `done` runs once on the main thread with its path, or none when cancelled.
    // A desktop without a chooser cancels at once.
    virtual void chooseFolder(Chosen done) { done(std::nullopt); }
};

// The main window as far as the bridge sees it.
class ThemedWindow {
public:
    virtual ~ThemedWindow() = default;
    virtual void setDark(bool dark) = 0;
};

// The one entry point from the web UI to the native side: checks where a message
// comes from, reads its method and arguments, calls the owning service and answers
// exactly once. `emit` is the channel back to the page. Main thread only.
class Bridge {
public:
    using Emit = std::function<void(const std::string& name, const json& payload)>;

    // `server`, `helper` and `offline` are required; without a `player` (tests of
    // other areas) the player methods do nothing and "player.state" replies null.
    // Replies that come later are given on the main thread through `dispatcher`,
    // which must outlive the services' work.
    Bridge(std::shared_ptr<Server> server, std::shared_ptr<Helper> helper, std::shared_ptr<Offline> offline,
           std::shared_ptr<Player> player, std::shared_ptr<Host> host, Dispatcher& dispatcher);

    // Handles one message posted to "lumi". `originScheme` is the URL scheme of
    // the page that posted it; `body` is the message as JSON text.
    void receive(std::string_view originScheme, std::string_view body, Reply reply);

    // Hands a deep link to the page: held until it asks "link.pending", sent as a
    // "link" event after that.
    void open(const std::string& link);

    // The script that delivers one event to the page, or nothing when the payload
    // cannot be serialised.
    static std::optional<std::string> eventScript(const std::string& name, const json& payload);

    Emit emit = [](const std::string&, const json&) {};
    // Called when the page answers a "quit" event (see "app.quitReady").
    std::function<void()> onQuitReady;
    // Called when the page stores a new access token ("auth.set" with a key).
    std::function<void()> onSignIn;
    std::weak_ptr<ThemedWindow> window;
    // Where the music folders are stored (the module reads the same store at its launch).
    Settings* settings = &Settings::shared();
    // Whether the player's own hot key holds Ctrl+Alt+S (X11 grab or portal).
    std::function<bool()> hotKeyBound = [] { return false; };
    // Runs after the system shortcut was registered (the tray's label follows).
    std::function<void()> onShortcutChanged;

    const std::filesystem::path& library() const { return library_; }

private:
    using Method = void (Bridge::*)(const Args&, const Reply&);
    struct Row {
        std::string_view name;
        Method method;
    };
    // The methods by name. Those of the music folders and the player's modes:
    //   "folders.get"    {}  -> {"folders": [paths], "fromEnv": bool}; with LUMI_MUSIC_DIRS
    //                    set (not blank) the list is that variable's and fromEnv is true.
    //   "folders.choose" {}  -> the desktop's folder chooser; a picked folder (an existing
    //                    directory) is added unless listed already, stored, and the running
    //                    module is told ("folders"): {"folders": [...], "added": path};
    //                    cancelled: {"folders": [...], "added": null}. Errors: the folders
    //                    come from LUMI_MUSIC_DIRS, a chooser is open already, the pick is
    //                    no folder.
    //   "folders.remove" {"path"} -> {"folders": [...]}, stored and told to the module;
    //                    an error for a path that is not listed.
    //   "folders.rescan" {}  -> the module's status object (module call "rescan").
    //   A failed module call after a change does not undo it: the module reads the
    //   stored list at its next launch.
    //   "player.repeat"  {"mode": "off"|"all"|"one"} -> null
    //   "player.shuffle" {"on": bool} -> null
    //   "player.volume"  {"volume": 0..1, "muted": bool}, either may be missing -> null
    //   The "state" event and "player.state" carry "repeat", "shuffle", "volume" (the
    //   slider's value; the gain is its cube) and "muted".
    static const Row table[];

    void api(const Args&, const Reply&);
    void micRecord(const Args&, const Reply&);
    void youAuthKey(const Args&, const Reply&);
    void send(const Args&, const Reply&);
    void yandexList(const Args&, const Reply&);
    void authGet(const Args&, const Reply&);
    void authSet(const Args&, const Reply&);
    void deviceName(const Args&, const Reply&);
    void shareText(const Args&, const Reply&);
    void linkPending(const Args&, const Reply&);
    void storeLoad(const Args&, const Reply&);
    void storeSave(const Args&, const Reply&);
    void appTheme(const Args&, const Reply&);
    void playerSetQueue(const Args&, const Reply&);
    void playerEffects(const Args&, const Reply&);
    void netUnmetered(const Args&, const Reply&);
    void playerFade(const Args&, const Reply&);
    void playerTicks(const Args&, const Reply&);
    void playerLoop(const Args&, const Reply&);
    void playerUpdate(const Args&, const Reply&);
    void playerJump(const Args&, const Reply&);
    void playerToggle(const Args&, const Reply&);
    void playerNext(const Args&, const Reply&);
    void playerPrev(const Args&, const Reply&);
    void playerSeek(const Args&, const Reply&);
    void playerSpeed(const Args&, const Reply&);
    void playerSleep(const Args&, const Reply&);
    void playerRepeat(const Args&, const Reply&);
    void playerState(const Args&, const Reply&);
    void playerShuffle(const Args&, const Reply&);
    void playerVolume(const Args&, const Reply&);
    void foldersGet(const Args&, const Reply&);
    void foldersChoose(const Args&, const Reply&);
    void foldersRemove(const Args&, const Reply&);
    void foldersRescan(const Args&, const Reply&);
    // Stores the list and tells the module; `reply` then gets `value`.
    void changeFolders(const std::vector<std::string>& folders, json value, const Reply& reply);
    void offlineList(const Args&, const Reply&);
    void offlineDownload(const Args&, const Reply&);
    void offlineRemove(const Args&, const Reply&);
    // "app.notices" {} -> [texts]: what was found damaged at start and recovered, for
    // the listener; each text is handed out once.
    void appNotices(const Args&, const Reply&);
    // "app.quitReady" {} -> null: the page has written what it had pending after
    // the "quit" event; runs `onQuitReady`.
    void appQuitReady(const Args&, const Reply&);
    // "desktop.shortcut" {} -> {"keys": "Ctrl+Alt+S" | null (what starts recognition,
    // only when it really does), "grabbed": bool (the player's own hot key),
    // "canRegister": bool (GNOME's custom keybindings can take it), "command": the
    // command a system shortcut runs, "tray": bool (a tray host shows the item)}.
    void desktopShortcut(const Args&, const Reply&);
    // "desktop.registerShortcut" {} -> the same object, after adding Ctrl+Alt+S to
    // GNOME's custom keybindings; an error where that cannot be done.
    void desktopRegisterShortcut(const Args&, const Reply&);
    // Replies with the object above once the tray host has been asked.
    void replyShortcut(const Reply& reply);

    // Runs `go` on the main thread once the credential store's first read is over;
    // when that takes longer than a few seconds (a locked keyring waiting for its
    // password), `reply` gets the text that sign-in waits for the keyring instead.
    void afterKeyRead(const Reply& reply, std::function<void()> go);

    // A function that runs a task on the main thread unless the bridge is gone by
    // then; safe to call from any thread.
    std::function<void(std::function<void()>)> onMain() const;

    std::shared_ptr<Server> server_;
    std::shared_ptr<Helper> helper_;
    std::shared_ptr<Offline> offline_;
    std::shared_ptr<Player> player_;
    std::shared_ptr<Host> host_;
    Dispatcher& dispatcher_;
    std::shared_ptr<Bridge*> self_;  // what later completions hold, weakly
    const std::filesystem::path library_;
    std::optional<std::string> pendingLink_;
    bool ready_ = false;
    bool choosing_ = false;  // the folder chooser is open
};

}  // namespace lumi
