// The access key in the credential store: a real Secret Service (gnome-keyring) on
// a private session bus, and a private bus with no secret service at all.
#include "core/settings.h"
#include "remote/loopback.h"

#include <gio/gio.h>
#include <sys/stat.h>

namespace lumi {
namespace {

using namespace test;

// gnome-keyring's secret service on the bus, its login keyring made and unlocked
// with a password (an empty one would store the keyring unencrypted).
class Keyring {
public:
    explicit Keyring(const PrivateBus& bus) : runtime_(runtimeFolder()), daemon_(command(), false, &password_) {
        EXPECT_TRUE(eventually([&] { return bus.hasOwner("org.freedesktop.secrets"); }, 20s)) << "no secret service";
    }

private:
    static fs::path runtimeFolder() {
        fs::path folder = freshFolder("runtime");
        chmod(folder.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        return folder;
    }
    static std::vector<std::string> command() {
        return {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"};
    }
    std::string password_ = "test password";
    fs::path runtime_;
    Child daemon_;
};

// Whether any file under the test's home holds `text`.
bool anywhereInTheClear(const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(tempHome(), fs::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file()) continue;
        if (readFile(entry.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(ServerKey, WithoutSecretServiceTheKeyLivesInMemory) {
    PrivateBus bus;
    ASSERT_FALSE(bus.hasOwner("org.freedesktop.secrets"));
    auto file = freshFolder("settings") / "settings.json";
    writeFile(file, R"({"accessKey":"legacy-key-1","lufs":{}})");
    Settings settings(file);
    auto keys = KeyStore::desktop(settings);
    Server server(serverOptions(freshFolder("resources"), keys));

    // The old key is used, and stays where it was: there is nowhere safe to move it.
    EXPECT_TRUE(server.hasKey());
    EXPECT_FALSE(keys->persistent());
    EXPECT_EQ(server.request("/api/x")->headers[0], "Authorization: Bearer legacy-key-1");
    EXPECT_EQ(settings.get("accessKey"), "legacy-key-1");

    const std::string key = "new-secret-7f3a9c";
    server.setKey(key);
    keys->flush();
    EXPECT_TRUE(server.hasKey());
    EXPECT_EQ(server.request("/api/x")->headers[0], "Authorization: Bearer " + key);
    // The superseded old key is gone, and the new one was never written anywhere.
    EXPECT_TRUE(settings.get("accessKey").is_null());
    EXPECT_EQ(settings.get("lufs"), json::object());
    EXPECT_FALSE(anywhereInTheClear(key));

    // The next run starts without a key.
    Settings again(file);
    EXPECT_EQ(KeyStore::desktop(again)->get(), "");

    server.setKey("");
    EXPECT_FALSE(server.hasKey());
}

TEST(ServerKey, SecretServiceKeepsTheKey) {
    PrivateBus bus;
    Keyring keyring(bus);
    auto file = freshFolder("settings") / "settings.json";
    writeFile(file, R"({"accessKey":"legacy-key-1","lufs":{"a":1}})");
    {
        // First use moves the old plain key into the credential store.
        Settings settings(file);
        auto keys = KeyStore::desktop(settings);
        EXPECT_EQ(keys->get(), "legacy-key-1");
        EXPECT_TRUE(keys->persistent());
        keys->flush();
        EXPECT_TRUE(settings.get("accessKey").is_null());
        EXPECT_EQ(settings.get("lufs"), json({{"a", 1}}));
    }
    const std::string key = "new-secret-7f3a9c";
    {
        Settings settings(file);
        auto keys = KeyStore::desktop(settings);
        Server server(serverOptions(freshFolder("resources"), keys));
        EXPECT_TRUE(server.hasKey());
        EXPECT_EQ(keys->get(), "legacy-key-1");  // read back from the store
        server.setKey(key);
        keys->flush();
    }
    EXPECT_FALSE(anywhereInTheClear(key));
    {
        Settings settings(file);
        auto keys = KeyStore::desktop(settings);
        EXPECT_EQ(keys->get(), key);
        keys->set("");
        keys->flush();
    }
    Settings settings(file);
    Server server(serverOptions(freshFolder("resources"), KeyStore::desktop(settings)));
    EXPECT_FALSE(server.hasKey());
}

}  // namespace
}  // namespace lumi
