#pragma once

#include <functional>
#include <memory>

namespace lumi {

// The system-wide hot key Ctrl+Alt+S. On X11 it is grabbed through keybinder; on
// Wayland it is asked of the desktop's GlobalShortcuts portal where one is
// offered. A binding that fails is ignored: the key then does nothing. `pressed`
// runs on the main thread, later, never inside the platform's key handler.
// Main thread only.
class HotKey {
public:
    static constexpr const char* kAccelerator = "<Ctrl><Alt>s";  // keybinder's notation
    static constexpr const char* kTrigger = "CTRL+ALT+s";        // the portal's notation
    static constexpr const char* kShortcutId = "listen";

    // Automatic: keybinder on X11, the portal on Wayland. Portal: the portal on
    // any display (for tests of the portal conversation).
    enum class Route { Automatic, Portal };

    explicit HotKey(std::function<void()> pressed, Route route = Route::Automatic);
    ~HotKey();
    HotKey(const HotKey&) = delete;
    HotKey& operator=(const HotKey&) = delete;

    // Whether Ctrl+Alt+S reaches the player: grabbed on X11, or granted by the portal.
    bool bound() const { return grabbed_ || granted_; }
    // Runs when the portal grants the shortcut, later than construction.
    std::function<void()> changed;

private:
    struct Portal;

    void bindX11();
    void askPortal();
    void schedule();
    static void onKey(const char* keystring, void* data);

    std::function<void()> pressed_;
    bool grabbed_ = false;
    bool granted_ = false;
    std::shared_ptr<Portal> portal_;  // the portal's session, on Wayland
    std::shared_ptr<HotKey*> self_;  // what scheduled presses hold, weakly
};

}  // namespace lumi
