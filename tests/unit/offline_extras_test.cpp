// Lyrics and covers of listed tracks, removal, and the bridge's offline rows.

#include "app/bridge.h"
#include "offline/offline_rig.h"
#include "remote/key_store.h"
#include "remote/server.h"
#include "support/bridge_calls.h"

#include <gtest/gtest.h>

using namespace lumi;
using namespace lumi::test;

namespace {

const char* const kImage = "P1\n2 2\n1 0\n0 1\n";  // a 2x2 bitmap in text form

// Runs the offline module against an HTTPS service with one good picture and one error page. The
// certificates are made first because the service needs the chain and key, and rig() then hands
// the root of the same set to the module. Each test passes rig() the module replies it wants.
class OfflineExtras : public ::testing::Test {
protected:
    void SetUp() override {
        certs = makeCerts();
        covers = std::make_unique<Service>(certs / "chain.pem", certs / "leaf.key");
        covers->route("/cover.pbm", kImage);
        covers->route("/broken", "<html><body>502 Bad Gateway</body></html>", 502);
    }
    std::unique_ptr<OfflineRig> rig(const json& module) {
        auto made = std::make_unique<OfflineRig>(module);
        made->start(Offline::Options{(certs / "root.pem").string()});
        return made;
    }
    fs::path certs;
    std::unique_ptr<Service> covers;
};

}  // namespace

TEST(OfflineLyricsPath, DurationAndEncoding) {
    struct Case {
        json track;
        std::string path;
    };
    // Durations round to the nearest second with halves away from zero: 215.5 gives 216 and -2.5
    // gives -3. One too large for an integer, or missing, becomes 0. Missing texts still leave
    // their empty keys. Reserved characters and spaces are escaped, while the colon of the id and
    // Cyrillic letters pass unchanged.
    const Case cases[] = {
        {{{"id", "ya:1"}, {"duration", 215.5}, {"title", "A b&c?d=e/f"}, {"artist", "Кино 1"}},
         "/api/lyrics?id=ya:1&duration=216&title=A%20b%26c%3Fd%3De%2Ff&artist=Кино%201"},
        {{{"id", "ya:1"}, {"duration", 215.4}}, "/api/lyrics?id=ya:1&duration=215&title=&artist="},
        {{{"id", "ya:1"}, {"duration", -2.5}}, "/api/lyrics?id=ya:1&duration=-3&title=&artist="},
        {{{"id", "ya:1"}, {"duration", 1e300}}, "/api/lyrics?id=ya:1&duration=0&title=&artist="},
        {{{"id", "ya:1"}}, "/api/lyrics?id=ya:1&duration=0&title=&artist="},
    };
    for (const auto& c : cases) EXPECT_EQ(Offline::lyricsPath(*Track::from(c.track)), c.path) << c.track.dump();
}

TEST_F(OfflineExtras, CoversFromTheTrackOrTheLookupAreStoredOnlyWhenTheyArePictures) {
    std::string image = covers->url() + "/cover.pbm";
    auto r = rig({{"api", {{"/api/lyrics", "{\"plain\":\"ля-ля\"}"}, {"/api/cover", json{{"cover", image}}.dump()}}}});
    struct Case {
        std::string id;
        json cover;  // null: no "cover" key
        bool stored;
    };
    // An address that yields no picture is not followed by a lookup: "ya:3", "ya:4" and "ya:5"
    // simply stay without a cover. The lookup would have given them the good image, so a stored
    // file there would reveal one.
    const Case cases[] = {
        {"ya:1", image, true},                       // the track's own https address
        {"ya:2", "", true},                          // looked up
        {"ya:3", covers->url() + "/broken", false},  // an HTML error page
        {"ya:4", "http://127.0.0.1:1/cover.pbm", false},
        {"ya:5", "lumi://app/offline/ya_1.jpg", false},
    };
    for (const auto& c : cases) r->offline->download(track(c.id, c.cover.is_null() ? json::object() : json{{"cover", c.cover}}));
    // Five events for queuing, five for listing and two for stored covers. The count is needed
    // because covers arrive on their own, possibly after active() has dropped to 0.
    ASSERT_TRUE(r->until([&] { return r->offline->active() == 0 && r->count("offline") >= 5 + 5 + 2; }, 15s));
    r->settle();
    // Leaves time for a late cover or surplus event, which runPending() then delivers, so the
    // exact checks below can catch it.
    std::this_thread::sleep_for(500ms);
    r->dispatcher.runPending();
    // The ready listing was renewed by the covers' arrival: it is what a fresh build says.
    json listed = json::parse(*r->offline->listing());
    json info = r->offline->info();
    EXPECT_EQ(listed, info);
    for (const auto& c : cases) {
        fs::path file = Paths::offline() / (Track::stem(c.id) + ".jpg");
        EXPECT_EQ(fs::exists(file), c.stored) << c.id;
        if (c.stored) {
            // The bytes are stored as received; the ".jpg" name is fixed and says nothing about
            // the format.
            EXPECT_EQ(readFile(file), kImage) << c.id;
        }
        // Lyrics are saved as the raw reply for each track, whatever became of its cover.
        EXPECT_EQ(readFile(Offline::lyricsFile(c.id)), "{\"plain\":\"ля-ля\"}") << c.id;
    }
    for (const auto& item : info["items"]) {
        bool stored = item["id"] == "ya:1" || item["id"] == "ya:2";
        // Comparing two flags checks both directions: a stored cover must show the local address,
        // and a track without one must not.
        EXPECT_EQ(item["cover"] == "lumi://app/offline/" + Track::stem(item["id"]) + ".jpg", stored) << item.dump();
    }
    // One "offline" per queued track, per listing and per stored cover.
    EXPECT_EQ(r->count("offline"), 12u);
    // Only the track with an empty cover made the lookup.
    int lookups = 0;
    for (const auto& path : r->apiPaths()) lookups += path.rfind("/api/cover?", 0) == 0;
    EXPECT_EQ(lookups, 1);
    // No temporary files left beside the covers.
    for (const auto& entry : fs::directory_iterator(Paths::offline())) {
        auto extension = entry.path().extension();
        EXPECT_TRUE(extension == ".json" || extension == ".m4a" || extension == ".jpg") << entry.path();
    }

    // Removing a listed track deletes its audio and cover, keeps its lyrics and rewrites both files.
    r->events.clear();
    r->offline->remove("ya:1");
    EXPECT_FALSE(fs::exists(Paths::offline() / "ya_1.jpg"));
    EXPECT_FALSE(r->offline->file(track("ya:1")));
    EXPECT_TRUE(fs::exists(Offline::lyricsFile("ya:1")));
    EXPECT_EQ(r->count("offline"), 1u);
    EXPECT_EQ(json::parse(readFile(Paths::offline() / "index.json")).size(), 4u);
    json remaining = json::parse(*r->offline->listing());
    EXPECT_EQ(remaining["items"].size(), 4u);
    EXPECT_EQ(remaining, r->offline->info());
    // An id neither queued nor listed: one event, the queue file still rewritten.
    fs::remove(Paths::offline() / "queue.json");
    r->offline->remove("ya:404");
    EXPECT_EQ(r->count("offline"), 2u);
    EXPECT_EQ(readFile(Paths::offline() / "queue.json"), "[]");
}

