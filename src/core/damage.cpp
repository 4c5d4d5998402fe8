#include "core/damage.h"

#include "core/files.h"

#include <mutex>

namespace lumi::Damage {

namespace {

std::mutex noticesMutex;
std::vector<std::string>& notices() {
    static std::vector<std::string> list;
    return list;
}

}  // namespace

std::optional<std::string> keepAside(const std::filesystem::path& file) {
    auto bytes = Files::read(file);
    std::error_code error;
    for (int n = 1; n < 1000; ++n) {
        std::string name = file.filename().string() + ".broken" + (n == 1 ? "" : "-" + std::to_string(n));
        std::filesystem::path copy = file.parent_path() / name;
        if (std::filesystem::exists(copy, error) || error) continue;
        if (bytes) return Files::writeAtomically(copy, *bytes) ? std::optional(name) : std::nullopt;
        // A file that cannot be read is moved aside whole instead.
        std::filesystem::rename(file, copy, error);
        if (error) return std::nullopt;
        Files::syncFolder(file.parent_path());
        return name;
    }
    return std::nullopt;
}

std::vector<json> salvageArray(const std::string& text) {
    std::vector<json> elements;
    bool array = false;
    // The callback sees each element of the top array as soon as it is whole, so
    // those before a fault are kept even though the parse as a whole fails.
    json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 0 && event == json::parse_event_t::array_start) array = true;
        if (array && depth == 1 &&
            (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end ||
             event == json::parse_event_t::value))
            elements.push_back(parsed);
        return true;
    };
    json whole = json::parse(text, keep, /*allow_exceptions=*/false);
    if (!whole.is_discarded() && !whole.is_array()) return {};
    return array ? elements : std::vector<json>();
}

void notify(std::string text) {
    std::lock_guard lock(noticesMutex);
    notices().push_back(std::move(text));
}

std::vector<std::string> takeNotices() {
    std::lock_guard lock(noticesMutex);
    return std::exchange(notices(), {});
}

}  // namespace lumi::Damage
