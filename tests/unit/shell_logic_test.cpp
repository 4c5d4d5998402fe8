/*
 * Checks the small decisions of the desktop shell that need no window: which link to open, which
 * addresses the web view may load, whether a saved window frame is usable and what the device is
 * called. Each test calls static functions directly with plain values and shares no state with the
 * others, so their order is free. Unusable input has to come back as null, false or empty.
 */
#include "app/app_delegate.h"
#include "app/gtk_host.h"
#include "app/main_window.h"
#include "app/web_view.h"

#include <gtest/gtest.h>

namespace lumi {
namespace {

TEST(DeepLinks, FirstLumitoneLinkWins) {
    using Uris = std::vector<std::string>;
    struct Case {
        Uris uris;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {{"https://x.example/", "lumitone://listen"}, "lumitone://listen"},
        {{"lumitone://a", "lumitone://b"}, "lumitone://a"},
        {{"LUMITONE://listen"}, nullptr},
        {{"lumitones://x", "file:///tmp/lumitone"}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        const std::string* link = AppDelegate::firstLink(c.uris);
        EXPECT_EQ(link ? *link : "(none)", c.expected ? c.expected : "(none)");
    }
}

TEST(Navigation, OnlyTheAppSchemeIsAllowed) {
    EXPECT_TRUE(WebView::allowed("lumi://app/index.html"));
    EXPECT_TRUE(WebView::allowed("lumi://app/other.html#x"));
    for (const char* uri : {"https://example.com/", "file:///etc/passwd", "about:blank", "data:text/html,x",
                            "javascript:alert(1)", "LUMI://app/index.html", "lumix://app/", "", "lumi"})
        EXPECT_FALSE(WebView::allowed(uri)) << uri;
    EXPECT_FALSE(WebView::allowed(nullptr));
}

TEST(WindowFrame, SavedFramesAreCheckedBeforeUse) {
    auto frame = MainWindow::frameFrom(json{{"x", 10}, {"y", 20}, {"width", 900}, {"height", 700}, {"maximized", true}});
    ASSERT_TRUE(frame);
    EXPECT_EQ(MainWindow::frameJson(*frame), json({{"x", 10}, {"y", 20}, {"width", 900}, {"height", 700}, {"maximized", true}}));
    // Too small grows to the minimum; no position stays unpositioned.
    auto small = MainWindow::frameFrom(json{{"width", 100}, {"height", 100}});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, MainWindow::kMinWidth);
    EXPECT_EQ(small->height, MainWindow::kMinHeight);
    EXPECT_FALSE(small->positioned);
    EXPECT_FALSE(small->maximized);
    // Width and height must both be there as numbers, and 1e300 is refused as no usable size.
    for (const json& bad : {json(), json("main"), json{{"width", 900}}, json{{"width", "900"}, {"height", 700}},
                            json{{"width", 1e300}, {"height", 700}}})
        EXPECT_FALSE(MainWindow::frameFrom(bad)) << bad;
}

// Quotes of either kind are removed, and the last line needs no line break. Without the key the
// name is empty.
TEST(DeviceName, MachineInfoPrettyName) {
    EXPECT_EQ(GtkHost::prettyName("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ноутбук Ани\"\n"), "Ноутбук Ани");
    EXPECT_EQ(GtkHost::prettyName("PRETTY_HOSTNAME=Studio"), "Studio");
    EXPECT_EQ(GtkHost::prettyName("PRETTY_HOSTNAME='x y'"), "x y");
    EXPECT_EQ(GtkHost::prettyName("CHASSIS=vm\n"), "");
    EXPECT_EQ(GtkHost::prettyName(""), "");
}

}  // namespace
}  // namespace lumi
