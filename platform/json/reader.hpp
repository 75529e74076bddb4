#pragma once
// A pull reader over JSON text with exact positions, and values kept whole.
//
// The reader walks one text from the front: the caller asks for the next
// value as a given type, or for the next member of an object, and gets either
// the value or an error holding a message and the position where the reader
// stood ("{message} at line {line} column {column}"). A value can also be kept
// whole (`RawValue`: the validated bytes of one value) and read later by a
// reader over just those bytes; such a reader reports every error at a fixed
// position chosen by its creator, and remembers that it reads a kept value
// (enumerations read slightly differently there).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    std::string message;
    Position position;

    // "{message} at line {line} column {column}"
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One JSON value kept whole: its bytes in the source text, already checked to
// be well-formed (syntax, string contents, nesting depth).
struct RawValue {
    std::string_view text;
    Kind kind = Kind::Null;
};

// One object member kept whole: the decoded name and the value.
struct Member {
    std::string name;
    RawValue value;
};

// A JSON number as the text wrote it: a non-negative integer that fits in 64
// bits, a negative integer that fits in 64 bits, or anything else as a double.
struct Number {
    enum class Type : std::uint8_t { U64, I64, F64 } type = Type::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Nesting limit: the outermost array or object counts as depth 1.
inline constexpr int MAX_DEPTH = 128;

class Reader {
public:
    // Reader over a whole text.
    explicit Reader(std::string_view text);
    // Reader over a kept value; every error it reports carries `at`.
    Reader(RawValue value, Position at);

    bool reads_kept_value() const { return fixed_; }

    // Skips white space and tells what the next value is. Errors:
    // "EOF while parsing a value", "expected value".
    Result<Kind> peek_kind();

    // Scalars. Each expects the next value to be of its kind; any other kind
    // fails with "invalid type: {found}, expected {expected}".
    Status read_null(std::string_view expected);
    Result<bool> read_bool(std::string_view expected);
    Result<Number> read_number(std::string_view expected);
    Result<std::string> read_string(std::string_view expected);

    // Objects: begin_object consumes "{" (or fails with "invalid type"), then
    // next_member returns true with the decoded name (the reader then stands
    // before the member's value) or false after consuming "}".
    Status begin_object(std::string_view expected);
    Result<bool> next_member(std::string& name);

    // Arrays: begin_array consumes "[", next_element returns true when a value
    // follows (read it next) or false after consuming "]".
    Status begin_array(std::string_view expected);
    Result<bool> next_element();

    // Reads the next value whole, checking it, and returns its bytes.
    Result<RawValue> capture();
    // Reads the next value and drops it.
    Status skip();

    // After the one top-level value: only white space may follow, else
    // "trailing characters".
    Status finish();

    // Where the reader stands (the last byte it consumed).
    Position position() const;

    // An error at the reader's position (or the fixed one).
    Error error(std::string message) const;
    // An error at the next byte (or the fixed one).
    Error peek_error(std::string message) const;
    // "invalid type: {what the next value is}, expected {expected}"; reads
    // the value to describe it.
    Error invalid_type(std::string_view expected);

private:
    Status enter();  // depth check on "[" or "{"
    Status expect_value_start();
    Result<std::string_view> scan_string(std::string& scratch, bool& used_scratch);
    Status skip_string();
    Result<Number> scan_number();
    Status scan_literal(std::string_view rest);
    std::string describe_next();
    void skip_ws() {
        while (pos_ < end_) {
            const char c = *pos_;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++pos_;
        }
    }
    Position position_at(const char* p) const;

    const char* begin_;
    const char* pos_;
    const char* end_;
    int remaining_depth_ = MAX_DEPTH;
    bool fixed_ = false;
    bool first_in_container_ = false;
    Position fixed_position_;
    std::string scratch_;
};

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type_message(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value_message(std::string_view unexpected, std::string_view expected);
// Descriptions of values inside those messages.
std::string describe_string(std::string_view s);  // string "..."
std::string describe_number(const Number& n);     // integer `5` / floating point `1.5`

}  // namespace platform::json
