/*
 * Reads JSON text in a pull style. A caller asks for the kind of the next value, then either reads
 * a scalar or opens an object or array and loops on next_member or next_element until they return
 * false. skip, capture and rewind handle values it does not want now. Strings without escapes come
 * back as views into the input, while decoded strings live in scratch_ and stay valid only until
 * the next string is scanned with keep set. remaining_depth_ bounds nesting, first_ remembers per
 * level whether a comma is due, and colon_pending_ marks a member name whose value has not been
 * read yet. Errors carry a line and column worked out from the text only when the error is built.
 */
#include "platform/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {

namespace {

constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_NUMBER = "invalid number";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a number beyond the range of a double: whether it is too large (rather
// than too small), told by the power of ten of its first significant digit
// once the exponent is applied. The exponent's sign alone does not tell it:
// 1000…0e-10 can be too large and 0.000…1e50 too small.
bool beyond_double_max(std::string_view number) {
    // A number accepted by scan_number always has a character after e or E, so number[e + 1] stays
    // in bounds.
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        const bool minus = number[e + 1] == '-';
        // The loop passes over the sign and adds only digits; it stops growing past a billion,
        // already far beyond any double exponent.
        for (const char c : number.substr(e + 1)) {
            if (is_digit(c) && exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (minus) exponent = -exponent;
    }
    // The first byte that is neither sign, zero nor point is the leading significant digit.
    const std::size_t first = mantissa.find_first_not_of("-0.");
    if (first == std::string_view::npos) return false;  // a zero
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    // Power of ten of the leading digit: for "0.00123e5", first is 4 and point 1, so place is -3;
    // adding 5 gives 2, and 123 is indeed too large. For "12.5", first 0 and point 2 give place 1.
    const long place =
        first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
    // Called only after a read out of range, so a leading digit at 10^0 or above means overflow
    // and anything below means underflow.
    return place + exponent >= 0;
}

// Callers treat -1 as not a hex digit; decode_escapes relies on its input having been checked
// already.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shortest round-trip text of a finite double, laid out with a decimal point
// or an exponent the way the error descriptions write numbers (1.5, 1000000.0,
// 1e300, 1.5e-7).
std::string float_text(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    // fmt's "{}" gives the shortest digits that read back, in plain or
    // exponent form ("1.5", "1e+16", "1.5e-07"); take digits and exponent.
    const std::string shortest = fmt::format("{}", f);
    std::string out;
    std::size_t i = 0;
    // The sign goes to the output first, so the digit work below sees only a magnitude; a text
    // "-0" ends as "-0.0" through the empty-digits case.
    if (shortest[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    const std::size_t e = std::min(shortest.find('e'), shortest.size());
    const std::string mantissa = shortest.substr(i, e - i);
    // The exponent text may carry a sign, which std::stoi accepts: "+16" gives 16.
    const int exp10 = e < shortest.size() ? std::stoi(shortest.substr(e + 1)) : 0;
    const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // For "1.5e-07": dot 1, exp10 -7, digits "15", so point is -6.
    int point = static_cast<int>(dot) + exp10;  // digits before the decimal point
    std::size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0') ++lead;
    // Leading zeros are dropped and the point moves left with them: "0.00015" has dot 1 and digits
    // "000015", which become "15" with point -3.
    digits.erase(0, lead);
    point -= static_cast<int>(lead);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return out + "0.0";
    const int exp = point - 1;
    const int length = static_cast<int>(digits.size());
    const int kk = exp + 1;  // position of the decimal point
    // Whole numbers of up to 16 digits are written out with zero padding and ".0": digits "1" with
    // kk 7 give "1000000.0".
    if (exp >= 0 && kk >= length && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// The end of the run of plain string bytes at `p`: printable ASCII other
// than the quote and the backslash. Sixteen bytes at a time where the
// machine has SSE2 (a signed compare below 0x20 also catches every byte of
// 0x80 and above), eight at a time otherwise.
const char* plain_run(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                         _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(hit);
        // Bit k of the mask is set for a hit at byte k, so the count of trailing zeros is the
        // offset of the first hit among these sixteen bytes.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        // XOR turns each quote or backslash byte into zero; (x - ones) & ~x then sets the high bit
        // of every zero byte.
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t slash = w ^ (ones * '\\');
        const std::uint64_t hit =
            ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
        // On any flagged word the fast loop is left and the byte loop finds the exact position.
        if (hit & highs) break;
        p += 8;
    }
#endif
    // Handles the tail shorter than one block and, after a flagged block, finds the exact first
    // special byte.
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    return p;
}

}  // namespace

// Counts newlines from base up to at, so each call walks the text from its start. The column is
// the byte count since the last newline, so a multibyte character counts once per byte. A null
// base gives the default Position.
Position Anchor::position() const {
    Position p;
    if (base == nullptr) return p;
    const char* line_start = base;
    for (const char* c = base; c < at; ++c) {
        if (*c == '\n') {
            ++p.line;
            line_start = c + 1;
        }
    }
    p.column = static_cast<std::uint32_t>(at - line_start);
    return p;
}

std::string Error::text() const {
    return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// Example: invalid_type_message("null", "a string") gives "invalid type: null, expected a string";
// invalid_value_message has the same shape.
std::string invalid_type_message(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value_message(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string describe_string(std::string_view s) { return "string " + text::quoted(s); }

// Integers are shown as read, while doubles go through float_text, so 1e300 is described as
// floating point `1e300`.
std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::Type::U64:
            return fmt::format("integer `{}`", n.u);
        case Number::Type::I64:
            return fmt::format("integer `{}`", n.i);
        case Number::Type::F64:
            return fmt::format("floating point `{}`", float_text(n.f));
    }
    // Reached only for a type outside the three cases; the description is then empty.
    return {};
}

// Rebuilds the unescaped name in scratch and returns a view of it, so the view lasts only until
// scratch changes.
std::string_view Name::decode_escapes(std::string& scratch) const {
    // The name was checked when it was read, so the escapes are well-formed.
    scratch.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\') {
            scratch.push_back(c);
            continue;
        }
        // i moves onto the escape letter, so the loop's ++i resumes after it.
        const char e = raw[++i];
        switch (e) {
            case 'b':
                scratch.push_back('\b');
                break;
            case 'f':
                scratch.push_back('\f');
                break;
            case 'n':
                scratch.push_back('\n');
                break;
            case 'r':
                scratch.push_back('\r');
                break;
            case 't':
                scratch.push_back('\t');
                break;
            case 'u': {
                auto hex4 = [&](std::size_t at) {
                    char32_t v = 0;
                    for (std::size_t k = 0; k < 4; ++k)
                        v = (v << 4) | static_cast<char32_t>(hex_value(raw[at + k]));
                    return v;
                };
                char32_t cp = hex4(i + 1);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const char32_t low = hex4(i + 3);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                text::append_utf8(scratch, cp);
                break;
            }
            default:
                scratch.push_back(e);
                break;  // " \ /
        }
    }
    return scratch;
}

// Returns the first byte at or after p that is not space, newline, tab or carriage return, or end.
const char* Reader::skip_white(const char* p, const char* end) {
#if defined(__SSE2__)
    // Indentation comes in runs: sixteen bytes at a time.
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i white = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        // The white mask is inverted within its sixteen bits, so the lowest set bit marks the
        // first other byte.
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
        if (other != 0) return p + __builtin_ctz(other);
        p += 16;
    }
#endif
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    return p;
}

Reader::Reader(std::string_view text)
    : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

// A reader over a captured value reads the fragment from its own start, while anchor and peek
// errors point at the anchor it was given, not inside the fragment.
Reader::Reader(RawValue value, Anchor at)
    : begin_(value.text.data()),
      pos_(value.text.data()),
      end_(value.text.data() + value.text.size()),
      fixed_(true),
      fixed_at_(at) {}

Anchor Reader::anchor() const { return fixed_ ? fixed_at_ : Anchor{begin_, pos_}; }

Error Reader::error(std::string message) const { return Error{std::move(message), position()}; }

Error Reader::error(const char* message) const { return error(std::string(message)); }

Error Reader::peek_error(const char* message) const { return peek_error(std::string(message)); }

// The byte at pos_ is reported by placing the anchor one past it, so input "x" with pos_ at 0
// gives column 1; at end of input the anchor stays at end.
Error Reader::peek_error(std::string message) const {
    if (fixed_) return Error{std::move(message), fixed_at_.position()};
    const char* at = pos_ < end_ ? pos_ + 1 : end_;
    return Error{std::move(message), Anchor{begin_, at}.position()};
}

Status Reader::take_colon() {
    // Cleared before checking, so a failed colon does not leave it set.
    colon_pending_ = false;
    skip_ws();
    if (pos_ == end_) return std::unexpected(peek_error(EOF_OBJECT));
    if (*pos_ != ':') return std::unexpected(peek_error("expected `:`"));
    ++pos_;
    return {};
}

// These two pick the end-of-input message when nothing is left, else the message for a wrong byte.
Error Reader::colon_fault() const { return peek_error(pos_ == end_ ? EOF_OBJECT : "expected `:`"); }

Error Reader::value_fault() const { return peek_error(pos_ == end_ ? EOF_VALUE : EXPECTED_VALUE); }

// Precondition: pos_ is on the first byte of word, already matched by the caller. On a wrong byte,
// pos_ is left just past it.
Status Reader::scan_literal(std::string_view word) {
    // The first byte was peeked already.
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (pos_ == end_) return std::unexpected(error(EOF_VALUE));
        if (*pos_++ != word[k]) return std::unexpected(error("expected ident"));
    }
    return {};
}

// Most strings are plain (no escapes, ASCII) and end at their first
// special byte: taken here without setting up the general scan.
inline Result<std::string_view> Reader::scan_string(bool keep) {
    // pos_ is on the opening quote. A run ending at a quote is the whole string: a view into the
    // input with no escapes.
    const char* start = pos_ + 1;
    const char* q = plain_run(start, end_);
    if (q < end_ && *q == '"') [[likely]] {
        last_string_escaped_ = false;
        pos_ = q + 1;
        return std::string_view(start, static_cast<std::size_t>(q - start));
    }
    // Anything else (an escape, a control or non-ASCII byte, end of input) restarts from the
    // opening quote in the general scan.
    return scan_string_slow(keep);
}

// With keep false the string is only checked, and the raw text between the quotes is returned
// escapes and all. With keep true an escaped string is decoded into scratch_, and the view points
// there until the next kept scan.
Result<std::string_view> Reader::scan_string_slow(bool keep) {
    ++pos_;  // opening quote
    const char* start = pos_;
    bool escaped = false;
    last_string_escaped_ = false;
    if (keep) scratch_.clear();
    const char* run = start;  // start of the bytes not yet copied to scratch_
    while (true) {
        pos_ = plain_run(pos_, end_);
        if (pos_ == end_) return std::unexpected(error(EOF_STRING));
        const unsigned char c = static_cast<unsigned char>(*pos_);
        if (c == '"') {
            std::string_view result;
            // Without escapes the input already holds the text, so nothing is copied even when
            // keep is set.
            if (escaped && keep) {
                scratch_.append(run, pos_);
                result = scratch_;
            } else {
                result = std::string_view(start, static_cast<std::size_t>(pos_ - start));
            }
            ++pos_;
            return result;
        }
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(
                error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // A non-ASCII byte must start a well-formed UTF-8 sequence, which is stepped over whole; a
        // length of 0 refuses it.
        if (c >= 0x80) {
            const std::size_t n = text::utf8_sequence_length(
                std::string_view(pos_, static_cast<std::size_t>(end_ - pos_)), 0);
            if (n == 0) {
                ++pos_;
                return std::unexpected(error("invalid unicode code point"));
            }
            pos_ += n;
            continue;
        }
        // Backslash escape.
        if (keep) scratch_.append(run, pos_);
        escaped = true;
        last_string_escaped_ = true;
        ++pos_;
        if (pos_ == end_) return std::unexpected(error(EOF_STRING));
        const char e = *pos_++;
        char32_t cp = 0;
        switch (e) {
            case '"':
                cp = '"';
                break;
            case '\\':
                cp = '\\';
                break;
            case '/':
                cp = '/';
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'n':
                cp = '\n';
                break;
            case 'r':
                cp = '\r';
                break;
            case 't':
                cp = '\t';
                break;
            case 'u': {
                auto hex4 = [&]() -> Result<char32_t> {
                    // With fewer than four bytes left, the scan ends at end of input with the EOF
                    // message.
                    if (end_ - pos_ < 4) {
                        pos_ = end_;
                        return std::unexpected(error(EOF_STRING));
                    }
                    char32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(*pos_++);
                        if (h < 0) return std::unexpected(error("invalid escape"));
                        v = (v << 4) | static_cast<char32_t>(h);
                    }
                    return v;
                };
                auto first = hex4();
                if (!first) return std::unexpected(first.error());
                cp = *first;
                // A low half with no high half before it is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ == end_) return std::unexpected(error(EOF_STRING));
                    if (*pos_ != '\\' || end_ - pos_ < 2 || pos_[1] != 'u') {
                        ++pos_;
                        return std::unexpected(error("unexpected end of hex escape"));
                    }
                    pos_ += 2;
                    auto second = hex4();
                    if (!second) return std::unexpected(second.error());
                    // The second half must be a low surrogate; the pair combines as 0x10000 +
                    // (high - 0xD800) * 1024 + (low - 0xDC00).
                    if (*second < 0xDC00 || *second > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                break;
            }
            default:
                return std::unexpected(error("invalid escape"));
        }
        if (keep) text::append_utf8(scratch_, cp);
        // Copying resumes after the escape.
        run = pos_;
    }
}

// pos_ is on the number's first byte. Integers give U64 or I64; a fraction, an exponent or more
// than 64 bits of digits gives F64. n.text keeps the exact text read.
Result<Number> Reader::scan_number() {
    // One pass: the syntax is checked while the digits are gathered, so a
    // number with few digits and a small power of ten gets its double from
    // one exact operation without a second look at the text.
    const char* start = pos_;
    const char* p = pos_;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_) {
        pos_ = p;
        return std::unexpected(error(EOF_VALUE));
    }
    std::uint64_t significand = 0;
    bool overflow = false;
    int gathered = 0;  // digits in `significand`, leading zeros included
    // Adds the digits from `q` on to the significand and returns their end;
    // `overflow` once the significand passes 64 bits (nineteen digits always
    // fit, so the checked way is taken only after a long run).
    const auto gather = [&](const char* q) {
        const char* b = q;
        std::uint64_t v = significand;
        unsigned d;
        // The unsigned subtraction makes every non-digit byte compare above 9, so one test stops
        // the loop.
        while (q < end_ && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) <= 9) {
            v = v * 10 + d;
            ++q;
        }
        // Nineteen digits in all cannot pass 2^64 (about 1.8e19), so the unchecked sum is kept.
        // Otherwise the run is summed again from b with overflow checks, and significand keeps its
        // last value that fit.
        if (gathered + (q - b) <= 19) {
            significand = v;
        } else {
            for (const char* c = b; c < q; ++c) {
                std::uint64_t next;
                overflow = overflow || __builtin_mul_overflow(significand, 10, &next) ||
                           __builtin_add_overflow(next, static_cast<unsigned>(*c - '0'), &next);
                if (!overflow) significand = next;
            }
        }
        // gathered counts every digit seen, including those after an overflow, so any later run
        // also takes the checked way.
        gathered += static_cast<int>(q - b);
        return q;
    };
    const char first = *p++;
    // A leading zero may not be followed by another digit ("01" is refused), and its value 0 needs
    // no gathering.
    if (first == '0') {
        if (p < end_ && is_digit(*p)) {
            pos_ = p;
            return std::unexpected(peek_error(INVALID_NUMBER));
        }
    } else if (is_digit(first)) {
        // gather restarts at the first digit so that it enters the significand.
        p = gather(p - 1);
    } else {
        pos_ = p;
        return std::unexpected(error(INVALID_NUMBER));
    }
    // An integer too large for 64 bits is read as a double.
    bool is_float = overflow;
    int exp10 = 0;  // scale of the gathered digits
    if (p < end_ && *p == '.') {
        is_float = true;
        ++p;
        if (p == end_ || !is_digit(*p)) {
            pos_ = p;
            return std::unexpected(peek_error(p == end_ ? EOF_VALUE : INVALID_NUMBER));
        }
        const char* e = gather(p);
        // Fraction digits join the significand and scale it down: "12.34" gives 1234 with exp10
        // -2.
        exp10 = -static_cast<int>(e - p);
        p = e;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        is_float = true;
        ++p;
        bool negative_exponent = false;
        // The exponent sign is optional; only '-' makes it negative.
        if (p < end_ && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
        if (p == end_) {
            pos_ = p;
            return std::unexpected(error(EOF_VALUE));
        }
        if (!is_digit(*p)) {
            // pos_ goes past the byte that is not a digit.
            pos_ = p + 1;
            return std::unexpected(error(INVALID_NUMBER));
        }
        int e = 0;
        // Accumulation stops once the exponent reaches 100000, keeping it inside int; such
        // exponents miss the fast path anyway and go to from_chars.
        for (; p < end_ && is_digit(*p); ++p)
            if (e < 100000) e = e * 10 + (*p - '0');
        exp10 += negative_exponent ? -e : e;
    }
    pos_ = p;
    Number n;
    n.text = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    if (!is_float) {
        // Non-negative integers are always U64, even above the signed range.
        if (!negative) {
            n.type = Number::Type::U64;
            n.u = significand;
            return n;
        }
        // "-0" and magnitudes beyond the signed range are fractional numbers.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            n.type = Number::Type::I64;
            n.i = static_cast<std::int64_t>(0 - significand);
            return n;
        }
        n.type = Number::Type::F64;
        // "-0" gives -0.0 here.
        n.f = -static_cast<double>(significand);
        return n;
    }
    n.type = Number::Type::F64;
    // Both operands exact (digits below 2^53, a power of ten up to 1e22):
    // the one rounding of the division or product is the correct one.
    static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // For "1.5" this is 15 / 10; for "12e3" it is 12 * 1000.
    if (!overflow && significand <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
        const double v = static_cast<double>(significand);
        const double scaled = exp10 < 0 ? v / POW10[-exp10] : v * POW10[exp10];
        n.f = negative ? -scaled : scaled;
        return n;
    }
    double value = 0.0;
    // Every other case parses the whole text again, sign included.
    const auto [ptr, ec] = std::from_chars(start, pos_, value);
    if (ec == std::errc::result_out_of_range) {
        // An overflow is refused, an underflow reads as zero.
        if (beyond_double_max(std::string_view(start, static_cast<std::size_t>(pos_ - start))))
            return std::unexpected(error("number out of range"));
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != pos_) {
        return std::unexpected(error(INVALID_NUMBER));
    }
    n.f = value;
    return n;
}

// Called with pos_ on '[' or '{'. Each open level takes one from remaining_depth_, which next_in
// or read_variant gives back on the closing bracket; reaching zero refuses the value. The new
// level's first_ flag is set so its first item needs no comma.
Status Reader::enter() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    ++pos_;
    first_[static_cast<std::size_t>(depth())] = true;
    return {};
}

