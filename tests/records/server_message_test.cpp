/*
 * Checks ServerMessage::parse, which reads an object whose "type" tag names a variant and whose
 * "data" member holds its payload, in either order. outcome() reduces each result to the fault
 * message, or to the variant name plus a field showing the payload was read. both_orders() builds
 * each message twice, so every case must give the same answer with the tag first or last. Further
 * tests pin message-level faults, the position of a payload fault, and single-precision rounding
 * straight from the decimal text on each read path.
 */
#include "tools/tapewatch-core/src/server_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/records/body.hpp"
#include "types/alerts/alerts.hpp"

using namespace tapewatch::core;

namespace {

// The message alone, or the variant's name.
std::string outcome(const std::string& text) {
    auto m = ServerMessage::parse(text);
    if (!m) return m.error().message;
    // names is indexed by the variant's index, so it must list the alternatives in their declared
    // order.
    static const char* names[] = {"Alert", "NewsContext", "Status", "Ping"};
    std::string out = names[m->value.index()];
    // Status adds its flag, while Alert and NewsContext add their symbol, so a case can tell that
    // the payload itself was read.
    if (auto* s = std::get_if<ServerMessage::Status>(&m->value))
        out += s->connected ? " true" : " false";
    if (auto* a = std::get_if<ServerMessage::Alert>(&m->value)) out += " " + a->data.row.symbol;
    if (auto* n = std::get_if<ServerMessage::NewsContext>(&m->value)) out += " " + n->data.symbol;
    return out;
}

// The message with "type" first and with "data" first (other members kept in place).
std::pair<std::string, std::string> both_orders(const std::string& type_json,
                                                const std::string& data_json,
                                                const std::string& extra = "") {
    // Both values are raw JSON text, and extra must end with a comma when given.
    const std::string t = "\"type\":" + type_json;
    const std::string d = "\"data\":" + data_json;
    return {"{" + extra + t + "," + d + "}", "{" + extra + d + "," + t + "}"};
}

const std::string NEWS =
    R"({"symbol":"XYZ","timestamp":"2025-03-14T14:00:00Z","has_breaking_news":true,"articles":[],"lookback_minutes":5,"keywords":[]})";

}  // namespace

TEST(ServerMessage, SameResultInBothOrders) {
    struct Case {
        std::string tag;
        std::string data;
        std::string expected;
    } cases[] = {
        {"\"Alert\"", minimal_row().str(), "Alert ABC"},
        {"\"Alert\"", minimal_row().drop("symbol").str(), "missing field `symbol`"},
        {"\"Alert\"", "[1]", "invalid type: sequence, expected struct AlertRowWrapper"},
        {"\"Alert\"", minimal_row().add("symbol", "\"X\"").str(), "duplicate field `symbol`"},
        {"\"NewsContext\"", NEWS, "NewsContext XYZ"},
        {"\"NewsContext\"", R"({"symbol":"X"})", "missing field `timestamp`"},
        {"\"Status\"", R"({"connected":false,"x":1})", "Status false"},
        {"\"Status\"", R"({"connected":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"\"Status\"", R"({})", "missing field `connected`"},
        {"\"Status\"", R"({"connected":true,"connected":true})", "duplicate field `connected`"},
        {"\"Status\"", R"([true])",
         "invalid type: sequence, expected struct variant ServerMessage::Status"},
        {"\"Ping\"", "null", "Ping"},
        {"\"Ping\"", "{}", "invalid type: map, expected unit variant ServerMessage::Ping"},
        {"\"\\u0050ing\"", "null", "Ping"},
        {"\"alert\"", "{}",
         "unknown variant `alert`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        {"\"Pong\"", "null",
         "unknown variant `Pong`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        {"1", "null", "invalid type: integer `1`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        // Every message carries a duplicated unknown "id" member in front, which must not cause a
        // fault in either order.
        auto [type_first, data_first] = both_orders(c.tag, c.data, "\"id\":1,\"id\":2,");
        EXPECT_EQ(outcome(type_first), c.expected) << type_first;
        EXPECT_EQ(outcome(data_first), c.expected) << data_first;
    }
}

// A missing data member is accepted for Ping but reported for Status. Repeating type or data is a
// fault even when both values agree. Unknown members nested 127 arrays deep hit the recursion
// limit, while 126 still read.
TEST(ServerMessage, MessageLevelFaults) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "EOF while parsing a value"},
        {" \n", "EOF while parsing a value"},
        {"{\"type\":\"Ping\"}", "Ping"},
        {"{\"type\":\"Ping\"}\n", "Ping"},
        {"{\"type\":\"Ping\"}{}", "trailing characters"},
        {"{\"type\":\"Status\"}", "missing field `data`"},
        {"{\"data\":{\"connected\":true}}", "missing field `type`"},
        {"{}", "missing field `type`"},
        {"{\"Type\":\"Ping\"}", "missing field `type`"},
        {"{\"type\":\"Ping\",\"type\":\"Ping\"}", "duplicate field `type`"},
        {"{\"data\":null,\"data\":null}", "duplicate field `data`"},
        {"{\"type\":\"Ping\",\"data\":null,\"type\":\"Ping\"}", "duplicate field `type`"},
        {"{\"type\":\"Ping\",\"data\":null,\"data\":null}", "duplicate field `data`"},
        {"\"Ping\"",
         "invalid type: string \"Ping\", expected adjacently tagged enum ServerMessage"},
        {"5", "invalid type: integer `5`, expected adjacently tagged enum ServerMessage"},
        {"{\"type\":", "EOF while parsing a value"},
        // With "data" first, a syntax fault in the payload comes before a bad tag.
        {"{\"data\":{\"a\":},\"type\":\"Nope\"}", "expected value"},
        {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"type\":\"Ping\"}",
         "recursion limit exceeded"},
        {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"type\":\"Ping\"}", "Ping"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ServerMessage, PositionsOfPayloadFaults) {
    // Type first: a row fault is placed at the payload's closing brace.
    const std::string data = minimal_row().drop("symbol").str();
    const std::string text = "{\"type\":\"Alert\",\"data\":" + data + "}";
    auto m = ServerMessage::parse(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(),
              "missing field `symbol` at line 1 column " + std::to_string(text.size() - 1));
}

