// Instants, civil time, local offsets and RFC 3339 text.
//
// The reader is lenient in the usual ways beyond strict RFC 3339: white space
// may stand before every number and before the offset, the date and time may
// be joined by 'T', 't' or a blank, "UTC" in any letter case may stand for
// the offset, the offset's minus may be U+2212, and trailing white space is
// ignored.
#include "platform/datetime/datetime.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

namespace platform::datetime {
namespace {

// Seconds in a civil day; offsets and second-of-day values are reduced modulo this, and a parsed
// offset must lie strictly within one day either side of UTC.
constexpr std::int64_t SECONDS_PER_DAY = 86'400;
constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
// Bounds on the years the RFC 3339 reader accepts, checked in resolve on both the local date and
// the resulting UTC date.
constexpr std::int64_t MIN_YEAR = -262'143;
constexpr std::int64_t MAX_YEAR = 262'142;

// Quotient rounded toward minus infinity (b > 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so a negative remainder means the quotient is one too
    // high: -1 / 86400 gives 0 with remainder -1, so this returns -1.
    std::int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}
// Always in [0, b) for b > 0: floor_mod(-1, 86400) is 86399.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Counts years from March so February, and any leap day, falls at the end of the year; this
    // keeps the month-to-day formula below linear.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                                   // [0, 399]
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
    // The 719468 shift puts 1970-01-01 at 0; for example 2000-03-01 gives era 5, yoe 0, doy 0, doe
    // 0, so 5 * 146097 - 719468 = 11017.
    return era * 146'097 + doe - 719'468;
}

struct Ymd {
    std::int64_t year;
    unsigned month, day;
};

// Inverse of days_from_civil; z = 0 traces to era 4, doe 135080, yoe 369, doy 306, mp 10, which
// gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
constexpr Ymd civil_from_days(std::int64_t z) {
    z += 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                       // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 belong to the March-based year before, so one is added back to reach the
    // calendar year.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects m in 1..12; any other value indexes outside DAYS.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr std::array<unsigned, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// ---- RFC 3339 reader -------------------------------------------------------

enum class Fault { TooShort, Invalid, TooLong, OutOfRange, Impossible, NotEnough };

constexpr std::string_view message(Fault f) {
    // Indexed by the Fault value, so the order here must match the enumerators' order.
    constexpr std::array<std::string_view, 6> TEXTS{
        "premature end of input",
        "input contains invalid characters",
        "trailing input",
        "input is out of range",
        "no possible date and time matching input",
        "input is not enough for unique date and time",
    };
    return TEXTS[static_cast<std::size_t>(f)];
}

template <typename T>
using Scan = std::expected<T, Fault>;

// Length in bytes of the Unicode white-space character at the front of s, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    // ASCII space, then tab through carriage return.
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 < 0x80 || s.size() < 2) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    if (s.size() < 3) return 0;
    const auto b2 = static_cast<unsigned char>(s[2]);
    // Decodes a three-byte UTF-8 sequence; cp is used only after the next line has checked the
    // lead and continuation bit patterns.
    const unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// At least `min` and at most `max` ASCII digits.
Scan<std::int64_t> number(std::string_view& s, std::size_t min, std::size_t max) {
    if (s.size() < min) return std::unexpected(Fault::TooShort);
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < max && i < s.size(); ++i) {
        if (!is_digit(s[i])) {
            if (i < min) return std::unexpected(Fault::Invalid);
            break;
        }
        // Guards long signed years, which are read with no digit limit, so too many digits read as
        // OutOfRange.
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, s[i] - '0', &n)) {
            return std::unexpected(Fault::OutOfRange);
        }
    }
    s.remove_prefix(i);
    return n;
}

// One numeric field after optional white space, checked against its range.
Scan<std::int64_t> field(std::string_view& s, std::int64_t lo, std::int64_t hi) {
    s = trim_start(s);
    auto v = number(s, 1, 2);
    // A failed read passes through with its own fault; only a parsed value outside [lo, hi]
    // becomes OutOfRange.
    if (v && (*v < lo || *v > hi)) return std::unexpected(Fault::OutOfRange);
    return v;
}

Scan<std::int64_t> year(std::string_view& s) {
    s = trim_start(s);
    Scan<std::int64_t> v;
    // A signed year may have any number of digits; an unsigned one at most four.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        const bool negative = s[0] == '-';
        s.remove_prefix(1);
        v = number(s, 1, std::numeric_limits<std::size_t>::max());
        if (v && negative) *v = -*v;
    } else {
        v = number(s, 1, 4);
    }
    // This first bound keeps the value within 32 bits; resolve later narrows it to
    // MIN_YEAR..MAX_YEAR.
    if (v && (*v < std::numeric_limits<std::int32_t>::min() ||
              *v > std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(Fault::OutOfRange);
    }
    return v;
}

