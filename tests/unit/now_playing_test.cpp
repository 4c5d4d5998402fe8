// Now Playing: what the player publishes, the cover downloads over real HTTPS
// (a loopback server with a certificate made at test time), and the remote
// commands, on the fake backend and virtual time.

#include "playback/now_playing.h"
#include "remote/loopback.h"
#include "unit/player_rig.h"

#include <algorithm>
#include <cstring>

namespace lumi::test {
namespace {

// Checks what a Player publishes by driving it through a PlayerRig and reading the NowPlayingInfo
// values that pile up in a Recorder. The base fixture joins the player, the Recorder and a fresh
// artwork folder; the derived fixtures first prepare a certificate-bearing server or a module
// process and then call start() with it, in place of the base SetUp. A test acts on the player,
// lets rig->run() carry out the queued main-thread work and looks at the newest publication.
// Covers arrive in real time while playback runs on virtual time, so tests wait for them with
// spin() and provoke repeated publications with republish().
const char* const kImageA = "P1\n2 2\n1 0\n0 1\n";  // 2 by 2 bitmaps in text form
const char* const kImageB = "P1\n3 1\n1 0 1\n";

struct Recorder final : NowPlayingCenter {
    void publish(const NowPlayingInfo& info) override { infos.push_back(info); }
    void seeked(double position) override { seeks.push_back(position); }
    // Needs at least one publication, since back() on an empty vector is undefined. The reference
    // points into infos, so a later publish() may invalidate it; take a copy to compare across
    // further player actions.
    const NowPlayingInfo& last() const { return infos.back(); }
    std::vector<NowPlayingInfo> infos;
    std::vector<double> seeks;
};

// An empty cover leaves the key out altogether, so the "none" case is a track without the field,
// not one with an empty string. The result of Track::from is dereferenced unchecked, so the JSON
// must be one it accepts.
Track coverTrack(const std::string& id, const std::string& cover) {
    json raw{{"id", id}, {"title", "Песня " + id}, {"artist", "Исполнитель"}, {"duration", 200}};
    if (!cover.empty()) raw["cover"] = cover;
    return *Track::from(raw);
}

size_t count(const std::vector<std::string>& paths, const std::string& path) {
    return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
}

class NowPlaying : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // May be called again within a test: the assignment drops the previous rig, but center and
    // artworkFolder stay. Publications and seeks recorded under an earlier rig therefore remain in
    // the Recorder, and callers should look at the newest entries or compare with a count taken
    // beforehand.
    void start(const std::string& authorities = "", std::shared_ptr<Helper> helper = nullptr) {
        Player::Sources sources;
        sources.artwork = artworkFolder;
        sources.authorities = authorities;
        rig = std::make_unique<PlayerRig>(sources, std::move(helper));
        rig->player->publishTo(center);
    }
    Player& player() { return *rig->player; }
    // Runs the main thread's tasks until `condition` holds: downloads end on
    // their own thread and hop over.
    template <class Condition>
    bool spin(Condition condition) {
        // The tasks run before each look at the condition, because a finished download changes the
        // player only once its main-thread task has run. The result is false when 60 s of real
        // time pass, so callers assert on it.
        return eventually(
            [&] {
                rig->run();
                return condition();
            },
            60s);
    }
    // Publishes again and again for a while of real time (virtual time stands
    // still): pause and play.
    void republish(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        // The body runs at least once, however short the span. Two toggles per round leave the
        // player playing or paused as it was, and running the tasks after each one lets both
        // states be handled separately.
        do {
            player().toggle();
            rig->run();
            player().toggle();
            rig->run();
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
    }
    // A missing or unreadable folder yields an empty list, not an exception, because the iterator
    // reports through the error code. Directory order is unspecified, so compare the result
    // directly only with lists of at most one file.
    std::vector<fs::path> copies() const {
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::directory_iterator it(artworkFolder, error), end; !error && it != end; it.increment(error))
            files.push_back(it->path());
        return files;
    }
    // nowShowing() is tested first because this also runs inside listeners, where there may be
    // nothing to show.
    bool hasCover() { return player().nowShowing() && player().nowShowing()->cover; }