// Consumes one whole value of any kind, recursing into arrays and objects; nesting is bounded by
// enter's depth check.
Status Reader::skip_value() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::Null:
            return scan_literal("null");
        case Kind::Bool:
            // The first byte tells true from false.
            return scan_literal(*pos_ == 't' ? "true" : "false");
        case Kind::Number: {
            auto n = scan_number();
            if (!n) return std::unexpected(n.error());
            return {};
        }
        case Kind::String: {
            auto s = scan_string(false);
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case Kind::Array: {
            if (auto s = enter(); !s) return s;
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto s = skip_value(); !s) return s;
            }
        }
        case Kind::Object: {
            if (auto s = enter(); !s) return s;
            Name name;
            while (true) {
                auto more = next_member(name);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto s = skip_value(); !s) return s;
            }
        }
    }
    return {};
}

// Consumes a scalar to describe it: expecting "a string" on 5 gives "invalid type: integer `5`,
// expected a string". Arrays and objects are named but not consumed. A malformed scalar returns
// its own syntax error instead.
Error Reader::invalid_type(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return kind.error();
    std::string what;
    switch (*kind) {
        case Kind::Null:
            if (auto s = scan_literal("null"); !s) return s.error();
            what = "null";
            break;
        case Kind::Bool: {
            const bool t = *pos_ == 't';
            if (auto s = scan_literal(t ? "true" : "false"); !s) return s.error();
            what = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::Number: {
            auto n = scan_number();
            if (!n) return n.error();
            what = describe_number(*n);
            break;
        }
        case Kind::String: {
            // keep is set so the message shows the decoded text.
            auto s = scan_string(true);
            if (!s) return s.error();
            what = describe_string(*s);
            break;
        }
        case Kind::Array:
            what = "sequence";
            break;
        case Kind::Object:
            what = "map";
            break;
    }
    return error(invalid_type_message(what, expected));
}

// Each read function checks the peeked kind first, so a wrong kind yields an invalid type error
// rather than a syntax error.
Status Reader::read_null(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Null) return std::unexpected(invalid_type(expected));
    return scan_literal("null");
}

