#include "platform/datetime/datetime.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/zone_guard.hpp"

namespace dt = platform::datetime;

namespace {

constexpr std::string_view TOO_SHORT = "premature end of input";
constexpr std::string_view INVALID = "input contains invalid characters";
constexpr std::string_view TOO_LONG = "trailing input";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view IMPOSSIBLE = "no possible date and time matching input";

// 2024-01-15T08:00:00Z
constexpr std::int64_t JAN15_0800 = 1705305600;

dt::Instant parsed(std::string_view text) {
    auto r = dt::parse_rfc3339(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
    return r.value_or(dt::Instant{});
}

struct Rejected {
    std::string_view text;
    std::string_view message;
};

TEST(ParseRfc3339, RejectsWithTheMessageOfTheFirstFault) {
    const Rejected cases[] = {
        {"", TOO_SHORT},
        {"not a date", INVALID},
        {"2024-01-15T10:00:00", TOO_SHORT},
        {"2024-01-15T10:00:00Zjunk", TOO_LONG},
        {"2024-01-15T10:00:00+02:00 x", TOO_LONG},
        {"2024-13-01T00:00:00Z", OUT_OF_RANGE},
        {"2024-00-01T00:00:00Z", OUT_OF_RANGE},
        {"2024-01-32T00:00:00Z", OUT_OF_RANGE},
        {"2024-01-15T24:00:00Z", OUT_OF_RANGE},
        {"2024-01-15T10:60:00Z", OUT_OF_RANGE},
        {"2024-01-15T10:00:61Z", OUT_OF_RANGE},
        {"2024-02-30T10:00:00Z", IMPOSSIBLE},
        {"2023-02-29T10:00:00Z", IMPOSSIBLE},
        {"1900-02-29T10:00:00Z", IMPOSSIBLE},
        {"2024-04-31T10:00:00Z", IMPOSSIBLE},
        {"2024-01-15", TOO_SHORT},
        {"2024-01-15X10:00:00Z", INVALID},
        {"2024-01-15T10:00", TOO_SHORT},
        {"2024-01-15T10:00:00.Z", INVALID},
        {"2024-01-15T10:00:00+0", TOO_SHORT},
        {"2024-01-15T10:00:00+02", TOO_SHORT},
        {"2024-01-15T10:00:00+02:6", TOO_SHORT},
        {"2024-01-15T10:00:00+02:60", OUT_OF_RANGE},
        {"2024-01-15T10:00:00+0a:00", INVALID},
        {"2024-01-15T10:00:00+02:a0", INVALID},
        {"2024-01-15T10:00:00#02:00", INVALID},
        // An offset of a whole day or more cannot be applied.
        {"2024-01-15T10:00:00+24:00", OUT_OF_RANGE},
        // The offset range is tested before the date.
        {"2024-02-30T10:00:00+99:00", OUT_OF_RANGE},
        {"20240-01-15T10:00:00Z", INVALID},
        {"+2147483648-01-15T10:00:00Z", OUT_OF_RANGE},
        {"+99999999999999999999-01-15T10:00:00Z", OUT_OF_RANGE},
        {"+262143-01-01T00:00:00Z", OUT_OF_RANGE},
        {"-262144-12-31T23:59:59Z", OUT_OF_RANGE},
        // The UTC result leaves the readable years.
        {"+262142-12-31T23:59:59-01:00", OUT_OF_RANGE},
        {"2024-1", TOO_SHORT},
        {"2024", TOO_SHORT},
    };
    for (const auto& c : cases) {
        auto r = dt::parse_rfc3339(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
}

TEST(ParseRfc3339, AppliesTheOffset) {
    const std::string_view same_instant[] = {
        "2024-01-15T08:00:00Z",
        "2024-01-15T10:00:00+02:00",
        "2024-01-15T03:30:00-04:30",
        "2024-01-14T23:00:00\u221209:00",  // U+2212 minus sign
        "2024-01-15T10:00:00+0200",
        "2024-01-15T10:00:00+02 : 00",
        "2024-01-15 08:00:00 utc",
        "2024-01-15t08:00:00z",
        "2024-01-15T08:00:00 UTC \t\n",
        " 2024 - 01 - 15T 08 : 00 : 00 Z",
        "2024-1-15T8:0:0Z",
        "2024-01-15T08:00:00\u00a0+00:00",  // no-break space before the offset
    };
    for (auto text : same_instant) {
        EXPECT_EQ(parsed(text), (dt::Instant{JAN15_0800, 0})) << text;
    }
    // The offset can carry the instant into another day.
    EXPECT_EQ(parsed("2024-03-01T23:30:00-02:00"), parsed("2024-03-02T01:30:00Z"));
}

TEST(ParseRfc3339, Fraction) {
    EXPECT_EQ(parsed("2024-01-15T08:00:00.5Z").nanos, 500'000'000u);
    EXPECT_EQ(parsed("2024-01-15T08:00:00.000000001Z").nanos, 1u);
    // Digits beyond the ninth are skipped, not rounded.
    EXPECT_EQ(parsed("2024-01-15T08:00:00.1234567899999Z").nanos, 123'456'789u);
}

TEST(ParseRfc3339, CanonicalFormReadsAsTheLenientForms) {
    // The strict form has a short way of its own; a lower-case t sends the
    // same text the general way. Both must agree, faults included.
    const char* years[] = {"0000", "0001", "1969", "1970", "2000", "2024", "2100", "9999"};
    const char* days[] = {"00", "01", "28", "29", "30", "31", "32"};
    const char* times[] = {"00:00:00", "23:59:59", "12:34:56", "24:00:00", "10:60:00", "10:00:60"};
    const char* fractions[] = {"", ".5", ".123456789", ".1234567899", "."};
    const char* offsets[] = {"Z",      "+00:00", "-23:59", "+23:59", "+05:30",
                             "+24:00", "-01:60", "+0100",  "z"};
    int compared = 0;
    for (const char* y : years)
        for (int month = 0; month <= 13; ++month)
            for (const char* d : days)
                for (const char* t : times)
                    for (const char* f : fractions)
                        for (const char* o : offsets) {
                            char m[3];
                            std::snprintf(m, sizeof m, "%02d", month);
                            const std::string strict =
                                std::string(y) + "-" + m + "-" + d + "T" + t + f + o;
                            std::string general = strict;
                            general[10] = 't';
                            EXPECT_EQ(dt::parse_rfc3339(strict), dt::parse_rfc3339(general))
                                << strict;
                            ++compared;
                        }
    EXPECT_GT(compared, 100000);
}

TEST(ParseRfc3339, LeapSecondKeepsSecond59WithExtraNanos) {
    EXPECT_EQ(parsed("2016-12-31T23:59:60.25Z"), (dt::Instant{1483228799, 1'250'000'000}));
    EXPECT_EQ(dt::format_rfc3339_utc(parsed("2016-12-31T23:59:60.25Z")),
              "2016-12-31T23:59:60.250+00:00");
}

TEST(ParseRfc3339, SignedYears) {
    EXPECT_EQ(parsed("0000-01-01T00:00:00Z").seconds, -62167219200);
    EXPECT_EQ(parsed("-0001-01-01T00:00:00Z").seconds, -62198755200);
    EXPECT_EQ(parsed("+12345-01-01T00:00:00Z"), dt::from_civil({12345, 1, 1, 0, 0, 0, 0}));
}

TEST(FormatRfc3339Utc, FractionDigitsAndYears) {
    const dt::Instant base = parsed("2024-01-15T14:05:09Z");
    const struct {
        dt::Instant t;
        std::string_view text;
    } cases[] = {
        {base, "2024-01-15T14:05:09+00:00"},
        {{base.seconds, 120'000'000}, "2024-01-15T14:05:09.120+00:00"},
        {{base.seconds, 120'500'000}, "2024-01-15T14:05:09.120500+00:00"},
        {{base.seconds, 1}, "2024-01-15T14:05:09.000000001+00:00"},
        {{0, 0}, "1970-01-01T00:00:00+00:00"},
        {{-1, 0}, "1969-12-31T23:59:59+00:00"},
        {parsed("-0001-03-01T00:00:00Z"), "-0001-03-01T00:00:00+00:00"},
        {parsed("+10000-01-01T00:00:00Z"), "+10000-01-01T00:00:00+00:00"},
        {parsed("0000-12-31T23:59:59Z"), "0000-12-31T23:59:59+00:00"},
        {parsed("9999-12-31T23:59:59Z"), "9999-12-31T23:59:59+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(dt::format_rfc3339_utc(c.t), c.text);
}

TEST(Civil, RoundTripsAcrossEras) {
    for (std::int64_t s :
         {std::int64_t{0}, std::int64_t{-1}, JAN15_0800, std::int64_t{951782400},
          std::int64_t{-62198755200}, std::int64_t{8210266876799}, std::int64_t{-8334601228800}}) {
        const dt::Instant t{s, 7};
        EXPECT_EQ(dt::from_civil(dt::to_civil(t)), t) << s;
    }
    // 2000-02-29 exists (divisible by 400).
    const dt::Civil c = dt::to_civil({951782400, 0});
    EXPECT_EQ(c.year, 2000);
    EXPECT_EQ(c.month, 2u);
    EXPECT_EQ(c.day, 29u);
}

TEST(Civil, OffsetShiftsTheWallClock) {
    const dt::Civil c = dt::to_civil({JAN15_0800, 0}, -9 * 3600);
    EXPECT_EQ(c.day, 14u);
    EXPECT_EQ(c.hour, 23u);
    const dt::Civil d = dt::to_civil({JAN15_0800, 0}, 5 * 3600 + 45 * 60);
    EXPECT_EQ(d.hour, 13u);
    EXPECT_EQ(d.minute, 45u);
}

TEST(Civil, FromCivilNormalisesFields) {
    EXPECT_EQ(dt::from_civil({2023, 14, 1, 0, 0, 0, 0}), dt::from_civil({2024, 2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(dt::from_civil({2024, 1, 32, 0, 0, 0, 0}), dt::from_civil({2024, 2, 1, 0, 0, 0, 0}));
}

TEST(Difference, TruncatesTowardZero) {
    const struct {
        dt::Instant a, b;
        std::int64_t seconds, nanos;
    } cases[] = {
        {{100, 900'000'000}, {11, 0}, 89, 900'000'000},
        {{10, 0}, {10, 500'000'000}, 0, -500'000'000},
        {{10, 0}, {11, 500'000'000}, -1, -500'000'000},
        {{12, 100'000'000}, {10, 900'000'000}, 1, 200'000'000},
        {{10, 0}, {10, 0}, 0, 0},
        {{59, 1'500'000'000}, {0, 0}, 60, 500'000'000},  // leap second
    };
    for (const auto& c : cases) {
        const dt::Duration d = dt::difference(c.a, c.b);
        EXPECT_EQ(d.seconds, c.seconds);
        EXPECT_EQ(d.nanos, c.nanos);
    }
}

class LocalTime : public ::testing::Test {
protected:
    void use_zone(const char* tz) { zone_.use(tz); }
    ZoneGuard zone_;
};

TEST_F(LocalTime, OffsetFollowsTheZoneAtThatInstant) {
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const dt::Instant winter = parsed("2024-01-15T14:30:00Z");
    const dt::Instant summer = parsed("2024-07-15T14:30:00Z");
    EXPECT_EQ(dt::to_local(winter), (dt::LocalInstant{winter, 3600}));
    EXPECT_EQ(dt::to_local(summer).offset_seconds, 7200);
    EXPECT_EQ(dt::to_civil(winter, dt::to_local(winter).offset_seconds).hour, 15u);

    use_zone("UTC0");
    EXPECT_EQ(dt::to_local(summer).offset_seconds, 0);
    use_zone("<-0330>3:30");
    EXPECT_EQ(dt::to_local(summer).offset_seconds, -(3 * 3600 + 30 * 60));
}

TEST(Now, IsRecent) {
    const dt::Instant t = dt::now();
    EXPECT_GT(t.seconds, 1'700'000'000);
    EXPECT_LT(t.nanos, 1'000'000'000u);
}

}  // namespace
