/*
 * Shows a tray indicator whose menu drives the player, and keeps that menu in step with the
 * current track. Reports from the player and from the hot key lead to refresh(), which queues an
 * idle call to rebuild(); that compares the new state with shown_ and recreates the items when it
 * differs. trayMenu() decides the entries from plain values, rebuild() makes widgets of them, and
 * a chosen item comes back through run(). Watchers and queued calls hold self_ weakly, so they do
 * nothing after destruction.
 */
#include "desktop/menu_bar.h"

#include "desktop/hot_key.h"
#include "desktop/system_shortcut.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

namespace lumi {

namespace {

constexpr const char* kIcon = "audio-x-generic-symbolic";
constexpr const char* kActionKey = "lumitone-tray-action";

}  // namespace

// Counts grapheme clusters, so a letter with its combining accent is not split. Text of up to
// `limit` clusters comes back unchanged; a longer one keeps limit - 1 and gets an ellipsis. With
// limit 5, "abcdefg" sets keepEnd to 4 at the fourth cluster and is cut at the sixth, giving
// "abcd…". A limit of 0 means no limit, and if ICU fails the text is returned whole.
std::string shortened(const std::string& text, std::size_t limit) {
    if (limit == 0) return text;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) return text;
    clusters->setText(unicode);
    // The end of the cluster that would be kept before the ellipsis, and whether
    // more than `limit` clusters follow the start.
    std::int32_t keepEnd = 0;
    std::size_t count = 0;
    for (std::int32_t end = clusters->next(); end != icu::BreakIterator::DONE; end = clusters->next()) {
        ++count;
        if (count == limit - 1) keepEnd = end;
        // Stops at the first cluster too many, so the rest of a long text is not walked. With
        // limit 1 keepEnd is still 0 and only the ellipsis is left.
        if (count > limit) {
            std::string cut;
            // keepEnd counts UTF-16 units, not bytes of `text`, so the cut is made in the ICU
            // string and then converted.
            unicode.tempSubString(0, keepEnd).toUTF8String(cut);
            return cut + "\u2026";
        }
    }
    return text;
}

// Works from its arguments alone and touches no widget. With a track there are 8 entries; without
// one the title and its separator are left out, giving 6, and the three playback entries stay
// visible but disabled, with no action.
std::vector<TrayEntry> trayMenu(const std::optional<Player::NowShowing>& now, const std::string& shortcut) {
    using Kind = TrayEntry::Kind;
    using Action = TrayEntry::Action;
    std::vector<TrayEntry> entries;
    const bool loaded = now.has_value();
    if (loaded) {
        // The image flag asks rebuild() for the cover. The icon name is empty, so a track without
        // a cover shows text only.
        entries.push_back({Kind::Item, shortened(now->title) + "\n" + shortened(now->artist), true, "",
                           now->cover != nullptr, Action::OpenWindow});
        entries.push_back({Kind::Separator, "", true, "", false, Action::None});
    }
    const bool playing = loaded && now->playing;
    entries.push_back({Kind::Item, playing ? "Пауза" : "Играть", loaded,
                       playing ? "media-playback-pause-symbolic" : "media-playback-start-symbolic", false,
                       loaded ? Action::Toggle : Action::None});
    entries.push_back({Kind::Item, "Следующая", loaded, "media-skip-forward-symbolic", false,
                       loaded ? Action::Next : Action::None});
    entries.push_back({Kind::Item, "Предыдущая", loaded, "media-skip-backward-symbolic", false,
                       loaded ? Action::Previous : Action::None});
    entries.push_back({Kind::Separator, "", true, "", false, Action::None});
    entries.push_back({Kind::Item, shortcut.empty() ? "Узнать песню" : "Узнать песню   " + shortcut, true, "audio-input-microphone-symbolic", false,
                       Action::Recognize});
    entries.push_back({Kind::Item, "Открыть Lumitone", true, "window-restore-symbolic", false, Action::OpenWindow});
    return entries;
}

