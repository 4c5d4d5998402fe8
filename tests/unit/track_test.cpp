/*
 * Pins down how untrusted JSON becomes tracks and how errors turn into text. An id that passes
 * validId is the one condition for Track::from to give a track, and Track::list applies it element
 * by element. Other fields may be missing or of the wrong type without costing the track.
 */
#include "core/lumi_error.h"
#include "core/track.h"

#include <gtest/gtest.h>

namespace lumi {
namespace {

TEST(Track, IdPattern) {
    struct Case {
        std::string id;
        bool valid;
    };
    // Valid ids here are two lowercase letters, a colon, then 1 to 64 ASCII letters, digits, "_"
    // or "-". The 64 and 65 cases sit on either side of the limit, and a trailing newline counts
    // as a bad character.
    const Case cases[] = {
        {"ym:123", true},
        {"lc:Ab_9-z", true},
        {"ab:" + std::string(64, 'x'), true},
        {"ab:" + std::string(65, 'x'), false},
        {"YM:123", false},
        {"y:123", false},
        {"abc:1", false},
        {"ab:", false},
        {"ab:a b", false},
        {"ab:a\n", false},
        {"ab:é", false},
        {"ab;1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Track::validId(c.id), c.valid) << c.id;
        EXPECT_EQ(Track::from(json{{"id", c.id}}).has_value(), c.valid) << c.id;
    }
}

TEST(Track, OnlyObjectsWithTextIdsAreTracks) {
    // A numeric id is refused, not converted to text.
    EXPECT_FALSE(Track::from(json{{"id", 123}}));
    EXPECT_FALSE(Track::from(json::array({"ym:1"})));
    EXPECT_FALSE(Track::from(json("ym:1")));
    EXPECT_FALSE(Track::from(json()));
    EXPECT_FALSE(Track::from(json{{"title", "x"}}));
}

TEST(Track, RawIsKeptWholeAndAccessorsDefault) {
    // The number as title, the text as duration and the absent cover all fall back to defaults,
    // while raw() still returns them untouched.
    json raw = {{"id", "ab:c-d"}, {"title", 5}, {"artist", "Кино"}, {"duration", "180"}, {"extra", {1, 2}}};
    auto track = Track::from(raw);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->raw(), raw);
    EXPECT_EQ(track->title(), "");
    EXPECT_EQ(track->artist(), "Кино");
    EXPECT_EQ(track->cover(), "");
    EXPECT_EQ(track->duration(), 0);
    EXPECT_EQ(Track::from(json{{"id", "ab:1"}, {"duration", 180.5}})->duration(), 180.5);
}

TEST(Track, FileStemReplacesEveryColon) {
    EXPECT_EQ(Track::from(json{{"id", "ab:Xy_9"}})->fileStem(), "ab_Xy_9");
    // stem() works on any text without checking that it is a valid id.
    EXPECT_EQ(Track::stem("ab:c:d"), "ab_c_d");
    EXPECT_EQ(Track::stem(""), "");
}

TEST(Track, ListKeepsValidTracksInOrder) {
    // Five elements go in; the number and the object without an id are dropped, leaving three.
    json value = json::array({json{{"id", "ym:1"}}, 5, json{{"title", "no id"}}, json{{"id", "ym:2"}}, json{{"id", "ym:1"}}});
    auto tracks = Track::list(value);
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].id(), "ym:1");
    EXPECT_EQ(tracks[1].id(), "ym:2");
    EXPECT_EQ(tracks[2].id(), "ym:1");  // duplicates stay
    EXPECT_TRUE(Track::list(json{{"id", "ym:1"}}).empty());
    EXPECT_TRUE(Track::list(json("ym:1")).empty());
    EXPECT_TRUE(Track::list(json()).empty());
}

TEST(LumiError, MessageIsTheDescription) {
    LumiError error("Неверный запрос");
    EXPECT_EQ(describe(error), "Неверный запрос");
    EXPECT_FALSE(error.retry);
    EXPECT_TRUE(LumiError("Нет связи", true).retry);
    // A stored exception is described by the same text as the error itself.
    EXPECT_EQ(describe(std::make_exception_ptr(LumiError("Нет связи с сервером"))), "Нет связи с сервером");
}

}  // namespace
}  // namespace lumi
