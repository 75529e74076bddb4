/*
 * Reads the alert records from JSON through member tables that give each member its key and its
 * presence (Required, Optional or Default). Alert details are internally tagged. When "type" comes
 * first, the variant's table reads the members straight from the text; otherwise every member is
 * captured until the tag is known and is read afterwards. An evaluated alert's body holds its own
 * members, the enriched alert's and the alert's flat in one object. One combined name index sends
 * each key to the right record, and faults are reported in the order evaluation, enriched, alert.
 */
#include "types/alerts/alerts.hpp"

#include "platform/json/values.hpp"

namespace quillcast::types {

using namespace platform::json;
using P = Presence;

namespace {

// Each table lists the JSON key and presence of one member, and the count in its type must equal
// the entries listed; the Optional entries are exactly the std::optional members of the record.
constexpr Table<HodBreakDetails, 6> HOD_BREAK{{{
    field<&HodBreakDetails::previous_hod>("previous_hod", P::Required),
    field<&HodBreakDetails::percent_above_hod>("percent_above_hod", P::Required),
    field<&HodBreakDetails::break_count>("break_count", P::Required),
    field<&HodBreakDetails::bar_timestamp>("bar_timestamp", P::Optional),
    field<&HodBreakDetails::first_break_ts>("first_break_ts", P::Optional),
    field<&HodBreakDetails::acceleration_ratio>("acceleration_ratio", P::Optional),
}}};

constexpr Table<LodBreakDetails, 5> LOD_BREAK{{{
    field<&LodBreakDetails::previous_lod>("previous_lod", P::Required),
    field<&LodBreakDetails::percent_below_lod>("percent_below_lod", P::Required),
    field<&LodBreakDetails::break_count>("break_count", P::Required),
    field<&LodBreakDetails::bar_timestamp>("bar_timestamp", P::Optional),
    field<&LodBreakDetails::first_break_ts>("first_break_ts", P::Optional),
}}};

constexpr Table<VolumeAccelerationDetails, 7> VOLUME_ACCELERATION{{{
    field<&VolumeAccelerationDetails::acceleration_ratio>("acceleration_ratio", P::Required),
    field<&VolumeAccelerationDetails::early_volume_avg>("early_volume_avg", P::Required),
    field<&VolumeAccelerationDetails::recent_volume_avg>("recent_volume_avg", P::Required),
    field<&VolumeAccelerationDetails::recent_volume_total>("recent_volume_total", P::Required),
    field<&VolumeAccelerationDetails::window_seconds>("window_seconds", P::Required),
    field<&VolumeAccelerationDetails::price_change_pct>("price_change_pct", P::Optional),
    field<&VolumeAccelerationDetails::bar_timestamp>("bar_timestamp", P::Optional),
}}};

// Unlike the break tables, the reversal tables require a free-text tier, a signals list and a
// message; only rsi is Optional.
constexpr Table<TopReversalDetails, 7> TOP_REVERSAL{{{
    field<&TopReversalDetails::tier>("tier", P::Required),
    field<&TopReversalDetails::gain_from_recent_low_pct>("gain_from_recent_low_pct", P::Required),
    field<&TopReversalDetails::hod>("hod", P::Required),
    field<&TopReversalDetails::hod_breaks>("hod_breaks", P::Required),
    field<&TopReversalDetails::signals>("signals", P::Required),
    field<&TopReversalDetails::rsi>("rsi", P::Optional),
    field<&TopReversalDetails::message>("message", P::Required),
}}};

constexpr Table<BottomReversalDetails, 7> BOTTOM_REVERSAL{{{
    field<&BottomReversalDetails::tier>("tier", P::Required),
    field<&BottomReversalDetails::decline_from_recent_high_pct>("decline_from_recent_high_pct",
                                                                P::Required),
    field<&BottomReversalDetails::lod>("lod", P::Required),
    field<&BottomReversalDetails::lod_breaks>("lod_breaks", P::Required),
    field<&BottomReversalDetails::signals>("signals", P::Required),
    field<&BottomReversalDetails::rsi>("rsi", P::Optional),
    field<&BottomReversalDetails::message>("message", P::Required),
}}};

// The squeeze members, for the squeeze and (first of its members) the micro
// squeeze.
template <class Rec>
constexpr std::array<Field<Rec>, 11> squeeze_fields() {
    // Member pointers into SqueezeDetails are bound to Rec, so the same eleven entries serve
    // MicroSqueezeDetails through its base; their order fixes the indices 0 to 10 that the micro
    // table builds on.
    return {{
        field<&SqueezeDetails::apex_bars, Rec>("apex_bars", P::Required),
        field<&SqueezeDetails::apex_price, Rec>("apex_price", P::Required),
        field<&SqueezeDetails::high_slope, Rec>("high_slope", P::Required),
        field<&SqueezeDetails::low_slope, Rec>("low_slope", P::Required),
        field<&SqueezeDetails::spread_pct, Rec>("spread_pct", P::Required),
        field<&SqueezeDetails::vwap, Rec>("vwap", P::Required),
        field<&SqueezeDetails::apex_vs_vwap_pct, Rec>("apex_vs_vwap_pct", P::Required),
        field<&SqueezeDetails::candles_analyzed, Rec>("candles_analyzed", P::Required),
        field<&SqueezeDetails::shape, Rec>("shape", P::Required),
        field<&SqueezeDetails::message, Rec>("message", P::Required),
        field<&SqueezeDetails::bar_timestamp, Rec>("bar_timestamp", P::Optional),
    }};
}

constexpr Table<SqueezeDetails, 11> SQUEEZE{squeeze_fields<SqueezeDetails>()};

// Copies the eleven squeeze entries, then puts the three micro members at indices 11 to 13; the
// size 14 and those indices hold only while squeeze_fields returns eleven entries.
constexpr std::array<Field<MicroSqueezeDetails>, 14> micro_squeeze_fields() {
    std::array<Field<MicroSqueezeDetails>, 14> all{};
    const auto base = squeeze_fields<MicroSqueezeDetails>();
    for (std::size_t i = 0; i < base.size(); ++i) all[i] = base[i];
    all[11] = field<&MicroSqueezeDetails::high_r_squared>("high_r_squared", P::Default);
    all[12] = field<&MicroSqueezeDetails::low_r_squared>("low_r_squared", P::Default);
    all[13] = field<&MicroSqueezeDetails::avg_volume>("avg_volume", P::Default);
    return all;
}

constexpr Table<MicroSqueezeDetails, 14> MICRO_SQUEEZE{micro_squeeze_fields()};

// Has no entry for the enriched or evaluated levels; from_json_bytes reaches this table as level 2
// of FLAT.
constexpr Table<Alert, 9> ALERT{{{
    field<&Alert::symbol>("symbol", P::Required),
    field<&Alert::timestamp>("timestamp", P::Required),
    field<&Alert::alert_type>("alert_type", P::Required),
    field<&Alert::price>("price", P::Required),
    field<&Alert::volume>("volume", P::Required),
    field<&Alert::volume_ratio>("volume_ratio", P::Required),
    field<&Alert::session>("session", P::Required),
    field<&Alert::details>("details", P::Required),
    field<&Alert::data_source>("data_source", P::Optional),
}}};

// No entry names the wrapped alert: its members stand beside these in the same object, and FLAT
// routes them to ALERT. quality_tier is the one Required member here.
constexpr Table<EnrichedAlert, 26> ENRICHED{{{
    field<&EnrichedAlert::quality_tier>("quality_tier", P::Required),
    field<&EnrichedAlert::company_name>("company_name", P::Optional),
    field<&EnrichedAlert::industry>("industry", P::Optional),
    field<&EnrichedAlert::sector>("sector", P::Optional),
    field<&EnrichedAlert::avg_volume>("avg_volume", P::Optional),
    field<&EnrichedAlert::gap_percent>("gap_percent", P::Optional),
    field<&EnrichedAlert::previous_close>("previous_close", P::Optional),
    field<&EnrichedAlert::session_open>("session_open", P::Optional),
    field<&EnrichedAlert::short_percent>("short_percent", P::Optional),
    field<&EnrichedAlert::market_cap>("market_cap", P::Optional),
    field<&EnrichedAlert::country>("country", P::Optional),
    field<&EnrichedAlert::float_shares>("float_shares", P::Optional),
    field<&EnrichedAlert::true_hod>("true_hod", P::Optional),
    field<&EnrichedAlert::watchlist_source>("watchlist_source", P::Optional),
    field<&EnrichedAlert::reverse_split_date>("reverse_split_date", P::Optional),
    field<&EnrichedAlert::is_etf>("is_etf", P::Optional),
    field<&EnrichedAlert::shortable_indicator>("shortable_indicator", P::Optional),
    field<&EnrichedAlert::shortable_shares>("shortable_shares", P::Optional),
    field<&EnrichedAlert::dollar_volume>("dollar_volume", P::Optional),
    field<&EnrichedAlert::has_breaking_news>("has_breaking_news", P::Optional),
    field<&EnrichedAlert::breaking_news_keywords>("breaking_news_keywords", P::Optional),
    field<&EnrichedAlert::news_sentiment>("news_sentiment", P::Optional),
    field<&EnrichedAlert::latest_news_ts>("latest_news_ts", P::Optional),
    field<&EnrichedAlert::news_headline>("news_headline", P::Optional),
    field<&EnrichedAlert::is_contract_news>("is_contract_news", P::Optional),
    field<&EnrichedAlert::subscription_type>("subscription_type", P::Optional),
}}};

// Likewise, there is no entry for the enriched alert; total_points is the only Default member.
constexpr Table<EvaluatedAlert, 7> EVALUATED{{{
    field<&EvaluatedAlert::recommendation>("recommendation", P::Required),
    field<&EvaluatedAlert::confidence_score>("confidence_score", P::Required),
    field<&EvaluatedAlert::total_points>("total_points", P::Default),
    field<&EvaluatedAlert::historical_win_rate>("historical_win_rate", P::Optional),
    field<&EvaluatedAlert::sample_size>("sample_size", P::Optional),
    field<&EvaluatedAlert::reasoning>("reasoning", P::Required),
    field<&EvaluatedAlert::evaluation_latency_us>("evaluation_latency_us", P::Required),
}}};

// Reads the kept members of one details variant.
template <class V, std::size_t N>
Result<AlertDetails> read_variant_members(std::span<Member> kept, Anchor at,
                                          const Table<V, N>& table) {
    // V is value-initialized, filled from the kept members by the table and only then wrapped, so
    // a failed read returns its fault and no partial details; at is where faults are reported.
    V v{};
    if (auto s = read_members(kept, at, table, v); !s) return std::unexpected(s.error());
    return AlertDetails{std::move(v)};
}

// The details tag: a kind text, or a kind index.
Result<std::size_t> read_details_tag(Reader& r) {
    // A text tag is matched against ALERT_TYPE_TEXTS, and its position is the AlertType value, so
    // "squeeze" gives 5. A number must be read as U64 and be below 7: 6 gives MicroSqueeze, 7 is
    // an invalid value, and any number of another type is an invalid type. Any other JSON kind is
    // an invalid type.
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::String) {
        auto s = r.read_string("variant identifier");
        if (!s) return std::unexpected(s.error());
        for (std::size_t i = 0; i < ALERT_TYPE_TEXTS.size(); ++i)
            if (ALERT_TYPE_TEXTS[i] == *s) return i;
        return std::unexpected(r.error(unknown_variant_message(*s, ALERT_TYPE_TEXTS)));
    }
    if (*kind == Kind::Number) {
        auto n = r.read_number("variant identifier");
        if (!n) return std::unexpected(n.error());
        if (n->type == Number::Type::U64) {
            if (n->u < ALERT_TYPE_TEXTS.size()) return static_cast<std::size_t>(n->u);
            return std::unexpected(
                r.error(invalid_value_message(describe_number(*n), "variant index 0 <= i < 7")));
        }
        return std::unexpected(
            r.error(invalid_type_message(describe_number(*n), "variant identifier")));
    }
    return std::unexpected(r.invalid_type("variant identifier"));
}

}  // namespace

