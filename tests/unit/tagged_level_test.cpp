// A loud track never measured, whose file carries a ReplayGain tag: the real music
// module reads the tag into the track object, and the real player, given that
// object and the file, plays it at its level from the first sample without asking
// for (or waiting on) a measurement.
#include "playback/player.h"
#include "remote/loopback.h"
#include "support/audio_files.h"
#include "support/backend_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace lumi {
namespace {

using namespace test;

TEST(TaggedLevel, ATaggedTrackFromTheModuleStartsAtItsLevelWithoutAMeasurement) {
    fs::path resources = LUMI_BUILD_RESOURCES;
    ASSERT_TRUE(fs::exists(resources / "lib" / "lumitone-module.jar")) << "the module is not built";
    fs::path music = freshFolder("tagged-music") / "library";
    fs::create_directories(music);
    setenv("LUMI_MUSIC_DIRS", music.c_str(), 1);

    // A loud tone (about -0.9 LUFS) tagged as taggers write it: gain = -18 - loudness.
    const double tone = 997, amplitude = 0.9;
    fs::path wav = audioFile(music.parent_path(), "loud", sine(tone, amplitude, 3, 48000), "wav");
    fs::path file = music / "loud.flac";
    ffmpeg("-y -loglevel error -i " + quoted(wav) + " -c:a flac -metadata title=Loud -metadata artist=Tagger " +
           "-metadata REPLAYGAIN_TRACK_GAIN=" + quoted("-17.10 dB") + " " + quoted(file));

    Helper::Options options;
    options.resources = resources;
    options.home = freshFolder("tagged-home") / "helper";
    options.readyWait = 60s;
    Helper helper(options);
    json found;
    eventually(
        [&] {
            Waiter<Data> waiter;
            helper.get("/api/search?q=Loud", waiter.callback());
            Data reply = waiter.get(120s);
            if (!reply) return false;
            json value = json::parse(*reply.value, nullptr, false);
            if (!value.is_object() || !value["tracks"].is_array()) return false;
            for (const auto& track : value["tracks"])
                if (track.value("title", "") == "Loud") found = track;
            return !found.is_null();
        },
        90s);
    ASSERT_FALSE(found.is_null()) << "the module did not index the file";
    ASSERT_TRUE(found["loudness"].is_number()) << found.dump();
    EXPECT_NEAR(found["loudness"].get<double>(), -0.9, 1e-9);
    auto track = Track::from(found);
    ASSERT_TRUE(track);

    // The player, with the file as a local copy and a measurement that never answers.
    initGStreamer();
    GlibDispatcher dispatcher;
    fs::path cache = freshFolder("tagged-cache");
    fs::copy_file(file, cache / (track->fileStem() + ".flac"));
    std::vector<std::string> measured;
    Player::Sources sources;
    sources.cache = cache;
    sources.artwork = cache.parent_path() / "tagged-artwork";
    sources.stream = [](const Track&, bool) { return std::nullopt; };
    sources.download = [](const Track&, const fs::path&, Player::FileDone done) { done(Player::FileResult::fail("нет")); };
    sources.remembered = [](const std::string&) -> std::optional<double> { return std::nullopt; };
    sources.measure = [&](const std::string& id, const fs::path&, std::function<void(std::optional<double>)>) {
        measured.push_back(id);
    };
    GstBackend* backend = nullptr;
    auto player = std::make_unique<Player>(nullptr, nullptr, dispatcher, Player::BackendFactory(
        [&](Dispatcher& d, EqualizerSettings& eq) {
            auto made = std::make_unique<GstBackend>(d, eq, Tap::description(/*sync=*/false));
            backend = made.get();
            return made;
        }), sources);
    auto tap = std::make_unique<Tap>(backend->output());
    player->setQueue({*track}, 0);
    ASSERT_TRUE(spinUntil([&] { return !player->playing(); }, 20));

    auto chunks = tap->chunks();
    ASSERT_FALSE(chunks.empty());
    EXPECT_LT(chunks.front().track, 0.001);  // heard from its start
    EXPECT_TRUE(measured.empty()) << "asked for a measurement of " << measured.front();
    std::vector<float> out = joined(chunks);
    ASSERT_GT(out.size(), std::size_t(48000));
    double expected = amplitude * std::pow(10.0, -10.0 / 20);  // the whole 10 dB off
    double first = peak(std::vector<float>(out.begin(), out.begin() + 4800));
    EXPECT_NEAR(20 * std::log10(first / expected), 0, 1.0) << "first 100 ms at " << first;
    EXPECT_NEAR(peak(out), expected, 0.01);
    player.reset();
    tap.reset();
}

}  // namespace
}  // namespace lumi
