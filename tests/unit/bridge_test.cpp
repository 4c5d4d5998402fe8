/*
 * Drives a Bridge by posting message bodies and checks its replies, what reaches the fake host and
 * window, and which events it emits. The fixture builds the server, helper and offline objects
 * over an empty resources folder, and expects the reply before its post returns, without advancing
 * the virtual clock. The library file lies at a path that the tests share, so each set-up removes
 * it. The two Reply tests at the end need no bridge and check that one answer is delivered,
 * whichever copy gives it.
 */
#include "app/bridge.h"
#include "core/damage.h"
#include "core/files.h"
#include "core/paths.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "remote/key_store.h"
#include "remote/server.h"
#include "remote/loopback.h"
#include "support/bridge_calls.h"
#include "support/temp_home.h"
#include "support/virtual_dispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lumi {
namespace {

using test::Answer;

// Records each copied text, so an empty list proves that no share.text call got through.
struct FakeHost : Host {
    std::string name = "Студия";
    std::vector<std::string> copied;
    std::string deviceName() override { return name; }
    void copyText(const std::string& text) override { copied.push_back(text); }
};

// Records the flags in call order, including repeats, so a call that changes nothing still shows
// up.
struct FakeWindow : ThemedWindow {
    std::vector<bool> themes;
    void setDark(bool dark) override { themes.push_back(dark); }
};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A library saved by an earlier test would otherwise be loaded by this one; removing a
        // file that does not exist is fine.
        std::filesystem::remove(bridge.library());
        bridge.emit = [this](const std::string& name, const json& payload) { events.push_back({name, payload}); };
    }

    test::Answer post(std::string_view body, std::string_view origin = "lumi") {
        auto answer = test::post(bridge, body, origin);
        // Checked straight after posting, so a reply that came later would fail here, as would a
        // second one. The body is cut because some cases are 200000 characters long.
        EXPECT_EQ(answer->count, 1) << body.substr(0, 200);
        return *answer;
    }
    test::Answer call(const std::string& method, json args = json::object()) {
        return post(test::message(method, std::move(args)));
    }

    // Members are built in this order and destroyed in reverse: the helper and server need the
    // resources folder, offline needs the helper and dispatcher, and the bridge takes them all.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    test::VirtualDispatcher dispatcher;
    // Empty resources: no service address, no music module to launch.
    std::filesystem::path resources = test::freshFolder("resources");
    std::shared_ptr<Server> server = std::make_shared<Server>(test::serverOptions(resources));
    std::shared_ptr<Helper> helper = std::make_shared<Helper>(test::helperOptions(resources));
    std::shared_ptr<Offline> offline = std::make_shared<Offline>(helper, dispatcher);
    Bridge bridge{server, helper, offline, nullptr, host, dispatcher};
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(BridgeTest, EnvelopeErrors) {
    struct Case {
        std::string origin;
        std::string body;
        std::string error;
    };
    // Nesting this deep could exhaust the stack of a recursive parser, so it has to be refused as
    // an ordinary bad message.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The envelope is valid and names a real method, so only the depth can be the reason for
    // refusal: two objects around 600 arrays make 602 levels.
    std::string deepArgs = R"({"method":"share.text","args":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}";
    // A wrong origin, unparsable text, or anything but an object with a text method is a bad
    // message. Once the method is text, it must match exactly: a capital letter, a trailing space
    // or an empty name makes it unknown.
    const Case cases[] = {
        {"https", R"({"method":"device.name"})", "bad message"},
        {"", R"({"method":"device.name"})", "bad message"},
        {"LUMI", R"({"method":"device.name"})", "bad message"},
        {"lumi", "[]", "bad message"},
        {"lumi", R"(["device.name"])", "bad message"},
        {"lumi", R"("device.name")", "bad message"},
        {"lumi", "5", "bad message"},
        {"lumi", "null", "bad message"},
        {"lumi", "{}", "bad message"},
        {"lumi", R"({"args":{}})", "bad message"},
        {"lumi", R"({"method":5})", "bad message"},
        {"lumi", R"({"method":null})", "bad message"},
        {"lumi", "", "bad message"},
        {"lumi", "{not json", "bad message"},
        {"lumi", "{\"method\":\"share.text\",\"args\":{\"text\":\"\xff\xfe\"}}", "bad message"},
        {"lumi", deep, "bad message"},
        {"lumi", deepArgs, "bad message"},
        {"lumi", R"({"method":"Device.name"})", "unknown method"},
        {"lumi", R"({"method":"device.name "})", "unknown method"},
        {"lumi", R"({"method":""})", "unknown method"},
        {"lumi", R"({"method":"Player.toggle"})", "unknown method"},
    };
    for (const auto& c : cases) {
        Answer answer = post(c.body, c.origin);
        EXPECT_FALSE(answer.value) << c.body.substr(0, 80);
        // The placeholder turns a missing error into a readable mismatch.
        EXPECT_EQ(answer.error.value_or("(none)"), c.error) << c.origin << " " << c.body.substr(0, 80);
    }
    EXPECT_TRUE(host->copied.empty());  // nothing was served
    EXPECT_TRUE(events.empty());
}

