#pragma once
// The display row of one alert and the builders that make it from the
// platform's alert records.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/datetime/datetime.hpp"
#include "platform/json/reader.hpp"
#include "types/alerts/alerts.hpp"
#include "types/core/core.hpp"

namespace tapewatch::core {

using platform::datetime::Instant;
using platform::datetime::LocalInstant;
using quillcast::types::AlertType;
using quillcast::types::QualityTier;
using quillcast::types::TradeRecommendation;

struct AlertRow {
    LocalInstant timestamp;
    std::optional<LocalInstant> bar_timestamp;
    std::string symbol;
    AlertType alert_type = AlertType::HodBreak;
    char32_t alert_type_code = U'H';
    std::string alert_type_display;
    double price = 0.0;
    double move_amount = 0.0;
    double move_percent = 0.0;
    std::int64_t volume = 0;
    std::string volume_display;
    double volume_ratio = 0.0;
    QualityTier tier = QualityTier::C;
    std::string tier_display;
    std::string details;
    std::optional<std::string> country;
    std::optional<std::string> float_display;
    std::optional<std::int64_t> float_shares;
    std::optional<double> short_percent;
    std::optional<Instant> reverse_split_date;
    std::optional<std::string> market_cap_display;
    std::optional<std::string> company_name;
    std::optional<std::string> sector;
    std::optional<std::string> industry;
    std::optional<std::string> data_source;
    TradeRecommendation recommendation = TradeRecommendation::Caution;
    double confidence_score = 0.0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::vector<std::string> reversal_signals;
    std::vector<std::string> breaking_news_keywords;
    bool has_breaking_news = false;
    std::optional<float> news_sentiment;
    std::optional<std::string> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<std::string> subscription_type;
    std::optional<std::uint32_t> break_count;
    std::optional<double> acceleration_ratio;
    std::optional<double> break_velocity;
    std::optional<double> move_from_close;

    // Reads a row from the members of the object at the reader. Faults of
    // the row's own rules are placed at the object's end; members that are
    // not row members are ignored. `expected` names the object in the
    // message for a value that is not one.
    static platform::json::Result<AlertRow> deserialize(platform::json::Reader& reader,
                                                        std::string_view expected);

    static AlertRow from_enriched(const quillcast::types::EnrichedAlert& e);
    static AlertRow from_evaluated(const quillcast::types::EvaluatedAlert& v);
};

// Short text of a share count: 1.2B, 12.3M, 2K, 999.
std::string format_float(std::int64_t n);
// Short text of a capitalisation in dollars: $1.0B, $2M, $1K, $999.
std::string format_market_cap(double x);
// Short text of a traded volume: 1500.0M, 12.3M, 2K, 999 (no billions step).
std::string format_volume(std::int64_t v);
// Fixed-decimal text: the exact value rounded half to even, the sign kept on
// a negative that rounds to zero, "NaN", "inf", "-inf".
std::string format_fixed(double x, int decimals);

}  // namespace tapewatch::core
