#pragma once
// A pull reader over JSON text with exact positions, and values kept whole.
//
// The reader walks one text from the front: the caller asks for the next
// value as a given type, or for the next member of an object, and gets either
// the value or an error holding a message and the position where the reader
// stood ("{message} at line {line} column {column}"). A value can also be kept
// whole (`RawValue`: the checked bytes of one value) and read later by a
// reader over just those bytes; such a reader reports every error at a fixed
// place chosen by its creator, and knows that it reads a kept value
// (enumerations read slightly differently there).
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// A place in a text; turned into a line and column only when an error needs it.
// `at` points at the next unread byte; the column counts the bytes before it on
// its line.
struct Anchor {
    const char* base = nullptr;
    const char* at = nullptr;
    Position position() const;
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

// An object member's name as written: the bytes between the quotes, and
// whether they hold escapes (then `decode` gives the text).
struct Name {
    std::string_view raw;
    bool escaped = false;
    // The decoded name; uses `scratch` only when the name holds escapes.
    std::string_view decode(std::string& scratch) const {
        return escaped ? decode_escapes(scratch) : raw;
    }
    std::string_view decode_escapes(std::string& scratch) const;
};

// One object member kept whole.
struct Member {
    Name name;
    RawValue value;
};

// A JSON number as the text wrote it: a non-negative integer that fits in 64
// bits, a negative integer that fits in 64 bits, or anything else as a double;
// `text` is the number's own bytes (for conversions that must round once,
// straight from the decimal text).
struct Number {
    enum class Type : std::uint8_t { U64, I64, F64 } type = Type::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string_view text;
};

// Nesting limit: the outermost array or object counts as depth 1, so at most
// MAX_DEPTH - 1 levels are accepted.
inline constexpr int MAX_DEPTH = 128;

class Reader {
public:
    // Reader over a whole text.
    explicit Reader(std::string_view text);
    // Reader over a kept value; every error it reports is placed at `at`.
    Reader(RawValue value, Anchor at);

    // Whether values are read by the rules for kept values (see
    // read_variant): always for a kept value, and on request for values read
    // straight from the text on behalf of an enclosing record.
    bool kept_semantics() const { return fixed_ || kept_mode_; }
    void set_kept_semantics(bool on) { kept_mode_ = on; }

    // A place before the next value to come back to, and the way back.
    struct Mark {
        const char* pos;
        int remaining_depth;
    };
    [[gnu::always_inline]] Result<Mark> mark() {
        auto kind = peek_kind();  // takes a pending colon and white space
        if (!kind) return std::unexpected(kind.error());
        return Mark{pos_, remaining_depth_};
    }
    void rewind(Mark m);

    // Skips white space and tells what the next value is. Errors:
    // "EOF while parsing a value", "expected value".
    [[gnu::always_inline]] Result<Kind> peek_kind() {
        if (colon_pending_) {
            colon_pending_ = false;
            skip_ws();
            if (pos_ == end_ || *pos_ != ':') return std::unexpected(colon_fault());
            ++pos_;
        }
        skip_ws();
        if (pos_ != end_) {
            const std::uint8_t k = KIND_OF[static_cast<unsigned char>(*pos_)];
            if (k != NOT_A_VALUE) return static_cast<Kind>(k);
        }
        return std::unexpected(value_fault());
    }

    // Scalars. Each expects the next value to be of its kind; any other kind
    // fails with "invalid type: {found}, expected {expected}".
    Status read_null(std::string_view expected);
    Result<bool> read_bool(std::string_view expected);
    Result<Number> read_number(std::string_view expected);
    // The decoded string; a view into the text or into the reader's own
    // buffer, valid until the next read.
    Result<std::string_view> read_string(std::string_view expected);

    // Objects: begin_object consumes "{" (or fails with "invalid type"); then
    // next_member returns true with the member's name (its value is read
    // next) or false after consuming "}".
    Status begin_object(std::string_view expected);
    Result<bool> next_member(Name& name);

    // Arrays: begin_array consumes "[", next_element returns true when a value
    // follows (read it next) or false after consuming "]".
    Status begin_array(std::string_view expected);
    Result<bool> next_element();

    // Reads the next value whole, checking it, and returns its bytes.
    Result<RawValue> capture();
    // Reads the next value and drops it.
    Status skip();

