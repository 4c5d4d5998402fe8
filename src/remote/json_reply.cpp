#include "remote/json_reply.h"

#include "core/json_text.h"

namespace lumi {

namespace {
// Every consumer of a decoded value (copies, serialising it for the page) walks it
// recursively; nothing a service sends needs more.
constexpr int kMaxDepth = 512;
}  // namespace

std::optional<nlohmann::json> decodeDocument(std::string_view bytes) {
    if (nestsDeeper(bytes, kMaxDepth)) return std::nullopt;
    auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    return value;
}

}  // namespace lumi
