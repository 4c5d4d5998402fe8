// Network::unmetered over GLib's real NetworkManager-based monitor, talking to a
// stand-in NetworkManager on a private system bus.
#include "remote/loopback.h"
#include "remote/network.h"

#include <atomic>

namespace lumi {
namespace {

using namespace test;

// These go out unchanged as the uint32 "Connectivity" property and also pick the "State" that goes
// with it.
constexpr guint kConnectivityNone = 1, kConnectivityLimited = 3, kConnectivityFull = 4;
// Sent as "Metered", and used by stateName as indexes into its list of names, where 0 is
// "unknown".
constexpr guint kMeteredYes = 1, kMeteredNo = 2, kMeteredGuessYes = 3, kMeteredGuessNo = 4;

// Owns org.freedesktop.NetworkManager on the bus and serves its "State",
// "Connectivity" and "Metered" properties from a thread of its own.
class FakeNetworkManager {
public:
    // Returns only once the serving thread has set loop_ and connection_, exported the object and
    // asked for the bus name. A client made after the constructor therefore finds the object in
    // place, and set() and the destructor can use both pointers.
    FakeNetworkManager(const std::string& address, guint connectivity, guint metered)
        : connectivity_(connectivity), metered_(metered) {
        std::promise<void> ready;
        thread_ = std::thread([&] { serve(address, ready); });
        ready.get_future().wait();
    }
    // Quitting the loop lets serve() fall through to its cleanup. The join then keeps this object
    // alive until the thread has stopped using it.
    ~FakeNetworkManager() {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    // New values, announced the way NetworkManager does.
    void set(guint connectivity, guint metered) {
        // Stored before the signals go out, so a client that answers a signal by reading the
        // properties again gets the new values.
        connectivity_ = connectivity;
        metered_ = metered;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Metered", g_variant_new_uint32(metered));
        g_variant_builder_add(&changed, "{sv}", "Connectivity", g_variant_new_uint32(connectivity));
        g_variant_builder_add(&changed, "{sv}", "State", g_variant_new_uint32(state(connectivity)));
        // The null destination makes it a broadcast. g_variant_new ends the builder it is given,
        // and the null for "as" stands for an empty list of invalidated properties.
        g_dbus_connection_emit_signal(connection_, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", kInterface, &changed, nullptr), nullptr);
        GVariantBuilder own;
        g_variant_builder_init(&own, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&own, "{sv}", "Connectivity", g_variant_new_uint32(connectivity));
        // The same connectivity goes out once more as the signal the interface itself declares in
        // serve(), which carries just the dictionary.
        g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "PropertiesChanged",
                                      g_variant_new("(a{sv})", &own), nullptr);
        // Writes the queued signals out before returning. Their arrival is still asynchronous, so
        // callers have to poll for the effect.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    // NetworkManager's overall state that goes with a connectivity: disconnected,
    // connected to the site only, or connected globally.
    static guint state(guint connectivity) {
        return connectivity == kConnectivityNone ? 20 : connectivity == kConnectivityFull ? 70 : 60;
    }

    static constexpr const char* kPath = "/org/freedesktop/NetworkManager";
    static constexpr const char* kInterface = "org.freedesktop.NetworkManager";

    void serve(const std::string& address, std::promise<void>& ready) {
        GMainContext* context = g_main_context_new();
        // GDBus calls an object's handlers in the context that was the thread's default at
        // registration, so this has to come before the object is registered. Otherwise the loop
        // below would not serve the property reads.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // Opened by address to get a connection of its own, not the one shared through g_bus_get.
        // The message bus flag makes GLib say Hello to the bus, without which no name could be
        // requested.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.NetworkManager'>"
            "<property name='State' type='u' access='read'/><property name='Connectivity' type='u' access='read'/>"
            "<property name='Metered' type='u' access='read'/>"
            "<signal name='PropertiesChanged'><arg type='a{sv}'/></signal>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            nullptr,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer self) -> GVariant* {
                auto* fake = static_cast<FakeNetworkManager*>(self);
                if (g_str_equal(name, "Metered")) return g_variant_new_uint32(fake->metered_.load());
                if (g_str_equal(name, "State")) return g_variant_new_uint32(state(fake->connectivity_.load()));
                return g_variant_new_uint32(fake->connectivity_.load());
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the node can
        // go.
        g_dbus_node_info_unref(node);
        // The name is requested after the object is registered, so whoever sees the name appear
        // can read the properties at once.
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kInterface, 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        EXPECT_TRUE(owned);
        if (owned) g_variant_unref(owned);
        // Reached even when the request for the name failed, since the constructor would otherwise
        // wait forever.
        ready.set_value();
        g_main_loop_run(loop_);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::atomic<guint> connectivity_;
    std::atomic<guint> metered_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

// What the fake manager reports, and the answer Network::unmetered should give for it.
struct State {
    guint connectivity;
    guint metered;
    bool unmetered;
};

// Found by GoogleTest through the argument's namespace; without it a failure would print the
// struct as raw bytes.
void PrintTo(const State& state, std::ostream* out) {
    *out << "connectivity " << state.connectivity << ", metered " << state.metered;
}

class NetworkStates : public ::testing::TestWithParam<State> {};

// GoogleTest wants unique names of letters, digits and underscores. Connectivity 4 with metered 3
// gives "full_guessMetered". The metered value is used as an index, so it must stay within 0 to 4.
std::string stateName(const ::testing::TestParamInfo<State>& info) {
    const char* connectivity = info.param.connectivity == kConnectivityFull ? "full" : info.param.connectivity == kConnectivityNone ? "none" : "limited";
    const char* metered[] = {"unknown", "metered", "unmetered", "guessMetered", "guessUnmetered"};
    return std::string(connectivity) + "_" + metered[info.param.metered];
}

// One state per process: the monitor is made once per process and kept.
TEST_P(NetworkStates, UnmeteredMeansAvailableAndNotMetered) {
    // The bus address and the choice of monitor have to be in the environment before Network is
    // first used. The manager is declared after the bus, so it is destroyed first, while the bus
    // is still there.
    PrivateBus system("DBUS_SYSTEM_BUS_ADDRESS");
    setenv("GIO_USE_NETWORK_MONITOR", "networkmanager", 1);
    FakeNetworkManager manager(system.address(), GetParam().connectivity, GetParam().metered);
    ASSERT_TRUE(Network::waitForFirstReading(std::chrono::seconds(10)));
    EXPECT_EQ(Network::unmetered(), GetParam().unmetered);
}

// A guess counts like a definite answer: 4 is unmetered and 3 is metered. With no connectivity the
// answer is false even though the network is reported as not metered.
INSTANTIATE_TEST_SUITE_P(Server, NetworkStates,
                         ::testing::Values(State{kConnectivityFull, kMeteredNo, true},
                                           State{kConnectivityFull, kMeteredGuessNo, true},
                                           State{kConnectivityLimited, kMeteredNo, true},  // constrained, not metered
                                           State{kConnectivityFull, kMeteredYes, false},
                                           State{kConnectivityFull, kMeteredGuessYes, false},
                                           State{kConnectivityNone, kMeteredNo, false}),
                         stateName);

// Each change flips the expected answer, so a stale reading cannot satisfy the wait that follows
// it.
TEST(ServerNetwork, FollowsChanges) {
    PrivateBus system("DBUS_SYSTEM_BUS_ADDRESS");
    setenv("GIO_USE_NETWORK_MONITOR", "networkmanager", 1);
    FakeNetworkManager manager(system.address(), kConnectivityFull, kMeteredNo);
    ASSERT_TRUE(Network::waitForFirstReading(std::chrono::seconds(10)));
    EXPECT_TRUE(Network::unmetered());
    manager.set(kConnectivityFull, kMeteredYes);
    EXPECT_TRUE(eventually([] { return !Network::unmetered(); }));
    manager.set(kConnectivityFull, kMeteredNo);
    EXPECT_TRUE(eventually([] { return Network::unmetered(); }));
    manager.set(kConnectivityNone, kMeteredNo);
    EXPECT_TRUE(eventually([] { return !Network::unmetered(); }));
}

}  // namespace
}  // namespace lumi
