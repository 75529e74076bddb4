/*
 * Turns enriched and evaluated alerts into display rows. A visitor over the details variant
 * supplies the kind-specific move, percent, details text, bar time and signals. The K, M and B
 * shorteners format volumes, floats and market caps. HOD breaks alone add break count, velocity
 * and the move from the previous close. `from_evaluated` builds on `from_enriched` and overwrites
 * the recommendation fields, which `from_enriched` fills with Caution and 0.
 */
#include "tools/tapewatch-core/src/formatter.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>
#include <variant>

namespace tapewatch::core {
namespace {

namespace qt = quillcast::types;
using platform::datetime::to_local;

// Per-kind texts, indexed by AlertType.
constexpr std::array<char32_t, 7> KIND_LETTERS{U'H', U'L', U'V', U'T', U'B', U'S', U'M'};
constexpr std::array<std::string_view, 7> KIND_NAMES{
    "HOD Break",       "LOD Break", "Volume Accel", "Top Reversal",
    "Bottom Reversal", "Squeeze",   "Micro Squeeze"};

// What a row takes from the kind-specific details.
struct KindFigures {
    // The price minus the kind's reference level, or the reverse; the sign depends on the kind.
    double move_amount = 0.0;
    double move_percent = 0.0;
    std::string details;
    std::optional<Instant> bar_timestamp;
    std::vector<std::string> signals;
};

// 12.5 gives "Lvl: $12.50".
std::string level_text(double level) { return "Lvl: $" + format_fixed(level, 2); }
std::string signals_text(const std::vector<std::string>& signals) {
    // Only the count is shown: three signals give "3 signals".
    return fmt::format("{} signals", signals.size());
}

// The figures of each variant; p is the alert's price. MicroSqueezeDetails
// derives from SqueezeDetails and takes the squeeze overload.
struct FiguresOf {
    double p;

