#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumi {

// Song recognition as a shortcut of the desktop itself, for sessions where the
// player can neither grab Ctrl+Alt+S (X11) nor ask the GlobalShortcuts portal for
// it: a custom keybinding of GNOME's media-keys settings that runs the command
// below. Only where that settings schema is installed. Main thread only.
namespace SystemShortcut {

// What the keybinding runs: hands the link to the running player (or starts it).
constexpr const char* kCommand = "lumitone lumitone://listen";
// The keys it is registered on, in GSettings' notation.
constexpr const char* kBinding = "<Control><Alt>s";

// Whether GNOME's custom keybindings can be written here.
bool available();
// The keys of a custom keybinding that runs kCommand (any of them, also one the
// user made by hand), as the desktop shows them ("Ctrl+Alt+S"); nothing when none
// runs it or the keys are empty.
std::optional<std::string> bound();
// Adds (or mends) our custom keybinding on kBinding; an error text when it cannot.
std::optional<std::string> registerBinding();

}  // namespace SystemShortcut

// Whether a tray (StatusNotifier) host is on the session bus: the watcher's name is
// owned and it says a host is registered. `done` runs once on the main thread.
void probeTrayHost(std::function<void(bool present)> done);

}  // namespace lumi
