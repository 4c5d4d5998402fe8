// The real music module, built into the resources, started by the real Helper: the
// process contract and the requests the player makes, over a library of tagged
// tones made here with ffmpeg.
#include "remote/loopback.h"
#include "support/audio_files.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

namespace lumi {
namespace {

using namespace test;

// Runs the built module as a real child process through Helper and checks what it gives back:
// search replies, stream addresses, downloaded files, refusals, a relaunch after a kill and an end
// on closed input. SetUp() makes the folders and puts the library's path into the environment;
// tests that need tracks call makeLibrary() before start(). Requests go through get(), search()
// turns the reply into tracks with collectTracks(), and findTrack() repeats the search until the
// file is indexed. Such a track then feeds stream() or download(), and playToEnd() measures audio
// by decoding it.
fs::path builtResources() { return LUMI_BUILD_RESOURCES; }

struct Song {
    const char* name;  // file name without extension
    const char* extension;
    // Goes into the ffmpeg command unquoted, so options may follow the encoder's name, as in "aac
    // -b:a 128k".
    const char* codec;  // ffmpeg's audio encoder
    const char* title;
    const char* artist;
    const char* album;
    double seconds;
};

// Tagged tones of the formats that download copies (MP3, AAC) and transcodes (FLAC).
const Song kSongs[] = {
    {"sunrise", "mp3", "libmp3lame -b:a 128k", "Sunrise Tone", "Test Artist", "Morning", 2.0},
    {"night", "m4a", "aac -b:a 128k", "Ночная песня", "Другой Артист", "Вечер", 1.5},
    {"lossless", "flac", "flac", "Lossless Hum", "Test Artist", "Morning", 1.0},
};

// Generates a tone as WAV, then has ffmpeg encode and tag it into the folder. The index sets the
// pitch, 330, 440 and 550 Hz for 0, 1 and 2, so the songs differ in audio too.
fs::path makeSong(const fs::path& folder, const Song& song, int index) {
    // Beside the library and not inside it, so the module does not find the untagged WAV files as
    // further tracks.
    fs::path wavFolder = folder.parent_path() / "wav";
    fs::create_directories(wavFolder);
    fs::path wav = audioFile(wavFolder, song.name, sine(330.0 + 110 * index, 0.3, song.seconds, 44100), "wav");
    fs::path out = folder / (std::string(song.name) + "." + song.extension);
    ffmpeg("-y -loglevel error -i " + quoted(wav) + " -c:a " + song.codec + " -metadata title=" + quoted(song.title) +
           " -metadata artist=" + quoted(song.artist) + " -metadata album=" + quoted(song.album) + " " + quoted(out));
    return out;
}

// Every object in a reply that looks like one of the module's tracks.
void collectTracks(const json& value, std::vector<json>& out) {
    if (value.is_object()) {
        auto id = value.find("id");
        // rfind() with position 0 can match only at the start, so this is a prefix test: "lc:abc"
        // passes and "ym:lc:1" does not.
        if (id != value.end() && id->is_string() && id->get<std::string>().rfind("lc:", 0) == 0 && value.contains("title"))
            out.push_back(value);
        // A matching object is searched as well, so tracks nested in one are found after it.
        // Duplicates in the reply are kept.
        for (const auto& [key, member] : value.items()) collectTracks(member, out);
    } else if (value.is_array()) {
        for (const auto& member : value) collectTracks(member, out);
    }
}

class ModuleContract : public ::testing::Test {
protected:
    void SetUp() override {
        resources = builtResources();
        ASSERT_TRUE(fs::exists(resources / "runtime" / "bin" / "java")) << "the module's runtime is not built";
        ASSERT_TRUE(fs::exists(resources / "lib" / "lumitone-module.jar")) << "the module is not built";
        music = freshFolder("music") / "library";
        fs::create_directories(music);
        // The child process inherits the environment, so this has to come before start(). The
        // value is process-wide and the next test's SetUp() overwrites it.
        setenv("LUMI_MUSIC_DIRS", music.c_str(), 1);
        home = freshFolder("module-home") / "helper";  // made by the module
    }

    void makeLibrary() {
        for (int i = 0; i < int(std::size(kSongs)); ++i) files[kSongs[i].name] = makeSong(music, kSongs[i], i);
    }

    Helper& start() {
        Helper::Options options;
        options.resources = resources;
        options.home = home;
        options.readyWait = 60s;  // a loaded CI machine
        helper = std::make_unique<Helper>(options);
        return *helper;
    }

    // Turns the asynchronous request into a blocking one. The 120 s limit is twice readyWait, so a
    // first request that also has to wait for the launch fits into it.
    Data get(const std::string& path) {
        Waiter<Data> waiter;
        helper->get(path, waiter.callback());
        return waiter.get(120s);
    }

