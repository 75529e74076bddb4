/*
 * Exercises EvaluatedAlert::from_json_bytes end to end: a fixture file, the defaults of optional
 * members, member order, timestamp offsets, and the exact text and position of each fault. Faults
 * are compared as full text including "at line L column C", with the position built from the
 * body's length so it moves with the body. The cases also pin which fault wins when several are
 * present, such as a missing member reported over a later type fault. They also pin the nesting
 * depth at which an unknown member is refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/records/body.hpp"
#include "types/alerts/alerts.hpp"

using quillcast::types::EvaluatedAlert;

namespace {

// Gives "ok" or the fault's full text with its position, so callers compare message and place at
// once.
std::string read_err(const std::string& body) {
    auto r = EvaluatedAlert::from_json_bytes(body);
    return r ? "ok" : r.error().text();
}

}  // namespace

TEST(EvaluatedAlert, ReadsTheFixture) {
    // FIXTURE_DIR must expand to a string literal, since it is joined to the file name by
    // adjacent-literal concatenation.
    std::ifstream in(FIXTURE_DIR "/evaluated_alert.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = EvaluatedAlert::from_json_bytes(ss.str());
    ASSERT_TRUE(v) << v.error().text();
    const auto& a = v->enriched.alert;
    EXPECT_EQ(a.symbol, "NVDA");
    EXPECT_EQ(a.volume, 18234567);
    EXPECT_EQ(a.details.kind(), quillcast::types::AlertType::HodBreak);
    EXPECT_EQ(v->enriched.quality_tier, quillcast::types::QualityTier::A);
    EXPECT_EQ(v->enriched.company_name, "NVIDIA Corporation");
    EXPECT_FALSE(v->enriched.reverse_split_date);
    EXPECT_EQ(v->enriched.news_sentiment, 0.82f);
    ASSERT_TRUE(v->enriched.breaking_news_keywords);
    EXPECT_EQ(v->enriched.breaking_news_keywords->size(), 3u);
    EXPECT_EQ(v->recommendation, quillcast::types::TradeRecommendation::Take);
    EXPECT_EQ(v->sample_size, 212);
    EXPECT_EQ(v->reasoning.size(), 3u);
    EXPECT_EQ(v->evaluation_latency_us, 1834u);
}

TEST(EvaluatedAlert, DefaultsAndAbsentMembers) {
    auto v = EvaluatedAlert::from_json_bytes(minimal_evaluated().str());
    ASSERT_TRUE(v) << v.error().text();
    // total_points is absent from the minimal body and reads as zero, while the optional members
    // read as empty.
    EXPECT_EQ(v->total_points, 0);
    EXPECT_FALSE(v->historical_win_rate);
    EXPECT_FALSE(v->sample_size);
    EXPECT_FALSE(v->enriched.company_name);
    EXPECT_FALSE(v->enriched.alert.data_source);

    // The minimal body lacks these names, so set appends them, and an explicit null must read the
    // same as an absent member.
    auto nulls = minimal_evaluated()
                     .set("historical_win_rate", "null")
                     .set("sample_size", "null")
                     .set("data_source", "null")
                     .set("company_name", "null");
    v = EvaluatedAlert::from_json_bytes(nulls.str());
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_FALSE(v->sample_size);
    EXPECT_FALSE(v->enriched.alert.data_source);

    // Members in any order, the timestamp's offset applied.
    Body reversed;
    auto base = minimal_evaluated();
    // Copies the members last to first, so evaluation_latency_us leads the body and symbol closes
    // it.
    for (auto it = base.members.rbegin(); it != base.members.rend(); ++it)
        reversed.add(it->first, it->second);
    // 16:30 at +02:00 is 14:30 UTC, the same instant as the minimal body's 14:30:00Z, so the two
    // timestamps must compare equal.
    reversed.set("timestamp", "\"2025-03-14T16:30:00+02:00\"");
    auto w = EvaluatedAlert::from_json_bytes(reversed.str());
    ASSERT_TRUE(w) << w.error().text();
    auto u = EvaluatedAlert::from_json_bytes(minimal_evaluated().str());
    EXPECT_EQ(w->enriched.alert.timestamp, u->enriched.alert.timestamp);

    // White space after the object.
    EXPECT_EQ(read_err(minimal_evaluated().str() + " \t\r\n"), "ok");
    // news_sentiment is single precision.
    v = EvaluatedAlert::from_json_bytes(minimal_evaluated().set("news_sentiment", "0.1").str());
    EXPECT_EQ(v->enriched.news_sentiment, 0.1f);
}

// Every expected position is the column of the body's last byte minus back. Because of that, back
// 1 lands on the final character of a value appended just before the brace. A back of -1 compares
// only the leading part of the message and leaves any position unchecked.
TEST(EvaluatedAlert, FaultsAndTheirOrder) {
    struct Case {
        const char* name;
        Body body;
        std::string expected;  // message; its position is added below
        int back = 0;          // columns before the closing brace; -1: message only
    };
    // The first three cases show that a missing recommendation is reported ahead of a missing
    // quality_tier and ahead of a type fault in avg_volume. An unknown member nested 126 arrays
    // deep still reads, while 127 hits the recursion limit.
    const Case cases[] = {
        {"no recommendation", minimal_evaluated().drop("recommendation"),
         "missing field `recommendation`"},
        {"missing before inner type fault",
         minimal_evaluated().drop("recommendation").set("avg_volume", "1.5"),
         "missing field `recommendation`"},
        {"no quality tier and no recommendation",
         minimal_evaluated().drop("recommendation").drop("quality_tier"),
         "missing field `recommendation`"},
        {"no quality tier", minimal_evaluated().drop("quality_tier"),
         "missing field `quality_tier`"},
        {"no symbol", minimal_evaluated().drop("symbol"), "missing field `symbol`"},
        {"symbol in capitals", minimal_evaluated().drop("symbol").add("Symbol", "\"X\""),
         "missing field `symbol`"},
        {"symbol twice", minimal_evaluated().add("symbol", "\"X\""), "duplicate field `symbol`"},
        {"unknown twice", minimal_evaluated().add("zz", "1").add("zz", "2"), ""},
        {"avg_volume 1.0", minimal_evaluated().set("avg_volume", "1.0"),
         "invalid type: floating point `1.0`, expected i64"},
        {"quality tier null", minimal_evaluated().set("quality_tier", "null"),
         "invalid type: null, expected string or map"},
        {"quality tier lower case", minimal_evaluated().set("quality_tier", "\"a\""),
         "unknown variant `a`, expected one of `A`, `B`, `C`"},
        {"quality tier escaped", minimal_evaluated().set("quality_tier", "\"\\u0041\""), ""},
        {"quality tier empty", minimal_evaluated().set("quality_tier", "\"\""),
         "unknown variant ``, expected one of `A`, `B`, `C`"},
        {"quality tier A blank", minimal_evaluated().set("quality_tier", "\"A \""),
         "unknown variant `A `, expected one of `A`, `B`, `C`"},
        {"quality tier two-member map",
         minimal_evaluated().set("quality_tier", R"({"A":null,"B":null})"),
         "invalid value: map, expected map with a single key"},
        {"quality tier single-member map", minimal_evaluated().set("quality_tier", R"({"A":null})"),
         ""},
        {"session capital", minimal_evaluated().set("session", "\"Regular\""),
         "unknown variant `Regular`, expected one of `premarket`, `regular`, `afterhours`, "
         "`unknown`"},
        {"alert type as member name", minimal_evaluated().set("alert_type", "\"HodBreak\""),
         "unknown variant `HodBreak`, expected one of `hod_break`, `lod_break`, "
         "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
        {"alert type 0", minimal_evaluated().set("alert_type", "0"),
         "invalid type: integer `0`, expected string or map"},
        {"volume 1.5e6", minimal_evaluated().set("volume", "1.5e6"),
         "invalid type: floating point `1500000.0`, expected i64"},
        {"volume too big", minimal_evaluated().set("volume", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"data_source 5", minimal_evaluated().set("data_source", "5"),
         "invalid type: integer `5`, expected a string"},
        // Read straight from the text: placed at the value, not at the brace.
        {"total_points null", minimal_evaluated().set("total_points", "null"),
         "invalid type: null, expected i32", 1},
        {"bad timestamp", minimal_evaluated().set("timestamp", "\"2025-02-30T10:00:00Z\""),
         "no possible date and time matching input"},
        {"unknown deep ok",
         minimal_evaluated().add("deep", std::string(126, '[') + std::string(126, ']')), ""},
        {"unknown too deep",
         minimal_evaluated().add("deep", std::string(127, '[') + std::string(127, ']')),
         "recursion limit exceeded", -1},
    };
    for (const auto& c : cases) {
        const std::string body = c.body.str();
        if (c.back < 0) {
            EXPECT_EQ(read_err(body).substr(0, c.expected.size()), c.expected) << c.name;
            continue;
        }
        const std::string want = c.expected.empty() ? "ok"
                                                    : c.expected + " at line 1 column " +
                                                          std::to_string(body.size() - c.back);
        EXPECT_EQ(read_err(body), want) << c.name;
    }
}

TEST(EvaluatedAlert, WholeBodyFaults) {
    struct Case {
        std::string body;
        std::string expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[]", "invalid type: sequence, expected struct EvaluatedAlert at line 1 column 0"},
        {"\"x\"", "invalid type: string \"x\", expected struct EvaluatedAlert at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {minimal_evaluated().str() + "{}", "trailing characters"},
        {minimal_evaluated().str() + std::string(1, '\0'), "trailing characters"},
        {minimal_evaluated().str() + "\f", "trailing characters"},
        {R"({"recommendation": 5})", "expected value at line 1 column 20"},
        {R"({"recommendation": "take"})",
         "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS` at line 1 column 25"},
        {R"({"recommendation": {"PASS": null}, "x": )",
         "EOF while parsing a value at line 1 column 40"},
        // A type fault of an early member comes before a later syntax fault.
        {R"({"evaluation_latency_us": -1, "x": [})",
         "invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {R"({"evaluation_latency_us": 1.5 })",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
    };
    for (const auto& c : cases) {
        const std::string got = read_err(c.body);
        // substr with the expected length accepts any suffix, such as a position after "trailing
        // characters".
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.body;
    }
}