Scan<void> literal(std::string_view& s, std::string_view x) {
    // Input shorter than the literal is TooShort rather than Invalid, so a truncated string
    // reports its premature end.
    if (s.size() < x.size()) return std::unexpected(Fault::TooShort);
    if (!s.starts_with(x)) return std::unexpected(Fault::Invalid);
    s.remove_prefix(x.size());
    return {};
}

// A separator: white space, then the literal.
Scan<void> separator(std::string_view& s, std::string_view x) {
    s = trim_start(s);
    return literal(s, x);
}

// ".digits": up to nine digits scaled to nanoseconds, further digits skipped.
Scan<std::int64_t> fraction(std::string_view& s) {
    // No fraction at all counts as zero nanoseconds, not as a fault.
    if (!s.starts_with('.')) return 0;
    s.remove_prefix(1);
    const std::size_t before = s.size();
    auto v = number(s, 1, 9);
    if (!v) return v;
    constexpr std::array<std::int64_t, 10> SCALE{
        0, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
    *v *= SCALE[before - s.size()];
    while (!s.empty() && is_digit(s[0])) s.remove_prefix(1);
    return v;
}

// "Z", "UTC" or a signed hh[:]mm; returns the offset in seconds east of UTC.
Scan<std::int64_t> offset(std::string_view& s) {
    s = trim_start(s);
    // "UTC" is tried before the one-letter forms; case is folded by hand for ASCII letters only.
    if (s.size() >= 3) {
        auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (upper(s[0]) == 'U' && upper(s[1]) == 'T' && upper(s[2]) == 'C') {
            s.remove_prefix(3);
            return 0;
        }
    }
    if (s.empty()) return std::unexpected(Fault::TooShort);
    if (s[0] == 'Z' || s[0] == 'z') {
        s.remove_prefix(1);
        return 0;
    }
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    } else if (s.starts_with("\u2212")) {
        negative = true;
        s.remove_prefix(3);
    } else {
        return std::unexpected(Fault::Invalid);
    }
    if (s.size() < 2) return std::unexpected(Fault::TooShort);
    if (!is_digit(s[0]) || !is_digit(s[1])) return std::unexpected(Fault::Invalid);
    // Hours are exactly two digits with no range check here; resolve rejects an offset of a day or
    // more.
    const std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    // Colons and white space may repeat in any mix between hours and minutes, so "+05 : 30" and
    // "+0530" both read as 19800 seconds.
    for (;;) {
        if (!s.empty() && s[0] == ':') {
            s.remove_prefix(1);
        } else if (std::size_t n = leading_space(s)) {
            s.remove_prefix(n);
        } else {
            break;
        }
    }
    if (s.size() < 2) return std::unexpected(Fault::TooShort);
    std::int64_t minutes = 0;
    // A leading minute digit of 6 to 9 is a well-formed but out-of-range value, so it reports
    // OutOfRange rather than Invalid.
    if (s[0] >= '0' && s[0] <= '5' && is_digit(s[1])) {
        minutes = (s[0] - '0') * 10 + (s[1] - '0');
    } else if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) {
        return std::unexpected(Fault::OutOfRange);
    } else {
        return std::unexpected(Fault::Invalid);
    }
    s.remove_prefix(2);
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    return negative ? -seconds : seconds;
}

struct Fields {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    // Seconds east of UTC, as offset() returns them.
    std::int64_t offset = 0;
};

// Both macros return a Scan's fault from the enclosing function, so each step of scan stops at the
// first failure.
#define TRY_INTO(dst, expr)                                  \
    do {                                                     \
        auto tried_ = (expr);                                \
        if (!tried_) return std::unexpected(tried_.error()); \
        dst = *tried_;                                       \
    } while (false)
#define TRY(expr)                                            \
    do {                                                     \
        auto tried_ = (expr);                                \
        if (!tried_) return std::unexpected(tried_.error()); \
    } while (false)

Scan<Fields> scan(std::string_view s) {
    Fields f;
    TRY_INTO(f.year, year(s));
    TRY(separator(s, "-"));
    TRY_INTO(f.month, field(s, 1, 12));
    TRY(separator(s, "-"));
    TRY_INTO(f.day, field(s, 1, 31));

    // The date-time joiner must follow the day at once; white space after it is allowed because
    // field trims before the hour.
    if (s.empty()) return std::unexpected(Fault::TooShort);
    if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return std::unexpected(Fault::Invalid);
    s.remove_prefix(1);

    TRY_INTO(f.hour, field(s, 0, 23));
    TRY(separator(s, ":"));
    TRY_INTO(f.minute, field(s, 0, 59));
    TRY(separator(s, ":"));
    // A leap second survives scanning and is folded into the nanoseconds by resolve.
    TRY_INTO(f.second, field(s, 0, 60));  // 60 is a leap second
    TRY_INTO(f.nanos, fraction(s));
    TRY_INTO(f.offset, offset(s));

    // Only white space may follow the offset.
    if (!trim_start(s).empty()) return std::unexpected(Fault::TooLong);
    return f;
}

