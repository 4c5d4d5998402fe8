// The service client's configuration, its encoders and texts, and its requests
// against a real loopback HTTPS server with certificates made at test time.
#include "remote/loopback.h"

namespace lumi {
namespace {

using namespace test;

// Turns the callback interface into a plain call: the waiter takes the result and this thread
// blocks until it is there.
Data getNow(Server& server, const std::string& path) {
    Waiter<Data> waiter;
    server.get(path, waiter.callback());
    return waiter.get();
}

// As getNow, for send(). Without a body the request becomes a GET, and an empty session leaves the
// session header out.
Data sendNow(Server& server, const std::string& path, std::optional<std::string> body, const std::string& session = "") {
    Waiter<Data> waiter;
    server.send(path, body, session, waiter.callback());
    return waiter.get();
}

// The placeholder matches none of the expected texts, so an unexpected success fails the
// comparison with a readable message.
std::string errorOf(const Data& result) { return result.error ? result.error->message() : "(success)"; }

TEST(ServerConfig, ConfigurationIsAllOrNothing) {
    // One value that is not a string voids the whole file, even next to a good url: the numeric
    // port and the null extra both leave the base empty. So do a missing url, an array at the top
    // level and JSON cut short.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"url":"https://lumi.test","salt":"x","yandex":"y"})", "https://lumi.test"},
        {R"({"url":"https://lumi.test","port":443})", ""},
        {R"({"url":"https://lumi.test","extra":null})", ""},
        {R"({"url":5})", ""},
        {R"({"salt":"x"})", ""},
        {R"(["https://lumi.test"])", ""},
        {R"({"url":"https://lumi.test")", ""},
        {"", ""},
    };
    for (const auto& [text, base] : cases) {
        auto resources = freshFolder("resources");
        writeFile(resources / "config.json", text);
        Server server(serverOptions(resources));
        EXPECT_EQ(server.base(), base) << text;
    }
    // A missing file is no error, it just leaves both values empty.
    Server none(serverOptions(freshFolder("resources")));  // no file at all
    EXPECT_EQ(none.base(), "");
    EXPECT_EQ(none.pin(), "");
}

// The pin is the decoded bytes, not the PEM text: "THVt" gives "Lum" and "aXRvbmU=" gives "itone".
// Line breaks of either kind, blank lines and absent BEGIN and END lines do not matter. Anything
// wrong within the Base64 gives an empty pin, never the part decoded so far; the case without
// padding has 11 characters, not a multiple of four.
TEST(ServerConfig, PinFromPem) {
    // "Lumitone" in Base64 is "THVtaXRvbmU=".
    const std::pair<std::string, std::string> cases[] = {
        {"-----BEGIN CERTIFICATE-----\nTHVt\naXRvbmU=\n-----END CERTIFICATE-----\n", "Lumitone"},
        {"-----BEGIN CERTIFICATE-----\r\nTHVt\r\naXRvbmU=\r\n-----END CERTIFICATE-----\r\n", "Lumitone"},
        {"\n\nTHVtaXRvbmU=\n\n", "Lumitone"},
        {"-----BEGIN CERTIFICATE-----\nTHVtaXRvbmU\n-----END CERTIFICATE-----\n", ""},  // padding missing
        {"THVt aXRvbmU=\n", ""},
        {"THVtaXRv=mU=\n", ""},
        {"TH*taXRvbmU=\n", ""},
        {"", ""},
    };
    for (const auto& [pem, pin] : cases) EXPECT_EQ(Server::readPin(pem), pin) << pem;
}

// Three statuses have a text of their own. Any other number is put into the general one, including
// 0 and -1, which are not HTTP statuses.
TEST(ServerConfig, Explain) {
    const std::pair<long, const char*> cases[] = {
        {401, "Сервер не принял токен"},
        {404, "Трек больше недоступен"},
        {451, "Трек защищён DRM, выберите другую версию"},
        {403, "Сервер ответил 403"},
        {500, "Сервер ответил 500"},
        {0, "Сервер ответил 0"},
        {-1, "Сервер ответил -1"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(Server::explain(status), text);
}

// Escapes are made per UTF-8 byte, in upper-case hex, so the emoji becomes four of them. A space
// is %20, not a plus, and "-", ".", "_" and "~" are escaped too, although URLs allow them as they
// are. One invalid byte empties the whole result, the readable "bad " included.
TEST(ServerConfig, QueryEncoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"Кино", "Кино"},
        {"Группа крови", "Группа%20крови"},
        {"a&b=c", "a%26b%3Dc"},
        {"a-b.c_d~e", "a%2Db%2Ec%5Fd%7Ee"},
        {"+/?#%", "%2B%2F%3F%23%25"},
        {"Café ё2٣", "Café%20ё2٣"},  // letters, marks and digits of any script stay
        {"e\xCC\x81", "e\xCC\x81"},   // a combining mark is a mark
        {"😀", "%F0%9F%98%80"},
        {"", ""},
        {"bad \xFF", ""},  // not UTF-8: nothing
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(Server::query(text), encoded) << text;
}

// The colon in the id becomes an underscore in the file name, and only a file that exists is
// returned.
TEST(ServerConfig, AudioFile) {
    auto folder = freshFolder("audio");
    auto track = Track::from({{"id", "ab:c"}});
    EXPECT_FALSE(Server::audioFile(*track, folder));
    writeFile(folder / "ab_c.mp3", "x");
    EXPECT_EQ(Server::audioFile(*track, folder), folder / "ab_c.mp3");
    // The mp3 is still in the folder, so this shows that the m4a is preferred when both are there.
    writeFile(folder / "ab_c.m4a", "x");
    EXPECT_EQ(Server::audioFile(*track, folder), folder / "ab_c.m4a");
}

TEST(ServerRequests, RequestsStayOnTheServicesHost) {
    auto resources = serverResources({{"url", "https://127.0.0.1:8443"}}, "");
    Server server(serverOptions(resources));
    // A path has to begin with exactly "/api/" and may hold no "." or ".." segment, not even
    // percent-encoded in mixed case, and no raw space or line break. "/api/..%2F" passes because
    // the encoded slash does not end the segment, which is then not "..". An "@" or a whole URL
    // after the prefix is only path or query text.
    const std::pair<const char*, bool> cases[] = {
        {"/api/library", true},
        {"/api/search?q=1#x", true},
        {"/api/@evil.example/x", true},
        {"/api/x?u=https://evil.example/", true},
        {"/api/..%2F", true},
        {"/apix/library", false},
        {"api/library", false},
        {"", false},
        {"//evil.example/api/x", false},
        {"/api/../admin", false},
        {"/api/x/./y", false},
        {"/api/%2E%2e/admin", false},
        {"/api/x y", false},
        {"/api/x\r\nHost: evil.example", false},
    };
    for (const auto& [path, made] : cases) {
        auto request = server.request(path);
        EXPECT_EQ(request.has_value(), made) << path;
        if (request) {
            // Checks the host as the HTTP client reads it from the finished URL, which matters
            // most for the paths that carry another host's name.
            EXPECT_EQ(Http::Client::host(request->url), "127.0.0.1") << path;
        }
    }
    // The key goes in the header, "Bearer " alone without one.
    auto request = server.request("/api/library");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers, std::vector<std::string>{"Authorization: Bearer "});
    server.setKey("k-1");
    EXPECT_EQ(server.request("/api/library")->headers, std::vector<std::string>{"Authorization: Bearer k-1"});
    // A key that would start a header line of its own is not sent.
    server.setKey("k\r\nX-Admin: 1");
    // The whole request is refused, although the same path was accepted with the key before.
    EXPECT_FALSE(server.request("/api/library"));
}

TEST(ServerRequests, SendPathsMethodsAndHeaders) {
    auto certs = makeCerts();
    Service service(certs / "self.pem", certs / "self.key");
    // The service's own certificate is the pin, so the connection is accepted and the outcomes
    // depend on the requests alone.
    Server server(serverOptions(serverResources({{"url", service.url()}}, readFile(certs / "self.pem"))));
    // No key yet: the header goes all the same, "Bearer " and nothing after it.
    Data keyless = getNow(server, "/api/me");
    ASSERT_TRUE(keyless) << errorOf(keyless);
    EXPECT_EQ(json::parse(*keyless.value)["headers"]["authorization"], "Bearer ");
    server.setKey("key-1");
    struct Case {
        std::string path;
        std::optional<std::string> body;
        std::string session;
        std::string method;  // "" when refused
    };
    // With a body the path decides the method: PUT for the library, POST for the others listed.
    // "/api/share/abc" is accepted below "/api/share", but "/api/sharex" is not, and
    // "/api/catalogue" takes nothing below it. A query after the library path or a line break in
    // the session refuses the request.
    const Case cases[] = {
        {"/api/library", R"({"a":1})", "", "PUT"},
        {"/api/library", std::nullopt, "", "GET"},
        {"/api/share", R"({"t":"ё"})", "s-1", "POST"},
        {"/api/share/abc", "{}", "", "POST"},
        {"/api/lyrics", "{}", "", "POST"},
        {"/api/recognize", "{}", "", "POST"},
        {"/api/catalogue", R"({"title":"t"})", "", "POST"},
        {"/api/catalogue/1", "{}", "", ""},
        {"/api/auth/login", "{}", "", "POST"},
        {"/api/connect", "{}", "", "POST"},
        {"/api/connections", "{}", "", "POST"},
        {"/api/library?x=1", "{}", "", ""},
        {"/api/sharex", "{}", "", ""},
        {"/api/search", "{}", "", ""},
        {"/api/auth/../admin", "{}", "", ""},
        {"/api/share", "{}", "bad\nsession", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Data result = sendNow(server, c.path, c.body, c.session);
        // A refused request has no echo to look into, so only its text is compared.
        if (c.method.empty()) {
            EXPECT_EQ(errorOf(result), "Неверный запрос");
            continue;
        }
        ASSERT_TRUE(result) << errorOf(result);
        // The service answers with the request as it received it, so the checks below see what
        // really went over the wire.
        json echo = json::parse(*result.value);
        EXPECT_EQ(echo["method"], c.method);
        EXPECT_EQ(echo["path"], c.path);
        EXPECT_EQ(echo["headers"]["authorization"], "Bearer key-1");
        // The content type is sent only along with a body.
        EXPECT_EQ(echo["headers"].contains("content-type"), c.body.has_value());
        if (c.body) {
            EXPECT_EQ(echo["headers"]["content-type"], "application/json");
            EXPECT_EQ(echo["body"], *c.body);
        } else {
            EXPECT_TRUE(echo["body"].is_null());
        }
        EXPECT_EQ(echo["headers"].contains("x-lumi-session"), !c.session.empty());
        if (!c.session.empty()) {
            EXPECT_EQ(echo["headers"]["x-lumi-session"], c.session);
        }
    }
}

TEST(ServerRequests, OutcomeTexts) {
    auto certs = makeCerts();
    Service service(certs / "self.pem", certs / "self.key");
    Server server(serverOptions(serverResources({{"url", service.url()}}, readFile(certs / "self.pem"))));
    // The service drops the connection on these two paths, one for get and one for send; both have
    // to read like a service that cannot be reached.
    service.closeOn("/api/drop");
    service.closeOn("/api/share");
    const std::pair<const char*, const char*> statuses[] = {
        {"/api/status/401", "Сервер не принял токен"},
        {"/api/status/404", "Трек больше недоступен"},
        {"/api/status/451", "Трек защищён DRM, выберите другую версию"},
        {"/api/status/403", "Сервер ответил 403"},
        {"/api/status/500", "Сервер ответил 500"},
        {"/api/drop", "Нет связи с сервером"},
        {"/apix", "Неверный запрос"},
    };
    for (const auto& [path, text] : statuses) EXPECT_EQ(errorOf(getNow(server, path)), text) << path;
    // The reply has a JSON error of its own, yet the text comes from the status 401.
    service.route("/api/auth/x", {{"error", "no"}}, 401);
    EXPECT_EQ(errorOf(sendNow(server, "/api/auth/x", "{}")), "Сервер не принял токен");
    EXPECT_EQ(errorOf(sendNow(server, "/api/share", "{}")), "Нет связи с сервером");
    // A body that is not JSON is still the service's answer here; the bridge judges it.
    service.route("/api/plain", "just text");
    EXPECT_EQ(getNow(server, "/api/plain").value, "just text");
}

TEST(ServerRequests, WithoutConfigurationNothingConnects) {
    for (const char* text : {"", "{\"url\":1}", "not json"}) {
        auto resources = freshFolder("resources");
        // The empty text stands for no file at all, the other two for files that cannot be used.
        if (*text) writeFile(resources / "config.json", text);
        Server server(serverOptions(resources));
        EXPECT_EQ(errorOf(getNow(server, "/api/library")), "Нет связи с сервером") << text;
        EXPECT_EQ(errorOf(sendNow(server, "/api/library", "{}")), "Нет связи с сервером") << text;
        // The path is judged before the configuration, so a bad path is reported as such even when
        // there is no service to ask.
        EXPECT_EQ(errorOf(getNow(server, "/nope")), "Неверный запрос") << text;
    }
}

}  // namespace
}  // namespace lumi
