#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumi {

// Serves the "lumi" scheme: the web UI's files from the resources' web folder and,
// under "offline/", the offline library's files. Every answer is a whole local file
// with status 200, or a failure as a missing file.
class AppScheme {
public:
    struct Response {
        std::string contentType;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // Content-Type, Content-Length, CORS
    };

    AppScheme(std::filesystem::path web, std::filesystem::path offline);

    // The answer for a request URI, or nothing when it must fail as a missing file.
    std::optional<Response> serve(std::string_view uri) const;

    // The file a request URI names, or nothing when it leaves its base folder.
    std::optional<std::filesystem::path> locate(std::string_view uri) const;

    static std::string contentType(const std::filesystem::path& file);
    // The percent-decoded path of a URI ("/index.html"); nothing when it decodes
    // to a NUL byte.
    static std::optional<std::string> decodedPath(std::string_view uri);

private:
    std::filesystem::path web_;
    std::filesystem::path offline_;
};

}  // namespace lumi
