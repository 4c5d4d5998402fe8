// The credential store's first read while the secret service does not answer (a
// keyring waiting for its unlock prompt): a private session bus with a stand-in
// service that takes every call and answers none. The bridge's calls that need the
// key answer within their bound instead of holding the main thread.
#include "app/bridge.h"
#include "core/settings.h"
#include "offline/offline.h"
#include "remote/key_store.h"
#include "remote/loopback.h"
#include "support/bridge_calls.h"
#include "support/virtual_dispatcher.h"

#include <gio/gio.h>

namespace lumi {
namespace {

using namespace test;

const std::string kWaiting = "Вход ждёт разблокировки связки ключей";

// Owns the secret service's name on the bus and drops every call that reaches it.
// Leaving the bus ends the calls it held: the bus answers them with an error.
class SilentSecrets {
public:
    explicit SilentSecrets(const PrivateBus& bus) {
        connection_ = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        EXPECT_NE(connection_, nullptr);
        if (!connection_) return;
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        g_dbus_connection_add_filter(connection_, drop, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* no queueing */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        EXPECT_NE(reply, nullptr);
        if (reply) g_variant_unref(reply);
    }
    ~SilentSecrets() { leave(); }
    void leave() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_clear_object(&connection_);
    }

private:
    static GDBusMessage* drop(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }
    GDBusConnection* connection_ = nullptr;
};

TEST(KeyringWait, CallsNeedingTheKeyAnswerWhileTheSecretServiceHangs) {
    PrivateBus bus;
    SilentSecrets secrets(bus);
    ASSERT_TRUE(bus.hasOwner("org.freedesktop.secrets"));

    fs::path certs = makeCerts();
    Service service(certs / "self.pem", certs / "self.key");
    service.route("/api/auth/me", json{{"login", "anna"}});
    fs::path resources = fakeModule();
    writeFile(resources / "config.json", json{{"url", service.url()}, {"salt", "Lumi-test"}}.dump());
    writeFile(resources / "server.pem", readFile(certs / "self.pem"));
    Settings settings(freshFolder("settings") / "settings.json");
    auto keys = KeyStore::desktop(settings);
    VirtualDispatcher dispatcher;
    auto server = std::make_shared<Server>(serverOptions(resources, keys));
    auto helper = std::make_shared<Helper>(helperOptions(resources));
    auto offline = std::make_shared<Offline>(helper, dispatcher);
    Bridge bridge(server, helper, offline, nullptr, std::make_shared<NoHost>(), dispatcher);
    auto settle = [&](const std::shared_ptr<Answer>& answer) {
        return eventually([&] {
            dispatcher.runPending();
            return answer->count > 0;
        }, 60s);
    };

    // Every call returns at once; those that need the key wait for the read...
    auto asked = post(bridge, message("auth.get"));
    auto relayed = post(bridge, message("api", {{"path", "/api/auth/me"}}));
    auto sent = post(bridge, message("send", {{"path", "/api/library"}, {"body", "{}"}}));
    // ...and a call to the music module does not.
    auto module = post(bridge, message("api", {{"path", "/api/search?q=1"}}));
    ASSERT_TRUE(settle(module));
    EXPECT_TRUE(module->value) << module->error.value_or("");
    EXPECT_FALSE(keys->loaded());
    for (const auto& answer : {asked, relayed, sent}) EXPECT_EQ(answer->count, 0);

    // The bound: each says that sign-in waits for the keyring, once.
    dispatcher.advance(3s);
    for (const auto& answer : {asked, relayed, sent}) {
        EXPECT_EQ(answer->count, 1);
        EXPECT_EQ(answer->error, kWaiting);
    }
    EXPECT_TRUE(service.requests().empty());

    // The page asks again; the read ends (here with the service gone) and the
    // waiting calls go on with what it found, before their bound.
    auto again = post(bridge, message("auth.get"));
    auto relayedAgain = post(bridge, message("api", {{"path", "/api/auth/me"}}));
    secrets.leave();
    ASSERT_TRUE(settle(again));
    ASSERT_TRUE(settle(relayedAgain));
    EXPECT_EQ(again->value, json(false));
    EXPECT_EQ(relayedAgain->value, json({{"login", "anna"}})) << relayedAgain->error.value_or("");
    EXPECT_TRUE(keys->loaded());
    EXPECT_FALSE(keys->persistent());
    // Their timers were cancelled: nothing answers twice.
    dispatcher.advance(10s);
    EXPECT_EQ(again->count, 1);
    EXPECT_EQ(relayedAgain->count, 1);

    // Once read, the calls answer at once.
    auto now = post(bridge, message("auth.get"));
    EXPECT_EQ(now->count, 1);
    EXPECT_EQ(now->value, json(false));
}

TEST(KeyringWait, AKeySetWhileTheReadHangsIsUsedAtOnce) {
    PrivateBus bus;
    SilentSecrets secrets(bus);
    Settings settings(freshFolder("settings") / "settings.json");
    auto keys = KeyStore::desktop(settings);
    VirtualDispatcher dispatcher;
    fs::path resources = fakeModule();
    auto helper = std::make_shared<Helper>(helperOptions(resources));
    Bridge bridge(std::make_shared<Server>(serverOptions(resources, keys)), helper,
                  std::make_shared<Offline>(helper, dispatcher), nullptr, std::make_shared<NoHost>(), dispatcher);

    auto asked = post(bridge, message("auth.get"));
    auto set = post(bridge, message("auth.set", {{"key", "fresh-key"}}));
    EXPECT_EQ(set->count, 1);
    // A sign-in now wins over whatever the read finds later; the waiting call answers.
    ASSERT_TRUE(eventually([&] {
        dispatcher.runPending();
        return asked->count > 0;
    }, 10s));
    EXPECT_EQ(asked->value, json(true));
    EXPECT_EQ(keys->get(), "fresh-key");
    secrets.leave();
    keys->flush();
    EXPECT_EQ(keys->get(), "fresh-key");
}

}  // namespace
}  // namespace lumi
