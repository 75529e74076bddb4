// The platform error type: display, debug and source of every variant.
#include "agents/common/src/error.hpp"

#include <gtest/gtest.h>

#include "tools/tapewatch-core/src/consumer.hpp"

namespace {

using quillcast::common::QuillcastError;
using quillcast::common::TomlParseError;
using Q = QuillcastError;

TEST(QuillcastError, EveryVariantHasItsPrefixDebugNameAndSource) {
    const platform::json::Error json{"expected value", {3, 7}};
    const TomlParseError toml{"unexpected character\nwhile parsing a key", 2, 5};
    const std::error_code io(2, std::generic_category());
    struct Case {
        QuillcastError error;
        std::string display;
        std::string debug;
        std::optional<std::string> source;
    } cases[] = {
        {Q::ConfigError{"bad"}, "Configuration error: bad", "ConfigError(\"bad\")", {}},
        {Q::RabbitMQError{"Failed to connect: refused"},
         "RabbitMQ error: Failed to connect: refused",
         "RabbitMQError(\"Failed to connect: refused\")",
         {}},
        {Q::WebSocketError{"w"}, "WebSocket error: w", "WebSocketError(\"w\")", {}},
        {Q::SerializationError{json}, "Serialization error: expected value at line 3 column 7",
         "SerializationError(Error { message: \"expected value\", line: 3, column: 7 })",
         "expected value at line 3 column 7"},
        {Q::TomlError{toml},
         "TOML parse error: unexpected character\nwhile parsing a key (error occurred at line 2, "
         "column 5)",
         "TomlError(TomlParseError { description: \"unexpected character\\nwhile parsing a key\", "
         "line: 2, column: 5 })",
         "unexpected character\nwhile parsing a key (error occurred at line 2, column 5)"},
        {Q::IoError{io}, "IO error: No such file or directory (os error 2)",
         "IoError(Os { code: 2, message: \"No such file or directory\" })",
         "No such file or directory (os error 2)"},
        {Q::AsyncError{"a"}, "Async error: a", "AsyncError(\"a\")", {}},
        {Q::HealthCheckError{"h"}, "Health check failed: h", "HealthCheckError(\"h\")", {}},
        {Q::ProcessingError{"p"}, "Message processing error: p", "ProcessingError(\"p\")", {}},
        {Q::ChannelError{""}, "Channel error: ", "ChannelError(\"\")", {}},
        {Q::Other{"say \"hi\"\\"},
         "Unknown error: say \"hi\"\\",
         "Other(\"say \\\"hi\\\"\\\\\")",
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.source(), c.source) << c.display;
    }
}

TEST(QuillcastError, EndsOrContinuesAnErrorChain) {
    EXPECT_EQ(tapewatch::core::error_causes(Q::rabbitmq("Failed to connect: x")),
              (std::vector<std::string>{"RabbitMQ error: Failed to connect: x"}));
    // A wrapped error follows as the next cause, so its text shows twice.
    const auto causes = tapewatch::core::error_causes(Q::TomlError{{"bad key", 1, 2}});
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(causes[0], "TOML parse error: bad key (error occurred at line 1, column 2)");
    EXPECT_EQ(causes[1], "bad key (error occurred at line 1, column 2)");
}

}  // namespace
