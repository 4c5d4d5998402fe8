// The bridge's relay, account and playlist methods through real posts: a fake music
// module, a loopback HTTPS stand-in of the maker's service with its pinned
// certificate, and a plain HTTP stand-in of the music service's API.
#include "app/bridge.h"
#include "core/files.h"
#include "core/paths.h"
#include "offline/offline.h"
#include "remote/auth_key.h"
#include "remote/loopback.h"
#include "remote/yandex.h"
#include "support/bridge_calls.h"
#include "support/virtual_dispatcher.h"

#include <regex>

namespace lumi {
namespace {

using namespace test;

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        certs = makeCerts();
        service = std::make_unique<Service>(certs / "self.pem", certs / "self.key");
        music = std::make_unique<Service>();
        resources = fakeModule();
        // All files in `resources` are written before the server and helper are built from that
        // folder. The Yandex base address ends in a slash because bridge paths such as
        // "users/x/playlists/4" have none at the front, while the routes on `music` do.
        writeFile(resources / "config.json",
                  json{{"url", service->url()}, {"salt", "Lumi-test"}, {"yandex", music->url() + "/"}}.dump());
        // This is the same certificate the service was started with, so the pin matches.
        writeFile(resources / "server.pem", readFile(certs / "self.pem"));
        // The address is set through a static call, not held by an object of the fixture, so every
        // test must set it again for its own music service.
        Yandex::configure(music->url() + "/");
        server = std::make_shared<Server>(serverOptions(resources));
        helper = std::make_shared<Helper>(helperOptions(resources));
        offline = std::make_shared<Offline>(helper, dispatcher);
        bridge = std::make_unique<Bridge>(server, helper, offline, nullptr, std::make_shared<NoHost>(), dispatcher);
    }
    void TearDown() override {
        // Released in the reverse of the order they were built, users before what they use. The
        // two services and the dispatcher are plain members and are still alive at this point.
        bridge.reset();
        offline.reset();
        helper.reset();
        server.reset();
    }

    // Posts one message and runs the main thread's tasks until it is answered.
    Answer call(const std::string& method, json args = json::object()) {
        auto answer = post(*bridge, message(method, args));
        // The condition does work as well as polling: answers depend on tasks queued for the main
        // thread, and with a virtual dispatcher nothing runs them except this loop. A bare wait on
        // the count could sit out the full 60 seconds.
        bool answered = eventually([&] {
            dispatcher.runPending();
            return answer->count > 0;
        }, 60s);
        // EXPECT and not ASSERT, since ASSERT macros return without a value and this function must
        // return an answer.
        EXPECT_TRUE(answered) << method << " " << args.dump();
        EXPECT_EQ(answer->count, 1);
        return *answer;
    }
    // Text for assertion messages: the error if there is one, else the value in brackets, with
    // null when the answer holds neither.
    std::string failure(const Answer& answer) { return answer.error.value_or("(value " + answer.value.value_or(json()).dump() + ")"); }

    // The fake module answers `path` of "api" with `reply` from now on.
    void moduleAnswers(const std::string& path, json reply) {
        // Read, changed and written back, so replies set earlier stay in force. The key holds the
        // whole path with its query: "/api/search?q=1" and "/api/search?q=2" are scripted
        // separately.
        json config = json::parse(readFile(resources / "fake.json"));
        config["replies"]["api:" + path] = {{"body", std::move(reply)}};
        writeFile(resources / "fake.json", config.dump());
    }
    // `value` is JSON text inside a string, not nested JSON: ok("[1,2]") becomes
    // {"ok":true,"value":"[1,2]"}, and the bridge has to parse the inner text.
    static json ok(const std::string& value) { return {{"ok", true}, {"value", value}}; }
    static json failed(const std::string& error) { return {{"ok", false}, {"error", error}}; }

    fs::path certs, resources;
    std::unique_ptr<Service> service, music;
    // Declared before the offline store and the bridge, which are both handed it, so it is
    // destroyed after them.
    test::VirtualDispatcher dispatcher;
    std::shared_ptr<Server> server;
    std::shared_ptr<Helper> helper;
    std::shared_ptr<Offline> offline;
    std::unique_ptr<Bridge> bridge;
};