// Returns a new pixbuf that the caller must unref, or null for empty or undecodable bytes or a
// side that is not positive. An image that is not square is stretched to fit.
GdkPixbuf* roundedCover(const std::string& bytes, int side, double radius) {
    if (bytes.empty() || side <= 0) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;  // closed even after a failed write
    GdkPixbuf* source = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    GdkPixbuf* scaled = source ? gdk_pixbuf_scale_simple(source, side, side, GDK_INTERP_BILINEAR) : nullptr;
    // source belongs to the loader, so the loader is released only after scaling has made a
    // separate copy.
    g_object_unref(loader);
    if (!scaled) return nullptr;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(surface);
    // Capped at half the side, beyond which the corner arcs would overlap: side 16 with radius 10
    // gives r = 8, a full circle.
    const double s = side, r = std::min(radius, s / 2);
    cairo_new_sub_path(cr);
    // Clockwise from the top right corner. cairo joins each arc to the end of the one before with
    // a straight line, which draws the edges.
    cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_clip(cr);
    gdk_cairo_set_source_pixbuf(cr, scaled, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    GdkPixbuf* rounded = gdk_pixbuf_get_from_surface(surface, 0, 0, side, side);
    cairo_surface_destroy(surface);
    g_object_unref(scaled);
    return rounded;
}

MenuBar::MenuBar(std::shared_ptr<Player> player, std::function<void()> listen, std::function<void()> show)
    : player_(std::move(player)),
      listen_(std::move(listen)),
      show_(std::move(show)),
      self_(std::make_shared<MenuBar*>(this)) {
    item_ = app_indicator_new("lumitone", kIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(item_, kIcon, "Lumitone");
    app_indicator_set_title(item_, "Lumitone");

    // Before the first menu, whose label says whether the hot key was bound.
    registerHotKey();
    menu_ = gtk_menu_new();
    // A new menu has a floating reference; taking it makes the menu ours until the destructor's
    // unref.
    g_object_ref_sink(menu_);
    rebuild(player_->nowShowing());
    app_indicator_set_menu(item_, GTK_MENU(menu_));
    app_indicator_set_status(item_, APP_INDICATOR_STATUS_ACTIVE);

    std::weak_ptr<MenuBar*> weak = self_;
    // The player is shared and can outlive the menu bar, so the watcher goes through self_ instead
    // of `this`.
    player_->watch([weak] {
        if (auto self = weak.lock()) (*self)->refresh();
    });
}

MenuBar::~MenuBar() {
    // First, so that reports and idle calls still to come find nothing. The indicator is then
    // released before the menu it shows; destroying the menu also removes the items, whose
    // handlers hold a bare `this`.
    self_.reset();
    hotKey_.reset();
    g_object_unref(item_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    if (coverImage_) g_object_unref(coverImage_);
}

void MenuBar::registerHotKey() {
    std::weak_ptr<MenuBar*> weak = self_;
    hotKey_ = std::make_unique<HotKey>([weak] {
        if (auto self = weak.lock()) (*self)->recognize();
    });
    // Early enough for the portal, whose grant arrives later from the main loop. An X11 grab is
    // settled inside the HotKey constructor and needs no call: the first rebuild() reads it.
    hotKey_->changed = [weak] {
        if (auto self = weak.lock()) (*self)->shortcutChanged();
    };
}

bool MenuBar::hotKeyBound() const { return hotKey_ && hotKey_->bound(); }

// The application's own binding wins, then whatever SystemShortcut reports. Empty means neither,
// and the menu then names no keys.
std::string MenuBar::shortcut() const {
    if (hotKeyBound()) return "Ctrl+Alt+S";
    return SystemShortcut::bound().value_or("");
}

void MenuBar::shortcutChanged() {
    // Forces the rebuild: without a track shown_ is empty both before and after, so the comparison
    // would miss the new key label.
    built_ = false;
    refresh();
}

void MenuBar::refresh() {
    // Later, not inside the player's report: an action chosen in the menu changes
    // the player while its item is still being activated, and a burst of reports
    // comes down to one look at the record.
    if (refreshing_) return;
    refreshing_ = true;
    auto* weak = new std::weak_ptr<MenuBar*>(self_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<MenuBar*>*>(data)->lock()) {
                MenuBar* bar = *self;
                // Cleared before the rebuild, so a report arriving during it queues another look
                // instead of being dropped.
                bar->refreshing_ = false;
                // The state is read now, not when the report came, so a burst ends with the latest
                // one on show.
                bar->rebuild(bar->player_->nowShowing());
            }
            return G_SOURCE_REMOVE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<MenuBar*>*>(data); });
}

void MenuBar::rebuild(const std::optional<Player::NowShowing>& now) {
    std::optional<Shown> shown;
    std::string keys = shortcut();
    if (now) shown = Shown{now->title, now->artist, now->cover, now->playing, keys};
    // Every change of the menu goes out to the tray host, so an unchanged record
    // (the player reports many times a second while playing) leaves it alone.
    if (built_ && shown == shown_) return;
    // Kept apart from shown_, because an empty shown_ is also the valid state for no track, and
    // the first call has to build the menu even then.
    built_ = true;
    shown_ = std::move(shown);

    // The list is a copy of the menu's own, so items can be destroyed while walking it; freeing it
    // afterwards frees only the list.
    GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* child = old; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(old);

    for (const TrayEntry& entry : trayMenu(now, keys)) {
        GtkWidget* widget = nullptr;
        if (entry.kind == TrayEntry::Kind::Separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            // The tray's menu travels over D-Bus, and its GTK parser takes item
            // images only from image menu items that always show them.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            widget = gtk_image_menu_item_new_with_label(entry.label.c_str());
            GtkWidget* image = nullptr;
            if (entry.image && now && now->cover) {
                // The cover is decoded again only when it is a different one, so pausing reuses
                // the picture. coverFor_ is set even when decoding gives null, so a bad image is
                // not retried at each rebuild.
                if (coverFor_ != now->cover) {
                    if (coverImage_) g_object_unref(coverImage_);
                    coverImage_ = roundedCover(now->cover->bytes);
                    coverFor_ = now->cover;
                }
                if (coverImage_) image = gtk_image_new_from_pixbuf(coverImage_);
            } else if (!entry.icon.empty()) {
                image = gtk_image_new_from_icon_name(entry.icon.c_str(), GTK_ICON_SIZE_MENU);
            }
            if (image) {
                gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image);
                gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            gtk_widget_set_sensitive(widget, entry.enabled);
            if (entry.action != TrayEntry::Action::None) {
                // The action rides on the item as an integer, so one handler serves all items that
                // have an action.
                g_object_set_data(G_OBJECT(widget), kActionKey, GINT_TO_POINTER(static_cast<int>(entry.action)));
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                                     auto action = static_cast<TrayEntry::Action>(
                                         GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kActionKey)));
                                     static_cast<MenuBar*>(data)->run(action);
                                 }),
                                 this);
            }
        }
        // Everything is set before the item joins the menu: the D-Bus side reads
        // the item once, when it is inserted.
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
}

void MenuBar::run(TrayEntry::Action action) {
    // No default case, so a compiler can warn when a new action is not handled here.
    switch (action) {
    case TrayEntry::Action::Toggle: return toggle();
    case TrayEntry::Action::Next: return next();
    case TrayEntry::Action::Previous: return previous();
    case TrayEntry::Action::Recognize: return recognize();
    case TrayEntry::Action::OpenWindow: return openWindow();
    case TrayEntry::Action::None: return;
    }
}

void MenuBar::toggle() { player_->toggle(); }

void MenuBar::next() { player_->step(1, false); }

void MenuBar::previous() { player_->previous(); }

void MenuBar::openWindow() {
    if (show_) show_();
}

// Reached from both the menu and the hot key. The window is shown before listening starts; either
// callback may be empty and is then skipped.
void MenuBar::recognize() {
    if (show_) show_();
    if (listen_) listen_();
}

}  // namespace lumi
