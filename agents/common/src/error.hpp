#pragma once
// The platform's error type: eleven kinds of failure, each holding one value,
// with a display text, a debug text and an optional underlying error.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "platform/json/reader.hpp"

namespace quillcast::common {

// A parse error of the TOML reader: its description and where it stands.
struct TomlParseError {
    std::string description;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // "{description} (error occurred at line {line}, column {column})"
    std::string text() const;
};

class QuillcastError {
public:
    struct ConfigError {
        std::string value;
    };
    struct RabbitMQError {
        std::string value;
    };
    struct WebSocketError {
        std::string value;
    };
    struct SerializationError {
        platform::json::Error value;
    };
    struct TomlError {
        TomlParseError value;
    };
    struct IoError {
        std::error_code value;
    };
    struct AsyncError {
        std::string value;
    };
    struct HealthCheckError {
        std::string value;
    };
    struct ProcessingError {
        std::string value;
    };
    struct ChannelError {
        std::string value;
    };
    struct Other {
        std::string value;
    };

    using Variant =
        std::variant<ConfigError, RabbitMQError, WebSocketError, SerializationError, TomlError,
                     IoError, AsyncError, HealthCheckError, ProcessingError, ChannelError, Other>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> QuillcastError(V&& v)
        : value_(std::forward<V>(v)) {}  // NOLINT: any variant converts

    static QuillcastError rabbitmq(std::string text) { return RabbitMQError{std::move(text)}; }

    const Variant& value() const { return value_; }

    // The variant's prefix and the held value's display text.
    std::string display() const;
    // The variant's name and the held value's debug text in parentheses.
    std::string debug() const;
    // The display text of the wrapped error, for the variants that wrap one.
    std::optional<std::string> source() const;

private:
    Variant value_;
};

}  // namespace quillcast::common