Result<bool> Reader::read_bool(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Bool) return std::unexpected(invalid_type(expected));
    const bool t = *pos_ == 't';
    if (auto s = scan_literal(t ? "true" : "false"); !s) return std::unexpected(s.error());
    return t;
}

Result<Number> Reader::read_number(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Number) return std::unexpected(invalid_type(expected));
    return scan_number();
}

Result<std::string_view> Reader::read_string(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::String) return std::unexpected(invalid_type(expected));
    return scan_string(true);
}

Status Reader::begin_object(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Object) return std::unexpected(invalid_type(expected));
    return enter();
}

Status Reader::begin_array(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Array) return std::unexpected(invalid_type(expected));
    return enter();
}

// Moves to the next item of the innermost array or object. On the closing bracket it consumes it,
// gives back the depth taken by enter and returns false. Otherwise it consumes the comma before
// every item but the first and returns true with pos_ on the item. "[1,]" fails with trailing
// comma at the ']'.
Result<bool> Reader::next_in(char close, const char* expected_comma, const char* eof_message) {
    // level is read before anything changes depth, so it names the level being walked.
    const auto level = static_cast<std::size_t>(depth());
    skip_ws();
    if (pos_ == end_) return std::unexpected(peek_error(eof_message));
    if (*pos_ == close) {
        ++pos_;
        ++remaining_depth_;
        return false;
    }
    if (first_[level]) {
        first_[level] = false;
    } else {
        if (*pos_ != ',') return std::unexpected(peek_error(expected_comma));
        ++pos_;
        skip_ws();
    }
    if (pos_ == end_) return std::unexpected(peek_error(EOF_VALUE));
    if (*pos_ == close) return std::unexpected(peek_error("trailing comma"));
    return true;
}

