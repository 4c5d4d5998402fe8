#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumi {

using json = nlohmann::json;

// Bookkeeping files found damaged at start: the damaged bytes are kept aside and the
// listener is told once, in Russian, what was recovered and what was not.
namespace Damage {

// Copies `file` beside itself as "NAME.broken" (then "NAME.broken-2", … so an older
// copy is never replaced); a file that cannot be read is renamed so instead.
// Returns the copy's name, or nothing when neither worked.
std::optional<std::string> keepAside(const std::filesystem::path& file);

// The whole elements at the start of a JSON array, read up to the first fault:
// everything before the cut of a truncated file, none of a file that is no array.
std::vector<json> salvageArray(const std::string& text);

// A notice for the listener. Safe from any thread.
void notify(std::string text);
// The notices not yet shown, oldest first; each is handed out once.
std::vector<std::string> takeNotices();

}  // namespace Damage
}  // namespace lumi
