/*
 * Builds the window around the given content, lays the drag strip over its top edge, and keeps the
 * window's size, place and maximised state in the settings. The constructor restores the saved
 * frame, then connects the signals that report later changes. Moves, resizes and state changes go
 * to frameChanged, which restarts a timer that ends in saveFrame; closing the window saves at
 * once. frame_ carries the last normal size and place between these steps, and frameFrom and
 * frameJson convert it from and to JSON. The strip's event handlers share one Strip, owned by the
 * strip's event box.
 */
#include "app/main_window.h"

#include "core/settings.h"

#include <gtk/gtk.h>

#include <cmath>

namespace lumi {

namespace {

// The .lumi-strip rules match through the class that makeStrip puts on its box. The provider is
// installed for the whole screen, so the last rule reaches any window of this program with the
// solid-csd class.
constexpr const char* kCss = R"(
.lumi-strip headerbar {
  background: transparent; border: none; box-shadow: none;
  min-height: 28px; padding: 0 6px; margin: 0;
}
.lumi-strip headerbar button {
  min-height: 22px; min-width: 22px; padding: 0; margin: 3px 1px;
  background: transparent; border-color: transparent; box-shadow: none;
}
.lumi-strip headerbar button:hover { background: alpha(currentColor, 0.12); }
.lumi-strip headerbar button:active, .lumi-strip headerbar button:checked { background: alpha(currentColor, 0.2); }
/* Without a compositor GTK frames the window solidly; keep that frame to a hairline. */
window.solid-csd decoration { padding: 1px; margin: 0; border-radius: 0; box-shadow: inset 0 0 0 1px alpha(black, 0.35); }
)";

// Drag strip input: a press and a move past the drag threshold moves the window,
// a double click toggles maximise, a right click opens the window menu.
struct Strip {
    GtkWindow* window;
    bool pressed = false;
    // Where the press happened, in root coordinates, which is what the window move expects.
    double x = 0, y = 0;
    guint32 time = 0;
    GdkDevice* device = nullptr;  // the pointer that pressed; owned by the display
};

// TRUE ends the event here; FALSE, for other buttons, lets it travel on up the widget tree.
gboolean onPress(GtkWidget*, GdkEventButton* event, Strip* strip) {
    if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS) {
        gdk_window_show_window_menu(gtk_widget_get_window(GTK_WIDGET(strip->window)), reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (event->type == GDK_2BUTTON_PRESS) {
        // GDK sends the second plain press before the double-click event, so a drag has just been
        // armed. Without this, a slight movement would start dragging the window being toggled.
        strip->pressed = false;
        if (gtk_window_is_maximized(strip->window)) gtk_window_unmaximize(strip->window);
        else gtk_window_maximize(strip->window);
        return TRUE;
    }
    // Single and triple presses start a possible drag.
    strip->pressed = true;
    strip->x = event->x_root;
    strip->y = event->y_root;
    strip->time = event->time;
    strip->device = gdk_event_get_device(reinterpret_cast<GdkEvent*>(event));
    return TRUE;
}

gboolean onMotion(GtkWidget* widget, GdkEventMotion* event, Strip* strip) {
    // The button mask is checked as well, because pressed can be stale if the release was
    // delivered elsewhere.
    if (!strip->pressed || !(event->state & GDK_BUTTON1_MASK)) return FALSE;
    // Only the distance counts, hence the zero start point. With a threshold of 8, a press at x
    // 500 and a pointer at 505 is still a click; at 509 the move begins.
    if (!gtk_drag_check_threshold(widget, 0, 0, static_cast<int>(event->x_root - strip->x),
                                  static_cast<int>(event->y_root - strip->y)))
        return TRUE;
    // Cleared before the move starts: the window manager takes over the pointer then, and the
    // release may not come back to onRelease.
    strip->pressed = false;
    // The move goes with the device that pressed (on Wayland the compositor checks
    // it against the press): a display without a default seat has no other.
    GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(strip->window));
    if (!toplevel || !strip->device) return TRUE;
    // The move starts from the press point, not from where the threshold was passed, so the window
    // stays under the pointer where it was grabbed.
    gdk_window_begin_move_drag_for_device(toplevel, strip->device, GDK_BUTTON_PRIMARY, static_cast<int>(strip->x),
                                          static_cast<int>(strip->y), event->time);
    return TRUE;
}

gboolean onRelease(GtkWidget*, GdkEventButton*, Strip* strip) {
    strip->pressed = false;
    return FALSE;
}

GtkWidget* makeStrip(GtkWindow* window, GMenuModel* menu) {
    GtkWidget* box = gtk_event_box_new();
    // Without a visible window the box takes input but paints nothing, so the page shows through.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
    // Full width but aligned to the top, so the page below the strip keeps its own input.
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_halign(box, GTK_ALIGN_FILL);
    gtk_widget_set_size_request(box, -1, MainWindow::kStrip);
    gtk_widget_set_name(box, "drag-strip");
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "lumi-strip");

