// Posting messages to a Bridge the way the page does, and collecting the reply.
// Header only.
#pragma once

#include "app/bridge.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::test {

// A desktop without a name and with a clipboard that keeps nothing.
struct NoHost : Host {
    std::string deviceName() override { return ""; }
    void copyText(const std::string&) override {}
};

// What the bridge replied to one message, and how many times.
struct Answer {
    int count = 0;
    std::optional<nlohmann::json> value;
    std::optional<std::string> error;
};

// The message body that calls `method` with `args`.
inline std::string message(const std::string& method, nlohmann::json args = nlohmann::json::object()) {
    return nlohmann::json{{"method", method}, {"args", std::move(args)}}.dump();
}

// Posts `body` from a frame of `origin`'s scheme; the answer fills in when the
// bridge replies, now or later.
inline std::shared_ptr<Answer> post(Bridge& bridge, std::string_view body, std::string_view origin = "lumi") {
    auto answer = std::make_shared<Answer>();
    bridge.receive(origin, body, Reply([answer](std::optional<nlohmann::json> v, std::optional<std::string> e) {
                       ++answer->count;
                       answer->value = std::move(v);
                       answer->error = std::move(e);
                   }));
    return answer;
}

}  // namespace lumi::test
