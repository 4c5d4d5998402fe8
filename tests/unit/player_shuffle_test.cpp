// Shuffle: a play order of the queue that next, previous, the automatic advance
// and the repeat modes follow, and that queue changes and jumps keep coherent.

#include "unit/player_rig.h"

#include <algorithm>
#include <numeric>

namespace lumi::test {
namespace {

// Whether `order` holds every index of a queue of `n` exactly once.
bool permutation(std::vector<std::int64_t> order, size_t n) {
    // Comparing with the full list 0 to n-1 catches a repeat, a gap and a wrong length at once:
    // {2, 0, 2} sorts to {0, 2, 2}, which is not {0, 1, 2}.
    std::vector<std::int64_t> all(n);
    std::iota(all.begin(), all.end(), 0);
    std::sort(order.begin(), order.end());
    return order == all;
}

std::vector<Track> named(std::initializer_list<const char*> ids) {
    std::vector<Track> out;
    for (const char* id : ids) out.push_back(song(id, 10));
    return out;
}

// Turns the order's indexes into track ids, which stay the same when an edit moves tracks to other
// indexes. For a queue a, b, c and the order {2, 0, 1} the result is c, a, b.
std::vector<std::string> ids(const Player& player) {
    std::vector<std::string> out;
    for (std::int64_t i : player.order()) out.push_back(player.queue()[static_cast<size_t>(i)].id());
    return out;
}

TEST(PlayerShuffle, AnOrderOfTheWholeQueueStartingAtTheCurrentTrack) {
    PlayerRig rig;
    rig.player->setQueue(songs(8, 10), 3);
    rig.ready(10);
    // An empty order stands for plain queue order, so it stays empty until shuffle is switched on.
    EXPECT_TRUE(rig.player->order().empty());
    rig.player->setShuffle(true);
    const auto& order = rig.player->order();
    ASSERT_TRUE(permutation(order, 8));
    EXPECT_EQ(order.front(), 3);
    EXPECT_EQ(rig.player->index(), 3);  // the playing track goes on
    // Still the one item made for setQueue: switching shuffle on does not load the track again.
    EXPECT_EQ(rig.av->items.size(), 1u);
    EXPECT_EQ(rig.lastState()["shuffle"], true);
    EXPECT_EQ(rig.lastState()["index"], 3);  // the page's own order

    // Over many queues, the order is not the queue's own.
    bool differs = false;
    // A single draw may match the plain sequence by chance, so up to 20 are tried and one that
    // differs is enough.
    for (int i = 0; i < 20 && !differs; ++i) {
        rig.player->setShuffle(false);
        rig.player->setShuffle(true);
        std::vector<std::int64_t> plain(8);
        std::iota(plain.begin(), plain.end(), 0);
        // The current track comes first in any case, so the sequence to differ from is {3, 1, 2,
        // 0, 4, 5, 6, 7}, the queue with just that swap made.
        std::swap(plain[0], plain[3]);
        differs = rig.player->order() != plain;
    }
    EXPECT_TRUE(differs);

    rig.player->setShuffle(false);
    EXPECT_TRUE(rig.player->order().empty());
    EXPECT_EQ(rig.lastState()["shuffle"], false);
    rig.player->step(1, false);
    EXPECT_EQ(rig.player->index(), 4);  // the queue's order again
}

TEST(PlayerShuffle, StepsFollowTheOrder) {
    // Positions are places in the shuffled order; -1: stopped at the end.
    struct Case {
        std::string repeat;
        int from;  // where the test steps to first
        std::vector<std::string> actions;  // "next", "prev", "end" (the item plays out)
        std::vector<int> places;           // the place after each action
    };
    // Pressing next and playing out part ways at the last place: with repeat off, "next" goes from
    // 4 to 0, while "end" stops there. With "one", an item that plays out starts again at its own
    // place.
    const Case cases[] = {
        {"off", 0, {"next", "next", "next", "next"}, {1, 2, 3, 4}},
        {"off", 4, {"next"}, {0}},                          // a press wraps round
        {"off", 3, {"prev", "prev", "prev", "prev"}, {2, 1, 0, 4}},
        {"off", 0, {"end", "end"}, {1, 2}},
        {"off", 4, {"end"}, {-1}},
        {"all", 4, {"end", "end"}, {0, 1}},
        {"one", 2, {"end", "end"}, {2, 2}},
        {"off", 1, {"next", "prev", "next"}, {2, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.repeat << " from " << c.from);
        PlayerRig rig;
        rig.player->setRepeat(c.repeat);
        rig.player->setQueue(songs(5, 10), 2);
        rig.player->setShuffle(true);
        // Copied, so that the later comparison would show a reshuffle; a reference would change
        // along with the player's order.
        const std::vector<std::int64_t> order = rig.player->order();
        // Shuffle puts the current track at place 0, so this many steps lead to place c.from.
        for (int i = 0; i < c.from; ++i) rig.player->step(1, false);
        rig.ready(10);
        ASSERT_EQ(rig.player->index(), order[static_cast<size_t>(c.from)]);
        for (size_t k = 0; k < c.actions.size(); ++k) {
            SCOPED_TRACE(k);
            const std::string& action = c.actions[k];
            // Counted before the action, so that a newly loaded track shows as exactly one more
            // item, even when "one" repeats the same track, and a stop shows as none.
            size_t made = rig.av->items.size();
            if (action == "next") rig.player->step(1, false);
            else if (action == "prev") rig.player->previous();
            else rig.run(10s);
            rig.run();
            // At the stop the index stays on the last track of the order, and nothing new is
            // loaded.
            if (c.places[k] < 0) {
                EXPECT_FALSE(rig.player->playing());
                EXPECT_EQ(rig.av->items.size(), made);
                EXPECT_EQ(rig.player->index(), order.back());
                continue;
            }
            EXPECT_EQ(rig.player->index(), order[static_cast<size_t>(c.places[k])]);
            EXPECT_EQ(rig.av->items.size(), made + 1);
            EXPECT_EQ(rig.player->order(), order);  // stepping never reshuffles
            // The new item needs its 10-second length before a following "end" can play it out
            // with run(10s).
            rig.ready(10);
        }
    }
}

TEST(PlayerShuffle, TheNextTrackInTheOrderIsFetchedAhead) {
    PlayerRig rig;
    rig.player->setQueue(songs(6, 100), 0);
    rig.player->setShuffle(true);
    rig.ready(100);
    rig.run(1s);
    ASSERT_FALSE(rig.downloads.empty());
    const auto& order = rig.player->order();
    // The current track is at place 0, so the one to fetch is at order[1], which is usually not
    // queue index 1.
    EXPECT_EQ(rig.downloads.back().id, rig.player->queue()[static_cast<size_t>(order[1])].id());
}

TEST(PlayerShuffle, AJumpKeepsWhatWasHeardBehindAndTheRestAhead) {
    PlayerRig rig;
    rig.player->setQueue(named({"ym:a", "ym:b", "ym:c", "ym:d", "ym:e", "ym:f"}), 0);
    rig.player->setShuffle(true);
    rig.player->step(1, false);  // the second of the order
    auto before = ids(*rig.player);
    // Read before the jump, which rearranges the order and would put another track at place 4.
    std::int64_t target = rig.player->order()[4];
    rig.player->jump(target);
    EXPECT_EQ(rig.player->index(), target);
    auto after = ids(*rig.player);
    // The jumped-to track now plays third; the others keep their sequence.
    std::vector<std::string> expected = {before[0], before[1], before[4], before[2], before[3], before[5]};
    EXPECT_EQ(after, expected);
    // Going back from the jumped-to track reaches the one that was playing at the jump, not its
    // neighbour in the old order.
    rig.player->previous();
    EXPECT_EQ(rig.player->queue()[static_cast<size_t>(rig.player->index())].id(), before[1]);
    // The first step returns to the jumped-to track, the second reaches before[2], the first of
    // the tracks that the jump passed over.
    rig.player->step(1, false);
    rig.player->step(1, false);
    EXPECT_EQ(rig.player->queue()[static_cast<size_t>(rig.player->index())].id(), before[2]);
}

// The edits build on one another: six tracks are reversed, then cut to five, then grown to eight.
// The playing track stays third in the order throughout, so places 0 to 2 are fixed and the rest
// lie ahead.
TEST(PlayerShuffle, QueueChangesKeepTheOrderCoherent) {
    PlayerRig rig;
    rig.player->setQueue(named({"ym:a", "ym:b", "ym:c", "ym:d", "ym:e", "ym:f"}), 0);
    rig.player->setShuffle(true);
    rig.player->step(1, false);
    rig.player->step(1, false);  // third of the order
    auto heard = ids(*rig.player);
    std::string playing = heard[2];

    struct Change {
        const char* what;
        std::function<std::vector<Track>(const std::vector<Track>&)> edit;
    };
    const Change changes[] = {
        {"reversed", [](const std::vector<Track>& q) { return std::vector<Track>(q.rbegin(), q.rend()); }},
        {"one ahead removed",
         [&](const std::vector<Track>& q) {
             // heard[4] is two places after the playing track, so what is removed has not been
             // played yet.
             std::vector<Track> out;
             for (const Track& t : q)
                 if (t.id() != heard[4]) out.push_back(t);
             return out;
         }},
        {"two added, one twice",
         [](const std::vector<Track>& q) {
             auto out = q;
             out.push_back(song("ym:x", 10));
             out.insert(out.begin(), song("ym:y", 10));
             out.push_back(q.front());
             return out;
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        auto before = ids(*rig.player);
        std::vector<Track> queue = change.edit(rig.player->queue());
        std::int64_t index = -1;
        // Stops at the first match, so if the playing id is in the queue twice, its first copy is
        // the current one.
        for (size_t i = 0; i < queue.size() && index < 0; ++i)
            if (queue[i].id() == playing) index = static_cast<std::int64_t>(i);
        rig.player->update(queue, index);
        auto after = ids(*rig.player);
        // Checked on indexes and not ids, so two copies of one track count as two separate
        // entries.
        ASSERT_TRUE(permutation(rig.player->order(), queue.size()));
        // What was heard stays behind, in its sequence, and the current track keeps its place.
        ASSERT_GE(after.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
                  std::vector<std::string>(before.begin(), before.begin() + 3));
        EXPECT_EQ(rig.player->queue()[static_cast<size_t>(rig.player->order()[2])].id(), playing);
        // Those ahead keep their sequence among themselves.
        std::vector<std::string> kept;
        // Leaves out new tracks, which have no earlier place to compare, and ids now in the queue
        // twice, whose copies cannot be told apart by id.
        for (size_t i = 3; i < after.size(); ++i)
            if (std::find(before.begin(), before.end(), after[i]) != before.end() &&
                std::count(after.begin(), after.end(), after[i]) == 1)
                kept.push_back(after[i]);
        std::vector<std::string> old;
        // Filtering the old order down to the same ids drops the removed track, so the two lists
        // differ only if the sequence changed.
        for (size_t i = 3; i < before.size(); ++i)
            if (std::find(kept.begin(), kept.end(), before[i]) != kept.end()) old.push_back(before[i]);
        EXPECT_EQ(kept, old);
    }
    // Played through from here, every track of the queue comes exactly once.
    std::vector<std::int64_t> seen = {rig.player->index()};
    size_t n = rig.player->queue().size();
    // Two tracks lie behind the current one, so with eight in the queue six indexes are collected,
    // the current one and five steps. Going further would wrap round to tracks already heard.
    while (seen.size() < n - 2) {
        rig.player->step(1, false);
        seen.push_back(rig.player->index());
    }
    std::sort(seen.begin(), seen.end());
    // Once sorted, an index visited twice would stand next to itself, so finding no equal
    // neighbours proves there were no repeats.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(PlayerShuffle, ANewQueueGetsAFreshOrderFromItsStart) {
    PlayerRig rig;
    rig.player->setShuffle(true);
    // Shuffle is on, but with no queue there is nothing to order. The mode is kept, and the
    // setQueue below gets an order at once.
    EXPECT_TRUE(rig.player->order().empty());
    rig.player->setQueue(songs(7, 10), 5);
    ASSERT_TRUE(permutation(rig.player->order(), 7));
    EXPECT_EQ(rig.player->order().front(), 5);
    rig.player->setQueue(songs(3, 10), 1, 0, false);
    ASSERT_TRUE(permutation(rig.player->order(), 3));
    EXPECT_EQ(rig.player->order().front(), 1);
    // Emptying the queue empties the order too, although shuffle was not switched off, so no index
    // is left pointing at a track that is gone.
    rig.player->update({}, -1);
    EXPECT_TRUE(rig.player->order().empty());
}

}  // namespace
}  // namespace lumi::test
