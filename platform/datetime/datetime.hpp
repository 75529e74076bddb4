#pragma once
// Instants in UTC with nanoseconds, local instants, RFC 3339 reading and text.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::datetime {

// A point in time: seconds since 1970-01-01T00:00:00Z plus nanoseconds
// (0 to 999,999,999; a leap second read from text keeps up to 1,999,999,999).
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// An instant together with the local zone's UTC offset valid at that instant,
// fixed when the value was made.
struct LocalInstant {
    Instant utc;
    std::int32_t offset_seconds = 0;
    friend auto operator<=>(const LocalInstant&, const LocalInstant&) = default;
};

// Broken-down civil time (proleptic Gregorian).
struct Civil {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
};

// Reads an RFC 3339 date and time (with the relaxed forms documented in the
// source). On failure returns one of the six fixed messages:
// "premature end of input", "input contains invalid characters",
// "trailing input", "input is out of range",
// "no possible date and time matching input",
// "input is not enough for unique date and time".
std::expected<Instant, std::string_view> parse_rfc3339(std::string_view text);

// The instant held with the system zone's offset at that instant.
LocalInstant to_local(Instant t);

// Civil time of an instant shifted by an offset in seconds.
Civil to_civil(Instant t, std::int64_t offset_seconds = 0);
// Inverse of to_civil for offset 0 (fields need not be normalised).
Instant from_civil(const Civil& c);

// RFC 3339 text in UTC with offset "+00:00": no fraction when the nanoseconds
// are 0, else 3, 6 or 9 digits, whichever is the shortest exact one.
std::string format_rfc3339_utc(Instant t);

// Signed difference a - b as whole seconds (truncated toward zero) plus the
// remaining nanoseconds with the same sign.
struct Duration {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
};
Duration difference(Instant a, Instant b);

// The current time.
Instant now();

}  // namespace platform::datetime