TEST_F(BridgeTest, ArgsThatAreNotAnObjectCountAsEmpty) {
    for (const char* body : {R"({"method":"share.text"})", R"({"method":"share.text","args":5})",
                             R"({"method":"share.text","args":["x"]})", R"({"method":"share.text","args":null,"extra":1})"}) {
        Answer answer = post(body);
        // A default json is null, so the call succeeded with a null value; an error would leave
        // the value empty.
        EXPECT_EQ(answer.value, json()) << body;
        EXPECT_FALSE(answer.error);
    }
    // One entry for each of the four bodies: missing text is copied as an empty string, not
    // skipped.
    EXPECT_EQ(host->copied, std::vector<std::string>(4, ""));
}

TEST_F(BridgeTest, BracketsInsideTextDoNotCountAsNesting) {
    // Far more brackets than the 600 refused above, but all within a string. The backslash and
    // quote in the middle catch a depth count that mistakes the escaped quote for the end of the
    // string and then counts the 2000 braces after it.
    std::string text = std::string(2000, '[') + "\\\"{" + std::string(2000, '{');
    Answer answer = call("share.text", {{"text", text}});
    EXPECT_EQ(answer.value, json());
    ASSERT_EQ(host->copied.size(), 1u);
    EXPECT_EQ(host->copied[0], text);
}

TEST_F(BridgeTest, DeviceNameFallsBackToMac) {
    EXPECT_EQ(call("device.name").value, json("Студия"));
    host->name.clear();
    EXPECT_EQ(call("device.name").value, json("Mac"));
}

TEST_F(BridgeTest, ShareTextCopiesTheText) {
    call("share.text", {{"text", "Песня — «Кино»\n"}});
    // A number is not turned into text, so this copies an empty string and not "42".
    call("share.text", {{"text", 42}});
    EXPECT_EQ(host->copied, (std::vector<std::string>{"Песня — «Кино»\n", ""}));
}

TEST_F(BridgeTest, ThemeFollowsTheDarkFlag) {
    auto window = std::make_shared<FakeWindow>();
    bridge.window = window;
    call("app.theme", {{"dark", false}});
    call("app.theme");
    call("app.theme", {{"dark", "false"}});
    call("app.theme", {{"dark", true}});
    // Only a real false gives the light theme; a missing flag and the text "false" both count as
    // dark.
    EXPECT_EQ(window->themes, (std::vector<bool>{false, true, true, true}));
    window.reset();
    EXPECT_EQ(call("app.theme", {{"dark", false}}).value, json());  // window gone: nothing to set
}

TEST_F(BridgeTest, DeepLinksWaitForThePage) {
    // Until the page has asked for link.pending, links are held and no event is emitted. Only the
    // latest is kept, so the second replaces the first.
    bridge.open("lumitone://first");
    bridge.open("lumitone://second");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(call("link.pending").value, json("lumitone://second"));
    EXPECT_EQ(call("link.pending").value, json());
    // The page has asked by now, so this link goes out at once as an event and is not held as
    // well.
    bridge.open("lumitone://listen");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "link");
    EXPECT_EQ(events[0].second, json({{"url", "lumitone://listen"}}));
    // A reloaded page asks again: nothing is pending, links keep coming as events.
    EXPECT_EQ(call("link.pending").value, json());
    bridge.open("lumitone://x");
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(BridgeTest, LibraryRoundTrip) {
    EXPECT_EQ(call("store.load").value, json());  // nothing saved yet
    // The library is itself JSON but travels as a string, so its quotes and backslashes are
    // escaped a second time in the message. The round trip must undo exactly that one layer.
    std::string text = R"({"playlists":[{"name":"Любимое 🎧","note":"a \"quote\", a \\ and\na line"}]})";
    EXPECT_EQ(call("store.save", {{"data", text}}).value, json());
    EXPECT_EQ(call("store.load").value, json(text));
    // The file holds the page's own text byte for byte, not a reformatted copy.
    EXPECT_EQ(Files::read(Paths::support() / "library.json"), text);
    // No text given: an empty library is written, as asked.
    call("store.save", {{"data", 7}});
    EXPECT_EQ(call("store.load").value, json(""));
}

