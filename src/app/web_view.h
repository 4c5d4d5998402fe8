#pragma once

#include "core/app_scheme.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace lumi {

class Bridge;

// The WebKitGTK view that shows the web UI: the "lumi" scheme, the "lumi" message
// handler with reply, the haptic handler, the single-scheme navigation policy and
// the reload after the web process ends.
class WebView {
public:
    struct Options {
        bool inspect = false;     // web inspector available
        bool automation = false;  // a WebDriver session may drive the view
    };

    WebView(std::shared_ptr<AppScheme> scheme, std::shared_ptr<Bridge> bridge, Options options);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    GtkWidget* widget() const;
    WebKitWebView* view() const { return view_; }
    Bridge& bridge() const { return *bridge_; }

    void load();  // lumi://app/index.html
    // Runs a line of script in the page; its result and errors are ignored.
    void evaluate(const std::string& script);

    // Called when the page asks to close its window (a WebDriver session ending).
    std::function<void()> onClose;

    static constexpr const char* kStartPage = "lumi://app/index.html";

    // Whether the web view may go to `uri`: only the application's own scheme.
    static bool allowed(const char* uri);

private:
    std::shared_ptr<AppScheme> scheme_;
    std::shared_ptr<Bridge> bridge_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace lumi
