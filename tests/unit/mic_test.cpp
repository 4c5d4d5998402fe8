// The microphone recorder with GStreamer test sources in place of the microphone:
// clip lengths, the file checked with FFmpeg's own decoder, the refusal and
// did-not-start errors, the temporary files, and the bridge method "mic.record".
#include "app/bridge.h"
#include "desktop/mic.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "remote/loopback.h"
#include "remote/server.h"
#include "support/bridge_calls.h"
#include "support/temp_home.h"
#include "support/virtual_dispatcher.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <set>

namespace lumi {
namespace {

using test::Answer;
using test::NoHost;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the temporary directory at a folder of this process's own, so files that
// recordings in other test processes leave behind cannot be mistaken for ours.
// GLib reads TMPDIR once, on first use; if something used it before, the listing
// below compares against what was there before the call instead.
const fs::path& privateTemp() {
    static const fs::path folder = [] {
        fs::path made = test::freshFolder("mic-tmp");
        setenv("TMPDIR", made.c_str(), 1);
        return made;
    }();
    return folder;
}

std::set<std::string> clipsInTemp() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(g_get_tmp_dir()))
        if (entry.path().filename().string().rfind("listen-", 0) == 0) names.insert(entry.path().filename().string());
    return names;
}

// Runs `body` and checks that it leaves no clip behind in the temporary directory.
template <class Body>
void leavesNoClip(Body body) {
    auto before = clipsInTemp();
    if (g_get_tmp_dir() == privateTemp().string()) {
        EXPECT_TRUE(before.empty());
    }
    body();
    EXPECT_EQ(clipsInTemp(), before);
}

Mic::Outcome await(std::future<Mic::Outcome>& pending) {
    // Generous: the machine runs other tests beside this one.
    if (pending.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "the recording never finished";
        return {};
    }
    return pending.get();
}

std::future<Mic::Outcome> start(const std::string& source, std::int64_t seconds) {
    setenv("LUMITONE_MIC_SOURCE", source.c_str(), 1);
    auto promise = std::make_shared<std::promise<Mic::Outcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    Mic::record(seconds, [promise, calls](Mic::Outcome outcome) {
        if (calls->fetch_add(1) == 0) promise->set_value(std::move(outcome));
        else ADD_FAILURE() << "done called twice";
    });
    return promise->get_future();
}

Mic::Outcome recordFrom(const std::string& source, std::int64_t seconds) {
    auto pending = start(source, seconds);
    return await(pending);
}

// Runs a program and gives its standard output as text.
std::string run(std::vector<std::string> argv, int* status = nullptr) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint exit = -1;
    GError* error = nullptr;
    bool spawned = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                                &exit, &error);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    if (error) g_error_free(error);
    std::string text = out ? out : "";
    g_free(out);
    if (status) *status = g_spawn_check_wait_status(exit, nullptr) ? 0 : 1;
    return text;
}

// What FFmpeg makes of a clip: its container, its one stream, and how much audio
// its decoder gives.
struct Clip {
    std::string formats;  // the demuxer's names
    std::string brand;
    std::string codec;
    int rate = 0;
    int channels = 0;
    int bitRate = 0;
    double seconds = 0;   // decoded samples / rate
    bool decodes = false;  // the decoder ran to the end without an error
};

Clip inspect(const std::string& base64) {
    Clip clip;
    // One line of the standard alphabet, padded to whole groups of four.
    std::string body = base64.substr(0, base64.find_last_not_of('=') + 1);
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), std::string::npos);
    EXPECT_LE(base64.size() - body.size(), 2u);
    EXPECT_EQ(base64.size() % 4, 0u);
    gsize size = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &size);
    fs::path file = test::freshFolder("clip") / "clip.m4a";
    test::writeFile(file, std::string(reinterpret_cast<const char*>(bytes), size));
    g_free(bytes);

    std::string probed = run({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                              file.string()});
    json info = json::parse(probed, nullptr, false);
    if (!info.is_object() || info["streams"].size() != 1) {
        ADD_FAILURE() << "ffprobe: " << probed;
        return clip;
    }
    const json& stream = info["streams"][0];
    clip.formats = info["format"].value("format_name", "");
    clip.brand = info["format"]["tags"].value("major_brand", "");
    clip.codec = stream.value("codec_name", "");
    clip.rate = std::atoi(stream.value("sample_rate", "0").c_str());
    clip.channels = stream.value("channels", 0);
    clip.bitRate = std::atoi(stream.value("bit_rate", "0").c_str());

    // The decoded samples go to a file: their count is its length.
    fs::path pcm = file.parent_path() / "clip.pcm";
    int status = -1;
    std::string errors = run({"sh", "-c", "ffmpeg -v error -xerror -i '" + file.string() +
                                              "' -f s16le -acodec pcm_s16le -ac 1 -y '" + pcm.string() + "' 2>&1"},
                             &status);
    clip.decodes = status == 0 && errors.empty();
    EXPECT_TRUE(clip.decodes) << errors;
    if (clip.rate > 0 && fs::exists(pcm)) clip.seconds = static_cast<double>(fs::file_size(pcm)) / 2 / clip.rate;
    return clip;
}

