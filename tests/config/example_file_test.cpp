// The example settings file in the repository: the program reads it as it
// is, it holds every key the program knows (the optional [connection] keys
// as comments) with its default, and nothing else.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tools/tapewatch-core/src/config.hpp"
#include "tools/tapewatch-core/src/error_chain.hpp"

namespace {

using tapewatch::core::Config;

std::string example_text() {
    std::ifstream in(TAPEWATCH_EXAMPLE_CONFIG);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every key of the program, by table.
const std::map<std::string, std::set<std::string>> KNOWN = {
    {"agent", {"id", "log_level"}},
    {"rabbitmq", {"url", "alerts_exchange", "prefetch_count"}},
    {"display",
     {"max_alerts", "min_tier", "audio_alerts", "update_interval_ms", "display_lines",
      "display_mode", "always_on_top"}},
    {"connection", {"websocket_url", "quic_url", "protocol", "api_key"}},
};

TEST(ExampleSettings, LoadsAsItIsWithEveryDefault) {
    auto loaded = Config::from_file(TAPEWATCH_EXAMPLE_CONFIG);
    ASSERT_TRUE(loaded.has_value()) << tapewatch::core::format_error_print(loaded.error());
    auto defaults = Config::from_toml("[agent]\n[rabbitmq]\n[display]\n", "defaults");
    ASSERT_TRUE(defaults.has_value());
    const Config& c = *loaded;
    const Config& d = *defaults;
    EXPECT_EQ(c.agent.id, d.agent.id);
    EXPECT_EQ(c.agent.log_level, d.agent.log_level);
    EXPECT_EQ(c.rabbitmq.url, d.rabbitmq.url);
    EXPECT_EQ(c.rabbitmq.alerts_exchange, d.rabbitmq.alerts_exchange);
    EXPECT_EQ(c.rabbitmq.prefetch_count, d.rabbitmq.prefetch_count);
    EXPECT_EQ(c.display.max_alerts, d.display.max_alerts);
    EXPECT_EQ(c.display.min_tier, d.display.min_tier);
    EXPECT_EQ(c.display.audio_alerts, d.display.audio_alerts);
    EXPECT_EQ(c.display.update_interval_ms, d.display.update_interval_ms);
    EXPECT_EQ(c.display.display_lines, d.display.display_lines);
    EXPECT_EQ(c.display.display_mode, d.display.display_mode);
    EXPECT_EQ(c.display.always_on_top, d.display.always_on_top);
    // The connection keys are comments: absent, as by default.
    EXPECT_FALSE(c.connection.websocket_url);
    EXPECT_FALSE(c.connection.quic_url);
    EXPECT_FALSE(c.connection.protocol);
    EXPECT_FALSE(c.connection.api_key);
}

TEST(ExampleSettings, HoldsEveryKnownKeyAndNoOther) {
    // The commented keys taken in, as a user would by removing the "# ".
    const std::string text = std::regex_replace(
        example_text(), std::regex(R"(^# ([a-z_]+ = ))", std::regex::multiline), "$1");
    const toml::table doc = toml::parse(text);
    std::map<std::string, std::set<std::string>> found;
    for (const auto& [table, node] : doc) {
        ASSERT_TRUE(node.is_table()) << table.str();
        for (const auto& [key, value] : *node.as_table())
            found[std::string(table.str())].insert(std::string(key.str()));
    }
    EXPECT_EQ(found, KNOWN);

    auto uncommented = Config::from_toml(text, "example");
    ASSERT_TRUE(uncommented.has_value()) << uncommented.error();
    EXPECT_TRUE(uncommented->connection.websocket_url);
    EXPECT_TRUE(uncommented->connection.quic_url);
    EXPECT_EQ(uncommented->connection.protocol, "ws");
    EXPECT_EQ(uncommented->connection.api_key, "");
}

}  // namespace