Result<bool> Reader::next_member(Name& name) {
    if (colon_pending_) {
        // The previous member's value was never read: drop it.
        if (auto s = skip_value(); !s) return std::unexpected(s.error());
    }
    auto more = next_in('}', "expected `,` or `}`", EOF_OBJECT);
    if (!more || !*more) return more;
    // The name is scanned without decoding, so name.raw holds the text between the quotes as
    // written in the input, and name.escaped says whether it needs decoding. The colon is left
    // unread, and colon_pending_ marks that.
    if (*pos_ != '"') return std::unexpected(peek_error("key must be a string"));
    auto text = scan_string(false);
    if (!text) return std::unexpected(text.error());
    name.raw = *text;
    name.escaped = last_string_escaped_;
    colon_pending_ = true;
    return true;
}

Result<bool> Reader::next_element() { return next_in(']', "expected `,` or `]`", EOF_LIST); }

// The span starts where peek_kind left pos_, on the value's first byte, and ends after skip_value,
// so it holds exactly the value's text.
Result<RawValue> Reader::capture() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    const char* start = pos_;
    if (auto s = skip_value(); !s) return std::unexpected(s.error());
    return RawValue{std::string_view(start, static_cast<std::size_t>(pos_ - start)), *kind};
}

Status Reader::skip() { return skip_value(); }