// The decoder gives whole AAC frames of 1024 samples, including the encoder's
// priming frame: a clip of d seconds decodes to d seconds and up to two frames more.
constexpr double kFrames = 2 * 1024.0 / 44100;

void expectClip(const Mic::Outcome& outcome, double seconds) {
    ASSERT_TRUE(outcome.value) << (outcome.error ? outcome.error->message() : "no outcome");
    Clip clip = inspect(*outcome.value);
    EXPECT_NE(clip.formats.find("mp4"), std::string::npos) << clip.formats;
    EXPECT_EQ(clip.brand.substr(0, 3), "mp4") << clip.brand;  // an MPEG-4 file, not QuickTime
    EXPECT_EQ(clip.codec, "aac");
    EXPECT_EQ(clip.rate, 44100);
    EXPECT_EQ(clip.channels, 1);
    EXPECT_NEAR(clip.bitRate, 64000, 8000);
    EXPECT_GE(clip.seconds, seconds);
    EXPECT_LE(clip.seconds, seconds + kFrames);
}

void expectError(const Mic::Outcome& outcome, int code, const char* text) {
    ASSERT_FALSE(outcome.value);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "mic");
    EXPECT_EQ(outcome.error->code, code);
    EXPECT_EQ(outcome.error->message(), text);
}

class MicTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { privateTemp(); }
    void TearDown() override { unsetenv("LUMITONE_MIC_SOURCE"); }
};

TEST(MicClips, ClipsACrashLeftAreSweptButNotThoseBeingRecorded) {
    auto folder = test::freshFolder("tmp");
    auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        const char* name;
        bool aged;
        bool swept;
    };
    const Case cases[] = {
        {"listen-6F1C2B4E-0000-4000-8000-000000000001.m4a", true, true},
        {"listen-6F1C2B4E-0000-4000-8000-000000000002.m4a", false, false},  // may be recording now
        {"listen-notes.txt", true, false},
        {"other.m4a", true, false},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / c.name) << "clip";
        if (c.aged) std::filesystem::last_write_time(folder / c.name, old);
    }
    EXPECT_EQ(Mic::sweepClips(folder.string()), 1);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(folder / c.name), !c.swept) << c.name;
}

TEST(MicClamp, KeepsFourToFifteenSeconds) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {INT64_MIN, 4}, {-3, 4}, {0, 4}, {1, 4}, {4, 4}, {9, 9}, {15, 15}, {16, 15}, {INT64_MAX, 15}};
    for (auto [asked, got] : cases) EXPECT_EQ(Mic::clamp(asked), got) << asked;
}

// A source that is not live runs faster than real time: the clip is cut by its
// samples, not by the clock. Buffers of 10000 samples end off the clip's end, so
// the last one must be cut.
TEST_F(MicTest, ClipHoldsTheClampedLength) {
    const std::pair<std::int64_t, double> cases[] = {{0, 4}, {-3, 4}, {10, 10}, {60, 15}};
    for (auto [asked, seconds] : cases) {
        SCOPED_TRACE(asked);
        leavesNoClip([&] { expectClip(recordFrom("audiotestsrc wave=sine freq=440 samplesperbuffer=10000", asked), seconds); });
    }
}

// A live source, as a microphone is: the recording stops by itself after the clip.
TEST_F(MicTest, LiveSourceStopsByItself) {
    leavesNoClip([&] { expectClip(recordFrom("audiotestsrc is-live=true wave=pink-noise", 5), 5); });
}

// Stereo at 48 kHz, as many microphones give it, still comes out mono at 44.1 kHz.
TEST_F(MicTest, OtherFormatsAreConverted) {
    leavesNoClip([&] {
        expectClip(recordFrom("audiotestsrc ! capsfilter caps=\"audio/x-raw,rate=48000,channels=2,format=S16LE\"", 4), 4);
    });
}

TEST_F(MicTest, SourceThatCannotOpenIsRefused) {
    const char* sources[] = {
        "filesrc location=/nonexistent/microphone",
        "pulsesrc server=unix:/nonexistent/pulse-socket",
        "no-such-element-anywhere",
        "fakesink",  // nothing to record from
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        leavesNoClip([&] { expectError(recordFrom(source, 4), 1, Mic::kRefused); });
    }
}