    // A header bar that is not the title bar still shows the desktop's window
    // buttons in the order its decoration layout asks for.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), nullptr);
    GtkWidget* button = gtk_menu_button_new();
    gtk_widget_set_name(button, "main-menu");
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, "Меню");
    // A click on the menu button leaves the keyboard focus where it was.
    gtk_widget_set_focus_on_click(button, FALSE);
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menu);
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_MENU));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    gtk_container_add(GTK_CONTAINER(box), bar);

    auto* strip = new Strip{window};
    // The handlers get a raw pointer. Tying the struct to the box that emits their signals keeps
    // it alive as long as they can run.
    g_object_set_data_full(G_OBJECT(box), "lumi-strip", strip, [](gpointer p) { delete static_cast<Strip*>(p); });
    g_signal_connect(box, "button-press-event", G_CALLBACK(onPress), strip);
    g_signal_connect(box, "motion-notify-event", G_CALLBACK(onMotion), strip);
    g_signal_connect(box, "button-release-event", G_CALLBACK(onRelease), strip);
    return box;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, GtkWidget* content, GMenuModel* menu, Settings& settings,
                       Dispatcher& dispatcher)
    : window_(GTK_WINDOW(gtk_application_window_new(app))), settings_(settings), dispatcher_(dispatcher) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_window_set_title(window_, "Lumitone");
    gtk_window_set_icon_name(window_, "lumitone");
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    // An empty title bar: the desktop draws no frame, GTK keeps the resize edges.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(titlebar, -1, 0);
    gtk_window_set_titlebar(window_, titlebar);

    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkWidget* overlay = gtk_overlay_new();
    // The content is the overlay's main child and fills the window; the strip added next lies over
    // it and takes no space from it.
    gtk_container_add(GTK_CONTAINER(overlay), content);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), makeStrip(window_, menu));
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    // Shows the children only. The window itself stays hidden until present().
    gtk_widget_show_all(overlay);

    // Runs before the window is first shown, since the default size counts only then, and before
    // the handlers below can react to it.
    restoreFrame();

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, MainWindow* self) {
                         // Size and place are read while the window is still on screen. The TRUE
                         // below also stops GTK's default handler, which would destroy the window.
                         self->saveFrame();
                         gtk_widget_hide(widget);
                         return TRUE;  // the player keeps running
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, MainWindow* self) {
                         // Configure events report both moves and resizes. FALSE lets GTK do its
                         // own handling afterwards.
                         self->frameChanged();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, MainWindow* self) {
                         self->frameChanged();
                         return FALSE;
                     }),
                     this);
}

// Also brings back a window that closing has hidden.
void MainWindow::present() { gtk_window_present(window_); }

