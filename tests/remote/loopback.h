// Real processes for the module and remote-service tests: fake music modules,
// loopback HTTP(S) servers, certificates made with openssl. Header only.
#pragma once

#include "module/helper.h"
#include "remote/key_store.h"
#include "remote/server.h"
#include "support/temp_home.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lumi::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline fs::path sourceDir() { return LUMI_TEST_SOURCE_DIR; }

inline void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<json> jsonLines(const fs::path& file) {
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
}

// Polls `condition` until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A child process killed and reaped when this goes away. With `readLine` it waits
// for the first line of the child's standard output ("PORT n" gives `port`);
// `input`, when given, is its whole standard input.
class Child {
public:
    explicit Child(std::vector<std::string> argv, bool readLine = true, const std::string* input = nullptr) {
        int out[2], in[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        if (input) {
            EXPECT_EQ(write(in[1], input->data(), input->size()), ssize_t(input->size()));
        }
        close(in[1]);
        if (readLine) {
            FILE* output = fdopen(out[0], "r");
            char line[1024] = {};
            if (fgets(line, sizeof line, output)) firstLine = line;
            fclose(output);
            while (!firstLine.empty() && (firstLine.back() == '\n' || firstLine.back() == '\r')) firstLine.pop_back();
            std::sscanf(firstLine.c_str(), "PORT %d", &port);
        } else {
            close(out[0]);
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid = -1;
    int port = 0;
    std::string firstLine;
};

// Certificates from tests/remote/make_certs.sh in a fresh folder.
inline fs::path makeCerts() {
    fs::path folder = freshFolder("certs");
    std::string command = "sh '" + (sourceDir() / "remote" / "make_certs.sh").string() + "' '" + folder.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return folder;
}

// tests/remote/service.py over HTTPS (with a certificate chain) or plain HTTP.
class Service {
public:
    explicit Service(const fs::path& chain = {}, const fs::path& key = {})
        : routes_(freshFolder("service") / "routes.json"), child_(command(chain, key, routes_)) {
        writeFile(routes_, "{}");
        EXPECT_GT(port(), 0) << "the service did not start";
    }
    int port() const { return child_.port; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return std::string(secure_ ? "https://" : "http://") + host + ":" + std::to_string(port());
    }
    // Answers `path` (with query) with `status` and `body` from now on.
    void route(const std::string& path, json body, int status = 200, double delay = 0) {
        routes[path] = {{"status", status}, {"body", std::move(body)}, {"delay", delay}};
        writeFile(routes_, routes.dump());
    }
    // The paths (with query) of the requests that arrived so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> paths;
        for (const auto& line : jsonLines(log())) paths.push_back(line.value("path", ""));
        return paths;
    }
    void closeOn(const std::string& path) {
        routes[path] = {{"close", true}};
        writeFile(routes_, routes.dump());
    }
    json routes = json::object();

private:
    std::vector<std::string> command(const fs::path& chain, const fs::path& key, const fs::path& routesFile) {
        secure_ = !chain.empty();
        std::vector<std::string> argv = {"/usr/bin/python3", (sourceDir() / "remote" / "service.py").string(), "--routes",
                                         routesFile.string(), "--log", log(routesFile).string()};
        if (secure_) argv.insert(argv.end(), {"--cert", chain.string(), "--key", key.string()});
        return argv;
    }
    static fs::path log(const fs::path& routesFile) { return routesFile.parent_path() / "requests.jsonl"; }
    fs::path log() const { return log(routes_); }
    bool secure_ = false;
    fs::path routes_;
    Child child_;
};

// A resources folder whose runtime/bin/java is tests/module/fake_module.py, set up
// by `config` (see that file).
inline fs::path fakeModule(const json& config = json::object()) {
    fs::path resources = freshFolder("resources");
    fs::path java = resources / "runtime" / "bin" / "java";
    writeFile(java, "#!/bin/sh\nexec /usr/bin/python3 '" + (sourceDir() / "module" / "fake_module.py").string() + "' '" +
                        resources.string() + "' \"$@\"\n");
    fs::permissions(java, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    writeFile(resources / "fake.json", config.dump());
    return resources;
}

inline Helper::Options helperOptions(const fs::path& resources, std::chrono::milliseconds readyWait = 20s) {
    Helper::Options options;
    options.resources = resources;
    options.home = tempHome() / "cache" / "Lumi" / "helper";
    options.readyWait = readyWait;
    return options;
}

inline Server::Options serverOptions(const fs::path& resources, std::shared_ptr<KeyStore> keys = KeyStore::memory()) {
    Server::Options options;
    options.resources = resources;
    options.keys = std::move(keys);
    return options;
}

// Resources for a Server: "config.json" with `config`, "server.pem" with `pem` (none when empty).
inline fs::path serverResources(const json& config, const std::string& pem) {
    fs::path resources = freshFolder("resources");
    writeFile(resources / "config.json", config.dump());
    if (!pem.empty()) writeFile(resources / "server.pem", pem);
    return resources;
}

// A message bus of the test's own, on which nothing is started on demand; its
// address goes into `variable` of the environment.
class PrivateBus {
public:
    explicit PrivateBus(const char* variable = "DBUS_SESSION_BUS_ADDRESS")
        : config_(writeConfig()),
          daemon_({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config_.string()}) {
        EXPECT_FALSE(daemon_.firstLine.empty()) << "dbus-daemon did not start";
        setenv(variable, daemon_.firstLine.c_str(), 1);
        type_ = std::string(variable) == "DBUS_SYSTEM_BUS_ADDRESS" ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION;
    }
    ~PrivateBus() {
        // The process's own connection to this bus must outlive the bus quietly:
        // by default a closed bus connection ends the process.
        if (GDBusConnection* connection = g_bus_get_sync(type_, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
    }
    const std::string& address() const { return daemon_.firstLine; }

    bool hasOwner(const char* name) const {
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection) return false;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_object_unref(connection);
        return owned;
    }

private:
    static fs::path writeConfig() {
        fs::path file = freshFolder("bus") / "session.conf";
        writeFile(file, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)");
        return file;
    }
    fs::path config_;
    Child daemon_;
    GBusType type_ = G_BUS_TYPE_SESSION;
};

// Waits for one completion of an asynchronous call.
template <class T>
class Waiter {
public:
    std::function<void(T)> callback() {
        return [promise = promise_](T value) { promise->set_value(std::move(value)); };
    }
    T get(std::chrono::milliseconds limit = 30s) {
        auto future = promise_->get_future();
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no completion in time");
        return future.get();
    }

private:
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
};

// One GET through the helper, waited for.
inline Data getNow(Helper& helper, const std::string& path = "/api/search?q=1") {
    Waiter<Data> waiter;
    helper.get(path, waiter.callback());
    return waiter.get(60s);
}

// Whether the child has ended and can be reaped; it is left for the helper to reap.
inline bool gone(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

}  // namespace lumi::test
