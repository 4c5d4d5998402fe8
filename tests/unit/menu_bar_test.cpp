// The tray menu as a description: the 36-character rule counted in grapheme
// clusters, the entries for each player state, and the rounded cover image.
#include "desktop/menu_bar.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace lumi {
namespace {

// Counts copies, not bytes: times("ж", 36) is 72 bytes of UTF-8 but 36 characters. A count of zero
// or less gives an empty string.
std::string times(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// The mark takes one of the 36 places itself, so the cut cases below keep 35 clusters: 35 + 1 =
// 36.
const std::string kEllipsis = "\u2026";

// Each kind of text is tried on both sides of the limit. Counting bytes or code points would fail
// here: 36 copies of the combining pair are 72 code points, and 36 copies of the family are 180,
// yet both must stay whole.
TEST(TrayShortened, CountsUserPerceivedCharacters) {
    const std::string e = "e\u0301";                                      // e and a combining acute
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // a ZWJ sequence
    const std::string flag = "\U0001F1F7\U0001F1FA";                      // two regional indicators
    // The mixed rows place a long cluster at the cut. With 35 letters, the family and "b" there
    // are 37 clusters, so the family is number 36 and goes entirely. With 34 letters, the flag is
    // number 35 and stays in one piece. With 35 letters and an "e" carrying two marks there are
    // exactly 36, so nothing is cut.
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"36 latin stay whole", times("a", 36), times("a", 36)},
        {"37 latin cut to 35", times("a", 37), times("a", 35) + kEllipsis},
        {"36 cyrillic stay whole", times("ж", 36), times("ж", 36)},
        {"37 cyrillic cut to 35", times("ж", 37), times("ж", 35) + kEllipsis},
        {"combining marks are one each: 36", times(e, 36), times(e, 36)},
        {"combining marks are one each: 37", times(e, 37), times(e, 35) + kEllipsis},
        {"ZWJ sequences are one each: 36", times(family, 36), times(family, 36)},
        {"ZWJ sequences are one each: 37", times(family, 37), times(family, 35) + kEllipsis},
        {"flags are one each: 36", times(flag, 36), times(flag, 36)},
        {"flags are one each: 37", times(flag, 37), times(flag, 35) + kEllipsis},
        {"a cluster past the cut is dropped whole", times("a", 35) + family + "b", times("a", 35) + kEllipsis},
        {"a cluster before the cut is kept whole", times("a", 34) + flag + "bc", times("a", 34) + flag + kEllipsis},
        {"a trailing mark belongs to its letter", times("a", 35) + e + "\u0308", times("a", 35) + e + "\u0308"},
        {"line feeds count", times("a", 36) + "\n", times("a", 35) + kEllipsis},
    };
    for (const Case& c : cases) EXPECT_EQ(shortened(c.text), c.expected) << c.name;
}

// An empty shortcut must also drop the three spaces that set the keys apart, so the label ends
// right after the words.
TEST(TrayMenu, RecognitionShowsOnlyKeysThatWork) {
    struct Case {
        std::string shortcut;
        std::string label;
    } cases[] = {{"Ctrl+Alt+S", "Узнать песню   Ctrl+Alt+S"}, {"Super+R", "Узнать песню   Super+R"}, {"", "Узнать песню"}};
    for (const auto& c : cases) {
        auto entries = trayMenu(std::nullopt, c.shortcut);
        // Found by action, since the label is what is being checked and the position is covered by
        // the next test.
        auto recognize = std::find_if(entries.begin(), entries.end(),
                                      [](const TrayEntry& e) { return e.action == TrayEntry::Action::Recognize; });
        // Has to stop the test here: the next line dereferences the iterator, which must not be
        // end().
        ASSERT_NE(recognize, entries.end());
        EXPECT_EQ(recognize->label, c.label);
    }
}