    // The tracks a search finds; empty when the reply is not JSON.
    std::vector<json> search(const std::string& query) {
        Data reply = get("/api/search?q=" + Server::query(query));
        std::vector<json> tracks;
        if (!reply) return tracks;
        // With exceptions off, bad JSON gives a discarded value, which is neither object nor
        // array, so collectTracks() adds nothing.
        auto value = json::parse(*reply.value, nullptr, false);
        collectTracks(value, tracks);
        return tracks;
    }

    // The library's track titled `title`, once the module has indexed it.
    json findTrack(const std::string& title, const std::string& query) {
        // Stays null when 90 s pass without a match, so callers test is_null() before use. The
        // title is compared exactly, while the query may be in another letter case.
        json found;
        eventually(
            [&] {
                for (auto& track : search(query))
                    if (track.value("title", "") == title) found = track;
                return !found.is_null();
            },
            90s);
        return found;
    }

    fs::path resources, music, home;
    std::map<std::string, fs::path> files;
    std::unique_ptr<Helper> helper;
};

TEST_F(ModuleContract, StartsWithTheTokenAndAPortAndMakesItsFolder) {
    Helper& h = start();
    // The library is empty and the id names nothing in it. An address is expected all the same,
    // since it needs the port and the token but not the track.
    auto address = h.stream(*Track::from(json{{"id", "lc:none"}, {"title", "x"}}), false);
    ASSERT_TRUE(address) << "no port line from the module";
    EXPECT_GT(h.port(), 0);
    EXPECT_LT(h.port(), 65536);
    EXPECT_TRUE(fs::is_directory(home));
    Data reply = get("/api/search?q=x");
    ASSERT_TRUE(reply) << reply.error->message();
    EXPECT_FALSE(json::parse(*reply.value, nullptr, false).is_discarded()) << *reply.value;
}

// Its whole standard output when started by hand with the token as its only input
// (it ends at the end of input), and whether it ended cleanly.
std::pair<std::string, bool> outputOf(const fs::path& resources, const fs::path& home) {
    std::string command = "printf 'TOKEN\\n' | " + quoted(resources / "runtime" / "bin" / "java") +
                          " -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -cp " + quoted(resources / "lib" / "*") +
                          " MainKt " + quoted(home) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // A shell pipeline ends with the status of its last command, so 0 here comes from java and not
    // from printf.
    return {output, pclose(pipe) == 0};
}

// The class-data-sharing archive records where lib/ was at build time: a resources
// folder anywhere else (installed, copied) must start all the same, and the JVM must
// not say so on the standard output.
TEST_F(ModuleContract, StartsFromAMovedResourcesFolderSayingOnlyItsPort) {
    fs::path moved = freshFolder("moved") / "resources";
    fs::create_directories(moved);
    fs::copy(resources / "runtime", moved / "runtime", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(resources / "lib", moved / "lib", fs::copy_options::recursive);
    for (const auto& folder : {resources, moved}) {
        SCOPED_TRACE(folder);
        auto [output, ended] = outputOf(folder, freshFolder("module-home") / "helper");
        // regex_match() must cover the whole output, so one extra line before or after the port
        // fails. A port of 0 fails too, as the first digit must be 1 to 9.
        EXPECT_TRUE(std::regex_match(output, std::regex("PORT [1-9][0-9]*\n"))) << output;
        EXPECT_TRUE(ended);
    }
    resources = moved;
    start();
    Data reply = get("/api/search?q=x");
    EXPECT_TRUE(reply) << reply.error->message();
}

TEST_F(ModuleContract, RefusesRequestsWithoutItsToken) {
    makeLibrary();
    Helper& h = start();
    // Waiting for the index gives the refusals something to leak: before it, a reply without
    // "Sunrise" would prove nothing.
    json track = findTrack("Sunrise Tone", "Sunrise");
    ASSERT_FALSE(track.is_null()) << "the module did not index the library";
    auto address = h.stream(*Track::from(track), false);
    ASSERT_TRUE(address);
    const std::string port = std::to_string(h.port());
    const std::string token = h.token();
    // Differs from the token in the last character alone, so a check of the length or of a prefix
    // would not be enough to refuse it. An 'A' becomes 'B', anything else becomes 'A'.
    std::string other = token;
    other.back() = other.back() == 'A' ? 'B' : 'A';
    std::string lower = token;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(lower, token);  // the token has letters
    // The stream address with its "t" pair replaced.
    auto streamWith = [&](const std::string& t) {
        std::string url = *address;
        // From "/stream?t=OLD&x=1" and "NEW" this makes "/stream?t=NEW&x=1": start is 10, just
        // past "t=", and end is 13, at the '&'. The token must be the first "t=" and another pair
        // must follow it, because substr() throws when end is npos.
        size_t start = url.find("t=") + 2, end = url.find('&', start);
        return url.substr(0, start) + t + url.substr(end);
    };
    const std::string body = json{{"method", "api"}, {"args", {{"path", "/api/search?q=Sunrise"}}}}.dump();

    struct Case {
        const char* name;
        std::string method, url;
        std::vector<std::string> headers;
        bool allowed;
    };
    // The offset of "/stream" is taken from the original address and used on the altered ones: it
    // lies before the token, so replacing that does not move it.
    const Case cases[] = {
        {"call without a token", "POST", "/call", {}, false},
        {"call with another token", "POST", "/call", {"X-Token: " + other}, false},
        {"call with the token in lower case", "POST", "/call", {"X-Token: " + lower}, false},
        {"call with an empty token", "POST", "/call", {"X-Token;"}, false},
        {"call with the token", "POST", "/call", {"X-Token: " + token}, true},
        {"stream without a token", "GET", streamWith("").substr(address->find("/stream")), {}, false},
        {"stream with another token", "GET", streamWith(other).substr(address->find("/stream")), {}, false},
        {"stream with the call's header only", "GET", streamWith("").substr(address->find("/stream")),
         {"X-Token: " + token}, false},
        {"stream with the token", "GET", address->substr(address->find("/stream")), {}, true},
    };
    Http::Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http::Request request;
        request.method = c.method;
        // Sent with a plain client and not through Helper, so the request carries just the token
        // that the case gives it.
        request.url = "http://127.0.0.1:" + port + c.url;
        request.headers = c.headers;
        if (c.method == "POST") request.body = body;
        Http::Response response = client.performNow(request);
        ASSERT_TRUE(response.complete);
        if (c.allowed) {
            EXPECT_TRUE(response.status == 200 || response.status == 206) << response.status;
            EXPECT_FALSE(response.body.empty());
        } else {
            EXPECT_EQ(response.status, 403);
            // No data: neither the track's bytes nor anything of the library.
            EXPECT_EQ(response.body.find("Sunrise"), std::string::npos) << response.body;
            // Two seconds of MP3 at 128 kbit/s are about 32,000 bytes, so the limit leaves room
            // for a short error text and none for the song.
            EXPECT_LT(response.body.size(), 200u) << response.body;
        }
    }
}

TEST_F(ModuleContract, SearchFindsTheLibrarysTracks) {
    makeLibrary();
    start();
    json sunrise = findTrack("Sunrise Tone", "sunrise");
    ASSERT_FALSE(sunrise.is_null()) << "the module did not index the library";
    EXPECT_EQ(sunrise.value("artist", ""), "Test Artist");
    ASSERT_TRUE(sunrise["duration"].is_number());
    EXPECT_NEAR(sunrise["duration"].get<double>(), 2.0, 0.3);
    EXPECT_TRUE(Track::validId(sunrise["id"].get<std::string>())) << sunrise["id"];

    // Cyrillic, in another case than the tag's, and by artist.
    json night = findTrack("Ночная песня", "НОЧНАЯ");
    ASSERT_FALSE(night.is_null());
    EXPECT_EQ(night.value("artist", ""), "Другой Артист");
    EXPECT_NEAR(night["duration"].get<double>(), 1.5, 0.3);
    std::set<std::string> byArtist;
    for (auto& track : search("Test Artist")) byArtist.insert(track.value("title", ""));
    EXPECT_TRUE(byArtist.count("Sunrise Tone") && byArtist.count("Lossless Hum")) << json(byArtist).dump();
    EXPECT_FALSE(byArtist.count("Ночная песня"));

    std::set<std::string> ids;
    for (const char* query : {"Sunrise", "Ночная", "Lossless"})
        for (auto& track : search(query)) ids.insert(track["id"].get<std::string>());
    // Two tracks sharing an id would make the set smaller, and a second id for one song would make
    // it larger.
    EXPECT_EQ(ids.size(), 3u) << "ids must differ between tracks";
    EXPECT_TRUE(search("no such words anywhere").empty());
}

// Plays a stream address to its end with playbin into a fakesink; the seconds of
// audio that reached the sink, or a negative number on an error or time-out.
double playToEnd(const std::string& uri) {
    initGStreamer();
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without sync the sink takes buffers as fast as they are decoded, so a 2 s song does not need
    // 2 s.
    g_object_set(sink, "sync", FALSE, nullptr);
    g_object_set(playbin, "uri", uri.c_str(), "audio-sink", sink, "video-sink",
                 gst_element_factory_make("fakesink", nullptr), nullptr);
    // Atomic because the probe runs on a streaming thread of GStreamer while this thread waits on
    // the bus.
    std::atomic<std::uint64_t> played{0};
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer total) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            // An unset duration is the largest 64-bit value and would wreck the sum.
            if (GST_BUFFER_DURATION_IS_VALID(buffer))
                *static_cast<std::atomic<std::uint64_t>*>(total) += GST_BUFFER_DURATION(buffer);
            return GST_PAD_PROBE_OK;
        },
        &played, nullptr);
    gst_object_unref(pad);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(playbin);
    // Gives null after 60 s without either message, which leaves ended false and the result at -1.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        ADD_FAILURE() << "playback error: " << (error ? error->message : "?");
        g_clear_error(&error);
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    // Stops the streaming threads before played goes out of scope; GStreamer also wants an element
    // in the NULL state before its last reference is dropped.
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
    return ended ? played / 1e9 : -1;
}