namespace {

// Calls `f` with the member table of the variant with index `tag`.
template <class F>
Result<AlertDetails> with_variant_table(std::size_t tag, F&& f) {
    // Tags come from read_details_tag and so lie below 7; MicroSqueeze breaks out so that the
    // final return covers it and every path of the function returns.
    switch (static_cast<AlertType>(tag)) {
        case AlertType::HodBreak:
            return f(HOD_BREAK);
        case AlertType::LodBreak:
            return f(LOD_BREAK);
        case AlertType::VolumeAcceleration:
            return f(VOLUME_ACCELERATION);
        case AlertType::TopReversal:
            return f(TOP_REVERSAL);
        case AlertType::BottomReversal:
            return f(BOTTOM_REVERSAL);
        case AlertType::Squeeze:
            return f(SQUEEZE);
        case AlertType::MicroSqueeze:
            break;
    }
    return f(MICRO_SQUEEZE);
}

// The members after a leading tag, read straight from the text by the
// variant's table. Faults of the members are held until the closing brace,
// as if the members had been kept and read after it; a second tag, a fault
// found while the object is being scanned, ends the reading at once.
template <class V, std::size_t N>
Result<AlertDetails> read_after_tag(Reader& r, const Table<V, N>& table, Name& name,
                                    std::string& scratch) {
    // Members are read into v through share as they come. Unknown keys are skipped, and a second
    // "type" fails at once with a duplicate-field error.
    V v{};
    Share<V, N> share(table, v);
    while (true) {
        auto more = r.next_member(name);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // scratch is handed to every decode, so one buffer serves all the keys of the object.
        const std::string_view key = name.decode(scratch);
        if (key == "type") return std::unexpected(r.error(duplicate_field(key)));
        const int i = share.find(key);
        if (auto s = i < 0 ? r.skip() : share.read(r, i, key); !s)
            return std::unexpected(s.error());
    }
    // result receives the reader's anchor after the last member, so held faults are reported at
    // the object's end, as the tag-later path reports them.
    if (auto s = share.result(r.anchor()); !s) return std::unexpected(s.error());
    return AlertDetails{std::move(v)};
}

}  // namespace

