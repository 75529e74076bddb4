/*
 * Checks how the details member of an evaluated alert is read: its tag picks one of the variants,
 * and each variant's members are checked for type, range, presence and duplicates. Every fault
 * must give the same message whether the tag comes first or last. details_err runs each details
 * text through the full alert reader, checks the position and strips it, and tag_last builds the
 * reordered copy. A second test shows that the stored variant follows the details tag and not the
 * alert's alert_type.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/records/body.hpp"
#include "types/alerts/alerts.hpp"

using namespace quillcast::types;

namespace {

// Reads an evaluated alert whose details are `details`; the fault text with
// its position cut off, or "ok".
std::string details_err(const std::string& details, EvaluatedAlert* out = nullptr) {
    // set replaces details in place, so the details text keeps its position among the other
    // members of the minimal body.
    const std::string body = minimal_evaluated().set("details", details).str();
    auto r = EvaluatedAlert::from_json_bytes(body);
    if (!r) {
        const std::string want_tail = " at line 1 column " + std::to_string(body.size());
        const std::string text = r.error().text();
        // Every details fault is placed at the enclosing object's brace.
        EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail) << text;
        // Only the message in front of the position is returned, so the cases compare messages
        // alone.
        return text.substr(0, text.size() - want_tail.size());
    }
    // The read alert is moved out only when the caller passes somewhere to put it.
    if (out) *out = std::move(*r);
    return "ok";
}

// Members every squeeze variant needs, with no braces, no tag and no trailing comma, so cases add
// the tag in front and optional members after.
const std::string SQUEEZE_MEMBERS =
    R"("apex_bars":5,"apex_price":10.2,"high_slope":-0.1,"low_slope":0.1,"spread_pct":1.2,)"
    R"("vwap":10.0,"apex_vs_vwap_pct":2.0,"candles_analyzed":0,"shape":"wedge","message":"m")";

// `details` with its leading "type" member moved to the end, when it has one.
std::optional<std::string> tag_last(const std::string& details) {
    // Only details that begin exactly with {"type":" followed by a string qualify; number or
    // boolean tags, or a tag in another place, give nullopt.
    const std::string head = "{\"type\":\"";
    if (!details.starts_with(head)) return std::nullopt;
    const std::size_t close = details.find('"', head.size());
    // A tag that is the only member, followed by } rather than a comma, is left alone, since there
    // is nothing to move it past.
    if (close == std::string::npos || details[close + 1] != ',') return std::nullopt;
    // close is the index of the quote ending the tag's value. For {"type":"x","a":1}, close is 10,
    // and substr(1, 10) gives "type":"x".
    const std::string tag = details.substr(1, close);  // "type":"..."
    // Skips the comma after the tag and drops the final brace; for the same example rest is "a":1,
    // and the result is {"a":1,"type":"x"}.
    const std::string rest = details.substr(close + 2, details.size() - close - 3);
    return "{" + rest + "," + tag + "}";
}

}  // namespace

TEST(AlertDetails, VariantsAndTheirRules) {
    // expected is the message with its position cut off, or "ok" when the whole alert reads; the
    // moved-tag copy must meet the same expectation.
    struct Case {
        const char* name;
        std::string details;
        std::string expected;
    } cases[] = {
        {"hod break, type last",
         R"({"previous_hod":10,"percent_above_hod":1,"break_count":0,"type":"hod_break"})", "ok"},
        {"no type", R"({"previous_hod":10,"percent_above_hod":1,"break_count":0})",
         "missing field `type`"},
        {"type twice", R"({"type":"hod_break","type":"hod_break"})", "duplicate field `type`"},
        {"type as member name", R"({"type":"HodBreak"})",
         "unknown variant `HodBreak`, expected one of `hod_break`, `lod_break`, "
         "`volume_acceleration`, "
         "`top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
        {"type true", R"({"type":true})",
         "invalid type: boolean `true`, expected variant identifier"},
        {"type index", R"({"type":1,"previous_lod":1,"percent_below_lod":1,"break_count":1})",
         "ok"},
        {"type index 7", R"({"type":7})",
         "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"not an object", R"([1])",
         "invalid type: sequence, expected internally tagged enum AlertDetails"},
        {"a string", R"("hod_break")",
         "invalid type: string \"hod_break\", expected internally tagged enum AlertDetails"},
        {"break_count -1",
         R"({"type":"hod_break","previous_hod":1,"percent_above_hod":1,"break_count":-1})",
         "invalid value: integer `-1`, expected u32"},
        {"break_count 2^32",
         R"({"type":"hod_break","previous_hod":1,"percent_above_hod":1,"break_count":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"break_count 3.0",
         R"({"type":"hod_break","previous_hod":1,"percent_above_hod":1,"break_count":3.0})",
         "invalid type: floating point `3.0`, expected u32"},
        {"missing required", R"({"type":"lod_break","previous_lod":1,"break_count":1})",
         "missing field `percent_below_lod`"},
        {"member twice", R"({"type":"lod_break","previous_lod":1,"previous_lod":1})",
         "duplicate field `previous_lod`"},
        {"unknown member twice",
         R"({"type":"lod_break","x":1,"x":2,"previous_lod":1,"percent_below_lod":1,"break_count":1})",
         "ok"},
        {"hod_breaks -1",
         R"({"type":"top_reversal","tier":"Z","gain_from_recent_low_pct":1,"hod":1,"hod_breaks":-1,"signals":[],"message":"m"})",
         "invalid value: integer `-1`, expected u64"},
        {"free-text tier and null rsi",
         R"({"type":"top_reversal","tier":"Z","gain_from_recent_low_pct":1,"hod":1,"hod_breaks":0,"signals":[],"rsi":null,"message":"m"})",
         "ok"},
        {"signals holding a number",
         R"({"type":"bottom_reversal","tier":"A","decline_from_recent_high_pct":1,"lod":1,"lod_breaks":0,"signals":[1],"message":"m"})",
         "invalid type: integer `1`, expected a string"},
        {"early_volume_avg fraction",
         R"({"type":"volume_acceleration","acceleration_ratio":2,"early_volume_avg":1234.5,"recent_volume_avg":1,"recent_volume_total":1,"window_seconds":60})",
         "invalid type: floating point `1234.5`, expected i64"},
        {"squeeze ignores micro members",
         "{\"type\":\"squeeze\"," + SQUEEZE_MEMBERS + ",\"high_r_squared\":\"x\"}", "ok"},
        {"micro squeeze defaults", "{\"type\":\"micro_squeeze\"," + SQUEEZE_MEMBERS + "}", "ok"},
        {"micro squeeze null default",
         "{\"type\":\"micro_squeeze\"," + SQUEEZE_MEMBERS + ",\"high_r_squared\":null}",
         "invalid type: null, expected f64"},
        {"member fault, then a second tag",
         R"({"type":"hod_break","break_count":-1,"type":"hod_break"})", "duplicate field `type`"},
        {"two member faults", R"({"type":"hod_break","break_count":-1,"previous_hod":"x"})",
         "invalid value: integer `-1`, expected u32"},
        {"micro squeeze fractional avg_volume",
         "{\"type\":\"micro_squeeze\"," + SQUEEZE_MEMBERS + ",\"avg_volume\":1234.5}", "ok"},
    };
    // Cases whose tag is not a leading string run only once, such as "type":1, a tag already last,
    // or a tag that is the sole member.
    for (const auto& c : cases) {
        EXPECT_EQ(details_err(c.details), c.expected) << c.name;
        // A leading tag is read on a way of its own: the same members with
        // the tag last must read alike.
        if (auto moved = tag_last(c.details)) {
            EXPECT_EQ(details_err(*moved), c.expected) << c.name << ": " << *moved;
        }
    }
}

TEST(AlertDetails, KindFollowsTheTagNotTheAlertType) {
    EvaluatedAlert v;
    ASSERT_EQ(
        details_err("{\"type\":\"micro_squeeze\"," + SQUEEZE_MEMBERS + ",\"avg_volume\":7}", &v),
        "ok");
    // alert_type comes from the minimal body's "hod_break", while the details tag says
    // micro_squeeze.
    EXPECT_EQ(v.enriched.alert.alert_type, AlertType::HodBreak);
    ASSERT_EQ(v.enriched.alert.details.kind(), AlertType::MicroSqueeze);
    const auto& m = std::get<MicroSqueezeDetails>(v.enriched.alert.details.value);
    EXPECT_EQ(m.apex_bars, 5u);
    // high_r_squared is not among SQUEEZE_MEMBERS, so the value read here is its default.
    EXPECT_EQ(m.high_r_squared, 0.0);
    // avg_volume is written as the integer 7 and is read into a double.
    EXPECT_EQ(m.avg_volume, 7.0);
    EXPECT_EQ(m.shape, "wedge");
}
