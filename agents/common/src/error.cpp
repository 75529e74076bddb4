/*
 * Builds the display, debug and source texts of a QuillcastError. The index of the active variant
 * picks a row of KINDS for the name and prefix. One `held` overload per held type turns the value
 * into a Held record. display() joins the prefix with the held display text, debug() wraps the
 * held debug text in the name, and source() exposes the held display text only for the three
 * variants that wrap another error. KINDS must follow the variant's declaration order, since the
 * index alone selects the row.
 */
#include "agents/common/src/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "platform/text/quote.hpp"

namespace quillcast::common {

std::string TomlParseError::text() const {
    return fmt::format("{} (error occurred at line {}, column {})", description, line, column);
}

namespace {

using Q = QuillcastError;

struct Kind {
    std::string_view name;
    std::string_view prefix;
};

// One row per variant, in declaration order.
constexpr std::array<Kind, std::variant_size_v<Q::Variant>> KINDS{{
    {"ConfigError", "Configuration error: "},
    {"RabbitMQError", "RabbitMQ error: "},
    {"WebSocketError", "WebSocket error: "},
    {"SerializationError", "Serialization error: "},
    {"TomlError", "TOML parse error: "},
    {"IoError", "IO error: "},
    {"AsyncError", "Async error: "},
    {"HealthCheckError", "Health check failed: "},
    {"ProcessingError", "Message processing error: "},
    {"ChannelError", "Channel error: "},
    {"Other", "Unknown error: "},
}};

// An error_code with value 2 gives "<its message> (os error 2)".
std::string io_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// is_source is true only for held values that are themselves errors (JSON, TOML, OS), not for
// plain message strings.
struct Held {
    std::string display;
    std::string debug;
    bool is_source;
};

// Covers the eight string-holding variants: the debug text is the quoted string, and source()
// reports nothing for them.
Held held(const std::string& s) { return {s, platform::text::quoted(s), false}; }
Held held(const platform::json::Error& e) {
    return {e.text(),
            fmt::format("Error {{ message: {}, line: {}, column: {} }}",
                        platform::text::quoted(e.message), e.position.line, e.position.column),
            true};
}
Held held(const TomlParseError& e) {
    return {e.text(),
            fmt::format("TomlParseError {{ description: {}, line: {}, column: {} }}",
                        platform::text::quoted(e.description), e.line, e.column),
            true};
}
Held held(const std::error_code& ec) {
    return {io_text(ec),
            fmt::format("Os {{ code: {}, message: {} }}", ec.value(),
                        platform::text::quoted(ec.message())),
            true};
}

Held held_of(const Q::Variant& v) {
    // The overload is chosen by the alternative's `value` type, so a new variant whose value type
    // has no `held` overload fails to compile.
    return std::visit([](const auto& alt) { return held(alt.value); }, v);
}

}  // namespace

std::string QuillcastError::display() const {
    return fmt::format("{}{}", KINDS[value_.index()].prefix, held_of(value_).display);
}

std::string QuillcastError::debug() const {
    return fmt::format("{}({})", KINDS[value_.index()].name, held_of(value_).debug);
}

// The source text carries no kind prefix; for an IoError it is just the io_text form.
std::optional<std::string> QuillcastError::source() const {
    Held h = held_of(value_);
    if (!h.is_source) return std::nullopt;
    return std::move(h.display);
}

}  // namespace quillcast::common
