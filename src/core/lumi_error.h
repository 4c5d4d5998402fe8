#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace lumi {

// A failure the user reads: a complete Russian sentence, and whether repeating
// the same request may succeed.
class LumiError : public std::runtime_error {
public:
    explicit LumiError(const std::string& message, bool isRetry = false)
        : std::runtime_error(message), retry(isRetry) {}

    std::string message() const { return what(); }
    bool retry;
};

// The text the web UI shows for any failure: a LumiError's message, otherwise
// the error's own description.
inline std::string describe(const std::exception& error) { return error.what(); }
std::string describe(const std::exception_ptr& error);

}  // namespace lumi
