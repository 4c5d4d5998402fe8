#pragma once

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace lumi::HapticHandler {

// The page's `window.__haptic()`, defined before any page script in the top frame.
// Linux desktops have no haptic device, so the pulse it asks for does nothing.
void install(WebKitUserContentManager* content);

inline constexpr const char* kScript =
    "window.__haptic = function () { window.webkit.messageHandlers.haptic.postMessage(1) }";

}  // namespace lumi::HapticHandler
