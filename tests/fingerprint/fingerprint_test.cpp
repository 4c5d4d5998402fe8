// Landmark fingerprints against a small generated catalogue: clips at set offsets,
// spoiled the way a room and a laptop microphone spoil them.
#include "fingerprint.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace fp = lumi::fingerprint;
namespace synth = lumi::fingerprint::synth;

namespace {

constexpr int kTracks = 24;
constexpr double kTrackSeconds = 60;
constexpr double kClipSeconds = 9;

// Track numbers start at 1 and double as the seeds, while the vector starts at 0: tracks[2] is
// track 3 in the index.
struct Catalogue {
    std::vector<std::vector<float>> tracks;
    fp::MemoryIndex index;
    Catalogue() {
        for (int t = 0; t < kTracks; ++t) {
            tracks.push_back(synth::track(uint64_t(t + 1), kTrackSeconds));
            index.add(t + 1, fp::fingerprint(tracks.back()));
        }
    }
};

// Built on the first call and then shared by the tests, because generating and fingerprinting 24
// minutes of sound is slow. It is const, so no test can change what another one sees.
const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

struct Condition {
    std::string name;
    std::function<std::vector<float>(std::vector<float>, uint64_t)> spoil;
    // The least number of clips that must be found at the right place: kTracks * 3 / 4 is 18 of
    // 24, kTracks - 3 is 21.
    int mustFind;  // of kTracks clips
};

}  // namespace

TEST(Fingerprint, FindsTheTrackAndWhereTheClipStartsUnderNoise) {
    const Condition conditions[] = {
        {"clean", [](auto s, uint64_t) { return s; }, kTracks},
        {"pink 15 dB", [](auto s, uint64_t seed) { synth::addPinkNoise(s, 15, seed); return s; }, kTracks},
        {"pink 5 dB", [](auto s, uint64_t seed) { synth::addPinkNoise(s, 5, seed); return s; }, kTracks - 1},
        {"pink 0 dB", [](auto s, uint64_t seed) { synth::addPinkNoise(s, 0, seed); return s; }, kTracks * 3 / 4},
        {"babble 5 dB", [](auto s, uint64_t seed) { synth::addBabble(s, 5, seed); return s; }, kTracks - 1},
        {"laptop: band limit, echo, pink 10 dB",
         [](auto s, uint64_t seed) { synth::addEcho(s); synth::bandLimit(s); synth::addPinkNoise(s, 10, seed); return s; },
         kTracks - 3},
        {"1 % fast", [](auto s, uint64_t) { return synth::speed(s, 1.01); }, kTracks - 2},
        {"2 % slow, pink 15 dB",
         [](auto s, uint64_t seed) { s = synth::speed(s, 0.98); synth::addPinkNoise(s, 15, seed); return s; },
         kTracks - 2},
    };
    const auto& c = catalogue();
    // One generator runs through all the conditions, so adding or moving a condition changes the
    // clips of those after it. Each clip draws a spoiling seed even when its condition ignores it.
    std::mt19937_64 rng(7);
    for (const auto& condition : conditions) {
        int found = 0;
        for (int t = 0; t < kTracks; ++t) {
            // Starts lie between 0 and 51 s, so a 9 s clip always fits inside its 60 s track.
            const double start = std::uniform_real_distribution<double>(0, kTrackSeconds - kClipSeconds)(rng);
            const auto clip = condition.spoil(synth::cut(c.tracks[size_t(t)], start, kClipSeconds), rng());
            const auto match = c.index.matchClip(clip);
            // A right track at a wrong place (songs repeat) counts as a miss.
            if (match && match->track == t + 1) {
                // Adds 1 when the place is right. The margin leaves room for the speed changes: 2
                // % over 9 s shifts the clip's end by about 0.18 s.
                found += std::abs(match->offsetSeconds() - start) < 0.25;
            } else if (match) {
                // Naming a wrong track fails the test whatever mustFind allows; finding nothing
                // only lowers the count.
                ADD_FAILURE() << condition.name << ": track " << t + 1 << " taken for " << match->track;
            }
        }
        std::printf("%-40s %d/%d\n", condition.name.c_str(), found, kTracks);
        EXPECT_GE(found, condition.mustFind) << condition.name;
    }
}

TEST(Fingerprint, AnswersNothingForMusicOutsideTheCatalogueAndForSilence) {
    const auto& c = catalogue();
    std::mt19937_64 rng(11);
    for (int t = 0; t < 40; ++t) {
        // Seeds 1000 to 1039 are clear of the catalogue's 1 to 24. Every second clip also gets
        // noise.
        auto clip = synth::cut(synth::track(uint64_t(1000 + t), 20), 5, kClipSeconds);
        if (t % 2) synth::addPinkNoise(clip, 10, rng());
        const auto match = c.index.matchClip(clip);
        // The message is evaluated only when the expectation fails, that is when match holds a
        // value, so reading match->track here is sound.
        EXPECT_FALSE(match) << "outside track " << t << " taken for " << match->track << " with " << match->score;
    }
    const std::vector<float> silence(size_t(kClipSeconds * fp::kSampleRate), 0.f);
    EXPECT_TRUE(fp::fingerprint(silence).empty());
    EXPECT_FALSE(c.index.matchClip(silence));
    std::vector<float> hiss(silence.size(), 0.f);
    synth::addPinkNoise(hiss, 0, 3);  // noise "at 0 dB" of nothing stays nothing
    EXPECT_FALSE(c.index.matchClip(hiss));
    EXPECT_TRUE(fp::fingerprint(std::vector<float>(100, 0.5f)).empty()) << "shorter than one frame";
}

TEST(Fingerprint, ClipSpanningTwoTracksMatchesOneOfThem) {
    const auto& c = catalogue();
    // The last 4 s of track 3, then the first 5 s of track 4.
    auto clip = synth::cut(c.tracks[2], kTrackSeconds - 4, 4);
    const auto next = synth::cut(c.tracks[3], 0, 5);
    clip.insert(clip.end(), next.begin(), next.end());
    synth::addPinkNoise(clip, 15, 5);
    const auto match = c.index.matchClip(clip);
    // An ASSERT, since the lines below read through match and must not run without one.
    ASSERT_TRUE(match);
    EXPECT_TRUE(match->track == 3 || match->track == 4) << match->track;
    if (match->track == 4) {
        // The offset is the track time at which the clip begins. Track 4 enters 4 s into the clip,
        // so its offset is -4; track 3 was cut at 56 s.
        EXPECT_NEAR(match->offsetSeconds(), -4, 0.1);
    } else {
        EXPECT_NEAR(match->offsetSeconds(), kTrackSeconds - 4, 0.1);
    }
}

TEST(Fingerprint, SameSignalGivesTheSameHashes) {
    const auto& c = catalogue();
    const auto a = fp::fingerprint(c.tracks[0]);
    const auto b = fp::fingerprint(c.tracks[0]);
    // Must hold before the loop, which indexes b by the length of a. The order of the landmarks
    // has to agree as well, not just their set.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].hash, b[i].hash);
        ASSERT_EQ(a[i].time, b[i].time);
    }
    // Density: enough to match a 9 s clip, few enough for the index (per second of music).
    const double perSecond = double(a.size()) / kTrackSeconds;
    // For the 60 s track the two bounds mean more than 3000 and fewer than 24000 landmarks.
    EXPECT_GT(perSecond, 50);
    EXPECT_LT(perSecond, 400);
}