TEST_F(ModuleContract, StreamPlaysToTheEnd) {
    makeLibrary();
    Helper& h = start();
    for (const auto& song : kSongs) {
        SCOPED_TRACE(song.name);
        json track = findTrack(song.title, song.title);
        ASSERT_FALSE(track.is_null()) << "the module did not index " << song.name;
        auto address = h.stream(*Track::from(track), false);
        ASSERT_TRUE(address);
        double seconds = playToEnd(*address);
        // Encoders pad the edges by a few tens of milliseconds.
        EXPECT_NEAR(seconds, song.seconds, 0.25);
    }
}

TEST_F(ModuleContract, DownloadWritesTheFileIntoTheFolder) {
    makeLibrary();
    Helper& h = start();
    // MP3 and AAC are copied as they are; FLAC becomes AAC.
    struct Case {
        const char* song;
        const char* title;
        const char* extension;
        bool copied;
    };
    const Case cases[] = {
        {"sunrise", "Sunrise Tone", "mp3", true},
        {"night", "Ночная песня", "m4a", true},
        {"lossless", "Lossless Hum", "m4a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        json found = findTrack(c.title, c.title);
        ASSERT_FALSE(found.is_null());
        Track track = *Track::from(found);
        // A new folder for each case, because the count of its entries at the end must be 1.
        fs::path folder = freshFolder("downloads");
        Waiter<Result<fs::path>> waiter;
        h.download(track, folder, waiter.callback());
        auto result = waiter.get(180s);
        ASSERT_TRUE(result) << result.error->message();
        EXPECT_EQ(*result.value, folder / (track.fileStem() + "." + c.extension));
        ASSERT_TRUE(fs::is_regular_file(*result.value));
        if (c.copied) {
            EXPECT_EQ(readFile(*result.value), readFile(files[c.song]));
        } else {
            EXPECT_GT(fs::file_size(*result.value), 1000u);
            // 1.0 is the length of "lossless" in kSongs, the one case that is not copied. It is
            // played because a transcoded file has no original to compare bytes with.
            EXPECT_NEAR(playToEnd("file://" + result.value->string()), 1.0, 0.25);
        }
        // Written whole: nothing but the file is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }

    // An id that names no track of the index writes nothing.
    fs::path folder = freshFolder("downloads");
    Waiter<Result<fs::path>> waiter;
    // Track::from() has to accept the object, as its result is dereferenced, so the failure comes
    // from the download and not from parsing.
    h.download(*Track::from(json{{"id", "lc:nothing-here"}, {"title", "x"}, {"artist", "y"}, {"duration", 1}}), folder,
               waiter.callback());
    auto result = waiter.get(180s);
    EXPECT_FALSE(result);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ModuleContract, KilledModuleIsLaunchedAgainByTheNextRequest) {
    Helper& h = start();
    // A completed request shows that the process runs, so pid() below is that of a live module.
    ASSERT_TRUE(get("/api/search?q=a"));
    pid_t first = h.pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Without this wait the next request could still meet the dying process.
    ASSERT_TRUE(eventually([&] { return gone(first); }, 30s));

    Data reply = get("/api/search?q=a");
    ASSERT_TRUE(reply) << reply.error->message();
    EXPECT_NE(h.pid(), first);
    EXPECT_GT(h.port(), 0);
    EXPECT_FALSE(gone(h.pid()));
}

TEST_F(ModuleContract, EndsWhenItsInputCloses) {
    Helper& h = start();
    ASSERT_TRUE(get("/api/search?q=a"));
    // Read before stop(), since the process has to be watched after Helper lets go of it.
    pid_t pid = h.pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(gone(pid));
    h.stop();
    EXPECT_TRUE(eventually([&] { return gone(pid); }, 60s)) << "the module still runs after its input closed";
}

}  // namespace
}  // namespace lumi
