/*
 * Checks the JSON Reader's error messages and positions, its nesting limit, how it classifies and
 * converts numbers, and how read_into maps JSON values onto C++ types. The skim helper skips one
 * value and then calls finish, so trailing text is reported. read_as calls only read_into and
 * stops after the value. The last tests drive the reader step by step: opening an object, stepping
 * through members and capturing a member's text. A sub-reader built from the capture and the
 * parent's anchor reports its errors at that anchor.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/json/values.hpp"

using namespace platform::json;

namespace {

// Reads one whole text as a value dropped after reading, and gives the error
// text or "ok".
std::string skim(std::string_view text) {
    Reader r(text);
    // The first failing step's message is returned, so a skip error hides any trailing-text error.
    if (auto s = r.skip(); !s) return s.error().text();
    if (auto s = r.finish(); !s) return s.error().text();
    return "ok";
}

template <class T>
std::string read_as(std::string_view text, T& out) {
    Reader r(text);
    if (auto s = read_into(r, out); !s) return s.error().text();
    return "ok";
}

}  // namespace

// The column is the 1-based place of the offending character, or the count of characters read when
// input ends: "" gives column 0 and "   " gives 3. A newline moves to the next line and restarts
// the count. A UTF-8 byte-order mark is not skipped and fails at column 1. Underflow such as
// 1e-400 is accepted, while overflow such as 1e400 is an error.
TEST(JsonReader, SyntaxMessagesAndPositions) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1e-400", "ok"},
        {"\"\\ud83d\\ude00\"", "ok"},
        {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"{\n  \"a\": [1, 2, {\"b\": null}],\n  \"c\": \"x\"\n}", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(skim(c.text), c.expected) << c.text;
    }
    // A NUL byte after the value is not white space.
    EXPECT_EQ(skim(std::string_view("{}\0", 3)), "trailing characters at line 1 column 3");
}

// The outer bracket counts as one level, so 127 nested arrays pass and the 128th '[' at column 128
// fails.
TEST(JsonReader, DepthLimitCountsTheOuterValue) {
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_EQ(skim(nested(127)), "ok");
    EXPECT_EQ(skim(nested(128)), "recursion limit exceeded at line 1 column 128");
    // Depth is given back when containers close.
    std::string wide = "[";
    // Three hundred siblings, each 100 deep inside one outer array, pass only because closing
    // brackets give the depth back.
    for (int i = 0; i < 300; ++i) wide += nested(100) + ",";
    wide += "1]";
    EXPECT_EQ(skim(wide), "ok");
}

// Beyond the range of a double: too large is an error, too small reads as
// zero, whatever the sign of the exponent.
TEST(JsonReader, OutOfRangeNumbersAreJudgedByTheirValue) {
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"1" + zeros + "e-10", "number out of range at line 1 column 405"},
        {"-1" + zeros + ".5e-91", "number out of range at line 1 column 408"},
        {"0." + zeros + "1e50", "ok"},
        {"1" + zeros + "e-300", "ok"},
        {"0e999999", "ok"},
        {"5e-324", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(skim(c.text), c.expected) << c.text.substr(0, 40);
    double value = 1.0;
    // An underflowing negative keeps its sign and reads as -0.0.
    ASSERT_EQ(read_as("-0." + zeros + "1e50", value), "ok");
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(std::signbit(value));
}

// A non-negative integer that fits in u64 is U64 and a negative one that fits in i64 is I64.
// Anything beyond those ranges, "-0", a fraction or an exponent is F64.
TEST(JsonReader, NumbersAreToldApartBySignAndWidth) {
    struct Case {
        const char* text;
        Number::Type type;
    } cases[] = {
        {"0", Number::Type::U64},
        {"18446744073709551615", Number::Type::U64},
        {"18446744073709551616", Number::Type::F64},
        {"-1", Number::Type::I64},
        {"-9223372036854775808", Number::Type::I64},
        {"-9223372036854775809", Number::Type::F64},
        {"-0", Number::Type::F64},
        {"1.0", Number::Type::F64},
        {"1e3", Number::Type::F64},
    };
    for (const auto& c : cases) {
        Reader r(c.text);
        auto n = r.read_number("x");
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->type, c.type) << c.text;
    }
}

// std::strtod gives the reference double. Each text must match it in value and sign, and be kept
// verbatim in the number's text.
TEST(JsonReader, FractionalNumbersAreTheNearestDouble) {
    // Few digits and a small power of ten take one exact operation; the rest
    // a full conversion. Both must give the correctly rounded double.
    std::vector<std::string> texts = {
        "0.1",
        "-0.0",
        "1e22",
        "1e23",
        "1e-22",
        "1e-23",
        "9007199254740993.0",
        "9007199254740992.5",
        "123456789012345678901234567890.5",
        "4.9e-324",
        "2.2250738585072011e-308",
        "1.7976931348623157e308",
        "0.30000000000000004",
        "1234567890123456789.0",
        "12345678901234567890.0",
        "0.0000000000000000000001",
        "18446744073709551616",
        "-9223372036854775809",
        "1E+2",
        "1e-400",
    };
    const char* mantissas[] = {"1",
                               "7",
                               "123",
                               "912.45",
                               "0.256",
                               "9007199254740991",
                               "900719925474099.3",
                               "1.2345678901234567",
                               "99999999999999999"};
    // Nine mantissas times the 21 exponents from -30 to 30 in steps of 3 add 189 texts. Some have
    // 17 significant digits, more than a double holds exactly.
    for (const char* m : mantissas)
        for (int e = -30; e <= 30; e += 3)
            texts.push_back(std::string(m) + "e" + std::to_string(e));
    for (const auto& text : texts) {
        Reader r(text);
        auto n = r.read_number("x");
        ASSERT_TRUE(n) << text;
        ASSERT_EQ(n->type, Number::Type::F64) << text;
        const double want = std::strtod(text.c_str(), nullptr);
        EXPECT_EQ(n->f, want) << text;
        EXPECT_EQ(std::signbit(n->f), std::signbit(want)) << text;
        EXPECT_EQ(n->text, text);
    }
}

// Integer targets reject negatives for unsigned types and out-of-range values for their width as
// "invalid value". They reject any floating-point token as "invalid type", even an integral one:
// 1e6 is quoted as "1000000.0". Strings and null are rejected too. Each error is placed just after
// the token.
TEST(JsonReader, IntegerValueRules) {
    struct Case {
        const char* text;
        const char* i64;
        const char* u32;
        const char* i32;
        const char* u64;
    } cases[] = {
        {"5", "ok", "ok", "ok", "ok"},
        {"-1", "ok", "invalid value: integer `-1`, expected u32 at line 1 column 2", "ok",
         "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"4294967296", "ok",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
         "invalid value: integer `4294967296`, expected i32 at line 1 column 10", "ok"},
        {"9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
         "invalid value: integer `9223372036854775808`, expected u32 at line 1 column 19",
         "invalid value: integer `9223372036854775808`, expected i32 at line 1 column 19", "ok"},
        {"1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 3",
         "invalid type: floating point `1.5`, expected i32 at line 1 column 3",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
        {"1e6", "invalid type: floating point `1000000.0`, expected i64 at line 1 column 3",
         "invalid type: floating point `1000000.0`, expected u32 at line 1 column 3",
         "invalid type: floating point `1000000.0`, expected i32 at line 1 column 3",
         "invalid type: floating point `1000000.0`, expected u64 at line 1 column 3"},
        {"\"5\"", "invalid type: string \"5\", expected i64 at line 1 column 3",
         "invalid type: string \"5\", expected u32 at line 1 column 3",
         "invalid type: string \"5\", expected i32 at line 1 column 3",
         "invalid type: string \"5\", expected u64 at line 1 column 3"},
        {"null", "invalid type: null, expected i64 at line 1 column 4",
         "invalid type: null, expected u32 at line 1 column 4",
         "invalid type: null, expected i32 at line 1 column 4",
         "invalid type: null, expected u64 at line 1 column 4"},
    };
    for (const auto& c : cases) {
        std::int64_t a;
        std::uint32_t b;
        std::int32_t d;
        std::uint64_t e;
        EXPECT_EQ(read_as(c.text, a), c.i64) << c.text;
        EXPECT_EQ(read_as(c.text, b), c.u32) << c.text;
        EXPECT_EQ(read_as(c.text, d), c.i32) << c.text;
        EXPECT_EQ(read_as(c.text, e), c.u64) << c.text;
    }
}

TEST(JsonReader, OtherValueRules) {
    std::string s;
    EXPECT_EQ(read_as("\"\\u0041\\n\"", s), "ok");
    EXPECT_EQ(s, "A\n");
    // Containers given to a string target report column 0, as when nothing has been consumed,
    // while scalars report the column after the token.
    EXPECT_EQ(read_as("[1]", s), "invalid type: sequence, expected a string at line 1 column 0");
    EXPECT_EQ(read_as("{}", s), "invalid type: map, expected a string at line 1 column 0");
    EXPECT_EQ(read_as("true", s),
              "invalid type: boolean `true`, expected a string at line 1 column 4");

    double d;
    EXPECT_EQ(read_as("12", d), "ok");
    EXPECT_EQ(d, 12.0);
    float f;
    EXPECT_EQ(read_as("0.1", f), "ok");
    // A float target rounds to the nearest float, so the result equals 0.1f rather than the double
    // 0.1.
    EXPECT_EQ(f, 0.1f);

    char32_t ch;
    EXPECT_EQ(read_as("\"H\"", ch), "ok");
    EXPECT_EQ(ch, U'H');
    // The two UTF-8 bytes decode to one character. An empty string or a string of two characters
    // is refused.
    EXPECT_EQ(read_as("\"\xC3\xA9\"", ch), "ok");
    EXPECT_EQ(ch, U'\u00E9');
    EXPECT_EQ(read_as("\"\"", ch),
              "invalid value: string \"\", expected a character at line 1 column 2");
    EXPECT_EQ(read_as("\"ab\"", ch),
              "invalid value: string \"ab\", expected a character at line 1 column 4");
    EXPECT_EQ(read_as("5", ch),
              "invalid type: integer `5`, expected a character at line 1 column 1");

    std::vector<std::string> list;
    EXPECT_EQ(read_as("[]", list), "ok");
    EXPECT_TRUE(list.empty());
    // An element's error is placed at that element, column 7, rather than at the list.
    EXPECT_EQ(read_as("[\"a\", 1]", list),
              "invalid type: integer `1`, expected a string at line 1 column 7");
    EXPECT_EQ(read_as("\"a\"", list),
              "invalid type: string \"a\", expected a sequence at line 1 column 3");

    // The starting value "x" shows that null resets the optional rather than leaving it untouched.
    std::optional<std::string> opt = "x";
    EXPECT_EQ(read_as("null", opt), "ok");
    EXPECT_FALSE(opt);

    platform::datetime::Instant t;
    EXPECT_EQ(read_as("\"2024-01-15T10:00:00+02:00\"", t), "ok");
    EXPECT_EQ(read_as("\"2024-01-15T08:00:00Z\"", t), "ok");
    EXPECT_EQ(read_as("\"yesterday\"", t), "input contains invalid characters at line 1 column 11");
    // Text without a zone offset is refused, so an instant always has a known offset.
    EXPECT_EQ(read_as("\"2024-01-15T10:00:00\"", t), "premature end of input at line 1 column 21");
    EXPECT_EQ(read_as("5", t),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
              "line 1 column 1");
}

TEST(JsonReader, KeptValuesReportTheirFixedPlace) {
    const std::string text = "{\n \"a\": [1, {\"b\": \"x\"}]\n}";
    Reader r(text);
    ASSERT_TRUE(r.begin_object("map"));
    Name name;
    // The dereferenced result is true when a member was read and false once the object ends.
    ASSERT_TRUE(*r.next_member(name));
    auto value = r.capture();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->text, "[1, {\"b\": \"x\"}]");
    EXPECT_EQ(value->kind, Kind::Array);
    ASSERT_FALSE(*r.next_member(name));
    EXPECT_EQ(r.position(), (Position{3, 1}));
    Reader sub(*value, r.anchor());
    std::string s;
    auto st = read_into(sub, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "invalid type: sequence, expected a string at line 3 column 1");
}

TEST(JsonReader, EscapedNamesAreDecoded) {
    Reader r(R"({"sym\u0062ol": 1})");
    ASSERT_TRUE(r.begin_object("map"));
    Name name;
    ASSERT_TRUE(*r.next_member(name));
    std::string scratch;
    // escaped marks a name whose raw text holds escapes. decode builds the decoded name in the
    // scratch string, which must outlive the returned text.
    EXPECT_TRUE(name.escaped);
    EXPECT_EQ(name.decode(scratch), "symbol");
}