// Opens the object and reads the first member name; the fast path is taken only when that name is
// "type".
Result<AlertDetails> AlertDetails::deserialize(Reader& r) {
    if (auto s = r.begin_object("internally tagged enum AlertDetails"); !s)
        return std::unexpected(s.error());
    Name name;
    std::string scratch;
    auto more = r.next_member(name);
    if (!more) return std::unexpected(more.error());
    // An empty object also lands below: more is false, the loop does not run, and the missing
    // "type" is reported.
    if (*more && name.decode(scratch) == "type") {
        // The usual order: the tag first, so the variant is known before
        // its members come.
        auto t = read_details_tag(r);
        if (!t) return std::unexpected(t.error());
        return with_variant_table(
            *t, [&](const auto& table) { return read_after_tag(r, table, name, scratch); });
    }
    // The tag later or missing: the members are kept until it is known.
    std::optional<std::size_t> tag;
    // The largest variant table has 14 entries, so 16 slots usually hold every kept member without
    // regrowth; unknown keys are captured too.
    std::vector<Member> kept;
    kept.reserve(16);
    for (bool have = *more; have;) {
        const std::string_view key = name.decode(scratch);
        // The tag may appear anywhere but only once; a second one fails with a duplicate-field
        // error before its value is read.
        if (key == "type") {
            if (tag) return std::unexpected(r.error(duplicate_field(key)));
            auto t = read_details_tag(r);
            if (!t) return std::unexpected(t.error());
            tag = *t;
        } else {
            // capture keeps the raw value so it can be read once the variant's table is known.
            auto value = r.capture();
            if (!value) return std::unexpected(value.error());
            kept.push_back(Member{name, *value});
        }
        auto next = r.next_member(name);
        if (!next) return std::unexpected(next.error());
        have = *next;
    }
    if (!tag) return std::unexpected(r.error(missing_field("type")));
    // The anchor is taken after the last member, so faults of kept members are reported at the end
    // of the object.
    const Anchor at = r.anchor();
    return with_variant_table(
        *tag, [&](const auto& table) { return read_variant_members(kept, at, table); });
}

