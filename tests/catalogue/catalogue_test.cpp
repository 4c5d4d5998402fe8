// The recognition catalogue's player side: real files decoded on the loudness
// decoder and fingerprinted, and the background passes that send each track once.
#include "core/settings.h"
#include "loudness/loudness.h"
#include "module/catalogue.h"
#include "support/audio_files.h"
#include "support/temp_home.h"
#include "fingerprint.h"
#include "synth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace lumi {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace fp = fingerprint;

// A generated track (8 kHz mono) as a file of the music folders.
fs::path trackFile(const fs::path& folder, const std::string& name, uint64_t seed, double seconds,
                   const std::string& extension = "m4a") {
    test::Audio audio;
    audio.rate = fp::kSampleRate;
    audio.channels = 1;
    audio.samples = fp::synth::track(seed, seconds);
    return test::audioFile(folder, name, audio, extension);
}

TEST(LandmarkFeed, DecodedFileMatchesTheSignalItWasMadeFrom) {
    auto folder = test::freshFolder("feed");
    const auto signal = fp::synth::track(11, 40);
    auto file = trackFile(folder, "song", 11, 40);
    auto landmarks = Loudness::landmarksOf(file);
    ASSERT_TRUE(landmarks);
    ASSERT_GT(landmarks->size(), 200u);

    // The file's landmarks as a catalogue entry: a clip of the original signal at
    // 20 s is found there, at 20 s (a wrong rate or a lost stretch would move or
    // lose it).
    fp::MemoryIndex index;
    index.add(7, *landmarks);
    index.add(8, fp::fingerprint(fp::synth::track(12, 40)));
    auto match = index.matchClip(fp::synth::cut(signal, 20, 9));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->track, 7);
    EXPECT_NEAR(match->offsetSeconds(), 20.0, 0.1);
}

TEST(LandmarkFeed, NoAudioOrStoppedGivesNothing) {
    auto folder = test::freshFolder("feed-bad");
    auto text = folder / "notes.mp3";
    std::ofstream(text) << "not audio at all";
    EXPECT_FALSE(Loudness::landmarksOf(text));
    EXPECT_FALSE(Loudness::landmarksOf(folder / "missing.m4a"));
    auto file = trackFile(folder, "song", 3, 10);
    int asked = 0;
    EXPECT_FALSE(Loudness::landmarksOf(file, [&] { return ++asked < 5; }));
    EXPECT_EQ(asked, 5);
}