    fs::path artworkFolder = freshFolder("artwork");
    std::shared_ptr<Recorder> center = std::make_shared<Recorder>();
    // Declared after center and artworkFolder, so it is destroyed before them.
    std::unique_ptr<PlayerRig> rig;
};

class NowPlayingCovers : public NowPlaying {
protected:
    // Does not call the base SetUp: the authorities file has to exist before the player is built,
    // so the order is certificates, server, routes, then start().
    void SetUp() override {
        certs = makeCerts();
        covers = std::make_unique<Service>(certs / "chain.pem", certs / "leaf.key");
        covers->route("/a.pbm", kImageA);
        covers->route("/b.pbm", kImageB);
        covers->route("/slow.pbm", kImageA, 200, 5);
        covers->route("/page", "<html><body>502 Bad Gateway</body></html>", 502);
        covers->route("/missing", "Not Found", 404);
        covers->route("/empty", "");
        // The player is given the root certificate from this run's folder, against which the
        // loopback server's chain can be verified.
        start((certs / "root.pem").string());
    }
    // Usable only after SetUp has created the server, as the address comes from the running
    // service.
    std::string at(const std::string& path) const { return covers->url() + path; }

    fs::path certs;
    std::unique_ptr<Service> covers;
};

// Covers of the music folders come from the music module (a fake one, as a real
// child process) as data: addresses and are written to the artwork folder.
class NowPlayingLibrary : public NowPlaying {
protected:
    void SetUp() override {
        // g_base64_encode returns memory the caller owns. The text is copied into image before
        // g_free, so the order of these three lines matters.
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(kImageA), strlen(kImageA));
        std::string image = std::string("data:image/x-portable-bitmap;base64,") + encoded;
        g_free(encoded);
        // The value is JSON dumped to a string inside the JSON reply, so it has to be parsed a
        // second time. For an empty cover the inner string is {"cover":""}.
        auto reply = [](const std::string& cover) {
            return json{{"body", {{"ok", true}, {"value", json{{"cover", cover}}.dump()}}}};
        };
        json replies = json::object();
        // Keys join the method and the path that asked() reads back from a request. They must
        // match the cover address made by local(): id lc:1 gives /api/cover?id=lc:1, answered
        // under api:/api/cover?id=lc:1.
        replies["api:/api/cover?id=lc:1"] = reply(image);
        replies["api:/api/cover?id=lc:2"] = reply("");
        // The @ sign is not in the base64 alphabet, so this address has the right form but a
        // broken payload.
        replies["api:/api/cover?id=lc:3"] = reply("data:image/png;base64,@@@");
        resources = fakeModule({{"replies", replies}});
        start("", std::make_shared<Helper>(helperOptions(resources)));
    }
    // The cover is a relative address carrying the track's own id, so each track leads to its own
    // prepared reply.
    static Track local(const std::string& id) {
        return *Track::from({{"id", id}, {"title", "Песня"}, {"artist", "Группа"}, {"album", "Альбом"},
                             {"albumArtist", "Разные"}, {"track", 4}, {"duration", 200},
                             {"cover", "/api/cover?id=" + id}});
    }
    // Reads the requests recorded in the resources folder and keeps the paths of "api" calls, in
    // file order. Other methods are skipped so that they cannot disturb the counts.
    std::vector<std::string> asked() const {
        std::vector<std::string> paths;
        for (const json& request : jsonLines(resources / "requests")) {
            // The body is itself JSON held in a string, hence the second parse.
            json envelope = json::parse(request["body"].get<std::string>());
            if (envelope["method"] == "api") paths.push_back(envelope["args"]["path"]);
        }
        return paths;
    }
    fs::path resources;
};

