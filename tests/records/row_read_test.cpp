/*
 * Checks AlertRow::deserialize on display rows: which members are required, how each optional
 * member treats null, the single-character rule for alert_type_code, integer ranges, and how
 * timestamps take the local zone offset. row_err reads the object through the JSON reader and
 * checks that every fault is placed at the text's last column. It then returns the message alone.
 * Tests that look at local time set the zone through ZoneGuard first.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/json/values.hpp"
#include "tests/records/body.hpp"
#include "tests/support/zone_guard.hpp"
#include "tools/tapewatch-core/src/formatter.hpp"

using namespace tapewatch::core;

namespace {

// Reads a row from the members of the object `text`; the message alone.
std::string row_err(const std::string& text, AlertRow* out = nullptr) {
    platform::json::Reader r(text);
    auto row = AlertRow::deserialize(r, "map");
    if (!row) {
        // Faults of the row's rules are placed at the object's closing brace.
        EXPECT_EQ(row.error().position.column, text.size()) << row.error().text();
        return row.error().message;
    }
    if (out) *out = std::move(*row);
    return "ok";
}

}  // namespace

TEST(AlertRowRead, RequiredMembersOnly) {
    ZoneGuard tz("UTC-1");  // one hour ahead of UTC
    AlertRow row;
    ASSERT_EQ(row_err(minimal_row().str(), &row), "ok");
    EXPECT_EQ(row.symbol, "ABC");
    EXPECT_EQ(row.alert_type_code, U'H');
    // The text is in UTC, yet the row's timestamp carries the local offset: 3600 seconds in the
    // zone set above.
    EXPECT_EQ(row.timestamp.offset_seconds, 3600);
    // Optional members missing from the minimal row read as absent, empty or false.
    EXPECT_FALSE(row.bar_timestamp);
    EXPECT_TRUE(row.reversal_signals.empty());
    EXPECT_TRUE(row.breaking_news_keywords.empty());
    EXPECT_FALSE(row.has_breaking_news);
    EXPECT_FALSE(row.country);
    EXPECT_EQ(row.reasoning, std::vector<std::string>{"r1"});
}

// has_breaking_news and breaking_news_keywords refuse null while country accepts it.
// alert_type_code takes exactly one character, which may be two bytes in UTF-8, and need not match
// alert_type. sample_size is bounded to i32 on both sides.
TEST(AlertRowRead, MemberRules) {
    struct Case {
        const char* name;
        Body body;
        const char* expected;
    } cases[] = {
        {"no tier_display", minimal_row().drop("tier_display"), "missing field `tier_display`"},
        {"no symbol nor details", minimal_row().drop("details").drop("symbol"),
         "missing field `symbol`"},
        {"has_breaking_news null", minimal_row().set("has_breaking_news", "null"),
         "invalid type: null, expected a boolean"},
        {"keywords null", minimal_row().set("breaking_news_keywords", "null"),
         "invalid type: null, expected a sequence"},
        {"country null", minimal_row().set("country", "null"), "ok"},
        {"code of two bytes", minimal_row().set("alert_type_code", "\"\xC3\xA9\""), "ok"},
        {"code empty", minimal_row().set("alert_type_code", "\"\""),
         "invalid value: string \"\", expected a character"},
        {"code two letters", minimal_row().set("alert_type_code", "\"HL\""),
         "invalid value: string \"HL\", expected a character"},
        {"code number", minimal_row().set("alert_type_code", "5"),
         "invalid type: integer `5`, expected a character"},
        {"sample_size -5", minimal_row().set("sample_size", "-5"), "ok"},
        {"sample_size 2^31", minimal_row().set("sample_size", "2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {"sample_size below", minimal_row().set("sample_size", "-2147483649"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"sample_size 5.0", minimal_row().set("sample_size", "5.0"),
         "invalid type: floating point `5.0`, expected i32"},
        {"volume 1e6", minimal_row().set("volume", "1e6"),
         "invalid type: floating point `1000000.0`, expected i64"},
        {"latest_news_ts any text", minimal_row().set("latest_news_ts", "\"not a date\""), "ok"},
        {"code not matching type", minimal_row().set("alert_type_code", "\"Z\""), "ok"},
        {"unknown twice", minimal_row().add("zz", "1").add("zz", "1"), "ok"},
        {"tier lower case", minimal_row().set("tier", "\"a\""),
         "unknown variant `a`, expected one of `A`, `B`, `C`"},
        {"symbol twice", minimal_row().add("symbol", "\"X\""), "duplicate field `symbol`"},
        {"first fault wins", minimal_row().set("price", "\"x\"").set("volume", "1.5"),
         "invalid type: string \"x\", expected f64"},
    };
    // Only the message is compared here, since row_err already checks the position.
    for (const auto& c : cases) EXPECT_EQ(row_err(c.body.str()), c.expected) << c.name;
}

TEST(AlertRowRead, TimesAndNumbers) {
    ZoneGuard tz("UTC-1");
    AlertRow row;
    auto b = minimal_row()
                 .set("timestamp", "\"2025-03-14T14:30:00Z\"")
                 .set("reverse_split_date", "\"2025-03-01T23:30:00-02:00\"")
                 .set("news_sentiment", "1")
                 .set("price", "12");
    ASSERT_EQ(row_err(b.str(), &row), "ok");
    const auto shown =
        platform::datetime::to_civil(row.timestamp.utc, row.timestamp.offset_seconds);
    // 14:30Z shown at the local offset of one hour reads 15:30.
    EXPECT_EQ(shown.hour, 15u);
    EXPECT_EQ(shown.minute, 30u);
    // With no offset passed to to_civil, 23:30 at -02:00 on 1 March is expected to come out as
    // 01:30 on 2 March.
    const auto split = platform::datetime::to_civil(*row.reverse_split_date);
    EXPECT_EQ(split.month, 3u);
    EXPECT_EQ(split.day, 2u);
    EXPECT_EQ(split.hour, 1u);
    // The integer texts 1 and 12 are accepted for these floating members.
    EXPECT_EQ(row.news_sentiment, 1.0f);
    EXPECT_EQ(row.price, 12.0);

    AlertRow other;
    ASSERT_EQ(
        row_err(minimal_row().set("timestamp", "\"2025-03-14T16:30:00+02:00\"").str(), &other),
        "ok");
    // The same instant written at +02:00 compares equal to the Z form read in the same zone.
    EXPECT_EQ(other.timestamp, row.timestamp);
}