// Restores the position and depth saved in the mark; a pending colon is dropped.
void Reader::rewind(Mark m) {
    pos_ = m.pos;
    remaining_depth_ = m.remaining_depth;
    colon_pending_ = false;
}

// Only whitespace may follow the top-level value.
Status Reader::finish() {
    skip_ws();
    if (pos_ != end_) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// Example: text "x" with texts a and b gives "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant_message(std::string_view text,
                                    std::span<const std::string_view> texts) {
    std::string list;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) list += ", ";
        list += fmt::format("`{}`", texts[i]);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

// Linear search; the index of the first equal entry is returned.
Result<std::size_t> Reader::match_variant(std::string_view text,
                                          std::span<const std::string_view> texts) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return i;
    return std::unexpected(error(unknown_variant_message(text, texts)));
}

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> texts) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::String) {
        auto s = scan_string(true);
        if (!s) return std::unexpected(s.error());
        return match_variant(*s, texts);
    }
    // When kept_semantics() is false, the object's single member is read key by key without
    // next_member: the name is matched before the colon is taken, and the object must close right
    // after the null.
    if (!kept_semantics()) {
        if (*kind != Kind::Object) return std::unexpected(peek_error(EXPECTED_VALUE));
        // {"<text>": null}
        if (auto s = enter(); !s) return std::unexpected(s.error());
        skip_ws();
        auto text = read_string("variant identifier");
        if (!text) return std::unexpected(text.error());
        auto index = match_variant(*text, texts);
        if (!index) return index;
        if (auto s = take_colon(); !s) return std::unexpected(s.error());
        if (auto s = read_null("unit variant"); !s) return std::unexpected(s.error());
        skip_ws();
        if (pos_ == end_) return std::unexpected(error(EOF_OBJECT));
        if (*pos_ != '}') return std::unexpected(error(EXPECTED_VALUE));
        // Closing by hand gives back the depth taken by enter, as next_in does.
        ++pos_;
        ++remaining_depth_;
        return index;
    }
    if (*kind != Kind::Object) return std::unexpected(invalid_type("string or map"));
    // A kept object: exactly one member, whose value is null.
    auto not_single = [&] {
        return std::unexpected(error(invalid_value_message("map", "map with a single key")));
    };
    // Here the object must hold exactly one member. An empty object or a second member fails as
    // not a single-key map, and that check comes before the name is matched.
    if (auto s = enter(); !s) return std::unexpected(s.error());
    Name name;
    auto more = next_member(name);
    if (!more) return std::unexpected(more.error());
    if (!*more) return not_single();
    std::string decoded;
    const std::string text(name.decode(decoded));
    // The value is captured rather than read, so the member count is checked before its contents.
    auto value = capture();
    if (!value) return std::unexpected(value.error());
    auto again = next_member(name);
    if (!again) return std::unexpected(again.error());
    if (*again) return not_single();
    auto index = match_variant(text, texts);
    if (!index) return index;
    // A second reader checks that the captured value is null. Its peek errors point at this
    // reader's anchor, just after the closed object.
    Reader inner(*value, anchor());
    if (auto s = inner.read_null("unit variant"); !s) return std::unexpected(s.error());
    return index;
}

}  // namespace platform::json
