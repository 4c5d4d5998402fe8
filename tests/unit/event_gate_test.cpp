// The page's events while the window is hidden: position-only "state" events wait
// for the window to be shown, everything else goes at once.

#include "app/event_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumi {
namespace {

using json = nlohmann::json;

// With the defaults, two calls differ in nothing but the position, the one difference the gate may
// hold back.
json state(double position, bool playing = true, const std::string& id = "lc:a") {
    return json{{"id", id}, {"index", 0}, {"playing", playing}, {"loading", false}, {"position", position}, {"duration", 200}};
}

// The gate's callback captures `this`, so a Seen must stay where it was built. `events` is
// declared first and thus exists for as long as the gate does.
struct Seen {
    std::vector<std::pair<std::string, json>> events;
    EventGate gate{[this](const std::string& name, const json& payload) { events.emplace_back(name, payload); }};
};

TEST(EventGate, ShownWindowGetsEveryEvent) {
    Seen seen;
    for (double p : {1.0, 1.25, 1.5}) seen.gate.emit("state", state(p));
    seen.gate.emit("offline", json::object());
    ASSERT_EQ(seen.events.size(), 4u);
    EXPECT_EQ(seen.events[2].second["position"], 1.5);
}

TEST(EventGate, HiddenWindowGetsChangesAtOnceAndTheLatestPositionWhenShown) {
    Seen seen;
    seen.gate.emit("state", state(1));
    seen.gate.setShown(false);
    struct Case {
        const char* what;
        std::string name;
        json payload;
        bool sent;
    };
    // The rows run in order on one gate, and each state is judged against the one sent before it.
    // The pause at 1.6 goes out because `playing` changed; the last row is held because it differs
    // from the row above, volume included, by position alone.
    const Case cases[] = {
        {"the position moves", "state", state(1.25), false},
        {"and moves on", "state", state(1.5), false},
        {"other events", "error", json{{"message", "x"}}, true},
        {"a pause", "state", state(1.6, false), true},
        {"playing again", "state", state(1.6, true), true},
        {"the position moves", "state", state(2), false},
        {"another track", "state", state(0, true, "lc:b"), true},
        {"a field more", "state", [] { json s = state(0.5, true, "lc:b"); s["volume"] = 0.5; return s; }(), true},
        {"the position moves", "state", [] { json s = state(3, true, "lc:b"); s["volume"] = 0.5; return s; }(), false},
    };
    for (const auto& c : cases) {
        size_t before = seen.events.size();
        seen.gate.emit(c.name, c.payload);
        EXPECT_EQ(seen.events.size(), before + (c.sent ? 1 : 0)) << c.what;
    }
    // Shown again: the latest held state, once; then every event again.
    seen.gate.setShown(true);
    // Position 3 comes from the last row. The 2 held earlier is out of date, as the state of
    // another track was sent after it.
    ASSERT_EQ(seen.events.back().second["position"], 3);
    size_t count = seen.events.size();
    seen.gate.setShown(true);
    EXPECT_EQ(seen.events.size(), count);
    // Differs from the last state by more than position, but a shown window would get it either
    // way.
    seen.gate.emit("state", state(3.25, true, "lc:b"));
    EXPECT_EQ(seen.events.size(), count + 1);
}

TEST(EventGate, NothingHeldMeansNothingSentOnShow) {
    Seen seen;
    seen.gate.setShown(false);
    seen.gate.emit("state", state(1));  // the first state always goes: nothing to compare with
    seen.gate.setShown(true);
    // The one event is the state sent while hidden. Showing the window must not send it a second
    // time.
    EXPECT_EQ(seen.events.size(), 1u);
}

}  // namespace
}  // namespace lumi
