// The hot key through the GlobalShortcuts portal: a private session bus (a real
// dbus-daemon) with a stand-in portal (tests/support/fake_portal.py), since
// Debian 12's portal has no GlobalShortcuts. The X11 route is covered end to end
// with xdotool (tests/e2e/test_tray.py).
#include "desktop/hot_key.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumi {
namespace {

class PortalHotKey : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }

    void TearDown() override {
        if (portal_) {
            g_subprocess_force_exit(portal_);
            g_subprocess_wait(portal_, nullptr, nullptr);
            g_object_unref(portal_);
        }
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    void startPortal(const char* mode) {
        std::string script = std::string(LUMI_TEST_SOURCE_DIR) + "/support/fake_portal.py";
        GError* error = nullptr;
        portal_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "/usr/bin/python3", script.c_str(), mode,
                                   nullptr);
        ASSERT_NE(portal_, nullptr) << error->message;
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(portal_));
        char* line = g_data_input_stream_read_line_utf8(out, nullptr, nullptr, nullptr);
        EXPECT_STREQ(line, "ready");
        g_free(line);
        g_object_unref(out);
    }

    // Asks the stand-in on the hot key's own connection, so everything the hot
    // key sent before has reached the portal first.
    std::string ask(const char* method, const char* reply) {
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError* error = nullptr;
        GVariant* result = g_dbus_connection_call_sync(
            connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.lumitone.test.FakePortal", method, nullptr, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
            &error);
        g_object_unref(connection);
        EXPECT_NE(result, nullptr) << (error ? error->message : "");
        if (!result) return {};
        std::string text;
        if (g_variant_is_of_type(result, G_VARIANT_TYPE("(s)"))) {
            const gchar* value = nullptr;
            g_variant_get(result, "(&s)", &value);
            text = value;
        } else {
            GVariantIter* names = nullptr;
            const gchar* name = nullptr;
            g_variant_get(result, "(as)", &names);
            while (g_variant_iter_loop(names, "&s", &name)) text += std::string(name) + " ";
            g_variant_iter_free(names);
        }
        g_variant_unref(result);
        return text;
    }

    std::string calls() { return ask("Calls", "(as)"); }

    static void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Runs the main context until `done`, for a generous while.
    static bool runUntil(const std::function<bool()>& done) {
        const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (!done()) {
            if (g_get_monotonic_time() > deadline) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
        }
        return true;
    }

    GTestDBus* bus_ = nullptr;
    GSubprocess* portal_ = nullptr;
};

TEST_F(PortalHotKey, BindsListenAndRunsOnlyForItsOwnActivation) {
    // Portals send the session handle as an object path or, older ones, as a string.
    for (const char* mode : {"object", "string"}) {
        SCOPED_TRACE(mode);
        if (portal_) {
            g_subprocess_force_exit(portal_);
            g_subprocess_wait(portal_, nullptr, nullptr);
            g_clear_object(&portal_);
        }
        startPortal(mode);
        int presses = 0;
        auto key = std::make_unique<HotKey>([&] { ++presses; }, HotKey::Route::Portal);
        ASSERT_TRUE(runUntil([&] { return presses > 0; })) << calls();

        auto bound = nlohmann::json::parse(ask("Bound", "(s)"));
        EXPECT_EQ(bound["parent"], "");
        EXPECT_EQ(std::string(bound["session"]).rfind("/org/freedesktop/portal/desktop/session/", 0), 0u);
        ASSERT_EQ(bound["shortcuts"].size(), 1u);
        EXPECT_EQ(bound["shortcuts"][0][0], "listen");
        EXPECT_EQ(bound["shortcuts"][0][1]["description"], "Узнать песню");
        EXPECT_EQ(bound["shortcuts"][0][1]["preferred_trigger"], "CTRL+ALT+s");
        // The other shortcut and the other session's activation came first and were passed over.
        drain();
        EXPECT_EQ(presses, 1);
        EXPECT_EQ(calls(), "CreateSession Response BindShortcuts Response ");
        key.reset();
        drain();
    }
}

TEST_F(PortalHotKey, RefusedSessionIsLeftAlone) {
    startPortal("refuse");
    int presses = 0;
    HotKey key([&] { ++presses; }, HotKey::Route::Portal);
    ASSERT_TRUE(runUntil([&] { return calls().find("Response") != std::string::npos; }));
    drain();  // the response has been handled now
    EXPECT_EQ(calls(), "CreateSession Response ");
    EXPECT_EQ(presses, 0);
}

TEST_F(PortalHotKey, HotKeyGoneMidwayEndsTheConversation) {
    startPortal("object");
    int presses = 0;
    auto key = std::make_unique<HotKey>([&] { ++presses; }, HotKey::Route::Portal);
    ASSERT_TRUE(runUntil([&] { return calls().find("CreateSession") != std::string::npos; }));
    key.reset();
    ASSERT_TRUE(runUntil([&] { return calls().find("Response") != std::string::npos; }));
    drain();
    EXPECT_EQ(calls(), "CreateSession Response ");
    EXPECT_EQ(presses, 0);
}

TEST_F(PortalHotKey, NoPortalNoHotKey) {
    int presses = 0;
    {
        HotKey key([&] { ++presses; }, HotKey::Route::Portal);
        // The bus answers that nobody owns the portal's name; nothing else happens.
        for (int i = 0; i < 50; ++i) {
            drain();
            g_usleep(2000);
        }
    }
    drain();
    EXPECT_EQ(presses, 0);
}

}  // namespace
}  // namespace lumi
