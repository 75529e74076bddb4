// Reading a display row from the members of one JSON object.
#include "platform/json/values.hpp"
#include "tools/tapewatch-core/src/formatter.hpp"

namespace tapewatch::core {

using namespace platform::json;
using P = Presence;

namespace {

// One entry per AlertRow member (41 in all), each pairing the JSON member name, spelt as the C++
// member, with its presence rule. The identity, price, volume, tier, recommendation,
// confidence_score and reasoning members are Required. reversal_signals, breaking_news_keywords
// and has_breaking_news are Default. Every other member is Optional. Adding a member to AlertRow
// without an entry here means deserialize never sets it.
constexpr Table<AlertRow, 41> ROW{{{
    field<&AlertRow::timestamp>("timestamp", P::Required),
    field<&AlertRow::bar_timestamp>("bar_timestamp", P::Optional),
    field<&AlertRow::symbol>("symbol", P::Required),
    field<&AlertRow::alert_type>("alert_type", P::Required),
    field<&AlertRow::alert_type_code>("alert_type_code", P::Required),
    field<&AlertRow::alert_type_display>("alert_type_display", P::Required),
    field<&AlertRow::price>("price", P::Required),
    field<&AlertRow::move_amount>("move_amount", P::Required),
    field<&AlertRow::move_percent>("move_percent", P::Required),
    field<&AlertRow::volume>("volume", P::Required),
    field<&AlertRow::volume_display>("volume_display", P::Required),
    field<&AlertRow::volume_ratio>("volume_ratio", P::Required),
    field<&AlertRow::tier>("tier", P::Required),
    field<&AlertRow::tier_display>("tier_display", P::Required),
    field<&AlertRow::details>("details", P::Required),
    field<&AlertRow::country>("country", P::Optional),
    field<&AlertRow::float_display>("float_display", P::Optional),
    field<&AlertRow::float_shares>("float_shares", P::Optional),
    field<&AlertRow::short_percent>("short_percent", P::Optional),
    field<&AlertRow::reverse_split_date>("reverse_split_date", P::Optional),
    field<&AlertRow::market_cap_display>("market_cap_display", P::Optional),
    field<&AlertRow::company_name>("company_name", P::Optional),
    field<&AlertRow::sector>("sector", P::Optional),
    field<&AlertRow::industry>("industry", P::Optional),
    field<&AlertRow::data_source>("data_source", P::Optional),
    field<&AlertRow::recommendation>("recommendation", P::Required),
    field<&AlertRow::confidence_score>("confidence_score", P::Required),
    field<&AlertRow::historical_win_rate>("historical_win_rate", P::Optional),
    field<&AlertRow::sample_size>("sample_size", P::Optional),
    field<&AlertRow::reasoning>("reasoning", P::Required),
    field<&AlertRow::reversal_signals>("reversal_signals", P::Default),
    field<&AlertRow::breaking_news_keywords>("breaking_news_keywords", P::Default),
    field<&AlertRow::has_breaking_news>("has_breaking_news", P::Default),
    field<&AlertRow::news_sentiment>("news_sentiment", P::Optional),
    field<&AlertRow::latest_news_ts>("latest_news_ts", P::Optional),
    field<&AlertRow::news_headline>("news_headline", P::Optional),
    field<&AlertRow::subscription_type>("subscription_type", P::Optional),
    field<&AlertRow::break_count>("break_count", P::Optional),
    field<&AlertRow::acceleration_ratio>("acceleration_ratio", P::Optional),
    field<&AlertRow::break_velocity>("break_velocity", P::Optional),
    field<&AlertRow::move_from_close>("move_from_close", P::Optional),
}}};

}  // namespace

// Starts from a default-constructed row, so any member that read_collected leaves untouched keeps
// its in-class initialiser. Examples are an absent Optional staying nullopt and has_breaking_news
// staying false. read_collected applies the table's presence rules and reads the members into
// `row`. Its error is handed back unchanged, with `expected` passed through for the message, and
// no partly filled row ever leaves this function.
Result<AlertRow> AlertRow::deserialize(Reader& r, std::string_view expected) {
    AlertRow row;
    if (auto s = read_collected(r, ROW, row, expected); !s) return std::unexpected(s.error());
    return row;
}

}  // namespace tapewatch::core
