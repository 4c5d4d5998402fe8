#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace lumi {

// One JSON document whose top level is an object or an array, or nothing (malformed,
// empty, a bare value at the top, or nested deeper than the page can take).
std::optional<nlohmann::json> decodeDocument(std::string_view bytes);

}  // namespace lumi