TEST_F(OfflineExtras, LookupRepliesOfTheWrongShapeStoreNothing) {
    // The third reply has a working address but also a second key, and is refused like the others:
    // a lookup reply must consist of "cover" alone.
    const std::string replies[] = {"{\"cover\":\"\"}", "{}", "{\"cover\":\"" + covers->url() + "/cover.pbm\",\"n\":1}", "[1]"};
    for (const auto& reply : replies) {
        auto r = rig({{"api", {{"/api/cover", reply}}}});
        // The empty cover is what makes the module ask for a lookup.
        r->offline->download(track("ya:1", {{"cover", ""}}));
        ASSERT_TRUE(r->until([&] { return r->offline->active() == 0; }));
        // active() reaching 0 covers the audio alone, so the lookup gets time to finish before its
        // absence is checked.
        r->settle();
        EXPECT_FALSE(fs::exists(Paths::offline() / "ya_1.jpg")) << reply;
        EXPECT_FALSE(fs::exists(Offline::lyricsFile("ya:1"))) << "a failed lyrics request writes nothing";
        // The next rig reads the same folder, and a track still listed would not be downloaded
        // again.
        r->offline->remove("ya:1");
    }
}

TEST(OfflineBridge, ListDownloadAndRemove) {
    OfflineRig rig;
    rig.start();
    auto server = std::make_shared<Server>(serverOptions(freshFolder("service")));
    // The empty deleter leaves ownership with the rig, which is declared first and so outlives the
    // bridge.
    std::shared_ptr<Offline> offline(rig.offline.get(), [](Offline*) {});
    Bridge bridge(server, rig.helper, offline, nullptr, std::make_shared<NoHost>(), rig.dispatcher);
    // Runs the dispatcher before reading the answer, as it may be given there. A failed call turns
    // into an "error" object, so comparing it with null fails and shows the message.
    auto call = [&](const std::string& method, json args) {
        auto answer = post(bridge, message(method, std::move(args)));
        rig.dispatcher.runPending();
        return answer->value ? *answer->value : json{{"error", answer->error.value_or("")}};
    };
    // An invalid track is answered with null like a valid one, not with an error; the lack of
    // events is the sole sign that it was dropped.
    EXPECT_EQ(call("offline.download", {{"track", {{"id", "bad id"}}}}), nullptr);
    EXPECT_TRUE(rig.events.empty()) << "no valid track, nothing queued";
    EXPECT_EQ(call("offline.download", {{"track", track("ya:1").raw()}}), nullptr);
    ASSERT_TRUE(rig.until([&] { return rig.offline->active() == 0; }));
    json listed = call("offline.list", json::object());
    EXPECT_EQ(OfflineRig::listed(listed), json{"ya:1"});
    // The page gets the same content whether it asks for the list or waits for the event.
    EXPECT_EQ(listed, rig.events.back().second);
    EXPECT_EQ(call("offline.remove", {{"id", "ya:1"}}), nullptr);
    EXPECT_EQ(call("offline.list", json::object()), (json{{"items", json::array()}, {"pending", json::array()}}));
}
