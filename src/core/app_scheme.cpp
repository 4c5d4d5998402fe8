/*
 * Turns a request URI into a local file and its bytes. Control runs from serve to locate to
 * decodedPath, and a failure at any stage comes back as nullopt, which the caller passes on. The
 * test that a file stays under its base folder comes after decoding and normalising, so it judges
 * the path in the form that is then opened.
 */
#include "core/app_scheme.h"

#include "core/files.h"

namespace lumi {

namespace fs = std::filesystem;

// Both bases are normalised because locate compares them as text with a normalised file path; a
// base such as "/r/x/../web" would otherwise never match its own files.
AppScheme::AppScheme(fs::path web, fs::path offline)
    : web_(std::move(web).lexically_normal()), offline_(std::move(offline).lexically_normal()) {}

std::string AppScheme::contentType(const fs::path& file) {
    std::string name = file.filename().string();
    auto dot = name.rfind('.');
    // The text after the last dot decides, so "app.min.js" counts as "js"; a name without a dot
    // gets the fallback type.
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    static const std::pair<const char*, const char*> types[] = {
        {"html", "text/html"},  {"js", "text/javascript"}, {"css", "text/css"},
        {"woff2", "font/woff2"}, {"woff", "font/woff"},      {"jpg", "image/jpeg"},
        {"png", "image/png"},    {"svg", "image/svg+xml"},
    };
    for (const auto& [ext, type] : types)
        if (extension == ext) return type;
    return "application/octet-stream";
}

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> AppScheme::decodedPath(std::string_view uri) {
    // scheme "://" authority path ["?" query] ["#" fragment]
    auto scheme = uri.find("://");
    std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
    auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    auto slash = rest.find('/');
    std::string_view raw = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string path;
    path.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        int hi, lo;
        // "%2F" gives 2 * 16 + 15 = 47, a slash. An incomplete or non-hex escape such as "%4" or
        // "%zz" is copied as it stands. Decoding happens once: "%2541" becomes "%41".
        if (raw[i] == '%' && i + 2 < raw.size() && (hi = hex(raw[i + 1])) >= 0 && (lo = hex(raw[i + 2])) >= 0) {
            path += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            path += raw[i];
        }
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::optional<fs::path> AppScheme::locate(std::string_view uri) const {
    auto path = decodedPath(uri);
    if (!path || path->empty()) return std::nullopt;
    // A non-empty decoded path starts with "/", so dropping one character is enough.
    std::string relative = path->substr(1);
    const fs::path* base = &web_;
    if (relative.rfind("offline/", 0) == 0) {
        relative.erase(0, 8);
        base = &offline_;
    }
    // Appended as text: an absolute `relative` must not replace the base.
    fs::path file = fs::path(base->string() + "/" + relative).lexically_normal();
    std::string prefix = base->string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // The prefix ends in "/", so base "/r/web" does not accept "/r/web2/a.js". "/../a.js"
    // normalises to "/r/a.js" and fails; "/" names the base itself, equals the prefix in length
    // and fails too.
    if (file.string().rfind(prefix, 0) != 0 || file.string().size() == prefix.size()) return std::nullopt;
    return file;
}

std::optional<AppScheme::Response> AppScheme::serve(std::string_view uri) const {
    auto file = locate(uri);
    if (!file) return std::nullopt;
    auto data = Files::read(*file);
    if (!data) return std::nullopt;
    Response response{contentType(*file), std::move(*data), {}};
    // The length is taken from response.body because data has already been moved from.
    response.headers = {{"Content-Type", response.contentType},
                        {"Content-Length", std::to_string(response.body.size())},
                        {"Access-Control-Allow-Origin", "*"}};
    return response;
}

}  // namespace lumi