    KindFigures operator()(const qt::HodBreakDetails& d) const {
        return {p - d.previous_hod,
                d.percent_above_hod,
                level_text(d.previous_hod),
                d.bar_timestamp,
                {}};
    }
    KindFigures operator()(const qt::LodBreakDetails& d) const {
        // The percent is negated so that a break below the low reads negative, like the move
        // amount.
        return {p - d.previous_lod,
                -d.percent_below_lod,
                level_text(d.previous_lod),
                d.bar_timestamp,
                {}};
    }
    KindFigures operator()(const qt::VolumeAccelerationDetails& d) const {
        // No move amount for this kind. A missing price change shows as 0 percent, and a ratio of
        // 2.46 gives "2.5x accel".
        return {0.0,
                d.price_change_pct.value_or(0.0),
                format_fixed(d.acceleration_ratio, 1) + "x accel",
                d.bar_timestamp,
                {}};
    }
    KindFigures operator()(const qt::TopReversalDetails& d) const {
        // Reversals carry no bar time. The signals feed both the count text and the row's signal
        // list.
        return {p - d.hod, d.gain_from_recent_low_pct, signals_text(d.signals), std::nullopt,
                d.signals};
    }
    KindFigures operator()(const qt::BottomReversalDetails& d) const {
        return {d.lod - p, -d.decline_from_recent_high_pct, signals_text(d.signals), std::nullopt,
                d.signals};
    }
    KindFigures operator()(const qt::SqueezeDetails& d) const {
        // Apex bars 4 and spread 1.26 give "apex 4b, 1.3% spread".
        return {d.apex_price - p,
                d.apex_vs_vwap_pct,
                fmt::format("apex {}b, {}% spread", d.apex_bars, format_fixed(d.spread_pct, 1)),
                d.bar_timestamp,
                {}};
    }
};

// Breaks per minute since the first break; absent for a single break, without
// a first-break time, or when less than one whole second has passed.
std::optional<double> velocity_of(const qt::HodBreakDetails& d, Instant alert_time) {
    if (d.break_count <= 1 || !d.first_break_ts) return std::nullopt;
    // Whole seconds only. Three breaks over 90 s make 1.5 minutes, so 2 breaks per minute.
    const double minutes =
        static_cast<double>(platform::datetime::difference(alert_time, *d.first_break_ts).seconds) /
        60.0;
    // Also covers an alert time earlier than the first break, which gives negative minutes.
    if (minutes <= 0.0) return std::nullopt;
    return static_cast<double>(d.break_count) / minutes;
}

std::string float_text(std::int64_t shares, std::optional<double> short_percent) {
    std::string text = format_float(shares);
    // 12,500,000 shares with 18.4% short give "12.5M(18%)".
    if (short_percent) text += "(" + format_fixed(*short_percent, 0) + "%)";
    return text;
}

}  // namespace

std::string format_fixed(double x, int decimals) {
    // NaN and infinities get fixed texts before fmt formats them.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // fmt rounds the exact binary value, ties to even, and keeps "-0".
    return fmt::format("{:.{}f}", x, decimals);
}

std::string format_float(std::int64_t n) {
    const auto x = static_cast<double>(n);
    // The thresholds are strict, so 999,999,999 falls to the M branch as "1000.0M" and
    // 1,500,000,000 gives "1.5B". In the K branch, 2,500 gives "2K" because the tie rounds to
    // even.
    if (n > 999'999'999) return format_fixed(x / 1e9, 1) + "B";
    if (n > 999'999) return format_fixed(x / 1e6, 1) + "M";
    if (n > 999) return format_fixed(x / 1e3, 0) + "K";
    return fmt::format("{}", n);
}

std::string format_volume(std::int64_t v) {
    const auto x = static_cast<double>(v);
    // There is no B step: 2,000,000,000 gives "2000.0M".
    if (v > 999'999) return format_fixed(x / 1e6, 1) + "M";
    if (v > 999) return format_fixed(x / 1e3, 0) + "K";
    return fmt::format("{}", v);
}

std::string format_market_cap(double x) {
    // Unlike `format_float`, these thresholds are inclusive. A NaN fails every comparison and
    // reaches the last line.
    if (x >= 1e9) return "$" + format_fixed(x / 1e9, 1) + "B";
    if (x >= 1e6) return "$" + format_fixed(x / 1e6, 0) + "M";
    if (x >= 1e3) return "$" + format_fixed(x / 1e3, 0) + "K";
    return "$" + format_fixed(x, 0);  // also not-a-number
}

AlertRow AlertRow::from_enriched(const qt::EnrichedAlert& e) {
    const qt::Alert& a = e.alert;
    KindFigures k = std::visit(FiguresOf{a.price}, a.details.value);
    // One index for both text arrays.
    const std::size_t kind = qt::index_of(a.alert_type);

    AlertRow row;
    row.timestamp = to_local(a.timestamp);
    if (k.bar_timestamp) row.bar_timestamp = to_local(*k.bar_timestamp);
    row.symbol = a.symbol;
    row.alert_type = a.alert_type;
    row.alert_type_code = KIND_LETTERS[kind];
    row.alert_type_display = KIND_NAMES[kind];
    row.price = a.price;
    row.move_amount = k.move_amount;
    row.move_percent = k.move_percent;
    row.volume = a.volume;
    row.volume_display = format_volume(a.volume);
    row.volume_ratio = a.volume_ratio;
    row.tier = e.quality_tier;
    row.tier_display = qt::QUALITY_TIER_TEXTS[qt::index_of(e.quality_tier)];
    row.details = std::move(k.details);
    row.country = e.country;
    // The float text exists only with a float share count; a short percent alone is not shown.
    if (e.float_shares) row.float_display = float_text(*e.float_shares, e.short_percent);
    row.float_shares = e.float_shares;
    row.short_percent = e.short_percent;
    row.reverse_split_date = e.reverse_split_date;
    if (e.market_cap) row.market_cap_display = format_market_cap(*e.market_cap);
    row.company_name = e.company_name;
    row.sector = e.sector;
    row.industry = e.industry;
    row.data_source = a.data_source;
    // Placeholders that only `from_evaluated` replaces.
    row.recommendation = TradeRecommendation::Caution;
    row.confidence_score = 0.0;
    row.reversal_signals = std::move(k.signals);
    // A missing keyword list becomes empty, and a missing news flag becomes false.
    row.breaking_news_keywords = e.breaking_news_keywords.value_or(std::vector<std::string>{});
    row.has_breaking_news = e.has_breaking_news.value_or(false);
    row.news_sentiment = e.news_sentiment;
    if (e.latest_news_ts) {
        // The news time stays in UTC as RFC 3339 text, unlike the alert time, which is converted
        // to local time.
        row.latest_news_ts = platform::datetime::format_rfc3339_utc(*e.latest_news_ts);
    }
    row.news_headline = e.news_headline;
    row.subscription_type = e.subscription_type;

    // Only HOD break rows get these fields; other kinds keep the row's defaults.
    if (const auto* hod = std::get_if<qt::HodBreakDetails>(&a.details.value)) {
        row.break_count = hod->break_count;
        row.acceleration_ratio = hod->acceleration_ratio;
        row.break_velocity = velocity_of(*hod, a.timestamp);
        // A positive close is required, so there is no division by zero. A close of 8 and a price
        // of 10 give 25.
        if (e.previous_close && *e.previous_close > 0.0) {
            const double c = *e.previous_close;
            row.move_from_close = (a.price - c) / c * 100.0;
        }
    }
    return row;
}

AlertRow AlertRow::from_evaluated(const qt::EvaluatedAlert& v) {
    // Built on the enriched row; then only the evaluation fields are replaced.
    AlertRow row = from_enriched(v.enriched);
    row.recommendation = v.recommendation;
    row.confidence_score = v.confidence_score;
    row.historical_win_rate = v.historical_win_rate;
    row.sample_size = v.sample_size;
    row.reasoning = v.reasoning;
    return row;
}

}  // namespace tapewatch::core
