/*
 * Hosts the WebKit view for the player's page, answers its lumi: requests from AppScheme and
 * connects it to the Bridge. A page message passes through onMessage to Bridge::receive with a
 * Reply that settles the page's promise; in the other direction, evaluate runs script in the page.
 * onPolicy limits navigation to the lumi scheme, and onMessage takes a message's origin from the
 * view's address. The constructor registers the scheme and message handlers before it creates the
 * view, and load starts the page afterwards. The destructor disconnects the handlers that hold
 * this object.
 */
#include "app/web_view.h"

#include "app/bridge.h"
#include "app/haptic.h"
#include "app/rendering.h"

#include <webkit2/webkit2.h>

#include <cstring>

namespace lumi {

namespace {

std::string schemeOf(const char* uri) {
    if (!uri) return {};
    const char* colon = std::strchr(uri, ':');
    return colon ? std::string(uri, colon) : std::string();
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* scheme = static_cast<AppScheme*>(data);
    auto response = scheme->serve(webkit_uri_scheme_request_get_uri(request));
    if (!response) {
        // A request has to be finished even when there is nothing to serve, or the page would wait
        // for it.
        GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                                            "The file does not exist");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Read before the move below, which leaves the old string's length unspecified.
    gsize size = response->body.size();
    // GBytes uses the string's storage without copying it, so the string lives on the heap and is
    // deleted when the last reference to the bytes goes.
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    // The response holds the stream and the stream holds the bytes, so the local references can go
    // early.
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, 200, "OK");
    webkit_uri_scheme_response_set_content_type(answer, response->contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending, unlike replacing, keeps repeated header names. Only the body was moved out of the
    // response, so its headers and content type are still intact.
    for (const auto& [name, value] : response->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
}

// Returning TRUE tells WebKit that the answer comes through the reply object, at once or later.
gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    // Messages carry no frame origin here. Navigation is confined to "lumi" in every
    // frame, so the page's own scheme is the origin of anything that can post.
    std::string origin = schemeOf(webkit_web_view_get_uri(self->view()));
    char* text = jsc_value_to_json(value, 0);
    std::string body = text ? text : "";
    g_free(text);

    // The context and the reply are lent for the length of this signal. The references taken here
    // keep them usable for an answer that comes after it returns.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // Whichever of the two sinks answers lets go of the context and the reply.
    auto finish = [context, reply](const std::string& encoded) {
        // Text that is empty or gives no value rejects the page's promise with "bad reply";
        // {"ok":true} resolves it with an object.
        JSCValue* out = encoded.empty() ? nullptr : jsc_value_new_from_json(context, encoded.c_str());
        if (out) {
            webkit_script_message_reply_return_value(reply, out);
            g_object_unref(out);
        } else {
            webkit_script_message_reply_return_error_message(reply, "bad reply");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    // The first sink takes a JSON value or an error, the second takes text that is already
    // encoded. Copies of these lambdas share plain pointers and add no references, so exactly one
    // call in total may release them.
    Reply answer(
        [context, reply, finish](std::optional<json> result, std::optional<std::string> error) {
            if (error) {
                webkit_script_message_reply_return_error_message(reply, error->c_str());
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
                return;
            }
            std::string encoded;
            try {
                // Reached without an error, so result must hold a value. dump() throws on strings
                // that are not valid UTF-8; the catch turns that into a "bad reply" instead of
                // letting an exception escape.
                encoded = result->dump();
            } catch (const json::exception&) {
                encoded.clear();
            }
            finish(encoded);
        },
        finish);
    self->bridge().receive(origin, body, std::move(answer));
    return TRUE;
}

gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        // A navigation without a request counts as a null address and is refused, just like an
        // https one.
        if (WebView::allowed(request ? webkit_uri_request_get_uri(request) : nullptr))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Links that ask for a new window end here, whatever their address.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
    default:
        return FALSE;
    }
}

}  // namespace

// The scheme has to match exactly, so "lumi2:" is refused, and so is null.
bool WebView::allowed(const char* uri) { return schemeOf(uri) == "lumi"; }

WebView::WebView(std::shared_ptr<AppScheme> scheme, std::shared_ptr<Bridge> bridge, Options options)
    : scheme_(std::move(scheme)), bridge_(std::move(bridge)) {
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The script has to be in the content manager before a page loads, as it is injected at
    // document start.
    HapticHandler::install(content);

    webkit_web_context_register_uri_scheme(context, "lumi", serveScheme, scheme_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure and CORS-enabled, so module scripts and fetch work from lumi:// pages.
    webkit_security_manager_register_uri_scheme_as_secure(security, "lumi");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lumi");

    // The variant with a reply makes postMessage return a promise in the page, which onMessage
    // settles.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumi", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::lumi", G_CALLBACK(onMessage), this);

    // The context, content manager and automation flag can be given only at construction, hence
    // g_object_new.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", options.automation, nullptr));
    g_object_unref(content);
    // A new widget starts with a floating reference. Sinking it gives this class a reference of
    // its own, which the destructor releases.
    g_object_ref_sink(view_);
    if (options.automation) {
        // A WebDriver session drives this one view: it is the browsing context that
        // the session asks for.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "Lumitone");
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) {
                                                  return static_cast<WebKitWebView*>(v);
                                              }),
                                              view);
                         }),
                         view_);
    }

    // Fully transparent, so where the page paints nothing the window's own background shows.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options.inspect);
    // Only on request for now: without compositing, some WebDriver-driven runs of the
    // window stall (the screens test), so WebKit's own default stays.
    if (const char* wanted = g_getenv("LUMITONE_COMPOSITING"))
        webkit_settings_set_hardware_acceleration_policy(settings, chooseCompositing(wanted, hasRenderNode()) ==
                                                                           Compositing::Always
                                                                       ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // no new windows
                     }),
                     nullptr);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                         // After its web process ends, the view has no page left. Loading the
                         // start page begins a new process, and what the old page held in memory
                         // is gone.
                         webkit_web_view_load_uri(view, kStartPage);
                     }),
                     nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* self = static_cast<WebView*>(data);
                         // onClose is looked up when the page closes, so it can be set after
                         // construction or left empty.
                         if (self->onClose) self->onClose();
                     }),
                     this);
}

WebView::~WebView() {
    // A container can hold its own reference to the view and keep it alive past this object, so
    // the handlers with this as their data are removed first. The remaining handlers on the view
    // do not use this object.
    g_signal_handlers_disconnect_matched(webkit_web_view_get_user_content_manager(view_), G_SIGNAL_MATCH_DATA, 0, 0,
                                         nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(view_);
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(view_); }

void WebView::load() { webkit_web_view_load_uri(view_, kStartPage); }

void WebView::evaluate(const std::string& script) {
    // The length is passed, so the script need not end at a null byte. With no callback, neither
    // its result nor a script error is reported to the caller.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace lumi
