#pragma once

#include "app/bridge.h"
#include "core/dispatcher.h"

#include <nlohmann/json.hpp>

#include <optional>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GMenuModel GMenuModel;

namespace lumi {

class Settings;

// The frameless main window: the web view fills it up to the top edge, with a
// 28-pixel drag strip over the page that moves the window, toggles maximise on a
// double click, opens the window menu on a right click and holds the main menu and
// the desktop's window buttons. Closing it only hides it.
class MainWindow final : public ThemedWindow {
public:
    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
        bool positioned = false;  // x and y are known
        bool maximized = false;
    };

    static constexpr int kWidth = 1160, kHeight = 780;
    static constexpr int kMinWidth = 400, kMinHeight = 640;
    static constexpr int kStrip = 28;

    MainWindow(GtkApplication* app, GtkWidget* content, GMenuModel* menu, Settings& settings, Dispatcher& dispatcher);

    GtkWindow* window() const { return window_; }
    void present();
    void setDark(bool dark) override;

    // The saved frame under "main", or nothing when it is missing or unusable.
    static std::optional<Frame> frameFrom(const nlohmann::json& saved);
    static nlohmann::json frameJson(const Frame& frame);

    // Writes the frame now, instead of after its half-second pause.
    void saveFrame();

private:
    void restoreFrame();
    void frameChanged();

    GtkWindow* window_;
    Settings& settings_;
    Dispatcher& dispatcher_;
    Dispatcher::TimerId saveTimer_ = 0;
    Frame frame_;
};

}  // namespace lumi
