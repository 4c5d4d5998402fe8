#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace lumi {

// Between the native side's events and a page that may be out of sight. While the
// window is hidden, a "state" event that only moves the position is held back (the
// latest one kept) instead of waking the page several times a second for hours; it
// goes out as the window is shown again. Any other change of the state (another
// track, play or pause, loading, the modes) and every other event go at once, so
// the page never misses what it acts on.
class EventGate {
public:
    using json = nlohmann::json;
    using Send = std::function<void(const std::string& name, const json& payload)>;

    explicit EventGate(Send send) : send_(std::move(send)) {}

    void emit(const std::string& name, const json& payload) {
        if (name != "state") return send_(name, payload);
        if (!shown_ && last_ && onlyPositionMoved(*last_, payload)) {
            held_ = payload;
            return;
        }
        held_.reset();
        last_ = payload;
        send_(name, payload);
    }

    void setShown(bool shown) {
        if (shown == shown_) return;
        shown_ = shown;
        if (!shown_ || !held_) return;
        json held = std::move(*held_);
        held_.reset();
        last_ = held;
        send_("state", held);
    }

    bool shown() const { return shown_; }

private:
    static bool onlyPositionMoved(const json& before, const json& after) {
        if (!before.is_object() || !after.is_object() || before.size() != after.size()) return false;
        for (auto it = after.begin(); it != after.end(); ++it) {
            if (it.key() == "position") continue;
            auto other = before.find(it.key());
            if (other == before.end() || *other != it.value()) return false;
        }
        return true;
    }

    Send send_;
    bool shown_ = true;
    std::optional<json> last_;  // the last "state" the page was sent
    std::optional<json> held_;
};

}  // namespace lumi