TEST_F(BridgeTest, UnreadableLibraryIsReportedAndKept) {
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the text is
    // invalid.
    const std::string garbled = "\xc3\x28 not UTF-8";
    std::ofstream(bridge.library(), std::ios::binary) << garbled;
    const json broken = {{"broken", "файл повреждён: это не текст в UTF-8"}};
    EXPECT_EQ(call("store.load").value, broken);
    // The page shows its damage notice; a save must not wipe the library that is there.
    EXPECT_EQ(call("store.save", {{"data", "{}"}}).value, json());
    // The refused save above replied null just as a successful one does, so only the file itself
    // shows that nothing was written.
    EXPECT_EQ(Files::read(bridge.library()), garbled);
    EXPECT_EQ(call("store.load").value, broken);
    std::filesystem::remove(bridge.library());
    std::filesystem::create_directory(bridge.library());  // a folder where the file should be
    // A folder at that path loads as null, like a library that was never saved, and not as a
    // broken one.
    EXPECT_EQ(call("store.load").value, json());
    // A save that cannot replace it replies null and leaves what is there.
    EXPECT_EQ(call("store.save", {{"data", "x"}}).value, json());
    EXPECT_TRUE(std::filesystem::is_directory(bridge.library()));
    std::filesystem::remove(bridge.library());
}

TEST_F(BridgeTest, NoticesAreHandedOutOnce) {
    // Notices belong to the whole process, so any left by earlier tests are drained first.
    Damage::takeNotices();
    EXPECT_EQ(call("app.notices").value, json::array());
    Damage::notify("первое");
    Damage::notify("второе");
    // Two plain strings in braces make a JSON array, not a key with its value. The order is that
    // of the notify calls.
    EXPECT_EQ(call("app.notices").value, json({"первое", "второе"}));
    EXPECT_EQ(call("app.notices").value, json::array());
}

TEST(Reply, AnswersExactlyOnce) {
    // Outlives the blocks below, because a Reply that goes unanswered calls its receiver while it
    // is being destroyed at the closing brace.
    std::vector<std::string> got;
    {
        Reply reply([&](std::optional<json> v, std::optional<std::string> e) { got.push_back(e ? *e : v->dump()); });
        Reply copy = reply;
        copy.value(1);
        // Ignored, since copies share one answered state and the copy has already replied; sent()
        // is true on the original for the same reason.
        reply.error("late");
        EXPECT_TRUE(reply.sent());
    }
    {
        // Dropped unanswered: the page still gets an answer, never a hanging promise.
        Reply reply([&](std::optional<json> v, std::optional<std::string> e) { got.push_back(e ? *e : v->dump()); });
    }
    // A single "no reply" shows that the answered pair in the first block added nothing when it
    // was destroyed.
    EXPECT_EQ(got, (std::vector<std::string>{"1", "no reply"}));
}

TEST(Reply, ReadyTextGoesAsItIsOrAsItsValue) {
    // Compact and with its keys in alphabetical order, which is how dump() writes an object, so
    // the text survives parsing and dumping unchanged.
    auto text = std::make_shared<const std::string>(R"({"items":[{"id":"ya:1"}],"pending":[]})");
    std::vector<std::string> got;
    // The prefixes record which way an answer arrived: as a value, as an error, or as text through
    // the second receiver.
    auto sink = [&](std::optional<json> v, std::optional<std::string> e) { got.push_back(e ? "error " + *e : "value " + v->dump()); };
    {
        // A receiver of text gets the very text, once; a later answer is ignored.
        Reply reply(sink, [&](const std::string& t) { got.push_back("text " + t); });
        reply.text(text);
        reply.value(1);
        reply.text(text);
        EXPECT_TRUE(reply.sent());
    }
    {
        // Without one, the text is answered as its value.
        Reply reply(sink);
        reply.text(text);
    }
    {
        // An answer given first leaves the text unsent, and dropping it sends no error.
        Reply reply(sink, [&](const std::string& t) { got.push_back("text " + t); });
        reply.error("busy");
        reply.text(text);
    }
    // In the second entry the text arrives as the parsed object; as a JSON string it would be
    // dumped with quotes and escapes around it.
    EXPECT_EQ(got, (std::vector<std::string>{"text " + *text, "value " + *text, "error busy"}));
}

}  // namespace
}  // namespace lumi
