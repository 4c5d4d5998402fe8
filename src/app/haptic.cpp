/*
 * Gives the page a callable haptic function whose messages end in an empty handler, so page code
 * can call it here without failing.
 */
#include "app/haptic.h"

#include <webkit2/webkit2.h>

namespace lumi::HapticHandler {

void install(WebKitUserContentManager* content) {
    // Registering the name creates window.webkit.messageHandlers.haptic, the object that kScript
    // posts to.
    webkit_user_content_manager_register_script_message_handler(content, "haptic");
    g_signal_connect(content, "script-message-received::haptic",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {}), nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace lumi::HapticHandler