TEST(CatalogueBody, RefusesWhatTheServiceWould) {
    const Catalogue::Landmarks some = {{0x123456, 0}, {0xABCDEF, 300}};
    struct Case {
        const char* name;
        json track;
        Catalogue::Landmarks landmarks;
        bool ok;
    };
    const Case cases[] = {
        {"whole", {{"title", "Кукушка"}, {"artist", "Кино"}, {"album", "А"}, {"duration", 402.4996}}, some, true},
        {"no artist", {{"title", "T"}, {"duration", 1.0}}, some, true},
        {"no title", {{"title", ""}, {"duration", 10.0}}, some, false},
        {"title not text", {{"title", 5}, {"duration", 10.0}}, some, false},
        {"no duration", {{"title", "T"}}, some, false},
        {"zero duration", {{"title", "T"}, {"duration", 0.0}}, some, false},
        {"no landmarks", {{"title", "T"}, {"duration", 10.0}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = Catalogue::body(c.track, c.landmarks);
        ASSERT_EQ(body.has_value(), c.ok);
        if (!c.ok) continue;
        json sent = json::parse(*body);
        EXPECT_EQ(sent["title"], c.track["title"]);
        EXPECT_EQ(sent["artist"], c.track.value("artist", ""));
        EXPECT_EQ(sent["durationMs"], std::llround(c.track["duration"].get<double>() * 1000));
        EXPECT_EQ(sent["sampleRate"], 8000);
        // Little-endian (hash, frame) pairs.
        std::string text = sent["landmarks"];
        std::string bytes(text.size(), '\0');
        int made = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
        // EVP_DecodeBlock counts the padding's bytes too.
        ASSERT_EQ(made - std::count(text.begin(), text.end(), '='), 16);
        const unsigned char expected[] = {0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0, 0x2C, 1, 0, 0};
        EXPECT_EQ(std::string(bytes.data(), 16), std::string(reinterpret_cast<const char*>(expected), 16));
    }
}

// A library of three playable tracks, a file with no audio and an entry without a file.
struct Library {
    fs::path folder = test::freshFolder("catalogue");
    json tracks = json::array();
    std::vector<std::string> uploads;
    // What the next uploads answer: an error text, or "" for success.
    std::string failWith;
    int pageSize = 2;  // small, so the passes page

    Library() {
        for (int i = 0; i < 3; ++i) {
            auto file = trackFile(folder, "t" + std::to_string(i), 100 + i, 12, i == 1 ? "mp3" : "m4a");
            tracks.push_back({{"id", "lc:" + std::to_string(i)}, {"title", "Песня " + std::to_string(i)},
                              {"artist", "Артист"}, {"album", ""}, {"duration", 12.0}, {"file", file.string()}});
        }
        auto broken = folder / "broken.m4a";
        std::ofstream(broken) << "no audio here";
        tracks.push_back({{"title", "Broken"}, {"duration", 3.0}, {"file", broken.string()}});
        tracks.push_back({{"title", "Stream"}, {"duration", 3.0}});
    }

    Catalogue::Options options(const std::string& service = "https://svc.test") {
        Catalogue::Options options;
        options.state = folder / "state" / "catalogue.json";
        options.service = service;
        options.signedIn = [] { return true; };
        options.tracks = [this](int offset, int) -> Result<json> {
            json page = json::array();
            for (int i = offset; i < int(tracks.size()) && i < offset + pageSize; ++i) page.push_back(tracks[i]);
            return Result<json>::ok({{"tracks", page}, {"total", tracks.size()}, {"offset", offset}});
        };
        options.upload = [this](const std::string& body) -> Data {
            if (!failWith.empty()) return Data::fail(failWith);
            uploads.push_back(body);
            return Data::ok(R"({"id": 1, "added": true})");
        };
        return options;
    }
    Catalogue::Pass pass(const std::string& service = "https://svc.test") {
        Catalogue catalogue(options(service));
        return catalogue.pass();
    }
};

TEST(CatalogueScan, SendsEachTrackOnceAndAgainWhenItsFileChanges) {
    Library library;
    auto first = library.pass();
    EXPECT_EQ(first.sent, 3);
    EXPECT_EQ(first.skipped, 1);  // the file without audio
    EXPECT_FALSE(first.stopped);
    ASSERT_EQ(library.uploads.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        json body = json::parse(library.uploads[i]);
        EXPECT_EQ(body["title"], "Песня " + std::to_string(i));
        EXPECT_EQ(body["durationMs"], 12000);
        EXPECT_GT(body["landmarks"].get<std::string>().size(), 400u);
    }

    // A later run (a new instance on the same file) sends nothing.
    auto second = library.pass();
    EXPECT_EQ(second.sent, 0);
    EXPECT_EQ(second.kept, 4);
    EXPECT_EQ(library.uploads.size(), 3u);

    // A file written again is sent again; so is everything for another service.
    const fs::path changed = library.tracks[2]["file"].get<std::string>();
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(5));
    auto third = library.pass();
    EXPECT_EQ(third.sent, 1);
    EXPECT_EQ(json::parse(library.uploads.back())["title"], "Песня 2");
    EXPECT_EQ(library.pass("https://other.test").sent, 3);
}

TEST(CatalogueScan, AFailedServiceLeavesTheRestForTheNextPass) {
    Library library;
    library.failWith = "Нет связи с сервером";
    auto offline = library.pass();
    EXPECT_TRUE(offline.stopped);
    EXPECT_EQ(offline.error, "Нет связи с сервером");
    EXPECT_EQ(offline.sent, 0);

    // A refusal (400) is final for that file until it changes; other tracks go on.
    library.failWith = "Сервер ответил 400";
    auto refused = library.pass();
    EXPECT_FALSE(refused.stopped);
    EXPECT_EQ(refused.skipped, 4);

    library.failWith = "";
    EXPECT_EQ(library.pass().sent, 0);
}

TEST(CatalogueScan, SignedOutOrDamagedState) {
    Library library;
    auto options = library.options();
    bool decoded = false;
    options.signedIn = [] { return false; };
    options.landmarks = [&](const fs::path&, const Loudness::Proceed&) {
        decoded = true;
        return std::optional<Catalogue::Landmarks>();
    };
    EXPECT_TRUE(Catalogue(options).pass().stopped);
    EXPECT_FALSE(decoded);

    // A state file that is not JSON counts as nothing sent, and is written whole again.
    fs::create_directories(options.state.parent_path());
    std::ofstream(options.state) << "{\"service\": \"https://svc.test\", \"files\": {";
    EXPECT_EQ(library.pass().sent, 3);
    json state = json::parse(std::ifstream(options.state));
    EXPECT_EQ(state["files"].size(), 4u);
}

TEST(CatalogueScan, TheLoudnessScansDecodeMakesTheFingerprintsToo) {
    Library library;
    // What the catalogue sends when it decodes every file itself.
    auto alone = library.options();
    alone.state = library.folder / "alone" / "catalogue.json";
    ASSERT_EQ(Catalogue(alone).pass().sent, 3);
    const std::vector<std::string> ownDecode = library.uploads;
    library.uploads.clear();

    Settings settings(library.folder / "settings.json");
    Loudness::Queue queue(settings);
    Loudness::Scan scan(queue);
    auto options = library.options();
    std::atomic<bool> scanning{true};
    options.scanning = [&] { return scanning.load(); };
    std::vector<fs::path> decoded;
    options.landmarks = [&](const fs::path& file, const Loudness::Proceed& proceed) {
        decoded.push_back(file);
        return Loudness::landmarksOf(file, proceed);
    };
    Catalogue catalogue(options);
    scan.setListener(catalogue.listener());

    // While the scan still has them to hear, the pass leaves the tracks to it.
    auto early = catalogue.pass();
    EXPECT_EQ(early.waiting, 4);  // three tracks and the file without audio
    EXPECT_EQ(early.sent, 0);
    EXPECT_TRUE(decoded.empty());

    std::vector<Loudness::Scan::Item> items;
    for (const auto& track : library.tracks)
        if (track.contains("file")) items.push_back({track.value("title", ""), track["file"].get<std::string>()});
    scan.setTracks(items);
    for (int i = 0; i < 3000 && !scan.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(scan.finished());
    scanning = false;

    // One decode, both uses: the same landmarks, and only the file the scan could
    // not read is tried again by the catalogue itself.
    auto pass = catalogue.pass();
    EXPECT_EQ(pass.sent, 3);
    EXPECT_EQ(pass.skipped, 1);
    EXPECT_EQ(library.uploads, ownDecode);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].filename(), "broken.m4a");

    // Sent files are not heard again.
    scan.setTracks(items);
    for (int i = 0; i < 3000 && !scan.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(catalogue.pass().kept, 4);
    EXPECT_EQ(library.uploads.size(), 3u);
    scan.stop();
}

TEST(CatalogueScan, StopEndsTheTrackUnderWayAndForgetsIt) {
    Library library;
    auto options = library.options();
    options.firstDelay = std::chrono::milliseconds(0);
    std::promise<void> started;
    std::atomic<int> pieces{0};
    // A decode that goes on for as long as it is let.
    options.landmarks = [&](const fs::path&, const Loudness::Proceed& proceed) {
        if (pieces++ == 0) started.set_value();
        while (proceed()) ++pieces;
        return std::optional<Catalogue::Landmarks>();
    };
    Catalogue catalogue(options);
    catalogue.setPlaying(true);  // the rests between pieces are cut short by stop too
    catalogue.start();
    started.get_future().wait();
    catalogue.stop();
    EXPECT_TRUE(library.uploads.empty());
    EXPECT_FALSE(fs::exists(options.state));  // nothing was finished, so nothing is remembered
}

}  // namespace
}  // namespace lumi