// A source that opens but never gives sound: the recorder did not start.
TEST_F(MicTest, SourceWithoutSoundDidNotStart) {
    const char* sources[] = {
        "audiotestsrc num-buffers=0",
        "audiotestsrc is-live=true ! valve drop=true",  // silent until the watchdog gives up
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        leavesNoClip([&] { expectError(recordFrom(source, 4), 2, Mic::kNotStarted); });
    }
}

TEST_F(MicTest, TwoRecordingsAtOnceUseTwoFiles) {
    leavesNoClip([&] {
        const std::string live = "audiotestsrc is-live=true";
        auto first = start(live, 4);
        auto second = start(live, 4);
        // Both files exist while the two record, named as the temporary clips are.
        std::set<std::string> seen;
        static const std::regex name("^listen-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.m4a$");
        test::eventually([&] {
            for (const auto& n : clipsInTemp())
                if (std::regex_match(n, name)) seen.insert(n);
            return seen.size() >= 2;
        }, 60s);
        EXPECT_EQ(seen.size(), 2u);
        expectClip(await(first), 4);
        expectClip(await(second), 4);
    });
}

// GNOME's privacy switch refuses the microphone before any source is opened. The
// settings live in memory for this process, so the user's are never touched.
TEST_F(MicTest, DesktopPrivacySwitchRefuses) {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    GSettingsBackend* backend = g_settings_backend_get_default();
    bool inMemory = std::string(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
    g_object_unref(backend);
    if (!inMemory) GTEST_SKIP() << "settings were opened before with another backend";
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(g_settings_schema_source_get_default(), "org.gnome.desktop.privacy", TRUE);
    if (!schema) GTEST_SKIP() << "no GNOME privacy settings installed";
    g_settings_schema_unref(schema);
    GSettings* privacy = g_settings_new("org.gnome.desktop.privacy");
    g_settings_set_boolean(privacy, "disable-microphone", TRUE);

    unsetenv("LUMITONE_MIC_SOURCE");  // the real microphone is the one the switch guards
    auto pending = std::make_shared<std::promise<Mic::Outcome>>();
    auto future = pending->get_future();
    leavesNoClip([&] {
        Mic::record(4, [pending](Mic::Outcome outcome) { pending->set_value(std::move(outcome)); });
        expectError(await(future), 1, Mic::kRefused);
    });
    g_settings_set_boolean(privacy, "disable-microphone", FALSE);
    g_object_unref(privacy);
    unsetenv("GSETTINGS_BACKEND");
}

class MicBridge : public MicTest {
protected:
    // Posts one message; the handler must return before the reply, which comes
    // through the main thread's queue when the recording is over.
    Answer call(json args) {
        auto answer = test::post(bridge, test::message("mic.record", std::move(args)));
        EXPECT_EQ(answer->count, 0) << "replied before the recording";
        EXPECT_TRUE(test::eventually([&] {
            dispatcher.runPending();
            return answer->count > 0;
        }, 120s));
        EXPECT_EQ(answer->count, 1);
        return *answer;
    }

    test::VirtualDispatcher dispatcher;
    fs::path resources = test::freshFolder("resources");
    std::shared_ptr<Server> server = std::make_shared<Server>(test::serverOptions(resources));
    std::shared_ptr<Helper> helper = std::make_shared<Helper>(test::helperOptions(resources));
    std::shared_ptr<Offline> offline = std::make_shared<Offline>(helper, dispatcher);
    Bridge bridge{server, helper, offline, nullptr, std::make_shared<NoHost>(), dispatcher};
};

TEST_F(MicBridge, RepliesWithTheClipLater) {
    setenv("LUMITONE_MIC_SOURCE", "audiotestsrc", 1);
    const std::pair<json, double> cases[] = {
        {json{{"seconds", 5}}, 5},
        {json{{"seconds", 6.9}}, 6},   // integer part
        {json::object(), 9},            // absent
        {json{{"seconds", 0}}, 9},
        {json{{"seconds", "12"}}, 9},  // not a number
        {json{{"seconds", -2}}, 4},
    };
    for (const auto& [args, seconds] : cases) {
        SCOPED_TRACE(args.dump());
        leavesNoClip([&] {
            Answer answer = call(args);
            ASSERT_TRUE(answer.value && answer.value->is_string()) << answer.error.value_or("");
            Mic::Outcome outcome{answer.value->get<std::string>(), std::nullopt};
            expectClip(outcome, seconds);
        });
    }
}

TEST_F(MicBridge, RepliesTheRecordersErrorText) {
    setenv("LUMITONE_MIC_SOURCE", "filesrc location=/nonexistent/microphone", 1);
    leavesNoClip([&] {
        Answer answer = call(json{{"seconds", 5}});
        EXPECT_FALSE(answer.value);
        EXPECT_EQ(answer.error.value_or(""), Mic::kRefused);
    });
}

}  // namespace
}  // namespace lumi
