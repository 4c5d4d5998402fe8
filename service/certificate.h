#pragma once

#include <filesystem>
#include <string>

namespace lumi::service {

// Writes a self-signed certificate for `host` (a name or an IP address) and its
// key into `folder` as server.pem and server.key, each written whole; the key is
// readable by its owner only. Returns an error text, empty on success.
std::string makeCertificate(const std::filesystem::path& folder, const std::string& host);

}  // namespace lumi::service
