// The backend the application plays on is made at the first play, with what the
// player set before then; until then nothing is loaded and nothing plays.

#include "playback/lazy_backend.h"
#include "support/fake_media_backend.h"
#include "support/virtual_dispatcher.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumi::test {
namespace {

struct Rig {
    VirtualDispatcher dispatcher;
    FakeMediaBackend* fake = nullptr;
    int makes = 0;
    LazyBackend lazy{[this] {
        ++makes;
        auto made = std::make_unique<FakeMediaBackend>(dispatcher);
        fake = made.get();
        return made;
    }};
};

TEST(LazyBackend, NothingIsMadeUntilSomethingPlays) {
    Rig rig;
    int ends = 0, changes = 0;
    rig.lazy.setDefaultRate(1.5f);
    rig.lazy.setVolume(0.25f);
    rig.lazy.setRate(1.25f);  // nothing plays: the rate of the first play
    rig.lazy.watchEnd([&](const MediaItem*) { ++ends; });
    rig.lazy.watchTimeControl([&] { ++changes; });
    rig.lazy.replaceItem(nullptr);
    rig.lazy.pause();
    rig.lazy.removeLoop(3);
    EXPECT_EQ(rig.lazy.addLoop(1, 2, [] {}), 0u);
    EXPECT_EQ(rig.lazy.currentItem(), nullptr);
    EXPECT_TRUE(std::isnan(rig.lazy.currentTime()));
    EXPECT_EQ(rig.lazy.timeControl(), MediaBackend::TimeControl::Paused);
    EXPECT_FALSE(rig.lazy.made());

    auto item = rig.lazy.makeItem("/music/a.mp3");
    ASSERT_TRUE(rig.lazy.made());
    EXPECT_EQ(rig.fake->volumes, std::vector<float>{0.25f});
    EXPECT_EQ(rig.fake->defaultRates, std::vector<float>{1.25f});
    rig.lazy.replaceItem(item);
    rig.lazy.play();
    static_cast<FakeMediaItem*>(item.get())->ready(1.0);
    rig.dispatcher.advance(std::chrono::seconds(2));
    EXPECT_EQ(rig.lazy.currentItem(), item);
    EXPECT_GT(changes, 0) << "watches handed on";
    EXPECT_EQ(ends, 1) << "watches handed on";

    // Later settings go straight through; the backend is made once.
    rig.lazy.setVolume(0.5f);
    rig.lazy.makeItem("/music/b.mp3");
    EXPECT_EQ(rig.fake->volumes.back(), 0.5f);
    EXPECT_EQ(rig.makes, 1);
}

}  // namespace
}  // namespace lumi::test
