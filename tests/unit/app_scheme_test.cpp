#include "core/app_scheme.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lumi {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything is served.
    std::ofstream(file, std::ios::binary) << text;
}

class AppSchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::freshFolder("scheme");
        put(root / "res/web/index.html", "<html>");
        put(root / "res/web/app.js", "js");
        put(root / "res/web/a b.css", "css");
        put(root / "res/web/sub/x.svg", "svg");
        // Shares its name with the offline prefix: /offline alone must give this file, while
        // /offline/ym_1.jpg must come from the offline folder.
        put(root / "res/web/offline", "the web folder's own file");
        // An empty file must be served with length 0, not be taken for a missing one.
        put(root / "res/web/empty.woff2", "");
        put(root / "res/web/upper.JPG", "jpg");
        put(root / "res/web/photo.jpeg", "jpeg");
        put(root / "res/web/README", "readme");
        put(root / "res/config.json", "secret config");
        put(root / "offline/ym_1.jpg", "cover");
        put(root / "offline/index.json", "{}");
        // The folder's name begins with "offline", so a plain string prefix check would wrongly
        // count this file as inside the offline folder.
        put(root / "offline-other/x.jpg", "sibling");
        put(root / "secret.txt", "secret");
        fs::create_directories(root / "res/web/folder");
        // The web folder reached through a symlink, as an installed tree may be.
        fs::create_directory_symlink(root / "res/web", root / "linked-web");
    }
    AppScheme scheme() const { return AppScheme(root / "res/web", root / "offline"); }
    fs::path root;
};

TEST_F(AppSchemeTest, ServesFilesWithTypesAndHeaders) {
    struct Case {
        const char* uri;
        const char* body;
        const char* type;
    };
    // The host, query and fragment do not affect which file is found. Escapes are decoded before
    // the folder is chosen, so %6Fffline counts as offline. Extensions match by case: upper.JPG
    // gets the general type although ym_1.jpg gets image/jpeg.
    const Case cases[] = {
        {"lumi://app/index.html", "<html>", "text/html"},
        {"lumi://app/app.js", "js", "text/javascript"},
        {"lumi://app/a%20b.css", "css", "text/css"},
        {"lumi://app/sub/x.svg", "svg", "image/svg+xml"},
        {"lumi://app/sub/../app.js", "js", "text/javascript"},
        {"lumi://app/./sub/./x.svg", "svg", "image/svg+xml"},
        {"lumi://other-host/index.html", "<html>", "text/html"},
        {"lumi://app/index.html?v=2#top", "<html>", "text/html"},
        {"lumi://app/empty.woff2", "", "font/woff2"},
        {"lumi://app/upper.JPG", "jpg", "application/octet-stream"},
        {"lumi://app/photo.jpeg", "jpeg", "application/octet-stream"},
        {"lumi://app/README", "readme", "application/octet-stream"},
        {"lumi://app/offline/ym_1.jpg", "cover", "image/jpeg"},
        {"lumi://app/offline/index.json", "{}", "application/octet-stream"},
        {"lumi://app/offline", "the web folder's own file", "application/octet-stream"},
        {"lumi://app/%6Fffline/ym_1.jpg", "cover", "image/jpeg"},
    };
    for (const auto& c : cases) {
        auto response = scheme().serve(c.uri);
        // Stops the test here on a missing response, because the next lines dereference it.
        ASSERT_TRUE(response) << c.uri;
        EXPECT_EQ(response->body, c.body) << c.uri;
        EXPECT_EQ(response->contentType, c.type) << c.uri;
        using Headers = std::vector<std::pair<std::string, std::string>>;
        // Compares the whole list, so an extra header or a different order fails too.
        EXPECT_EQ(response->headers, (Headers{{"Content-Type", c.type},
                                              {"Content-Length", std::to_string(std::string(c.body).size())},
                                              {"Access-Control-Allow-Origin", "*"}}))
            << c.uri;
    }
}

TEST_F(AppSchemeTest, EverythingOutsideItsBaseIsMissing) {
    // Many targets really exist, so a lookup that forgot to check the folder would find them:
    // sub/../../config.json leads from res/web to res/config.json. The encoded forms, such as
    // %2E%2E%2F for ../, must be judged after decoding. Folders, including the two bases
    // themselves, have no response either.
    const char* cases[] = {
        "lumi://app/",
        "lumi://app",
        "lumi://app/folder",
        "lumi://app/nothing.html",
        "lumi://app/../config.json",
        "lumi://app/sub/../../config.json",
        "lumi://app/%2e%2e/config.json",
        "lumi://app/%2E%2E%2Fconfig.json",
        "lumi://app/..%2f..%2fsecret.txt",
        "lumi://app/sub%2F..%2F..%2Fconfig.json",
        "lumi://app//etc/passwd",
        "lumi://app/%2Fetc%2Fpasswd",
        "lumi://app/../../../../../../etc/passwd",
        "lumi://app/index.html%00.png",
        "lumi://app/offline/../secret.txt",
        "lumi://app/offline/../res/config.json",
        "lumi://app/offline/..",
        "lumi://app/offline/",
        "lumi://app/offline/%2e%2e/offline-other/x.jpg",
        "lumi://app/offline/../offline-other/x.jpg",
        "lumi://app/..",
        "lumi://app/.",
    };
    for (const char* uri : cases) EXPECT_FALSE(scheme().serve(uri)) << uri;
}

TEST_F(AppSchemeTest, SymlinkedBaseStillServesAndContains) {
    AppScheme linked(root / "linked-web", root / "offline");
    ASSERT_TRUE(linked.serve("lumi://app/index.html"));
    EXPECT_EQ(linked.serve("lumi://app/sub/x.svg")->body, "svg");
    // Read as plain text from linked-web, this path names the existing res/config.json, so
    // resolving the dots without regard to the link would find a file.
    EXPECT_FALSE(linked.serve("lumi://app/../res/config.json"));
    EXPECT_FALSE(linked.serve("lumi://app/../secret.txt"));
}

TEST(AppSchemePath, DecodesPercentEscapes) {
    // The two escaped bytes D0 9F are the UTF-8 form of one Cyrillic letter.
    EXPECT_EQ(AppScheme::decodedPath("lumi://app/a%20b/%D0%9F.html"), "/a b/П.html");
    EXPECT_EQ(AppScheme::decodedPath("lumi://app/100%"), "/100%");
    // An escape that is cut short or not hexadecimal stays as written.
    EXPECT_EQ(AppScheme::decodedPath("lumi://app/%zz%4"), "/%zz%4");
    // An address without a path gives an empty string, whereas the encoded NUL below gives no
    // value at all.
    EXPECT_EQ(AppScheme::decodedPath("lumi://app"), "");
    EXPECT_FALSE(AppScheme::decodedPath("lumi://app/a%00b"));
}

}  // namespace
}  // namespace lumi
