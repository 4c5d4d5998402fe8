// Files that are not what a measurement needs: the answer is none, at once,
// nothing is cached, and the queue goes on.
#include "core/settings.h"
#include "loudness/decoder.h"
#include "loudness/loudness.h"
#include "support/audio_files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <sys/stat.h>

namespace lumi::Loudness {
namespace {

namespace fs = std::filesystem;

// Copies before cutting, so the source stays whole; the tone wav is cut here and still measured as
// the good file later. copy_file throws if the target exists, so each cut needs its own name.
void truncate(const fs::path& from, const fs::path& to, std::uintmax_t bytes) {
    fs::copy_file(from, to);
    fs::resize_file(to, bytes);
}

TEST(LoudnessBadInput, AnswersNoneAndCachesNothing) {
    auto folder = test::freshFolder("bad-input");
    auto tone = test::sine(997, 0.1, 3);
    auto wav = test::audioFile(folder, "tone", tone, "wav");
    auto m4a = test::audioFile(folder, "tone-aac", tone, "m4a");
    std::ofstream(folder / "notes.txt") << "Not audio at all, just some words.\n";
    std::ofstream(folder / "empty.mp3");
    truncate(m4a, folder / "cut.m4a", fs::file_size(m4a) / 2);  // the index at the end is gone
    // 44 bytes is the size of a plain WAV header, so the file still announces audio but holds no
    // sample.
    truncate(wav, folder / "header.wav", 44);
    test::ffmpeg("-f lavfi -i color=c=red:s=64x64:d=2 -c:v mpeg4 " + test::quoted(folder / "video.mp4"));
    // A FIFO with no writer: an ordinary blocking open for reading would never return, and the
    // bounded wait below would report it.
    ASSERT_EQ(mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.wav");

    const char* cases[] = {"notes.txt", "empty.mp3", "cut.m4a",    "header.wav",
                           "video.mp4", "pipe.wav",  "folder.wav", "missing.wav"};
    Settings settings(folder / "settings.json");
    Queue queue(settings);
    std::vector<std::future<std::optional<double>>> answers;
    for (const char* name : cases) {
        // Shared with the callback, so the promise outlives this iteration however late the queue
        // answers.
        auto answer = std::make_shared<std::promise<std::optional<double>>>();
        answers.push_back(answer->get_future());
        queue.of(name, folder / name, [answer](std::optional<double> value) { answer->set_value(value); });
    }
    // The queue goes on after them.
    std::promise<std::optional<double>> good;
    queue.of("good", wav, [&](std::optional<double> value) { good.set_value(value); });

    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << cases[i];
        EXPECT_EQ(answers[i].get(), std::nullopt) << cases[i];
    }
    auto value = good.get_future().get();
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, -20, 0.01);
    // Comparing the whole object shows that none of the failed names got an entry. It also relies
    // on the value being stored before the callback runs, since nothing waits in between.
    EXPECT_EQ(settings.get("lufs"), (nlohmann::json{{"good", *value}}));
}

TEST(LoudnessBadInput, WhatWasDecodedBeforeTheDamageCounts) {
    auto folder = test::freshFolder("damaged");
    auto mp3 = test::audioFile(folder, "tone", test::sine(997, 0.1, 10), "mp3");
    // MP3 is a run of frames that needs no index at the end, so the first third, about 3.3 s of
    // 10, still decodes; the tone is steady, so that part alone reads -20 too.
    truncate(mp3, folder / "cut.mp3", fs::file_size(mp3) / 3);
    auto value = measure(folder / "cut.mp3");
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, -20, 0.02);
}

TEST(LoudnessBadInput, TheSearchForATrackHasATimeLimit) {
    auto file = test::audioFile(test::freshFolder("limit"), "tone", test::sine(997, 0.1, 1), "wav");
    std::size_t floats = 0;
    auto count = [&](const float*, std::size_t n) { floats += n; };
    // A limit of zero runs out before a track is found, so decode fails without handing over a
    // float. The total below depends on that, as both calls add to one counter.
    EXPECT_FALSE(decode(file, count, std::chrono::milliseconds(0)));
    EXPECT_EQ(floats, 0u);
    EXPECT_TRUE(decode(file, count));
    EXPECT_EQ(floats, 2u * 48000);
}

TEST(LoudnessFiles, TheFirstAudioTrackOfAFilmIsMeasured) {
    auto folder = test::freshFolder("film");
    auto wav = test::audioFile(folder, "tone", test::sine(997, 0.1, 4), "wav");
    auto film = folder / "film.mp4";
    // Video is mapped first, so the audio is the film's second stream and cannot be found by
    // taking the first.
    test::ffmpeg("-f lavfi -i color=c=blue:s=64x64:d=4 -i " + test::quoted(wav) +
                 " -map 0:v -map 1:a -c:v mpeg4 -c:a aac -b:a 256k -shortest " + test::quoted(film));
    auto value = measure(film);
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, -20, 0.02);
}

}  // namespace
}  // namespace lumi::Loudness