#undef TRY
#undef TRY_INTO

Scan<Instant> resolve(const Fields& f) {
    // The offset is checked first, then the day against its month, then the year; the first
    // failing check decides which fault is reported.
    if (f.offset <= -SECONDS_PER_DAY || f.offset >= SECONDS_PER_DAY) {
        return std::unexpected(Fault::OutOfRange);
    }
    if (f.day > days_in_month(f.year, static_cast<unsigned>(f.month))) {
        return std::unexpected(Fault::Impossible);
    }
    if (f.year < MIN_YEAR || f.year > MAX_YEAR) return std::unexpected(Fault::OutOfRange);
    std::int64_t second = f.second;
    std::int64_t nanos = f.nanos;
    // A leap second becomes second 59 with nanos at or beyond one second, the form
    // format_rfc3339_utc writes back as :60.
    if (second == 60) {
        second = 59;
        nanos += NANOS_PER_SECOND;
    }
    const std::int64_t local = days_from_civil(f.year, f.month, f.day) * SECONDS_PER_DAY +
                               f.hour * 3600 + f.minute * 60 + second;
    const Instant utc{local - f.offset, static_cast<std::uint32_t>(nanos)};
    // The offset can move the instant across a year boundary, so the UTC year is checked too:
    // 262142-12-31T23:00-05:00 lands in 262143 and is refused.
    const std::int64_t y = to_civil(utc).year;
    if (y < MIN_YEAR || y > MAX_YEAR) return std::unexpected(Fault::OutOfRange);
    return utc;
}

