#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumi {

using json = nlohmann::json;

// The answer to one message from the web UI: a value or an error text, given
// exactly once. Copies share the one answer; later answers are ignored, and a
// message whose last copy goes away unanswered is answered with an error, so the
// page's promise never hangs.
class Reply {
public:
    using Sink = std::function<void(std::optional<json> value, std::optional<std::string> error)>;

    explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    void value(json value) const { send(std::move(value), std::nullopt); }
    void error(std::string text) const { send(std::nullopt, std::move(text)); }
    bool sent() const { return !state_->sink; }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        ~State() {
            if (sink) sink(std::nullopt, std::string("no reply"));
        }
        Sink sink;
    };

    void send(std::optional<json> value, std::optional<std::string> error) const {
        if (!state_->sink) return;
        Sink sink = std::move(state_->sink);
        state_->sink = nullptr;
        sink(std::move(value), std::move(error));
    }

    std::shared_ptr<State> state_;
};

}  // namespace lumi
