#pragma once

#include <string_view>

namespace lumi {

// Whether the brackets of a JSON text, outside its strings, nest deeper than
// `limit`. Checked before parsing: every later consumer of a value (copies,
// serialisation) walks it recursively.
bool nestsDeeper(std::string_view text, int limit);

}  // namespace lumi
