// Certificate pinning against a real loopback HTTPS server: the configured host is
// accepted exactly when its leaf certificate equals the pin; every other host gets
// ordinary verification.
#include "remote/loopback.h"

namespace lumi {
namespace {

using namespace test;

// The PEM text of `pem` with one byte of its DER form changed.
std::string alteredPem(const fs::path& pem) {
    std::string der = Server::readPin(readFile(pem));
    der[der.size() / 2] ^= 0x01;
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < der.size(); i += 3) {
        unsigned n = unsigned(static_cast<unsigned char>(der[i])) << 16;
        if (i + 1 < der.size()) n |= unsigned(static_cast<unsigned char>(der[i + 1])) << 8;
        if (i + 2 < der.size()) n |= unsigned(static_cast<unsigned char>(der[i + 2]));
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += i + 1 < der.size() ? alphabet[(n >> 6) & 63] : '=';
        text += i + 2 < der.size() ? alphabet[n & 63] : '=';
    }
    return "-----BEGIN CERTIFICATE-----\n" + text + "\n-----END CERTIFICATE-----\n";
}

TEST(ServerPin, LeafCertificateIsTheWholeTest) {
    auto certs = makeCerts();
    Service self(certs / "self.pem", certs / "self.key");
    Service chained(certs / "chain.pem", certs / "leaf.key");
    struct Case {
        const char* name;
        const Service& service;
        std::string pin;  // the text of "server.pem"; empty: no file
        bool accepted;
    };
    const Case cases[] = {
        {"equal self-signed leaf", self, readFile(certs / "self.pem"), true},
        {"leaf followed by its intermediate", chained, readFile(certs / "leaf.pem"), true},
        {"one byte different", self, alteredPem(certs / "self.pem"), false},
        {"no pin file", self, "", false},
        {"unreadable pin file", self, "-----BEGIN CERTIFICATE-----\nnot base64\n", false},
        {"the authority instead of the leaf", chained, readFile(certs / "root.pem"), false},
        {"the intermediate instead of the leaf", chained, readFile(certs / "inter.pem"), false},
        {"another server's leaf", chained, readFile(certs / "self.pem"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(serverOptions(serverResources({{"url", c.service.url()}}, c.pin)));
        Waiter<Data> waiter;
        server.get("/api/library", waiter.callback());
        Data result = waiter.get();
        EXPECT_EQ(result.value.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(result.error->message(), "Нет связи с сервером");
        }
        Waiter<Data> sent;
        server.send("/api/share", "{}", "", sent.callback());
        EXPECT_EQ(sent.get().value.has_value(), c.accepted);
    }
}

TEST(ServerPin, OtherHostsGetOrdinaryVerification) {
    auto certs = makeCerts();
    Service self(certs / "self.pem", certs / "self.key");
    Service chained(certs / "chain.pem", certs / "leaf.key");
    auto get = [](Http::Client& client, const std::string& url) {
        Http::Request request;
        request.url = url + "/api/x";
        request.idleTimeout = 20s;
        return client.performNow(request).complete;
    };
    // The pin belongs to 127.0.0.1 only: at localhost the same self-signed leaf is
    // an unknown authority.
    Http::Client pinned(Http::Trust{"127.0.0.1", Server::readPin(readFile(certs / "self.pem")), ""});
    EXPECT_TRUE(get(pinned, self.url("127.0.0.1")));
    EXPECT_FALSE(get(pinned, self.url("localhost")));
    EXPECT_FALSE(get(pinned, chained.url("localhost")));

    // With the test authority trusted, ordinary verification accepts the chain at
    // localhost, while the pinned host still answers to the pin alone.
    Http::Client trusting(Http::Trust{"127.0.0.1", Server::readPin(readFile(certs / "self.pem")), (certs / "root.pem").string()});
    EXPECT_TRUE(get(trusting, chained.url("localhost")));
    EXPECT_FALSE(get(trusting, chained.url("127.0.0.1")));
    // And ordinary verification still checks the name.
    Http::Client named(Http::Trust{"", "", (certs / "root.pem").string()});
    EXPECT_TRUE(get(named, chained.url("localhost")));
    EXPECT_TRUE(get(named, chained.url("127.0.0.1")));  // the leaf names 127.0.0.1 too
    EXPECT_FALSE(get(named, self.url("localhost")));
}

}  // namespace
}  // namespace lumi