TEST_F(NowPlayingLibrary, TheMusicFoldersFileIsTheTracksAddress) {
    struct Case {
        const char* what;
        // Kept as json, not a string, so that a row can hold the number 7 and check that a file of
        // the wrong type gives no address.
        json file;
        // The expected address is percent-encoded byte by byte in UTF-8, with slashes left alone:
        // a space becomes %20, and П, which is two bytes, becomes %D0%9F.
        std::string url;
    } cases[] = {
        {"absolute path", "/home/u/Music/a b/Песня.flac", "file:///home/u/Music/a%20b/%D0%9F%D0%B5%D1%81%D0%BD%D1%8F.flac"},
        {"relative path", "Music/x.flac", ""},
        {"not text", 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json raw = local("lc:1").raw();
        raw["file"] = c.file;
        player().setQueue({*Track::from(raw)}, 0);
        // There is no rig->run() before this check: the publication has to happen inside setQueue
        // itself.
        EXPECT_EQ(center->last().url, c.url);
    }
}

TEST_F(NowPlayingLibrary, TheModulesCoverBecomesAFileAndTheAlbumIsPublished) {
    player().setQueue({local("lc:1"), local("lc:2"), local("lc:3")}, 0);
    EXPECT_EQ(center->last().album, "Альбом");
    EXPECT_EQ(center->last().albumArtist, "Разные");
    EXPECT_EQ(center->last().trackNumber, 4);
    EXPECT_EQ(center->last().url, "");  // streamed, and the module named no file
    // The picture comes from a child process, so the first publication precedes it and a later one
    // carries it.
    ASSERT_TRUE(spin([&] { return center->last().artwork != nullptr; }));
    auto art = center->last().artwork;
    EXPECT_EQ(art->width, 2);
    EXPECT_EQ(art->file.parent_path(), artworkFolder);
    EXPECT_EQ(readFile(art->file), kImageA);

    // No picture, or a broken one: nothing is shown, and it is asked for once.
    for (std::int64_t i : {1, 2}) {
        // Positions count from 0 and ids from 1: position 1 is lc:2, the empty cover, and position
        // 2 is lc:3, the broken one.
        player().jump(i);
        rig->ready();
        std::string path = "/api/cover?id=lc:" + std::to_string(i + 1);
        // Waits for the request alone. The republish() that follows runs the main thread's tasks,
        // giving the reply time to be handled and a repeated request time to show up in the count.
        ASSERT_TRUE(eventually([&] { return count(asked(), path) == 1; }, 60s));
        republish(500ms);
        EXPECT_FALSE(center->last().artwork);
        EXPECT_EQ(count(asked(), path), 1u);
    }
}

TEST_F(NowPlaying, ALocalCopyGivesTheTracksAddress) {
    auto track = song("ym:5");
    // The file must be in place before setQueue, because the address is checked straight
    // afterwards without running any tasks.
    writeBytes(rig->cache / (track.fileStem() + ".m4a"), 100000);
    player().setQueue({track}, 0);
    // Builds the expected address with GLib, which needs an absolute path and returns a string to
    // be released with g_free.
    gchar* uri = g_filename_to_uri((rig->cache / (track.fileStem() + ".m4a")).c_str(), nullptr, nullptr);
    EXPECT_EQ(center->last().url, uri);
    g_free(uri);
}

TEST_F(NowPlayingCovers, AnHttpsCoverIsDownloadedOnceAndOnlyTheCurrentCopyIsKept) {
    std::vector<bool> seenByListener;
    player().watch([&] { seenByListener.push_back(hasCover()); });
    player().setQueue({coverTrack("ym:1", at("/a.pbm")), coverTrack("ym:2", at("/b.pbm"))}, 0);
    // The track is published at once, without waiting for its cover, and exactly once.
    ASSERT_EQ(center->infos.size(), 1u);
    EXPECT_EQ(center->last().id, "ym:1");
    EXPECT_FALSE(center->last().artwork);
    EXPECT_FALSE(hasCover());

    ASSERT_TRUE(spin([&] { return center->last().artwork != nullptr; }));
    auto art = center->last().artwork;
    EXPECT_EQ(art->width, 2);
    EXPECT_EQ(art->height, 2);
    EXPECT_EQ(art->bytes, kImageA);
    EXPECT_EQ(art->file.parent_path(), artworkFolder);
    EXPECT_EQ(readFile(art->file), kImageA);
    // Compares the pointers, not the pictures: the player shows the very object it published.
    EXPECT_EQ(player().nowShowing()->cover, art);
    ASSERT_FALSE(seenByListener.empty());
    // The last notification must come after the cover is in place, or a listener would go on
    // drawing the placeholder.
    EXPECT_TRUE(seenByListener.back());

    // Later publications of the same track reuse it.
    size_t before = center->infos.size();
    rig->ready();
    republish(300ms);
    player().seek(20);
    rig->run();
    // Guards the loop below, which would pass without checking anything if no new publication had
    // come.
    ASSERT_GT(center->infos.size(), before + 3);
    for (size_t i = before; i < center->infos.size(); ++i) EXPECT_EQ(center->infos[i].artwork, art) << i;
    EXPECT_EQ(count(covers->requests(), "/a.pbm"), 1u);

    // The next track's cover replaces it, also on disk.
    player().step(1, false);
    rig->run();
    EXPECT_EQ(center->last().id, "ym:2");
    // Until its own cover arrives, the new track is published with none, so the previous track's
    // picture never appears under it.
    EXPECT_FALSE(center->last().artwork);
    EXPECT_FALSE(hasCover());
    ASSERT_TRUE(spin([&] { return center->last().artwork != nullptr; }));
    auto next = center->last().artwork;
    EXPECT_EQ(next->width, 3);
    EXPECT_EQ(next->height, 1);
    // Equality with a one-element list also proves that the first track's file is gone.
    EXPECT_EQ(copies(), std::vector<fs::path>{next->file});
    EXPECT_EQ(readFile(next->file), kImageB);
    EXPECT_EQ(covers->requests(), (std::vector<std::string>{"/a.pbm", "/b.pbm"}));
}

TEST_F(NowPlayingCovers, CoversOtherThanHttpsAreNeitherShownNorDownloaded) {
    Service plain;
    plain.route("/a.pbm", kImageA);
    const std::string bad[] = {
        "",                              // none
        "not an address",                //
        "https://",                      // no host
        plain.url() + "/a.pbm",          // http
        "lumi://app/offline/ym_3.jpg",   // the application's own scheme
        "/api/cover?id=ym:3",            // relative
    };
    std::vector<Track> tracks;
    for (size_t i = 0; i < std::size(bad); ++i) tracks.push_back(coverTrack("ym:" + std::to_string(i + 1), bad[i]));
    // The one valid cover comes last, at position std::size(bad), which is 6, and serves as the
    // end marker for the request check.
    tracks.push_back(coverTrack("ym:99", at("/a.pbm")));
    player().setQueue(tracks, 0);
    for (size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(bad[i]);
        player().jump(static_cast<std::int64_t>(i));
        rig->ready();
        // Several publications per track give a wrongly accepted address repeated chances to start
        // a download.
        republish(100ms);
        EXPECT_EQ(center->last().id, tracks[i].id());
        EXPECT_FALSE(center->last().artwork);
        EXPECT_FALSE(hasCover());
    }
    // A download for any of them would have reached a server before this one.
    player().jump(static_cast<std::int64_t>(std::size(bad)));
    ASSERT_TRUE(spin([&] { return center->last().artwork != nullptr; }));
    EXPECT_EQ(covers->requests(), std::vector<std::string>{"/a.pbm"});
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(NowPlayingCovers, AnAnswerThatIsNoImageKeepsThePlaceholder) {
    const std::string paths[] = {"/page", "/missing", "/empty"};
    std::vector<Track> tracks;
    for (size_t i = 0; i < std::size(paths); ++i) tracks.push_back(coverTrack("ym:" + std::to_string(i + 1), at(paths[i])));
    player().setQueue(tracks, 0);
    for (size_t i = 0; i < std::size(paths); ++i) {
        SCOPED_TRACE(paths[i]);
        player().jump(static_cast<std::int64_t>(i));
        rig->ready();
        // The wait ends when the request reaches the server, which is before the player is sure to
        // have handled the answer.
        ASSERT_TRUE(eventually([&] { return count(covers->requests(), paths[i]) == 1; }, 60s));
        // Long enough for the answer to have been looked at; no second download.
        size_t from = center->infos.size();
        republish(1500ms);
        EXPECT_EQ(count(covers->requests(), paths[i]), 1u);
        // Looks at each publication of the waiting period, since a cover shown briefly and then
        // withdrawn would escape a check of the last one.
        for (size_t k = from; k < center->infos.size(); ++k) EXPECT_FALSE(center->infos[k].artwork);
        EXPECT_FALSE(hasCover());
    }
    EXPECT_TRUE(copies().empty());
}

TEST_F(NowPlayingCovers, ACoverThatArrivesLateIsStoredUnderItsOwnTrack) {
    std::vector<bool> seenByListener;
    player().watch([&] { seenByListener.push_back(hasCover()); });
    player().setQueue({coverTrack("ym:1", at("/slow.pbm")), coverTrack("ym:2", at("/b.pbm"))}, 0);
    // Switches tracks with no wait, while the first track's cover is still on its way.
    player().jump(1);
    ASSERT_TRUE(spin([&] { return center->last().artwork != nullptr; }));
    EXPECT_EQ(center->last().id, "ym:2");
    // Holding the pointer keeps the path available after the player has moved on, so that the
    // removal of the file can be checked below.
    auto second = center->last().artwork;

    // The first track's cover lands later and takes the place of the second's.
    ASSERT_TRUE(spin([&] { return !hasCover(); }));
    EXPECT_FALSE(seenByListener.back());
    EXPECT_EQ(count(covers->requests(), "/slow.pbm"), 1u);

    // Back on the first track it is there at once, without a new download.
    player().jump(0);
    rig->run();
    ASSERT_TRUE(center->last().artwork);
    EXPECT_EQ(center->last().id, "ym:1");
    EXPECT_EQ(center->last().artwork->bytes, kImageA);
    EXPECT_TRUE(hasCover());
    EXPECT_EQ(copies(), std::vector<fs::path>{center->last().artwork->file});
    EXPECT_FALSE(fs::exists(second->file));

    // The second track asks for its cover again.
    player().jump(1);
    rig->run();
    EXPECT_FALSE(center->last().artwork);
    ASSERT_TRUE(spin([&] { return center->last().artwork != nullptr; }));
    EXPECT_EQ(center->last().id, "ym:2");
    // Two requests, because the first copy was displaced by the late cover; the slow one is still
    // at a single request at this point.
    EXPECT_EQ(count(covers->requests(), "/b.pbm"), 2u);
    EXPECT_EQ(count(covers->requests(), "/slow.pbm"), 1u);
}

TEST_F(NowPlaying, PublishedRateAndPosition) {
    struct Step {
        const char* what;
        std::function<void()> act;
        // What is published as actual movement: 0 while loading, stalled or paused, and otherwise
        // equal to the chosen speed.
        double rate;
        double speed;
        // Whether playback is wanted, not whether it is moving: it stays true while loading and
        // while waiting for data.
        bool playing;
        double elapsed;
    };
    // The rows form one continuous session, so their order matters. Positions follow virtual time
    // multiplied by speed: 10 s at 1.5 gives 15, the stall adds nothing, and 2 s more at 1.5 gives
    // 18. The seek then sets 40, which survives resuming.
    const Step steps[] = {
        {"loading", [&] { player().setQueue(songs(2), 0); }, 0, 1, true, 0},
        {"ready", [&] { rig->item()->ready(180); }, 1, 1, true, 0},
        {"faster", [&] { player().setSpeed(1.5f, false); }, 1.5, 1.5, true, 0},
        {"waiting for data", [&] { rig->run(10s); rig->av->stall(true); }, 0, 1.5, true, 15},
        {"data again", [&] { rig->av->stall(false); }, 1.5, 1.5, true, 15},
        {"paused", [&] { rig->run(2s); player().toggle(); }, 0, 1.5, false, 18},
        {"seeked while paused", [&] { player().seek(40); }, 0, 1.5, false, 40},
        {"playing again", [&] { player().toggle(); }, 1.5, 1.5, true, 40},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        size_t before = center->infos.size();
        step.act();
        rig->run();
        // Each step must cause a new publication; otherwise the checks below would read the one
        // left by the step before.
        ASSERT_GT(center->infos.size(), before);
        const NowPlayingInfo& info = center->last();
        EXPECT_EQ(info.id, "ym:1");
        EXPECT_EQ(info.title, "Песня ym:1");
        EXPECT_EQ(info.artist, "Исполнитель");
        EXPECT_DOUBLE_EQ(info.rate, step.rate);
        EXPECT_DOUBLE_EQ(info.speed, step.speed);
        EXPECT_EQ(info.playing, step.playing);
        EXPECT_NEAR(info.elapsed, step.elapsed, 1e-6);
    }
}

TEST_F(NowPlaying, DurationIsTheTracksUntilTheItemKnowsIt) {
    player().setQueue(songs(1, 215), 0);
    // Before the item is ready, the length from the track's own data is published; the item's
    // 214.5 then replaces the 215.
    EXPECT_EQ(center->last().duration, 215.0);
    rig->item()->ready(214.5);
    rig->run();
    EXPECT_EQ(center->last().duration, 214.5);
}

TEST_F(NowPlaying, WithoutACurrentTrackThePreviousInformationStays) {
    EXPECT_TRUE(center->infos.empty());  // publishTo with nothing to show
    player().setQueue(songs(2), 1);
    rig->ready();
    size_t published = center->infos.size();
    ASSERT_GT(published, 0u);
    // A copy, not a reference, so that it stays valid whatever is published later.
    NowPlayingInfo last = center->last();

    player().update(songs(1), 5);  // the index now points past the queue
    auto remote = player().remote();
    remote.play();
    remote.toggle();
    remote.setPosition(30);
    rig->run(1s);
    player().seek(10);
    player().setSpeed(2, false);
    rig->run(1s);
    // Neither the remote commands nor the direct seek and speed change may publish anything while
    // the index is outside the queue.
    EXPECT_EQ(center->infos.size(), published);
    EXPECT_EQ(center->last().id, last.id);
    EXPECT_TRUE(center->seeks.empty());
}

TEST_F(NowPlaying, RemoteCommandsActLaterOnTheMainThread) {
    struct Case {
        const char* what;
        std::string repeat;
        std::int64_t index;                   // current at the start
        Dispatcher::Duration played;          // into the track before the command
        std::function<void(RemoteCommands&)> command;
        std::int64_t after;                   // current afterwards
        bool playing;
        // Empty means that the row makes no claim about seeks, not that none may happen.
        std::optional<double> exactSeek;      // the seek the command made
    };
    // The first three rows show that a remote "next" on the last track wraps to the first in each
    // repeat mode, even "one". "Previous" depends on the position: at 2 s it leaves the first
    // track for the last, index 2, while at 10 s it seeks to 0 in the same track.
    const Case cases[] = {
        {"next on the last, repeat off", "off", 2, 1s, [](RemoteCommands& r) { r.next(); }, 0, true, {}},
        {"next on the last, repeat one", "one", 2, 1s, [](RemoteCommands& r) { r.next(); }, 0, true, {}},
        {"next on the last, repeat all", "all", 2, 1s, [](RemoteCommands& r) { r.next(); }, 0, true, {}},
        {"next in the middle", "off", 1, 1s, [](RemoteCommands& r) { r.next(); }, 2, true, {}},
        {"previous at 2 s of the first", "off", 0, 2s, [](RemoteCommands& r) { r.previous(); }, 2, true, {}},
        {"previous at 10 s restarts", "off", 0, 10s, [](RemoteCommands& r) { r.previous(); }, 0, true, 0.0},
        {"pause", "off", 1, 1s, [](RemoteCommands& r) { r.pause(); }, 1, false, {}},
        {"toggle", "off", 1, 1s, [](RemoteCommands& r) { r.toggle(); }, 1, false, {}},
        {"play while playing", "off", 1, 1s, [](RemoteCommands& r) { r.play(); }, 1, true, {}},
        {"position", "off", 1, 1s, [](RemoteCommands& r) { r.setPosition(42.5); }, 1, true, 42.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig per row keeps the queue, the repeat mode and the backend's counters of one
        // case out of the next.
        start();
        player().repeatMode = c.repeat;
        player().setQueue(songs(3), c.index);
        rig->ready();
        rig->run(c.played);
        // Counted after the track is ready and has played, so that the differences below come from
        // the command alone.
        size_t items = rig->av->items.size();
        size_t seeks = rig->av->seeks.size();
        auto remote = player().remote();
        c.command(remote);
        // Nothing happens before the main thread runs the queued action.
        EXPECT_EQ(rig->av->items.size(), items);
        EXPECT_EQ(rig->av->seeks.size(), seeks);
        rig->run();
        EXPECT_EQ(player().index(), c.after);
        EXPECT_EQ(player().playing(), c.playing);
        // A new backend item is expected just when the track changes: going from 2 to 0 adds one,
        // while pausing or restarting the same track adds none.
        EXPECT_EQ(rig->av->items.size(), items + (c.after != c.index ? 1 : 0));
        if (c.exactSeek) {
            ASSERT_EQ(rig->av->seeks.size(), seeks + 1);
            EXPECT_TRUE(rig->av->seeks.back().exact);
            EXPECT_EQ(rig->av->seeks.back().seconds, *c.exactSeek);
            // The backend's list holds the seeks requested of it; the Recorder's holds those
            // reported to the outside. The command has to show up in both.
            ASSERT_FALSE(center->seeks.empty());
            EXPECT_EQ(center->seeks.back(), *c.exactSeek);
        }
        EXPECT_EQ(center->last().id, player().queue()[static_cast<size_t>(c.after)].id());
        EXPECT_EQ(center->last().playing, c.playing);
    }
}

TEST_F(NowPlaying, PlayFromIdleLoadsAndCommandsOutliveThePlayer) {
    // The last argument queues the tracks without starting playback, so the remote play() below
    // has to load the item itself.
    player().setQueue(songs(2), 1, 0, false);
    auto remote = player().remote();
    remote.play();
    rig->run();
    EXPECT_TRUE(player().playing());
    EXPECT_EQ(rig->av->items.size(), 1u);
    EXPECT_EQ(center->last().id, "ym:2");

    remote.next();
    // Destroys the player between queuing the command and running it. The remote object is used
    // again afterwards, so it must not depend on the player being alive.
    rig->player.reset();
    rig->run();  // the queued action finds no player and does nothing
    remote.pause();
    rig->run();
}

TEST_F(NowPlaying, EveryCompletedSeekIsReported) {
    player().setQueue(songs(1), 0);
    rig->ready();
    player().seek(50);
    rig->run();
    EXPECT_EQ(center->seeks, std::vector<double>{50});
    EXPECT_EQ(center->last().elapsed, 50);

    // An A-B loop jumps back like a seek.
    player().setLoop(60, 62);
    // Playback goes from 50 and reaches the loop's end, 62, after 12 s. The remaining second leads
    // from 60 to about 61, short of a second jump, so exactly one seek is added.
    rig->run(13s);
    ASSERT_EQ(center->seeks.size(), 2u);
    EXPECT_NEAR(center->seeks.back(), 60, 0.5);
}

}  // namespace
}  // namespace lumi::test
