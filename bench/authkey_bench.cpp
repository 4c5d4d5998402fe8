// "you.authKey" through the bridge (argument reading, NFKC, lower-casing, PBKDF2,
// hex, reply) against a bare OpenSSL PBKDF2 of the same bytes, in the same run.
// Rounds alternate which side goes first; the table shows medians and real/bare.
//
//   build/bench/lumi_bench_authkey [rounds]
#include "app/bridge.h"
#include "core/glib_dispatcher.h"
#include "core/files.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "remote/key_store.h"
#include "remote/server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace lumi;
using Clock = std::chrono::steady_clock;

namespace {

// Satisfies the interface the bridge is built with while touching no desktop: the device name is
// empty and copied text is dropped.
struct NoHost : Host {
    std::string deviceName() override { return ""; }
    void copyText(const std::string&) override {}
};

// Takes its own copy, so sorting leaves the caller's list in round order. Element size/2 is the
// middle of an odd count (index 7 of 15) and the upper middle of an even one (index 2 of 4); the
// list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    // Private folders: the bench writes nothing into the user's.
    char pattern[] = "/tmp/lumi-bench-authkey-XXXXXX";
    // mkdtemp fills in the X's in place, which is why the pattern is a writable array and not a
    // pointer to a literal.
    std::filesystem::path home = mkdtemp(pattern);
    // Set before the server, helper and bridge exist, so a path they look up while being built
    // already falls under the private folder.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    std::filesystem::path resources = home / "resources";
    std::filesystem::create_directories(resources);
    // The salt here is the prefix that the bare side puts before the login further down; change
    // both together or the derived keys differ.
    Files::writeAtomically(resources / "config.json", R"({"url":"https://lumi.invalid","salt":"lumitone:"})");

    GlibDispatcher dispatcher;
    Server::Options serverOptions;
    serverOptions.resources = resources;
    serverOptions.keys = KeyStore::memory();
    auto server = std::make_shared<Server>(serverOptions);
    Helper::Options helperOptions;
    helperOptions.resources = resources;  // no module to launch
    auto helper = std::make_shared<Helper>(helperOptions);
    auto offline = std::make_shared<Offline>(helper, dispatcher);
    Bridge bridge(server, helper, offline, nullptr, std::make_shared<NoHost>(), dispatcher);

    // ASCII input: NFKC and lower-casing leave it as it is, so both sides hash the same bytes.
    const std::string password = "correct horse battery staple";
    const std::string login = "listener@example.org";
    // Spliced together without JSON escaping, so the password and login must hold no quotes or
    // backslashes.
    const std::string body = R"({"method":"you.authKey","args":{"password":")" + password + R"(","login":")" + login + R"("}})";
    const std::string salt = "lumitone:" + login;

    std::string key;
    auto real = [&] {
        // The callback writes to key by reference. A reply without a value leaves it empty, which
        // then fails the comparison with the bare result.
        bridge.receive("lumi", body, Reply([&](std::optional<json> value, std::optional<std::string>) {
                           key = value ? value->get<std::string>() : "";
                       }));
    };
    unsigned char out[32];
    auto bare = [&] {
        // The round count and digest must equal the bridge's. 32 bytes is exactly one SHA-256
        // output, so PBKDF2 runs its rounds for a single block.
        PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                          int(salt.size()), 200000, EVP_sha256(), sizeof out, out);
    };
    auto time = [](auto&& run) {
        auto start = Clock::now();
        run();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    real();
    bare();  // warm-up
    std::vector<double> reals, bares;
    for (int r = 0; r < rounds; ++r) {
        // Round 0 times real then bare, round 1 bare then real, so the effect of running second
        // does not settle on one side.
        if (r % 2 == 0) {
            reals.push_back(time(real));
            bares.push_back(time(bare));
        } else {
            bares.push_back(time(bare));
            reals.push_back(time(real));
        }
    }
    char hex[65];
    // Each call writes two digits and a terminator that the next one overwrites; the last starts
    // at 62 and ends the string at index 64.
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
    if (key != hex) {
        std::fprintf(stderr, "the two sides derived different keys\n");
        return 1;
    }
    double realMs = median(reals), bareMs = median(bares);
    std::printf("you.authKey (medians of %d rounds)\n", rounds);
    std::printf("  %-34s %10s %10s %8s   goal\n", "", "real", "bare", "ratio");
    // The verdict is only printed: 52 ms against 50 ms gives 1.04 and "ok", while "OVER" still
    // exits with 0.
    std::printf("  %-34s %10.2f %10.2f %8.3f   <= 1.05  %s\n", "bridge vs bare PBKDF2 (ms)", realMs, bareMs,
                realMs / bareMs, realMs / bareMs <= 1.05 ? "ok" : "OVER");
    std::filesystem::remove_all(home);
    return 0;
}
