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
    // Takes a value already written as JSON text.
    using TextSink = std::function<void(const std::string& text)>;

    explicit Reply(Sink sink, TextSink text = nullptr) : state_(std::make_shared<State>(std::move(sink), std::move(text))) {}

    void value(json value) const { send(std::move(value), std::nullopt); }
    void error(std::string text) const { send(std::nullopt, std::move(text)); }
    // A value kept ready as JSON text (a large snapshot), handed on as it is where the
    // receiver takes text, so it is not copied and written out again for every request.
    void text(std::shared_ptr<const std::string> encoded) const {
        if (!state_->sink) return;
        if (!state_->text) return value(json::parse(*encoded, nullptr, /*allow_exceptions=*/false));
        TextSink sink = std::move(state_->text);
        state_->sink = nullptr;
        state_->text = nullptr;
        sink(*encoded);
    }
    bool sent() const { return !state_->sink; }

private:
    struct State {
        State(Sink s, TextSink t) : sink(std::move(s)), text(std::move(t)) {}
        ~State() {
            if (sink) sink(std::nullopt, std::string("no reply"));
        }
        Sink sink;
        TextSink text;
    };

    void send(std::optional<json> value, std::optional<std::string> error) const {
        if (!state_->sink) return;
        Sink sink = std::move(state_->sink);
        state_->sink = nullptr;
        state_->text = nullptr;
        sink(std::move(value), std::move(error));
    }

    std::shared_ptr<State> state_;
};

}  // namespace lumi