TEST_F(Relay, ApiReachesTheModuleOrTheService) {
    Answer module = call("api", {{"path", "/api/search?q=Кино"}});
    EXPECT_EQ(module.value, json({{"method", "api"}, {"args", {{"path", "/api/search?q=Кино"}}}})) << failure(module);

    Answer remote = call("api", {{"path", "/api/library?x=1"}});
    ASSERT_TRUE(remote.value) << failure(remote);
    EXPECT_EQ((*remote.value)["method"], "GET");
    EXPECT_EQ((*remote.value)["path"], "/api/library?x=1");

    // The JSON reply rule, for both routes.
    struct Case {
        const char* path;
        json moduleReply;  // null: the service answers
        std::string serviceBody;
        std::optional<json> value;
        std::string error;
    };
    // Only an array or an object counts as a reply. 42, "text" and null are valid JSON yet fail
    // like an empty body or HTML, all with the general server error, while the module's own error
    // text passes through unchanged. "/apix" shows that the prefix needs its second slash.
    const Case cases[] = {
        {"/api/search?q=1", ok("[1,2]"), "", json::array({1, 2}), ""},
        {"/api/search?q=2", ok("42"), "", std::nullopt, "Ошибка сервера"},
        {"/api/search?q=3", ok("\"text\""), "", std::nullopt, "Ошибка сервера"},
        {"/api/search?q=4", ok(""), "", std::nullopt, "Ошибка сервера"},
        {"/api/search?q=5", failed("Нет связи с источником"), "", std::nullopt, "Нет связи с источником"},
        {"/api/me", nullptr, "null", std::nullopt, "Ошибка сервера"},
        {"/api/me2", nullptr, "<html></html>", std::nullopt, "Ошибка сервера"},
        {"/api/me3", nullptr, R"({"name":"Аня"})", json({{"name", "Аня"}}), ""},
        {"/apix", nullptr, "", std::nullopt, "Неверный запрос"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A case with neither a module reply nor a service body, such as "/apix", sets up nothing,
        // because it is expected to be refused.
        if (!c.moduleReply.is_null()) moduleAnswers(c.path, c.moduleReply);
        else if (!c.serviceBody.empty()) service->route(c.path, c.serviceBody);
        Answer answer = call("api", {{"path", c.path}});
        EXPECT_EQ(answer.value, c.value);
        if (!c.value) {
            EXPECT_EQ(answer.error, c.error);
        }
    }
    // Without a path: refused by the service client before any request.
    EXPECT_EQ(call("api").error, "Неверный запрос");
}

TEST_F(Relay, LyricsAreCachedAndServedWhenTheRequestFails) {
    const std::string path = "/api/lyrics?id=ya:1&duration=200";
    const std::string reply = R"({"plain":"Слова песни","synced":null})";
    moduleAnswers(path, ok(reply));
    EXPECT_EQ(call("api", {{"path", path}}).value, json::parse(reply));
    EXPECT_EQ(Files::read(Paths::lyrics() / "ya_1.json"), reply);  // byte for byte

    // The same path now fails, so the equal answer below can only come from the file saved by the
    // first call.
    moduleAnswers(path, failed("Нет связи с источником"));
    EXPECT_EQ(call("api", {{"path", path}}).value, json::parse(reply));

    // Replies without text are relayed, not cached.
    const std::pair<std::string, std::string> uncached[] = {
        {"/api/lyrics?id=ya:2", R"({"plain":""})"},
        {"/api/lyrics?id=ya:3", R"({"synced":"[00:01] a"})"},
        {"/api/lyrics?id=ya:4", R"(["plain"])"},
        {"/api/lyrics?duration=1", R"({"plain":"no id"})"},
        {"/api/lyrics?id", R"({"plain":"id without value"})"},
    };
    // Each path is asked twice. The first answer must be the body as sent; the second request
    // fails, and getting its error instead of the body proves that nothing was saved under that
    // path.
    for (const auto& [lyrics, body] : uncached) {
        moduleAnswers(lyrics, ok(body));
        EXPECT_EQ(call("api", {{"path", lyrics}}).value, json::parse(body)) << lyrics;
        moduleAnswers(lyrics, failed("Нет связи с источником"));
        EXPECT_EQ(call("api", {{"path", lyrics}}).error, "Нет связи с источником") << lyrics;
    }
    // Only ya_1.json may exist, which also catches a reply saved under an unexpected name. The
    // count relies on the folder having no other files before this test.
    size_t files = std::distance(fs::directory_iterator(Paths::lyrics()), fs::directory_iterator());
    EXPECT_EQ(files, 1u);

    // The first "id" names the file; an id never reaches outside the lyrics folder.
    moduleAnswers("/api/lyrics?id=first&id=second", ok(reply));
    call("api", {{"path", "/api/lyrics?id=first&id=second"}});
    EXPECT_TRUE(fs::exists(Paths::lyrics() / "first.json"));
    // The id decodes to "../../escape". Its six dots and slashes each become an underscore, just
    // as the colon of "ya:1" did, so the name stays a single path component.
    moduleAnswers("/api/lyrics?id=..%2F..%2Fescape", ok(reply));
    call("api", {{"path", "/api/lyrics?id=..%2F..%2Fescape"}});
    EXPECT_TRUE(fs::exists(Paths::lyrics() / "______escape.json"));
    EXPECT_FALSE(fs::exists(Paths::support() / "escape.json"));

    // A damaged cache file: the request's own error.
    writeFile(Offline::lyricsFile("ya:9"), "{broken");
    moduleAnswers("/api/lyrics?id=ya:9", failed("Нет связи с источником"));
    EXPECT_EQ(call("api", {{"path", "/api/lyrics?id=ya:9"}}).error, "Нет связи с источником");

    // The listener's own lyrics come from the service, and are cached the same way.
    const std::string own = "/api/lyrics?own=1&id=mine";
    service->route(own, json::parse(reply));
    EXPECT_EQ(call("api", {{"path", own}}).value, json::parse(reply));
    service->route(own, "down", 503);
    EXPECT_EQ(call("api", {{"path", own}}).value, json::parse(reply));
}

TEST_F(Relay, SendReachesTheModuleOrTheService) {
    // Takes the newest request the module recorded. Its body is itself a string of JSON, hence the
    // second parse. `call` returns only after the answer, so the last line belongs to the call
    // just made.
    auto lastModuleArgs = [&] {
        auto requests = jsonLines(resources / "requests");
        json envelope = json::parse(requests.back()["body"].get<std::string>());
        EXPECT_EQ(envelope["method"], "importMatch");
        return envelope["args"];
    };
    EXPECT_TRUE(call("send", {{"path", "/api/import/match"}, {"session", "s"}}).value);
    // A missing body reaches the module as an empty object in text form, and the session is not
    // passed on.
    EXPECT_EQ(lastModuleArgs(), json({{"body", "{}"}}));
    EXPECT_TRUE(call("send", {{"path", "/api/import/match"}, {"body", R"({"q":"Кино"})"}}).value);
    EXPECT_EQ(lastModuleArgs(), json({{"body", R"({"q":"Кино"})"}}));

    Answer put = call("send", {{"path", "/api/library"}, {"body", R"({"playlists":[]})"}, {"session", "tab-1"}});
    ASSERT_TRUE(put.value) << failure(put);
    // For the same path, the body decides the method: text gives PUT, none gives GET.
    EXPECT_EQ((*put.value)["method"], "PUT");
    EXPECT_EQ((*put.value)["headers"]["x-lumi-session"], "tab-1");
    Answer get = call("send", {{"path", "/api/library"}, {"body", 5}});  // a body that is not text is none
    ASSERT_TRUE(get.value) << failure(get);
    EXPECT_EQ((*get.value)["method"], "GET");

    // A path that "api" accepts is not thereby open to "send".
    EXPECT_EQ(call("send", {{"path", "/api/search"}, {"body", "{}"}}).error, "Неверный запрос");
    // Status 451 has its own message, which replaces the error text in the service's body.
    service->route("/api/share", {{"error", "denied"}}, 451);
    EXPECT_EQ(call("send", {{"path", "/api/share"}, {"body", "{}"}}).error, "Трек защищён DRM, выберите другую версию");
}

TEST_F(Relay, SignIn) {
    Answer key = call("you.authKey", {{"password", "Пароль 123"}, {"login", "Ab@Пример.рф"}});
    // The value another implementation (Python's hashlib and unicodedata) derives
    // for the same password, the lower-cased login and the configured salt prefix.
    EXPECT_EQ(key.value, "d12b15e63b95e1e5a2f70a89bfb84b3b3b29fd7b104ac8faca0b9b34422cc893");
    EXPECT_EQ(call("you.authKey", {{"password", "Пароль 123"}, {"login", "aB@пРИМЕР.РФ"}}).value, key.value);

    // Tells only whether a key is set; the key itself is not returned.
    EXPECT_EQ(call("auth.get").value, false);
    // A null value, as opposed to no value, means the call succeeded with nothing to report.
    EXPECT_EQ(call("auth.set", {{"key", key.value->get<std::string>()}}).value, json());
    EXPECT_EQ(call("auth.get").value, true);
    Answer me = call("api", {{"path", "/api/me"}});
    ASSERT_TRUE(me.value) << failure(me);
    EXPECT_EQ((*me.value)["headers"]["authorization"], "Bearer " + key.value->get<std::string>());

    EXPECT_EQ(call("auth.set").value, json());  // no key given: signed out
    EXPECT_EQ(call("auth.get").value, false);

    // The result depends on the network of the machine running the test, so only its type is
    // checked.
    EXPECT_TRUE(call("net.unmetered").value->is_boolean());
}

TEST_F(Relay, YandexPlaylists) {
    // The reply is handed over whole, including its "result" wrapper; a bare array is accepted
    // too.
    json playlist = {{"result", {{"title", "Мой плейлист"}, {"tracks", json::array()}}}};
    music->route("/users/ab.c_d-e/playlists/3", playlist);
    EXPECT_EQ(call("yandex.list", {{"path", "users/ab.c_d-e/playlists/3"}}).value, playlist);
    music->route("/playlist/AbCd.1234", json::array({1}));
    EXPECT_EQ(call("yandex.list", {{"path", "playlist/AbCd.1234"}}).value, json::array({1}));

    music->route("/users/x/playlists/4", {{"error", "not found"}}, 404);
    music->route("/users/x/playlists/5", "not json");
    music->route("/users/x/playlists/6", "\"text\"");
    // An error status, text that is not JSON, a JSON value that is neither object nor array, a
    // malformed link and an empty path all end in one message.
    for (const char* path : {"users/x/playlists/4", "users/x/playlists/5", "users/x/playlists/6", "playlist/Abc1234", ""})
        EXPECT_EQ(call("yandex.list", {{"path", path}}).error, "Плейлист не открылся") << path;
}

TEST(YandexLink, Pattern) {
    // The limits are tested at their edges: 64 characters of user name pass and 65 fail, 12 digits
    // pass and 13 fail. An underscore is allowed in a user name but not in a playlist id. The
    // whole string must match, so a pattern anchored per line would wrongly accept the last case.
    const std::pair<std::string, bool> cases[] = {
        {"users/ab.c_d-e/playlists/3", true},
        {"playlist/AbCd.1234", true},
        {"playlist/Abc1234", false},
        {"users/a/playlists/123456789012", true},
        {"users/a/playlists/1234567890123", false},
        {"users/" + std::string(64, 'a') + "/playlists/1", true},
        {"users/" + std::string(65, 'a') + "/playlists/1", false},
        {"/users/a/playlists/1", false},
        {"users/a/playlists/1/", false},
        {"users/a/playlists/1?x=1", false},
        {"playlist/" + std::string(65, 'a'), false},
        {"playlist/abcd_1234", false},
        {"users/a/playlists/1\nplaylist/abcdefgh", false},
    };
    for (const auto& [link, accepted] : cases) EXPECT_EQ(Yandex::accepts(link), accepted) << link;
}

TEST(AuthKey, Derivation) {
    // Published PBKDF2-HMAC-SHA256 vectors (first 32 bytes).
    const std::tuple<std::string, std::string, int, std::string> vectors[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
    };
    for (const auto& [password, salt, iterations, hex] : vectors)
        EXPECT_EQ(AuthKey::pbkdf2(password, salt, iterations), hex) << password << " " << iterations;

    // Full-width letters and digits derive as their NFKC forms; the login's case
    // does not matter, and lower-casing follows no locale (İ becomes i + U+0307).
    EXPECT_EQ(AuthKey::derive("Ｐａｓｓ１", "user", "Lumi-test"), "c751e663a9c5da3addb4fa4d9493bb9dfb27c954296aee618df1de719d71cdd2");
    EXPECT_EQ(AuthKey::derive("Pass1", "USER", "Lumi-test"), "c751e663a9c5da3addb4fa4d9493bb9dfb27c954296aee618df1de719d71cdd2");
    EXPECT_EQ(AuthKey::derive("", "İSTANBUL", "Lumi-test"), "38e4af22a48f54bff23eda0d00aa003b09d023032cbaaef59a4acda520c06241");
    // Unlike the login, the salt prefix is case-sensitive: one changed letter gives another key.
    EXPECT_NE(AuthKey::derive("Pass1", "user", "Lumi-tesT"), AuthKey::derive("Pass1", "user", "Lumi-test"));
    // The explicit length keeps the zero byte, where a plain literal would end at "a". With login
    // and prefix empty as well, the result must still be 64 lower-case hex digits, that is 32
    // bytes.
    EXPECT_TRUE(std::regex_match(AuthKey::derive(std::string("a\0b", 3), "", ""), std::regex("[0-9a-f]{64}")));
}

}  // namespace
}  // namespace lumi
