/*
 * Checks how Args reads loosely typed JSON: a missing key or a value of the wrong type gives a
 * default, and numbers out of range are clamped. The number tests wrap each table value in an
 * object with one key. The last test covers lists, where unusable elements are handled one by one.
 */
#include "core/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumi {
namespace {

TEST(Args, IntegerTakesTheIntegerPartTowardZero) {
    struct Case {
        json value;
        long long expected;
    };
    // Values beyond long long must saturate, since converting such a double directly is undefined
    // in C++. Strings, booleans, null and arrays count as 0, and "3" is not parsed.
    const Case cases[] = {
        {2.9, 2},
        {-1.5, -1},
        {7, 7},
        {-0.2, 0},
        {"3", 0},
        {true, 0},
        {nullptr, 0},
        {json::array({1}), 0},
        {1e300, std::numeric_limits<long long>::max()},
        {-1e300, std::numeric_limits<long long>::min()},
        {json(18446744073709551615ull), std::numeric_limits<long long>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(Args(json{{"index", c.value}}).integer("index"), c.expected) << c.value;
    EXPECT_EQ(Args(json::object()).integer("index"), 0);
}

TEST(Args, SecondsAreClampedAndNeverNaN) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        json value;
        double expected;
    };
    // Infinities go to the ends of the range, 0 and 86400, but NaN has no place in it and gives
    // the default 7. The largest unsigned value would turn into -1 if read as signed and clamp to
    // 0, so 86400 shows it is read as a large number.
    const Case cases[] = {
        {30, 30},
        {2.5, 2.5},
        {-4, 0},
        {inf, 86400},
        {-inf, 0},
        {1e308, 86400},
        {18446744073709551616.0, 86400},  // 2^64
        {json(18446744073709551615ull), 86400},
        {std::nan(""), 7},
        {"60", 7},
        {nullptr, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(Args(json{{"s", c.value}}).seconds("s", 7, 86400), c.expected) << c.value;
    EXPECT_EQ(Args(json::object()).seconds("s", 7, 86400), 7);
    EXPECT_EQ(Args(json{{"i", std::nan("")}}).integer("i"), 0);
}

TEST(Args, WrongTypesGiveTheDefault) {
    // Text that looks like a number or a flag is still text: "250" gives the default 500, and
    // "true" leaves keep false.
    Args args(json{{"ms", "250"}, {"rate", 1.5}, {"keep", "true"}, {"path", 5}, {"dark", false}, {"t", 0.1}});
    EXPECT_EQ(args.number("ms", 500), 500);
    EXPECT_EQ(args.number("rate", 1), 1.5);
    EXPECT_EQ(args.number("missing", -3), -3);
    EXPECT_FLOAT_EQ(args.real32("rate", 1), 1.5f);
    EXPECT_FLOAT_EQ(args.real32("t", 1), 0.1f);
    EXPECT_FLOAT_EQ(args.real32("ms", 1), 1.0f);
    EXPECT_EQ(args.flag("keep", false), false);
    EXPECT_EQ(args.flag("dark", true), false);
    EXPECT_EQ(args.text("path", "d"), "d");
    EXPECT_EQ(args.text("missing", ""), "");
    // Arguments that are not an object read as an empty object.
    EXPECT_EQ(Args(json::array({1, 2})).number("0", 9), 9);
    EXPECT_EQ(Args(json()).text("x", "d"), "d");
}

TEST(Args, NumbersAndTracks) {
    Args args(json{{"bands", json::array({3, "x", -2, nullptr, 1.5})},
                   {"flat", 3},
                   {"tracks", json::array({json{{"id", "ym:1"}}, json{{"id", "bad"}}, 4})},
                   {"track", json{{"id", "lc:abc"}, {"title", "T"}}},
                   {"wrong", json{{"id", 5}}}});
    // Unusable elements become 0 instead of being dropped, so the other numbers keep their index.
    EXPECT_EQ(args.numbers("bands"), (std::vector<double>{3, 0, -2, 0, 1.5}));
    EXPECT_TRUE(args.numbers("flat").empty());
    // Here unusable elements are dropped: of three entries only ym:1 remains.
    auto tracks = args.tracks("tracks");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id(), "ym:1");
    // A single track is not read as a list, nor a list as a single track below.
    EXPECT_TRUE(args.tracks("track").empty());
    ASSERT_TRUE(args.track("track"));
    EXPECT_EQ(args.track("track")->title(), "T");
    EXPECT_FALSE(args.track("wrong"));
    EXPECT_FALSE(args.track("tracks"));
}

}  // namespace
}  // namespace lumi