void MainWindow::setDark(bool dark) {
    // Setting it restyles every widget even when nothing changes, which holds up
    // the page for tens of milliseconds; so only a real change is passed on.
    GtkSettings* settings = gtk_settings_get_default();
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (static_cast<bool>(now) != dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Width and height are required, the rest is optional. For example, width 300, height 900 and x 50
// without y give a 400 by 900 frame, not positioned and not maximised.
std::optional<MainWindow::Frame> MainWindow::frameFrom(const nlohmann::json& saved) {
    if (!saved.is_object()) return std::nullopt;
    auto number = [&](const char* key) -> std::optional<int> {
        auto it = saved.find(key);
        if (it == saved.end() || !it->is_number()) return std::nullopt;
        double v = it->get<double>();
        // Checked before the cast, because converting a double outside the range of int is
        // undefined. NaN needs isfinite, as it would pass the comparison.
        if (!std::isfinite(v) || std::abs(v) > 100000) return std::nullopt;
        return static_cast<int>(v);
    };
    auto width = number("width"), height = number("height");
    if (!width || !height) return std::nullopt;
    Frame frame;
    frame.width = std::max(*width, kMinWidth);
    frame.height = std::max(*height, kMinHeight);
    auto x = number("x"), y = number("y");
    if (x && y) {
        frame.x = *x;
        frame.y = *y;
        frame.positioned = true;
    }
    auto maximized = saved.find("maximized");
    // The type is tested first, since get<bool>() throws on a value of another type.
    frame.maximized = maximized != saved.end() && maximized->is_boolean() && maximized->get<bool>();
    return frame;
}

nlohmann::json MainWindow::frameJson(const Frame& frame) {
    nlohmann::json out{{"width", frame.width}, {"height", frame.height}, {"maximized", frame.maximized}};
    // An unknown place is left out rather than written as 0, 0, so frameFrom reads it back as not
    // positioned.
    if (frame.positioned) {
        out["x"] = frame.x;
        out["y"] = frame.y;
    }
    return out;
}

void MainWindow::restoreFrame() {
    auto saved = frameFrom(settings_.get("main"));
    if (!saved) {
        gtk_window_set_default_size(window_, kWidth, kHeight);
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        // frame_ needs a real size even here: if the window is maximised before its first save,
        // saveFrame takes the normal size from it.
        frame_ = Frame{0, 0, kWidth, kHeight, false, false};
        return;
    }
    frame_ = *saved;
    gtk_window_set_default_size(window_, frame_.width, frame_.height);
    // Only reuse a position that still shows the window's top on some monitor.
    GdkDisplay* display = gdk_display_get_default();
    bool visible = false;
    for (int i = 0; frame_.positioned && i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        // Tests the strip alone, as that is the part the user can drag. With one work area 1920
        // wide, x 1950 gives no overlap and the window is centred; at x 1900 a sliver of 20 pixels
        // is enough to keep the place.
        GdkRectangle top{frame_.x, frame_.y, frame_.width, kStrip}, overlap;
        visible = visible || gdk_rectangle_intersect(&area, &top, &overlap);
    }
    if (visible) gtk_window_move(window_, frame_.x, frame_.y);
    else gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // The normal size is set first, so leaving the maximised state has a size to return to.
    if (frame_.maximized) gtk_window_maximize(window_);
}

void MainWindow::frameChanged() {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    // Resizing sends a stream of events; write once it settles.
    dispatcher_.cancel(saveTimer_);
    // Events at 0, 200 and 400 ms lead to one write at about 900 ms.
    saveTimer_ = dispatcher_.after(std::chrono::milliseconds(500), [this] {
        // The timer has fired, so its id is dropped before saveFrame would cancel it.
        saveTimer_ = 0;
        saveFrame();
    });
}

void MainWindow::saveFrame() {
    dispatcher_.cancel(saveTimer_);
    saveTimer_ = 0;
    // An unrealised window has no real geometry yet, and saving it would overwrite the good frame.
    if (!gtk_widget_get_realized(GTK_WIDGET(window_))) return;
    Frame frame = frame_;
    // While maximised, the size and place stay those in frame_: a 1160 by 780 window is saved as
    // 1160 by 780 with maximized true, not with the size of the monitor.
    frame.maximized = gtk_window_is_maximized(window_);
    if (!frame.maximized) {
        // The size and place to come back to when the window is not maximised.
        gtk_window_get_size(window_, &frame.width, &frame.height);
        gtk_window_get_position(window_, &frame.x, &frame.y);
        frame.positioned = true;
    }
    frame_ = frame;
    nlohmann::json value = frameJson(frame);
    // State events also come for changes such as focus, which leave the frame as it was; those
    // cause no write.
    if (settings_.get("main") != value) settings_.set("main", value);
}

}  // namespace lumi
