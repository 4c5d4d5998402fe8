// The folder chooser of the GTK host through the desktop portal: GTK's own
// GtkFileChooserNative with GTK_USE_PORTAL=1 on a private session bus, answered
// by a stand-in portal (tests/support/fake_chooser.py). Needs a display
// (scripts/with-display).
#include "app/gtk_host.h"
#include "support/temp_home.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace lumi {
namespace {

class PortalChooser : public ::testing::Test {
protected:
    void SetUp() override {
        // Read by GTK once, at its first portal question.
        setenv("GTK_USE_PORTAL", "1", 1);
        // Before the private bus, which takes DISPLAY out of the environment.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (scripts/with-display)";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    void TearDown() override {
        if (!bus_) return;
        if (portal_) {
            g_subprocess_force_exit(portal_);
            g_subprocess_wait(portal_, nullptr, nullptr);
            g_object_unref(portal_);
        }
        // The bus goes away under GTK's own connection: that must not end the test.
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    void startPortal(const std::string& answer) {
        std::string script = std::string(LUMI_TEST_SOURCE_DIR) + "/support/fake_chooser.py";
        GError* error = nullptr;
        portal_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "/usr/bin/python3", script.c_str(),
                                   answer.c_str(), nullptr);
        ASSERT_NE(portal_, nullptr) << error->message;
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(portal_));
        char* line = g_data_input_stream_read_line_utf8(out, nullptr, nullptr, nullptr);
        EXPECT_STREQ(line, "ready");
        g_free(line);
        g_object_unref(out);
    }

    nlohmann::json asked() {
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GVariant* result = g_dbus_connection_call_sync(connection, "org.freedesktop.portal.Desktop",
                                                       "/org/freedesktop/portal/desktop", "org.lumitone.test.FakeChooser",
                                                       "Calls", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                       30000, nullptr, nullptr);
        g_object_unref(connection);
        if (!result) return nullptr;
        const gchar* text = nullptr;
        g_variant_get(result, "(&s)", &text);
        auto value = nlohmann::json::parse(text);
        g_variant_unref(result);
        return value;
    }

    // The chooser's answer, once it has come.
    std::optional<std::optional<std::string>> choose(GtkHost& host) {
        std::optional<std::optional<std::string>> answer;
        host.chooseFolder([&](std::optional<std::string> folder) { answer = std::move(folder); });
        const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (!answer && g_get_monotonic_time() < deadline)
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
        return answer;
    }

    GTestDBus* bus_ = nullptr;
    GSubprocess* portal_ = nullptr;
};

TEST_F(PortalChooser, APickedFolderComesBackAsItsPath) {
    auto music = test::freshFolder("Моя музыка");
    startPortal(music.string());
    GtkHost host;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    host.setParent(GTK_WINDOW(window));
    auto answer = choose(host);
    ASSERT_TRUE(answer) << "the chooser never answered";
    EXPECT_EQ(*answer, music.string());

    auto questions = asked();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0]["title"], "Папка с музыкой");
    EXPECT_EQ(questions[0]["options"]["directory"], true);  // a folder, not a file
    EXPECT_EQ(questions[0]["options"]["modal"], true);
    EXPECT_EQ(questions[0]["options"]["accept_label"], "Добавить");
    // Modal to the window: the portal is told which one.
    EXPECT_EQ(questions[0]["parent"].get<std::string>().rfind("x11:", 0), 0u) << questions[0]["parent"];
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace lumi