// Each expected menu is the head, three transport items, a separator, the recognition item and the
// open item. That makes 6 entries with nothing loaded and 8 with a track, whose head adds the
// track item and its own separator.
TEST(TrayMenu, EntriesFollowThePlayerState) {
    using Kind = TrayEntry::Kind;
    using Action = TrayEntry::Action;
    // The unused fields matter too, because the loop below compares them on separators as well: a
    // separator counts as enabled and has no action.
    const TrayEntry separator{Kind::Separator, "", true, "", false, Action::None};
    const TrayEntry recognize{Kind::Item, "Узнать песню   Ctrl+Alt+S", true, "audio-input-microphone-symbolic", false,
                              Action::Recognize};
    const TrayEntry open{Kind::Item, "Открыть Lumitone", true, "window-restore-symbolic", false, Action::OpenWindow};
    // The two flags act apart: `playing` picks the label and icon of the first item, while
    // `loaded` decides whether all three are enabled and carry an action. With nothing loaded each
    // has Action::None, so choosing one anyway asks for nothing.
    auto transport = [](bool loaded, bool playing) {
        return std::vector<TrayEntry>{
            {Kind::Item, playing ? "Пауза" : "Играть", loaded,
             playing ? "media-playback-pause-symbolic" : "media-playback-start-symbolic", false,
             loaded ? Action::Toggle : Action::None},
            {Kind::Item, "Следующая", loaded, "media-skip-forward-symbolic", false,
             loaded ? Action::Next : Action::None},
            {Kind::Item, "Предыдущая", loaded, "media-skip-backward-symbolic", false,
             loaded ? Action::Previous : Action::None},
        };
    };
    // Only the size is filled in. The table uses this object for the `image` flag, expected true
    // with a cover and false with a null one.
    auto cover = std::make_shared<Player::Artwork>();
    cover->width = cover->height = 10;

    struct Case {
        const char* name;
        std::optional<Player::NowShowing> now;
        // The track item joins title and artist with a line feed, which stays even when the artist
        // is empty. Each part is shortened on its own: 37 and 40 characters both become 35 and an
        // ellipsis, on two lines.
        std::vector<TrayEntry> head;  // before the transport items
        bool loaded;
        bool playing;
    } cases[] = {
        {"nothing loaded", std::nullopt, {}, false, false},
        {"paused, with a cover",
         Player::NowShowing{"Песня", "Артист", cover, false},
         {{Kind::Item, "Песня\nАртист", true, "", true, Action::OpenWindow}, separator},
         true,
         false},
        {"playing, no cover",
         Player::NowShowing{"Song_with_underscores", "", nullptr, true},
         {{Kind::Item, "Song_with_underscores\n", true, "", false, Action::OpenWindow}, separator},
         true,
         true},
        {"long title and artist are cut",
         Player::NowShowing{times("т", 37), times("b", 40), nullptr, true},
         {{Kind::Item, times("т", 35) + kEllipsis + "\n" + times("b", 35) + kEllipsis, true, "", false,
           Action::OpenWindow},
          separator},
         true,
         true},
    };
    for (const Case& c : cases) {
        std::vector<TrayEntry> expected = c.head;
        for (const TrayEntry& entry : transport(c.loaded, c.playing)) expected.push_back(entry);
        expected.push_back(separator);
        expected.push_back(recognize);
        expected.push_back(open);
        auto entries = trayMenu(c.now, "Ctrl+Alt+S");
        // A wrong size ends the test, since the loop below indexes `entries` up to the expected
        // size.
        ASSERT_EQ(entries.size(), expected.size()) << c.name;
        // Compared field by field, so a failure names the case, the entry's index and the field
        // that differs.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].kind, expected[i].kind) << c.name << " #" << i;
            EXPECT_EQ(entries[i].label, expected[i].label) << c.name << " #" << i;
            EXPECT_EQ(entries[i].enabled, expected[i].enabled) << c.name << " #" << i;
            EXPECT_EQ(entries[i].icon, expected[i].icon) << c.name << " #" << i;
            EXPECT_EQ(entries[i].image, expected[i].image) << c.name << " #" << i;
            EXPECT_EQ(entries[i].action, expected[i].action) << c.name << " #" << i;
        }
    }
}

