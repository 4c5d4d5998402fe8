#pragma once

#include "playback/player.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace lumi {

class HotKey;

// One entry of the tray menu, as the menu is described before any widget is made.
struct TrayEntry {
    enum class Kind { Item, Separator };
    enum class Action { None, Toggle, Next, Previous, Recognize, OpenWindow };

    Kind kind = Kind::Item;
    std::string label;
    bool enabled = true;
    std::string icon;    // an icon name of the theme; empty: none
    bool image = false;  // shows the cover instead of an icon
    Action action = Action::None;

    bool operator==(const TrayEntry&) const = default;
};

// `text` whole when it has at most `limit` user-perceived characters (grapheme
// clusters), else its first `limit` - 1 of them and "…".
std::string shortened(const std::string& text, std::size_t limit = 36);

// The tray menu for what the player shows (none: nothing loaded); `shortcut` is the
// keys that start recognition, shown only when they really do (empty: none).
std::vector<TrayEntry> trayMenu(const std::optional<Player::NowShowing>& now, const std::string& shortcut);

// The cover as a `side` by `side` image drawn over the whole square, clipped to
// a rounded rectangle of corner radius `radius`; null when `bytes` is no image.
// The caller owns the result.
GdkPixbuf* roundedCover(const std::string& bytes, int side = 44, double radius = 8);

// The status item in the desktop's tray (a StatusNotifierItem) with its menu of
// the track now playing and the transport actions, and the global hot key
// Ctrl+Alt+S that starts song recognition. The menu is rebuilt whenever the
// record the player shows changes, since tray hosts give no reliable notice
// before they open it. Without a tray host the item simply is not shown.
// Main thread only.
class MenuBar {
public:
    MenuBar(std::shared_ptr<Player> player, std::function<void()> listen, std::function<void()> show);
    ~MenuBar();
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    // Rebuilds the menu soon when the player's record then differs from the one shown.
    void refresh();
    // The keys that start recognition, as shown ("Ctrl+Alt+S"): the player's own hot
    // key when bound, else a system shortcut that runs the listen link; "" for none.
    std::string shortcut() const;
    // Whether the player's own hot key is bound (X11 grab or portal).
    bool hotKeyBound() const;
    // The system shortcut changed: the menu's label follows.
    void shortcutChanged();

    // The menu handed to the tray item.
    GtkWidget* menu() const { return menu_; }

    // The actions of the menu items.
    void toggle();
    void next();
    void previous();
    void openWindow();
    void recognize();

private:
    // What a built menu was made from: a change of any of these rebuilds it.
    struct Shown {
        std::string title;
        std::string artist;
        std::shared_ptr<const Player::Artwork> cover;  // kept, so the address is not reused
        bool playing = false;
        std::string shortcut;
        bool operator==(const Shown&) const = default;
    };

    void rebuild(const std::optional<Player::NowShowing>& now);
    void registerHotKey();
    void run(TrayEntry::Action action);

    AppIndicator* item_ = nullptr;
    std::shared_ptr<Player> player_;
    std::function<void()> listen_;
    std::function<void()> show_;
    std::unique_ptr<HotKey> hotKey_;
    GtkWidget* menu_ = nullptr;
    // The rounded cover last made, and the artwork it was made from: a rebuild
    // for play or pause keeps it instead of decoding the cover again.
    GdkPixbuf* coverImage_ = nullptr;
    std::shared_ptr<const Player::Artwork> coverFor_;
    bool built_ = false;
    bool refreshing_ = false;  // a rebuild is scheduled
    std::optional<Shown> shown_;
    std::shared_ptr<MenuBar*> self_;  // what the player's watcher holds, weakly
};

}  // namespace lumi