    // An enumeration member given by its texts, in index order. From the text
    // itself: a string, or an object {"<text>": null}; anything else fails
    // with "expected value". From a kept value: a string, or an object with
    // exactly one member whose value is null ("invalid value: map, expected
    // map with a single key" otherwise); anything else fails with
    // "invalid type: ..., expected string or map". An unknown text fails with
    // "unknown variant `{}`, expected one of `a`, `b`".
    Result<std::size_t> read_variant(std::span<const std::string_view> texts);

    // After the one top-level value: only white space may follow, else
    // "trailing characters".
    Status finish();

    // Where the reader stands (for a kept value: its fixed place).
    Anchor anchor() const;
    Position position() const { return anchor().position(); }

    // An error at the reader's place. (Errors are the rare path: kept out of
    // line so the reading loops stay small.)
    [[gnu::cold, gnu::noinline]] Error error(std::string message) const;
    [[gnu::cold, gnu::noinline]] Error error(const char* message) const;
    // An error at the next byte (for a kept value: its fixed place).
    [[gnu::cold, gnu::noinline]] Error peek_error(std::string message) const;
    [[gnu::cold, gnu::noinline]] Error peek_error(const char* message) const;
    // "invalid type: {what the next value is}, expected {expected}"; reads the
    // value to describe it.
    [[gnu::cold, gnu::noinline]] Error invalid_type(std::string_view expected);

private:
    // The kind of value each first byte begins, or NOT_A_VALUE.
    static constexpr std::uint8_t NOT_A_VALUE = 0xFF;
    static constexpr auto KIND_OF = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(NOT_A_VALUE);
        t['n'] = static_cast<std::uint8_t>(Kind::Null);
        t['t'] = t['f'] = static_cast<std::uint8_t>(Kind::Bool);
        t['"'] = static_cast<std::uint8_t>(Kind::String);
        t['['] = static_cast<std::uint8_t>(Kind::Array);
        t['{'] = static_cast<std::uint8_t>(Kind::Object);
        t['-'] = static_cast<std::uint8_t>(Kind::Number);
        for (int c = '0'; c <= '9'; ++c)
            t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(Kind::Number);
        return t;
    }();
    // The faults of peek_kind: a missing colon after a member name, no value.
    [[gnu::cold, gnu::noinline]] Error colon_fault() const;
    [[gnu::cold, gnu::noinline]] Error value_fault() const;
    Status take_colon();
    // The step to the next element of the open array or object: false after
    // consuming `close`.
    Result<bool> next_in(char close, const char* expected_comma, const char* eof_message);
    Status enter();
    Result<std::string_view> scan_string(bool keep);
    Result<std::string_view> scan_string_slow(bool keep);
    Result<Number> scan_number();
    Status scan_literal(std::string_view word);
    Status skip_value();
    Result<std::size_t> match_variant(std::string_view text,
                                      std::span<const std::string_view> texts);
    [[gnu::always_inline]] void skip_ws() {
        // Every white-space byte is at most a blank; most values and names
        // follow without any.
        if (pos_<end_&& static_cast<unsigned char>(*pos_)> ' ') [[likely]]
            return;
        // One blank, as after a colon.
        if (end_ - pos_ >= 2 && *pos_ == ' ' && static_cast<unsigned char>(pos_[1]) > ' ') {
            ++pos_;
            return;
        }
        pos_ = skip_white(pos_, end_);
    }
    // The first byte at or after `p` that is not white space.
    static const char* skip_white(const char* p, const char* end);
    int depth() const { return MAX_DEPTH - remaining_depth_; }

    const char* begin_;
    const char* pos_;
    const char* end_;
    int remaining_depth_ = MAX_DEPTH;
    bool fixed_ = false;
    bool colon_pending_ = false;
    bool kept_mode_ = false;
    bool last_string_escaped_ = false;
    Anchor fixed_at_;
    std::bitset<MAX_DEPTH + 2> first_;  // per open container: no element yet
    std::string scratch_;
};

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type_message(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value_message(std::string_view unexpected, std::string_view expected);
// "unknown variant `{text}`, expected one of `a`, `b`, `c`"
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> texts);
// Descriptions of values inside those messages.
std::string describe_string(std::string_view s);  // string "..."
std::string describe_number(const Number& n);     // integer `5`, floating point `1.5`

}  // namespace platform::json