// The canonical form, "YYYY-MM-DDTHH:MM:SS", an optional fraction and "Z" or
// "+HH:MM" / "-HH:MM", read at fixed places without the lenient scanner.
// Anything else, and any field out of its range, is left to the general
// reader (which also words the faults).
std::optional<Instant> canonical(std::string_view s) {
    const std::size_t n = s.size();
    // The shortest canonical form, "YYYY-MM-DDTHH:MM:SSZ", is 20 bytes, and p[19] is read below.
    if (n < 20) return std::nullopt;
    const char* p = s.data();
    bool ok = p[4] == '-' && p[7] == '-' && p[10] == 'T' && p[13] == ':' && p[16] == ':';
    const auto two = [&](std::size_t i) {
        // Unsigned subtraction makes any non-digit byte exceed 9, so one comparison catches it; ok
        // stays false from the first failure on.
        const unsigned a = static_cast<unsigned char>(p[i]) - '0';
        const unsigned b = static_cast<unsigned char>(p[i + 1]) - '0';
        ok = ok && a <= 9 && b <= 9;
        return static_cast<std::int64_t>(a * 10 + b);
    };
    const std::int64_t year = two(0) * 100 + two(2);
    const std::int64_t month = two(5), day = two(8), hour = two(11), minute = two(14),
                       second = two(17);
    if (!ok || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59 ||
        day > days_in_month(year, static_cast<unsigned>(month)))
        return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (p[i] == '.') {
        const std::size_t first = ++i;
        // Digits past the ninth are consumed but not added, so "0.1234567891" keeps 123456789 ns.
        for (; i < n && is_digit(p[i]); ++i)
            if (i - first < 9) nanos = nanos * 10 + (p[i] - '0');
        const std::size_t digits = i - first;
        if (digits == 0) return std::nullopt;
        // Pads to nanoseconds: ".5" has one digit, so nanos is multiplied by 10 eight times to
        // 500000000.
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset = 0;
    // The offset must end the string exactly; trailing text falls back to the lenient reader,
    // which reports it.
    if (i + 1 == n && p[i] == 'Z') {
        // UTC
    } else if (i + 6 == n && (p[i] == '+' || p[i] == '-') && p[i + 3] == ':') {
        const std::int64_t oh = two(i + 1), om = two(i + 4);
        // Offsets above 23:59 fall back to the general reader, which then words the fault.
        if (!ok || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (p[i] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t local =
        days_from_civil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
    return Instant{local - offset, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

std::expected<Instant, std::string_view> parse_rfc3339(std::string_view text) {
    // The fixed-position form is tried first; any string it declines goes through scan and
    // resolve, which give the fault text.
    if (const auto fast = canonical(text)) return *fast;
    const auto fields = scan(text);
    if (!fields) return std::unexpected(message(fields.error()));
    const auto instant = resolve(*fields);
    if (!instant) return std::unexpected(message(instant.error()));
    return *instant;
}

LocalInstant to_local(Instant t) {
    // The zone is read once, at the first conversion (call tzset() to read
    // a changed TZ again); re-reading it here would cost a system call per
    // row.
    static const bool zone_read = [] {
        tzset();
        return true;
    }();
    (void)zone_read;
    std::int32_t offset = 0;
    const auto secs = static_cast<time_t>(t.seconds);
    struct tm tm {};
    // tm_gmtoff is the zone's offset east of UTC at that instant; if the conversion fails the
    // offset stays 0.
    if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<std::int32_t>(tm.tm_gmtoff);
    return {t, offset};
}

Civil to_civil(Instant t, std::int64_t offset_seconds) {
    // Days and second of day of t + offset without overflowing the sum.
    std::int64_t days =
        floor_div(t.seconds, SECONDS_PER_DAY) + floor_div(offset_seconds, SECONDS_PER_DAY);
    std::int64_t sod =
        floor_mod(t.seconds, SECONDS_PER_DAY) + floor_mod(offset_seconds, SECONDS_PER_DAY);
    if (sod >= SECONDS_PER_DAY) {
        sod -= SECONDS_PER_DAY;
        ++days;
    }
    const Ymd ymd = civil_from_days(days);
    return Civil{ymd.year,
                 ymd.month,
                 ymd.day,
                 static_cast<unsigned>(sod / 3600),
                 static_cast<unsigned>(sod / 60 % 60),
                 static_cast<unsigned>(sod % 60),
                 t.nanos};
}

Instant from_civil(const Civil& c) {
    // Out-of-range months roll into the year: month 13 becomes January of the next year, month 0
    // December of the one before; days past the month's end simply carry on into later months.
    const std::int64_t months = static_cast<std::int64_t>(c.month) - 1;
    const std::int64_t year = c.year + floor_div(months, 12);
    const std::int64_t month = floor_mod(months, 12) + 1;
    const std::int64_t days =
        days_from_civil(year, month, 1) + static_cast<std::int64_t>(c.day) - 1;
    const std::int64_t secs = days * SECONDS_PER_DAY + static_cast<std::int64_t>(c.hour) * 3600 +
                              static_cast<std::int64_t>(c.minute) * 60 +
                              static_cast<std::int64_t>(c.second);
    return {secs, c.nanos};
}

std::string format_rfc3339_utc(Instant t) {
    Civil c = to_civil(t);
    std::uint32_t nanos = c.nanos;
    // Values of one second or more in nanos mark a leap second, as resolve produces.
    if (nanos >= NANOS_PER_SECOND) {  // a leap second is written as :60
        nanos -= NANOS_PER_SECOND;
        c.second += 1;
    }
    char buf[96];
    int n = 0;
    if (c.year >= 0 && c.year <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
    } else {
        // Width 5 counts the sign, so year -1 prints as "-0001" and 10000 as "+10000".
        n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
    }
    n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day, c.hour,
                       c.minute, c.second);
    if (nanos != 0) {
        // The shortest of three, six or nine fraction digits that is exact is written: 500000000
        // ns prints ".500".
        if (nanos % 1'000'000 == 0) {
            n += std::snprintf(buf + n, sizeof buf - n, ".%03u", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            n += std::snprintf(buf + n, sizeof buf - n, ".%06u", nanos / 1'000);
        } else {
            n += std::snprintf(buf + n, sizeof buf - n, ".%09u", nanos);
        }
    }
    std::string out(buf, static_cast<std::size_t>(n));
    out += "+00:00";
    return out;
}

Duration difference(Instant a, Instant b) {
    std::int64_t secs = 0;
    if (__builtin_sub_overflow(a.seconds, b.seconds, &secs)) {
        // Only reachable with instants far outside the readable years.
        return {a.seconds > b.seconds ? std::numeric_limits<std::int64_t>::max()
                                      : std::numeric_limits<std::int64_t>::min(),
                0};
    }
    // After carrying whole seconds, the two parts are given the same sign: a = {5, 100} and b =
    // {3, 900000000} give 2 s and -899999900 ns, adjusted to 1 s and 100000100 ns.
    std::int64_t nanos = static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos);
    secs += nanos / NANOS_PER_SECOND;
    nanos %= NANOS_PER_SECOND;
    if (secs > 0 && nanos < 0) {
        --secs;
        nanos += NANOS_PER_SECOND;
    } else if (secs < 0 && nanos > 0) {
        ++secs;
        nanos -= NANOS_PER_SECOND;
    }
    return {secs, nanos};
}

Instant now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Flooring keeps nanos in [0, 1e9) even for times before the epoch, matching the Instant form
    // used above.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return {secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

}  // namespace platform::datetime