TEST(SinglePrecision, NearestFloatFromTheTextOnEveryPath) {
    // Texts just off a midpoint of two floats: rounding through a double lands
    // on the midpoint and then on the even neighbour, one step off.
    const float above_one = std::nextafter(1.0f, 2.0f);
    struct Case {
        std::string text;
        float expected;
    } cases[] = {
        {"1.000000059604644775390625000001", above_one},
        {"-1.000000059604644775390625000001", -above_one},
        {"1000000059604644775390625000001e-30", above_one},
        {"1.000000059604644775390625", 1.0f},  // the midpoint itself: ties to even
        {"1.000000059604644775390624999999", 1.0f},
        // 2^65 + 2^41 + 1, above the 64-bit integers: nearest is 2^65 + 2^42.
        {"36893490346442358785", 36893492545465614336.0f},
        {"16777217", 16777216.0f},
        {"0.1", 0.1f},
        {"-0", -0.0f},
        {"1e39", std::numeric_limits<float>::infinity()},
        {"-1e-50", -0.0f},
    };
    for (const auto& c : cases) {
        // member is used only for the news payload; the alert and the row add news_sentiment
        // through Body.
        const std::string member = "\"news_sentiment\":" + c.text;
        auto check = [&](std::optional<float> got, const char* path) {
            ASSERT_TRUE(got) << path << " " << c.text;
            EXPECT_EQ(*got, c.expected) << path << " " << c.text;
            // The sign is checked on its own, since -0.0f equals 0.0f under ==.
            EXPECT_EQ(std::signbit(*got), std::signbit(c.expected)) << path << " " << c.text;
        };
        auto v = quillcast::types::EvaluatedAlert::from_json_bytes(
            minimal_evaluated().add("news_sentiment", c.text).str());
        ASSERT_TRUE(v) << v.error().message;
        check(v->enriched.news_sentiment, "evaluated alert");

        // Drops NEWS's closing brace and appends the member, so news_sentiment becomes the last
        // member.
        const std::string news = NEWS.substr(0, NEWS.size() - 1) + "," + member + "}";
        const std::string row = minimal_row().add("news_sentiment", c.text).str();
        // Each payload is wrapped in its own variant and read with type first and with data first,
        // giving four reads per case besides the evaluated alert.
        for (const auto& [data, tag] : {std::pair{news, "\"NewsContext\""}, {row, "\"Alert\""}}) {
            auto [type_first, data_first] = both_orders(tag, data);
            for (const auto& text : {type_first, data_first}) {
                auto m = ServerMessage::parse(text);
                ASSERT_TRUE(m) << m.error().message << " " << text;
                // The variant decides which member is checked; anything other than NewsContext
                // must be an Alert, or std::get throws.
                if (auto* n = std::get_if<ServerMessage::NewsContext>(&m->value))
                    check(n->data.news_sentiment, text.c_str());
                else
                    check(std::get<ServerMessage::Alert>(m->value).data.row.news_sentiment,
                          text.c_str());
            }
        }
    }
}