// A solid image of `width` by `height` in the given format.
std::string solidImage(int width, int height, guint32 rgba, const char* format) {
    // Only the PNG gets an alpha channel; JPEG cannot store one.
    const bool alpha = std::string(format) == "png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    // The colour is packed as 0xRRGGBBAA, so 0xff0000ff is opaque red and 0x0000ffff opaque blue.
    gdk_pixbuf_fill(pixbuf, rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    // The first nullptr is the error slot; the second ends the variadic list of save options and
    // must be there.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr));
    // Copied by length, because encoded images can contain zero bytes that would end a C string
    // early.
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

struct Pixel {
    int r, g, b, a;
};

// Rows may be padded, so the row offset comes from the rowstride and not from width times
// channels. The caller keeps x and y inside the image; nothing is checked here.
Pixel at(GdkPixbuf* pixbuf, int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    // Without alpha a pixel has three bytes, and p[3] would belong to the next pixel or lie past
    // the end, so such pixels are reported as opaque.
    return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 255};
}

TEST(TrayCover, CoverFillsARoundedSquareOf44) {
    // A wide red cover is stretched over the whole square; only the corners,
    // outside the radius of 8, are left clear.
    GdkPixbuf* cover = roundedCover(solidImage(120, 60, 0xff0000ff, "png"));
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(cover), 44);
    EXPECT_EQ(gdk_pixbuf_get_height(cover), 44);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(cover));
    // The probes avoid pixels the arc passes through, whose alpha would be partial. Pixel 1,1 is
    // clear of it: its nearest point to the arc's centre at 8,8 is 2,2, about 8.49 away and so
    // beyond the radius of 8.
    struct Probe {
        int x, y;
        bool inside;
    } probes[] = {
        {0, 0, false}, {43, 0, false}, {0, 43, false}, {43, 43, false},  // corners
        {1, 1, false}, {42, 42, false},                                  // still outside the arc
        {22, 22, true}, {0, 22, true}, {22, 0, true}, {43, 22, true}, {22, 43, true},  // edges stay straight
        {8, 8, true}, {35, 35, true},                                    // at the arcs' centres
    };
    for (const Probe& p : probes) {
        Pixel pixel = at(cover, p.x, p.y);
        if (p.inside) {
            EXPECT_EQ(pixel.a, 255) << p.x << "," << p.y;
            EXPECT_EQ(pixel.r, 255) << p.x << "," << p.y;
            EXPECT_EQ(pixel.g, 0) << p.x << "," << p.y;
        } else {
            // Only alpha is checked, since colour means nothing in a fully clear pixel.
            EXPECT_EQ(pixel.a, 0) << p.x << "," << p.y;
        }
    }
    // The caller owns the returned pixbuf and releases it.
    g_object_unref(cover);

    // JPEG covers, as most services send them, load the same way.
    GdkPixbuf* jpeg = roundedCover(solidImage(300, 300, 0x0000ffff, "jpeg"));
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(jpeg), 44);
    // JPEG is lossy, so blue is held to a threshold and not to exactly 255.
    EXPECT_GT(at(jpeg, 22, 22).b, 200);
    // This also shows that the result gained an alpha channel the JPEG lacked: without one, at()
    // would give 255.
    EXPECT_EQ(at(jpeg, 0, 0).a, 0);
    g_object_unref(jpeg);
}

TEST(TrayCover, NoImageGivesNoCover) {
    // Nothing at all, plain text, and a bare PNG signature with no image after it. Their sizes, 0,
    // 12 and 8, tell the cases apart in a failure.
    for (const std::string& bytes : {std::string(), std::string("not an image"), std::string("\x89PNG\r\n\x1a\n", 8)})
        EXPECT_EQ(roundedCover(bytes), nullptr) << bytes.size();
}

}  // namespace
}  // namespace lumi
