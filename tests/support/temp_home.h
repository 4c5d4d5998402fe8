#pragma once

#include <filesystem>

namespace lumi::test {

// The private XDG folders that the test process runs in (set before any test).
const std::filesystem::path& tempHome();

// A fresh empty folder under tempHome(), removed with it.
std::filesystem::path freshFolder(const char* name);

}  // namespace lumi::test
