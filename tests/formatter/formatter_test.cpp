/*
 * Checks the text formatters for fixed-point numbers, share counts, volumes and market caps
 * against tables of expected strings, then checks how AlertRow::from_enriched and
 * AlertRow::from_evaluated turn an alert into display fields. The Builder fixture holds a
 * ZoneGuard member, so every local offset and hour the builder tests expect follows that fixed
 * zone. Its helpers build one baseline enriched alert and HOD-break details. Each test changes
 * only the members it checks before building a row, so the other expectations keep the baseline
 * values.
 */
#include "tools/tapewatch-core/src/formatter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/zone_guard.hpp"

namespace {

using namespace tapewatch::core;
namespace qt = quillcast::types;
namespace dt = platform::datetime;

// Quiet NaN and infinity let the tables check how each formatter handles non-finite input.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The cases show that format_fixed rounds the exact binary value of the double, with exact ties
// going to the even digit: 2.5 gives "2" and 3.5 gives "4". A decimal that has no exact double,
// such as 12.345, rounds by the side of the tie its stored value falls on. Negative values that
// round to zero keep the minus sign, while NaN drops its sign.
TEST(FormatFixed, ExactBinaryValueTiesToEven) {
    const struct {
        double x;
        int decimals;
        std::string_view text;
    } cases[] = {
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {1.25, 1, "1.2"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {12.345, 2, "12.35"},  // the double lies just above 12.345
        {0.15, 1, "0.1"},      // ... and this one just below 0.15
        {0.35, 1, "0.3"},
        {0.05, 1, "0.1"},
        {999.5, 0, "1000"},
        {1000.5, 0, "1000"},
        {-0.4, 0, "-0"},
        {-0.0, 1, "-0.0"},
        {-0.04, 1, "-0.0"},
        {-2.5, 0, "-2"},
        {5e-324, 2, "0.00"},
        {-5e-324, 0, "-0"},
        {1e21, 0, "1000000000000000000000"},
        {1e23, 0, "99999999999999991611392"},
        {0.1, 20, "0.10000000000000000555"},
        {123456789.0, 1, "123456789.0"},
        {NaN, 2, "NaN"},
        {-NaN, 0, "NaN"},
        {INF, 1, "inf"},
        {-INF, 0, "-inf"},
    };
    for (const auto& c : cases) {
        // Streaming the input and decimal count labels the failing row, since one test covers the
        // whole table.
        EXPECT_EQ(format_fixed(c.x, c.decimals), c.text) << c.x << " with " << c.decimals;
    }
}

// One row type serves both the float and the volume tables.
struct IntCase {
    std::int64_t n;
    std::string_view text;
};

// The cases show these steps: below 1000 the plain integer, whole thousands with a K and ties to
// even (1500 and 2500 both give "2K"), millions with one decimal and M, and billions with one
// decimal and B. The step follows the unrounded value, so 999,999 gives "1000K" and not "1.0M".
// Negative counts print in full without a suffix. The int64 maximum, 9223372036854775807, is
// 9223372036.85 billion and prints as "9223372036.9B".
TEST(FormatFloat, Steps) {
    const IntCase cases[] = {
        {999, "999"},
        {1000, "1K"},
        {1500, "2K"},
        {2500, "2K"},
        {3500, "4K"},
        {999'500, "1000K"},
        {999'999, "1000K"},
        {1'000'000, "1.0M"},
        {1'250'000, "1.2M"},
        {12'345'678, "12.3M"},
        {999'999'999, "1000.0M"},
        {1'000'000'000, "1.0B"},
        {2'350'000'000, "2.4B"},
        {0, "0"},
        {-5'000'000, "-5000000"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.n), c.text) << c.n;
}

// Volumes use the same K and M steps as floats but stop at M, so 1,500,000,000 prints as
// "1500.0M".
TEST(FormatVolume, HasNoBillionsStep) {
    const IntCase cases[] = {
        {999, "999"},
        {1000, "1K"},
        {999'999, "1000K"},
        {1'000'000, "1.0M"},
        {1'500'000'000, "1500.0M"},
        {-2000, "-2000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_volume(c.n), c.text) << c.n;
}

TEST(FormatMarketCap, Steps) {
    const struct {
        double x;
        std::string_view text;
    } cases[] = {
        {0.4, "$0"},        {-0.4, "$-0"},        {999.4, "$999"},
        {999.5, "$1000"},   {1000, "$1K"},        {999'999, "$1000K"},
        {1'500'000, "$2M"}, {2'500'000, "$2M"},   {999'999'999.9, "$1000M"},
        {1e9, "$1.0B"},     {2.5e12, "$2500.0B"}, {-3e9, "$-3000000000"},
        {NaN, "$NaN"},      {INF, "$infB"},       {-INF, "$-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_market_cap(c.x), c.text) << c.x;
}

// Calling value() means a literal that fails to parse stops the test instead of producing a
// default instant.
dt::Instant at(std::string_view text) { return dt::parse_rfc3339(text).value(); }

// Every builder test runs in a fixed zone one hour ahead of UTC in winter.
class Builder : public ::testing::Test {
protected:
    // Under this POSIX TZ rule January is one hour ahead of UTC, so the alerts at 14:30Z expect an
    // offset of 3600 seconds and a local hour of 15.
    ZoneGuard zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};

    // alert_type is taken from the details variant, so type and details agree unless a test
    // overrides the type. The default price of 10.5 feeds the move figures in the variant test.
    static qt::EnrichedAlert enriched(qt::AlertDetails details, double price = 10.5) {
        qt::EnrichedAlert e;
        e.alert.symbol = "ABCD";
        e.alert.timestamp = at("2024-01-15T14:30:00Z");
        e.alert.alert_type = details.kind();
        e.alert.price = price;
        e.alert.volume = 1'234'567;
        e.alert.volume_ratio = 3.5;
        e.alert.details = std::move(details);
        e.quality_tier = qt::QualityTier::B;
        return e;
    }
    // The level 12.345 makes the HOD summary round to "Lvl: $12.35". The break count and
    // first-break time vary per test and feed the velocity checks.
    static qt::HodBreakDetails hod(std::uint32_t breaks,
                                   std::optional<dt::Instant> first = std::nullopt) {
        qt::HodBreakDetails d;
        d.previous_hod = 12.345;
        d.percent_above_hod = 1.5;
        d.break_count = breaks;
        d.first_break_ts = first;
        return d;
    }
};

TEST_F(Builder, CommonMembersAndDefaults) {
    qt::EnrichedAlert e = enriched({hod(1)});
    e.alert.data_source = "feed";
    e.country = "US";
    e.company_name = "Abcd Inc";
    e.market_cap = 1.5e6;
    // Here 23:30 at -02:00 is 01:30Z the next day, so the row's date is compared as an absolute
    // instant.
    e.reverse_split_date = at("2024-03-01T23:30:00-02:00");
    // 120,000,000 nanoseconds appear as ".120" and the row prints a +00:00 offset rather than the
    // zone's offset.
    e.latest_news_ts = dt::Instant{at("2024-01-15T14:05:09Z").seconds, 120'000'000};

    const AlertRow row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.timestamp, (dt::LocalInstant{e.alert.timestamp, 3600}));
    EXPECT_EQ(dt::to_civil(row.timestamp.utc, row.timestamp.offset_seconds).hour, 15u);
    EXPECT_EQ(row.symbol, "ABCD");
    EXPECT_EQ(row.alert_type_code, U'H');
    EXPECT_EQ(row.alert_type_display, "HOD Break");
    // The baseline volume of 1,234,567 goes through the million step: "1.2M".
    EXPECT_EQ(row.volume_display, "1.2M");
    EXPECT_EQ(row.tier, qt::QualityTier::B);
    EXPECT_EQ(row.tier_display, "B");
    EXPECT_EQ(row.country, "US");
    EXPECT_EQ(row.company_name, "Abcd Inc");
    EXPECT_EQ(row.data_source, "feed");
    // A market cap of 1.5e6 rounds half to even in the M step and gives "$2M".
    EXPECT_EQ(row.market_cap_display, "$2M");
    EXPECT_EQ(row.reverse_split_date, at("2024-03-02T01:30:00Z"));
    EXPECT_EQ(row.latest_news_ts, "2024-01-15T14:05:09.120+00:00");
    EXPECT_FALSE(row.float_display);
    EXPECT_FALSE(row.sector);
    // Without an evaluation the row falls back to a Caution verdict with zero confidence and no
    // reasoning.
    EXPECT_EQ(row.recommendation, qt::TradeRecommendation::Caution);
    EXPECT_EQ(row.confidence_score, 0.0);
    EXPECT_TRUE(row.reasoning.empty());
    EXPECT_TRUE(row.breaking_news_keywords.empty());
    EXPECT_FALSE(row.has_breaking_news);
    EXPECT_FALSE(row.news_sentiment);
}

// The float display is the share count in format_float steps, followed by the short percent
// rounded to a whole number with ties to even (15.5 gives 16 and 14.5 gives 14) in parentheses. A
// missing short percent drops the parentheses, and missing shares give no display at all.
TEST_F(Builder, FloatText) {
    const struct {
        std::optional<std::int64_t> shares;
        std::optional<double> short_percent;
        std::optional<std::string> text;
    } cases[] = {
        {12'345'678, 15.2, "12.3M(15%)"},   {12'345'678, 15.5, "12.3M(16%)"},
        {12'345'678, 14.5, "12.3M(14%)"},   {12'345'678, std::nullopt, "12.3M"},
        {std::nullopt, 15.0, std::nullopt},
    };
    for (const auto& c : cases) {
        qt::EnrichedAlert e = enriched({hod(1)});
        e.float_shares = c.shares;
        e.short_percent = c.short_percent;
        EXPECT_EQ(AlertRow::from_enriched(e).float_display, c.text);
    }
}

// Kind figures for every variant; price 10.5 unless noted.
TEST_F(Builder, FiguresFollowTheDetailsVariant) {
    qt::LodBreakDetails lod;
    lod.previous_lod = 10.0;
    lod.percent_below_lod = 5.0;
    lod.break_count = 7;
    lod.bar_timestamp = at("2024-01-15T14:29:00Z");

    qt::VolumeAccelerationDetails accel;
    accel.acceleration_ratio = 3.25;
    accel.bar_timestamp = at("2024-01-15T14:29:00Z");

    qt::TopReversalDetails top;
    top.hod = 11.0;
    top.gain_from_recent_low_pct = 4.0;
    top.signals = {"rsi", "wick"};

    qt::BottomReversalDetails bottom;
    bottom.lod = 10.0;
    bottom.decline_from_recent_high_pct = 6.0;

    qt::SqueezeDetails squeeze;
    squeeze.apex_bars = 5;
    squeeze.apex_price = 11.0;
    squeeze.spread_pct = 1.25;
    squeeze.apex_vs_vwap_pct = 0.8;
    squeeze.bar_timestamp = at("2024-01-15T14:29:00Z");

    qt::MicroSqueezeDetails micro;
    // Assigning through the base reference copies every squeeze field into the micro details, so
    // only apex_bars differs between the two rows.
    static_cast<qt::SqueezeDetails&>(micro) = squeeze;
    micro.apex_bars = 3;

    // The summaries round the same way as format_fixed: 3.25 gives "3.2x" and 1.25 gives "1.2%",
    // both ties to even. Only the LOD, volume-acceleration and squeeze variants carry a bar
    // timestamp.
    const struct {
        qt::AlertDetails details;
        double move_amount, move_percent;
        std::string_view summary;
        bool has_bar;
        std::vector<std::string> signals;
    } cases[] = {
        {{hod(1)}, 10.5 - 12.345, 1.5, "Lvl: $12.35", false, {}},
        {{lod}, 0.5, -5.0, "Lvl: $10.00", true, {}},
        {{accel}, 0.0, 0.0, "3.2x accel", true, {}},
        {{top}, -0.5, 4.0, "2 signals", false, {"rsi", "wick"}},
        {{bottom}, -0.5, -6.0, "0 signals", false, {}},
        {{squeeze}, 0.5, 0.8, "apex 5b, 1.2% spread", true, {}},
        {{micro}, 0.5, 0.8, "apex 3b, 1.2% spread", true, {}},
    };
    for (const auto& c : cases) {
        // alert_type stays HodBreak: only the letter and name come from it.
        qt::EnrichedAlert e = enriched(c.details);
        e.alert.alert_type = qt::AlertType::HodBreak;
        const AlertRow row = AlertRow::from_enriched(e);
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(row.alert_type_code, U'H');
        EXPECT_EQ(row.alert_type_display, "HOD Break");
        EXPECT_DOUBLE_EQ(row.move_amount, c.move_amount);
        EXPECT_DOUBLE_EQ(row.move_percent, c.move_percent);
        EXPECT_EQ(row.details, c.summary);
        EXPECT_EQ(row.bar_timestamp.has_value(), c.has_bar);
        if (c.has_bar) {
            // Bar timestamps are localised with the fixture zone's winter offset, like the row
            // timestamp.
            EXPECT_EQ(row.bar_timestamp->offset_seconds, 3600);
        }
        EXPECT_EQ(row.reversal_signals, c.signals);
        // The break extras belong to HodBreak details alone.
        const bool is_hod = c.details.kind() == qt::AlertType::HodBreak;
        EXPECT_EQ(row.break_count.has_value(), is_hod);
        // The hod() helper never sets an acceleration ratio, so even the HOD row has none here.
        EXPECT_FALSE(row.acceleration_ratio);
    }
}

// The letter and display name depend on alert_type alone. The details stay HOD, so every row keeps
// the summary "Lvl: $12.35".
TEST_F(Builder, LettersAndNamesFollowAlertType) {
    const std::pair<qt::AlertType, std::pair<char32_t, std::string_view>> kinds[] = {
        {qt::AlertType::HodBreak, {U'H', "HOD Break"}},
        {qt::AlertType::LodBreak, {U'L', "LOD Break"}},
        {qt::AlertType::VolumeAcceleration, {U'V', "Volume Accel"}},
        {qt::AlertType::TopReversal, {U'T', "Top Reversal"}},
        {qt::AlertType::BottomReversal, {U'B', "Bottom Reversal"}},
        {qt::AlertType::Squeeze, {U'S', "Squeeze"}},
        {qt::AlertType::MicroSqueeze, {U'M', "Micro Squeeze"}},
    };
    for (const auto& [kind, texts] : kinds) {
        qt::EnrichedAlert e = enriched({hod(1)});
        e.alert.alert_type = kind;
        const AlertRow row = AlertRow::from_enriched(e);
        EXPECT_EQ(row.alert_type, kind);
        EXPECT_EQ(row.alert_type_code, texts.first);
        EXPECT_EQ(row.alert_type_display, texts.second);
        EXPECT_EQ(row.details, "Lvl: $12.35");
    }
}

// Velocity is the break count per minute since the first break, with elapsed time cut to whole
// seconds: 4 breaks over 120 s and 3 over 90 s both give 2.0. A single break, no first-break time,
// a gap under one second or a first break after the alert all give no velocity.
TEST_F(Builder, BreakVelocity) {
    const dt::Instant t = at("2024-01-15T14:30:00Z");
    const struct {
        std::uint32_t breaks;
        std::optional<dt::Instant> first;
        std::optional<double> velocity;
    } cases[] = {
        {1, at("2024-01-15T09:30:00Z"), std::nullopt},
        {4, dt::Instant{t.seconds - 120, 0}, 2.0},
        {3, dt::Instant{t.seconds - 90, 0}, 2.0},
        // 59.9 seconds count as 59.
        {4, dt::Instant{t.seconds - 60, 100'000'000}, 4 / (59 / 60.0)},
        // Less than a second before the alert, or after it.
        {4, dt::Instant{t.seconds - 1, 100'000'000}, std::nullopt},
        {4, dt::Instant{t.seconds + 30, 0}, std::nullopt},
        {4, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const AlertRow row = AlertRow::from_enriched(enriched({hod(c.breaks, c.first)}));
        EXPECT_EQ(row.break_count, c.breaks);
        EXPECT_EQ(row.break_velocity, c.velocity);
    }
}

TEST_F(Builder, HodBreakExtras) {
    qt::HodBreakDetails d = hod(0);
    d.acceleration_ratio = 2.5;
    // With price 11.0 a previous close of 10.0 gives (11 − 10) / 10 = 10 percent. A zero, negative
    // or missing close gives no value.
    for (const auto& [close, expected] :
         std::initializer_list<std::pair<std::optional<double>, std::optional<double>>>{
             {10.0, 10.0},
             {0.0, std::nullopt},
             {-5.0, std::nullopt},
             {std::nullopt, std::nullopt}}) {
        qt::EnrichedAlert e = enriched({d}, 11.0);
        e.previous_close = close;
        const AlertRow row = AlertRow::from_enriched(e);
        EXPECT_EQ(row.break_count, 0u);
        EXPECT_EQ(row.acceleration_ratio, 2.5);
        EXPECT_EQ(row.move_from_close, expected);
    }
    // Other kinds never get a move from close.
    qt::EnrichedAlert e = enriched({qt::SqueezeDetails{}}, 11.0);
    e.previous_close = 10.0;
    EXPECT_FALSE(AlertRow::from_enriched(e).move_from_close);
}

TEST_F(Builder, NewsMembers) {
    qt::EnrichedAlert e = enriched({hod(1)});
    e.has_breaking_news = true;
    e.breaking_news_keywords = std::vector<std::string>{"fda", "merger"};
    e.news_sentiment = 0.25f;
    e.news_headline = "Headline";
    e.latest_news_ts = at("2024-01-15T14:05:09.000000001Z");
    const AlertRow row = AlertRow::from_enriched(e);
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.breaking_news_keywords, (std::vector<std::string>{"fda", "merger"}));
    EXPECT_EQ(row.news_sentiment, 0.25f);
    EXPECT_EQ(row.news_headline, "Headline");
    // Nanosecond precision is kept: one nanosecond prints all nine digits, where 120 ms printed
    // only three.
    EXPECT_EQ(row.latest_news_ts, "2024-01-15T14:05:09.000000001+00:00");
}

// from_evaluated copies the verdict and also fills the enriched members, as the symbol check
// shows. The optional history stays empty when unset, and a negative sample size passes through as
// given.
TEST_F(Builder, FromEvaluatedTakesTheVerdict) {
    qt::EvaluatedAlert v;
    v.enriched = enriched({hod(1)});
    v.recommendation = qt::TradeRecommendation::Take;
    v.confidence_score = 0.75;
    v.reasoning = {"first", "second", "third"};
    AlertRow row = AlertRow::from_evaluated(v);
    EXPECT_EQ(row.recommendation, qt::TradeRecommendation::Take);
    EXPECT_EQ(row.confidence_score, 0.75);
    EXPECT_EQ(row.reasoning, v.reasoning);
    EXPECT_FALSE(row.historical_win_rate);
    EXPECT_FALSE(row.sample_size);
    EXPECT_EQ(row.symbol, "ABCD");

    v.historical_win_rate = 0.6;
    v.sample_size = -5;
    row = AlertRow::from_evaluated(v);
    EXPECT_EQ(row.historical_win_rate, 0.6);
    EXPECT_EQ(row.sample_size, -5);
}

}  // namespace
