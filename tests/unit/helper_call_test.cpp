// Requests to the music module: what `call` sends and how replies, time-outs and
// broken modules are read, against a real fake module serving HTTP on loopback.
#include "remote/loopback.h"

namespace lumi {
namespace {

using namespace test;

// Turns the asynchronous call into a blocking one: the waiter's callback takes the reply and get
// waits up to 60 seconds for it. That is far above the limits of one and four seconds set further
// down, so a time-out seen there comes from the helper.
Data callNow(Helper& helper, const std::string& method, json args = json::object()) {
    Waiter<Data> waiter;
    helper.call(method, std::move(args), waiter.callback());
    return waiter.get(60s);
}

TEST(HelperCall, SendsTheEnvelopeWithTheToken) {
    auto resources = fakeModule();
    Helper helper(helperOptions(resources));
    Waiter<Data> waiter;
    helper.get("/api/search?q=Кино & Co", waiter.callback());
    Data result = waiter.get();
    ASSERT_TRUE(result) << result.error->message();
    // With no "replies" entry the fake module answers with the call it received. The path
    // therefore has to arrive as one untouched string in args, with its space, ampersand and
    // Cyrillic letters unescaped.
    EXPECT_EQ(json::parse(*result.value), json({{"method", "api"}, {"args", {{"path", "/api/search?q=Кино & Co"}}}}));

    auto requests = jsonLines(resources / "requests");
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/call");
    EXPECT_EQ(request["headers"]["X-Token"], helper.token());
    EXPECT_FALSE(request["headers"].contains("Content-Type"));  // the host sets none
    // The module records the body as a string, so it takes a second parse. The size check then
    // rules out any key besides method and args.
    json envelope = json::parse(request["body"].get<std::string>());
    EXPECT_EQ(envelope.size(), 2u);
    EXPECT_EQ(envelope["method"], "api");
}

TEST(HelperCall, ReplyInterpretation) {
    struct Case {
        const char* method;
        json reply;  // as the fake module's "replies" entry
        // Empty means the call must fail; error and retry are compared only in that case.
        std::optional<std::string> value;
        std::string error;
        bool retry;
    };
    // Well-formed JSON nested 200,000 levels deep. It would be refused anyway for being an array,
    // so the point is that such depth ends in an ordinary error and does not exhaust the stack.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // A reply counts as read when its body is a JSON object, whatever the status: 503 with a good
    // body succeeds. Success needs ok to be the boolean true and value to be a string, so 5 or
    // "true" gives the general error without retry. With ok false the module's own text is passed
    // on, and retry depends on that text. Anything unreadable becomes the connection error with
    // retry.
    const Case cases[] = {
        {"okJson", {{"body", {{"ok", true}, {"value", R"({"a":[1,"б"]})"}}}}, R"({"a":[1,"б"]})", "", false},
        {"okNotJson", {{"body", {{"ok", true}, {"value", "plain text"}}}}, "plain text", "", false},
        {"okNumber", {{"body", {{"ok", true}, {"value", 5}}}}, std::nullopt, "ошибка", false},
        {"failNetwork", {{"body", {{"ok", false}, {"error", "Нет связи с источником"}}}}, std::nullopt, "Нет связи с источником", true},
        {"failOther", {{"body", {{"ok", false}, {"error", "Трек не найден"}}}}, std::nullopt, "Трек не найден", false},
        {"failBare", {{"body", {{"ok", false}}}}, std::nullopt, "ошибка", false},
        {"okAsText", {{"body", {{"ok", "true"}, {"value", "x"}}}}, std::nullopt, "ошибка", false},
        {"htmlPage", {{"status", 500}, {"body", "<html><body>Internal error</body></html>"}}, std::nullopt, "Нет связи с интернетом", true},
        {"statusIgnored", {{"status", 503}, {"body", {{"ok", true}, {"value", "{}"}}}}, "{}", "", false},
        {"array", {{"body", "[1,2]"}}, std::nullopt, "Нет связи с интернетом", true},
        {"empty", {{"body", ""}}, std::nullopt, "Нет связи с интернетом", true},
        {"closed", {{"close", true}}, std::nullopt, "Нет связи с интернетом", true},
        {"huge", {{"size", 30 << 20}}, std::nullopt, "Нет связи с интернетом", true},
        {"deep", {{"body", deep}}, std::nullopt, "Нет связи с интернетом", true},
    };
    json replies = json::object();
    for (const auto& c : cases) replies[c.method] = c.reply;
    // One helper and one module serve all the cases, so the calls after "closed" also show that a
    // dropped connection does not spoil the next ones.
    Helper helper(helperOptions(fakeModule({{"replies", replies}})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Data result = callNow(helper, c.method);
        EXPECT_EQ(result.value, c.value);
        if (c.value) continue;
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->message(), c.error);
        EXPECT_EQ(result.error->retry, c.retry);
    }
}

TEST(HelperCall, TimeOutsCountInactivity) {
    // The same two-second delay lies beyond the one-second call limit and within the four-second
    // download limit. The third reply takes about 3 seconds in all, yet its pauses of 0.4 seconds
    // stay under the limit.
    json replies = {
        {"api", {{"delay", 2.0}, {"body", {{"ok", true}, {"value", "{}"}}}}},
        {"download", {{"delay", 2.0}, {"body", {{"ok", true}, {"value", R"({"file":"/tmp/x.m4a"})"}}}}},
        // Eight bytes, one every 0.4 seconds: slow, but never silent for a second.
        {"importMatch", {{"dribble", 0.4}, {"body", R"({"ok":1})"}}},
    };
    auto options = helperOptions(fakeModule({{"replies", replies}}));
    options.callTimeout = 1000ms;
    options.downloadTimeout = 4000ms;
    Helper helper(options);

    Data api = callNow(helper, "api", {{"path", "/api/search"}});
    ASSERT_TRUE(api.error);
    EXPECT_EQ(api.error->message(), "Нет связи с интернетом");
    EXPECT_TRUE(api.error->retry);

    EXPECT_TRUE(callNow(helper, "download"));  // the longer limit of downloads

    Data slow = callNow(helper, "importMatch", {{"body", "{}"}});
    ASSERT_TRUE(slow.error);
    // Here ok is the number 1, not true, hence the general error. A time-out would have given the
    // connection message instead.
    EXPECT_EQ(slow.error->message(), "ошибка");  // the whole reply arrived and was read
}

TEST(HelperCall, StreamAddresses) {
    auto resources = fakeModule();
    Helper helper(helperOptions(resources));
    auto track = Track::from({{"id", "ya:123"}, {"title", "Кино & Co. - Группа_крови"}, {"artist", "Цой 1"}, {"duration", 215.9}});
    auto first = helper.stream(*track, false);
    auto second = helper.stream(*track, true);
    ASSERT_TRUE(first && second);
    std::string token = helper.token();
    // The replacement contains no hyphen, so searching again from the start comes to an end.
    for (size_t at; (at = token.find('-')) != std::string::npos;) token.replace(at, 1, "%2D");
    // Built after stream has returned, because the port is known only once the module has started.
    // ASCII punctuation is escaped, even the dot, hyphen and underscore, while Cyrillic letters
    // stay as they are. The duration 215.9 is cut to 215.
    std::string common = "http://127.0.0.1:" + std::to_string(helper.port()) + "/stream?t=" + token +
                         "&id=ya%3A123&title=Кино%20%26%20Co%2E%20%2D%20Группа%5Fкрови&artist=Цой%201&duration=215";
    EXPECT_EQ(*first, common + "&other=0&n=1");
    EXPECT_EQ(*second, common + "&other=1&n=2");
    EXPECT_EQ(helper.attempts(), 2);

    // The module is reachable at that address.
    Http::Client client;
    // No header is set: the token in the query is enough for this request.
    Http::Request request;
    request.url = *first;
    Http::Response response = client.performNow(request);
    EXPECT_EQ(response.status, 200);
}

TEST(HelperCall, Download) {
    // The negative fraction shows the rounding: -3.7 is cut towards zero and sent as -3, where
    // rounding down would give -4.
    auto track = Track::from({{"id", "ya:9"}, {"title", "Песня"}, {"artist", "Группа"}, {"duration", -3.7}});
    struct Case {
        json reply;
        std::optional<std::string> file;
        std::string error;
    };
    auto reply = [](json body) { return json{{"body", std::move(body)}}; };
    // The value is itself JSON text, and only its "file" key names the result. A missing key or
    // plain text gives the download error, while an error reported by the module keeps its own
    // wording.
    const Case cases[] = {
        {reply({{"ok", true}, {"value", R"({"file":"/music/ya_9.m4a","size":5})"}}), "/music/ya_9.m4a", ""},
        {reply({{"ok", true}, {"value", R"({"path":"/music/ya_9.m4a"})"}}), std::nullopt, "Не скачалось"},
        {reply({{"ok", true}, {"value", "not json"}}), std::nullopt, "Не скачалось"},
        {reply({{"ok", false}, {"error", "Нет связи с источником"}}), std::nullopt, "Нет связи с источником"},
    };
    for (const auto& c : cases) {
        // A new module for each case keeps its request log to one entry, which at(0) reads below.
        auto resources = fakeModule({{"replies", {{"download", c.reply}}}});
        Helper helper(helperOptions(resources));
        Waiter<Result<std::filesystem::path>> waiter;
        helper.download(*track, "/music", waiter.callback());
        auto result = waiter.get();
        if (c.file) {
            ASSERT_TRUE(result.value);
            EXPECT_EQ(*result.value, *c.file);
        } else {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->message(), c.error);
        }
        json args = json::parse(jsonLines(resources / "requests").at(0)["body"].get<std::string>())["args"];
        EXPECT_EQ(args, json({{"id", "ya:9"}, {"title", "Песня"}, {"artist", "Группа"}, {"duration", -3}, {"dir", "/music"}}));
    }
}

TEST(HelperCall, Routing) {
    // Fixed paths must match whole once the query is cut off, while others, such as
    // "/api/artists/", need something after the slash. For lyrics, own=1 counts only where a
    // parameter begins: "known=1" contains the same letters and is still handled.
    const std::pair<const char*, bool> cases[] = {
        {"/api/search", true},
        {"/api/search?q=a&page=2", true},
        {"/api/searching", false},
        {"/api/search/x", false},
        {"/api/related?id=1", true},
        {"/api/artist/tracks?id=1", true},
        {"/api/releases", true},
        {"/api/cover?title=x", true},
        {"/api/import/list?url=x", true},
        {"/api/artists/42", true},
        {"/api/artists", false},
        {"/api/prepare/ya:1/more?x=1", true},
        {"/api/lyrics?id=ya:1", true},
        {"/api/lyrics?own=1&id=ya:1", false},
        {"/api/lyrics?id=ya:1&own=1", false},
        {"/api/lyrics?id=ya:1&known=1", true},
        {"/api/lyrics?own=10", false},  // "own=1" followed by more still matches
        {"/api/library", false},
        {"/api/library/status", true},
        {"/api/library/tracks?sort=title&q=a", true},
        {"/api/libraryx/tracks", false},
        {"api/search", false},
        {"", false},
    };
    for (const auto& [path, handled] : cases) EXPECT_EQ(Helper::handles(path), handled) << path;
}

}  // namespace
}  // namespace lumi
