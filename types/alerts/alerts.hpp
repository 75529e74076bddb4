/*
 * Declares the alert records that the JSON readers fill: an alert whose details depend on its
 * kind, the enriched alert that wraps it with company, market and news data, and the evaluated
 * alert that wraps that with a recommendation. Each enumeration has a text table plus index_of and
 * enum_texts overloads, which map values and texts in index order.
 */
#pragma once
// Alert records of the platform: the alert, its kind-specific details, and the
// enriched and evaluated forms that wrap it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/datetime/datetime.hpp"
#include "platform/json/reader.hpp"
#include "types/core/core.hpp"

namespace quillcast::types {

using platform::datetime::Instant;

// These values are positions in ALERT_TYPE_TEXTS and in AlertDetails::value; the readers turn a
// tag into an AlertType by index, so the three orders must move together.
enum class AlertType : std::uint8_t {
    HodBreak = 0,
    LodBreak = 1,
    VolumeAcceleration = 2,
    TopReversal = 3,
    BottomReversal = 4,
    Squeeze = 5,
    MicroSqueeze = 6,
};
// These texts are also the details tags in JSON, and their count, 7, bounds a numeric tag.
inline constexpr std::array<std::string_view, 7> ALERT_TYPE_TEXTS{
    "hod_break", "lod_break", "volume_acceleration", "top_reversal", "bottom_reversal", "squeeze",
    "micro_squeeze"};
constexpr std::size_t index_of(AlertType t) { return static_cast<std::size_t>(t); }
constexpr std::span<const std::string_view> enum_texts(AlertType) { return ALERT_TYPE_TEXTS; }

enum class TradeRecommendation : std::uint8_t { Take = 0, Caution = 1, Pass = 2 };
// Take is 0, so "TAKE" sits first; texts and values must keep the same order.
inline constexpr std::array<std::string_view, 3> TRADE_RECOMMENDATION_TEXTS{"TAKE", "CAUTION", "PASS"};
constexpr std::size_t index_of(TradeRecommendation r) { return static_cast<std::size_t>(r); }
constexpr std::span<const std::string_view> enum_texts(TradeRecommendation) {
    return TRADE_RECOMMENDATION_TEXTS;
}

// The std::optional members are exactly those the member tables mark Optional; the rest start at
// zero or empty until they are read.
struct HodBreakDetails {
    double previous_hod = 0.0;
    double percent_above_hod = 0.0;
    std::uint32_t break_count = 0;
    std::optional<Instant> bar_timestamp;
    std::optional<Instant> first_break_ts;
    std::optional<double> acceleration_ratio;
};

struct LodBreakDetails {
    double previous_lod = 0.0;
    double percent_below_lod = 0.0;
    std::uint32_t break_count = 0;
    std::optional<Instant> bar_timestamp;
    std::optional<Instant> first_break_ts;
};

struct VolumeAccelerationDetails {
    double acceleration_ratio = 0.0;
    std::int64_t early_volume_avg = 0;
    std::int64_t recent_volume_avg = 0;
    std::int64_t recent_volume_total = 0;
    std::uint32_t window_seconds = 0;
    std::optional<double> price_change_pct;
    std::optional<Instant> bar_timestamp;
};

struct TopReversalDetails {
    std::string tier;  // the producer's free text, not a QualityTier
    double gain_from_recent_low_pct = 0.0;
    double hod = 0.0;
    std::uint64_t hod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;
};

struct BottomReversalDetails {
    std::string tier;
    double decline_from_recent_high_pct = 0.0;
    double lod = 0.0;
    std::uint64_t lod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;
};

struct SqueezeDetails {
    std::uint32_t apex_bars = 0;
    double apex_price = 0.0;
    double high_slope = 0.0;
    double low_slope = 0.0;
    double spread_pct = 0.0;
    double vwap = 0.0;
    double apex_vs_vwap_pct = 0.0;
    std::uint64_t candles_analyzed = 0;
    std::string shape;
    std::string message;
    std::optional<Instant> bar_timestamp;
};

// Derives from SqueezeDetails so the squeeze member table serves it through its base; the variant
// still keeps it as its own alternative, at index 6.
struct MicroSqueezeDetails : SqueezeDetails {
    double high_r_squared = 0.0;
    double low_r_squared = 0.0;
    double avg_volume = 0.0;
};

// One variant per AlertType member, in the same index order.
struct AlertDetails {
    // Holding a SqueezeDetails gives index 5 and so kind() Squeeze; emplacing another alternative
    // changes the kind along with it.
    std::variant<HodBreakDetails, LodBreakDetails, VolumeAccelerationDetails, TopReversalDetails,
                 BottomReversalDetails, SqueezeDetails, MicroSqueezeDetails>
        value;

    AlertType kind() const { return static_cast<AlertType>(value.index()); }

    // Reads the internally tagged form from one kept JSON value.
    static platform::json::Result<AlertDetails> deserialize(platform::json::Reader& reader);
};

struct Alert {
    std::string symbol;
    Instant timestamp;
    // alert_type is its own member, read separately from the tag inside details.
    AlertType alert_type = AlertType::HodBreak;
    double price = 0.0;
    std::int64_t volume = 0;
    double volume_ratio = 0.0;
    TradingSession session = TradingSession::Unknown;
    AlertDetails details;
    std::optional<std::string> data_source;

};

struct EnrichedAlert {
    // In JSON, the alert's members stand flat beside these members, not under a key of their own.
    Alert alert;
    QualityTier quality_tier = QualityTier::C;
    std::optional<std::string> company_name;
    std::optional<std::string> industry;
    std::optional<std::string> sector;
    std::optional<std::int64_t> avg_volume;
    std::optional<double> gap_percent;
    std::optional<double> previous_close;
    std::optional<double> session_open;
    std::optional<double> short_percent;
    std::optional<double> market_cap;
    std::optional<std::string> country;
    std::optional<std::int64_t> float_shares;
    std::optional<double> true_hod;
    std::optional<std::string> watchlist_source;
    std::optional<Instant> reverse_split_date;
    std::optional<bool> is_etf;
    std::optional<double> shortable_indicator;
    std::optional<std::int64_t> shortable_shares;
    std::optional<double> dollar_volume;
    std::optional<bool> has_breaking_news;
    std::optional<std::vector<std::string>> breaking_news_keywords;
    // This is a float, unlike the double members around it, as in NewsContext.
    std::optional<float> news_sentiment;
    std::optional<Instant> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<bool> is_contract_news;
    std::optional<std::string> subscription_type;
};

struct EvaluatedAlert {
    // Same flat layout: the enriched and alert members share the evaluation's object.
    EnrichedAlert enriched;
    TradeRecommendation recommendation = TradeRecommendation::Caution;
    double confidence_score = 0.0;
    std::int32_t total_points = 0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::uint64_t evaluation_latency_us = 0;

    // Reads one whole delivery body.
    static platform::json::Result<EvaluatedAlert> from_json_bytes(std::string_view body);
};

}  // namespace quillcast::types
