#pragma once

#include "core/lumi_error.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace lumi {

// The outcome of one asynchronous operation: a value or a LumiError, never both.
template <class T>
struct Result {
    std::optional<T> value;
    std::optional<LumiError> error;

    static Result ok(T v) { return Result{std::move(v), std::nullopt}; }
    static Result fail(LumiError e) { return Result{std::nullopt, std::move(e)}; }
    static Result fail(const std::string& message, bool retry = false) { return fail(LumiError(message, retry)); }
    explicit operator bool() const { return value.has_value(); }
};

// Bytes of a reply, or why there are none.
using Data = Result<std::string>;
using DataDone = std::function<void(Data)>;

}  // namespace lumi