// The three records' members, found with one lookup: the level (0 the
// evaluation, 1 the enriched alert, 2 the alert) and the index in its table.
constexpr NameIndex FLAT = [] {
    // Each code holds the level in its top two bits and the table index in its low six, so ALERT's
    // "details" (index 7) at level 2 is 2<<6|7 = 135. Six bits allow indices up to 63, and the
    // largest table has 26 entries; the assertion checks that the 42 names fit the index. The
    // three tables share no key, so each name has one code.
    static_assert(EVALUATED.size() + ENRICHED.size() + ALERT.size() <= NameIndex::CAPACITY);
    NameIndex index;
    auto add = [&](const auto& table, std::uint8_t level) {
        for (std::size_t i = 0; i < table.size(); ++i)
            index.add(table[i].name, static_cast<std::uint8_t>(level << 6 | i));
    };
    add(EVALUATED, 0);
    add(ENRICHED, 1);
    add(ALERT, 2);
    return index;
}();

Result<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::string_view body) {
    // The three records stand flat in one object. The evaluation's own
    // members are read and checked at once; the enriched alert and the alert
    // each take their members as they come and give their first fault only
    // after the whole object, in that order.
    Reader r(body);
    // The two shares write into v.enriched and v.enriched.alert, so v must stay in place until
    // their results are taken.
    EvaluatedAlert v;
    Share enriched(ENRICHED, v.enriched);
    Share alert(ALERT, v.enriched.alert);
    // seen records which evaluation members came; only the seven low bits are used.
    std::bitset<64> seen;
    auto s = for_each_member(r, "struct EvaluatedAlert",
                             [&](const Name&, std::string_view key) -> Status {
                                 const std::uint8_t found = FLAT.find(key);
                                 // Keys that belong to no table are skipped, not rejected.
                                 if (found == NameIndex::NONE) return r.skip();
                                 const int i = found & 0x3F;
                                 // found >> 6 picks the level and found & 0x3F the index. A
                                 // repeated evaluation member fails at once, while repeats at the
                                 // other two levels are left to their shares.
                                 switch (found >> 6) {
                                     case 0: {
                                         const auto bit = static_cast<std::size_t>(i);
                                         if (seen[bit])
                                             return std::unexpected(r.error(duplicate_field(key)));
                                         seen[bit] = true;
                                         return EVALUATED[bit].read(r, v);
                                     }
                                     case 1:
                                         return enriched.read(r, i, key);
                                     default:
                                         return alert.read(r, i, key);
                                 }
                             });
    if (!s) return std::unexpected(s.error());
    // The evaluation's check from seen comes first, then the enriched and alert shares report at
    // the object's end, then finish runs. When there are several faults, the first one in this
    // order is the one returned.
    if (const auto* f = EVALUATED.first_missing(seen))
        return std::unexpected(r.error(missing_field(f->name)));
    const Anchor at = r.anchor();
    if (auto s2 = enriched.result(at); !s2) return std::unexpected(s2.error());
    if (auto s2 = alert.result(at); !s2) return std::unexpected(s2.error());
    if (auto s2 = r.finish(); !s2) return std::unexpected(s2.error());
    return v;
}

}  // namespace quillcast::types
