#include "tools/tapewatch-core/src/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using quillcast::types::QualityTier;
using tapewatch::core::Config;
using tapewatch::core::DisplayMode;

Config parse_ok(std::string_view text) {
    auto config = Config::from_toml(text, "test.toml");
    EXPECT_TRUE(config.has_value()) << text << "\n-> " << config.error();
    return config.value_or(Config{});
}

TEST(ConfigDefaults, TwoEmptyTablesTakeEveryDefault) {
    const Config c = parse_ok("[agent]\n[display]\n");
    EXPECT_EQ(c.agent.id, "tapewatch-1");
    EXPECT_EQ(c.agent.log_level, "info");
    EXPECT_EQ(c.display.max_alerts, 1000u);
    EXPECT_EQ(c.display.min_tier, "C");
    EXPECT_TRUE(c.display.audio_alerts);
    EXPECT_EQ(c.display.update_interval_ms, 500u);
    EXPECT_EQ(c.display.display_lines, 3u);
    EXPECT_EQ(c.display.display_mode, DisplayMode::Standard);
    EXPECT_FALSE(c.display.always_on_top);
    // No [rabbitmq] table: nothing of the per-key defaults.
    EXPECT_EQ(c.rabbitmq.url, "");
    EXPECT_EQ(c.rabbitmq.alerts_exchange, "");
    EXPECT_EQ(c.rabbitmq.prefetch_count, 0);
    EXPECT_FALSE(c.connection.websocket_url);
    EXPECT_FALSE(c.connection.quic_url);
    EXPECT_FALSE(c.connection.protocol);
    EXPECT_FALSE(c.connection.api_key);
}

TEST(ConfigDefaults, EmptyRabbitmqTableTakesPerKeyDefaults) {
    const Config c = parse_ok("[agent]\n[display]\n[rabbitmq]\n");
    EXPECT_EQ(c.rabbitmq.url, "");
    EXPECT_EQ(c.rabbitmq.alerts_exchange, "quillcast.alerts.evaluated");
    EXPECT_EQ(c.rabbitmq.prefetch_count, 10);
}

TEST(ConfigValues, EveryKeyIsRead) {
    const Config c = parse_ok(R"(
[agent]
id = "agent-7"
log_level = "debug"
[rabbitmq]
url = "amqp://u:p@127.0.0.1:5672"
alerts_exchange = "x.alerts"
prefetch_count = 65535
[display]
max_alerts = 0
min_tier = "b"
audio_alerts = false
update_interval_ms = 0
display_lines = 0
display_mode = "compact"
always_on_top = true
[connection]
websocket_url = "ws://127.0.0.1:9/api/ws/alerts"
quic_url = "quic://127.0.0.1:4433"
protocol = "quic"
api_key = ""
)");
    EXPECT_EQ(c.agent.id, "agent-7");
    EXPECT_EQ(c.agent.log_level, "debug");
    EXPECT_EQ(c.rabbitmq.url, "amqp://u:p@127.0.0.1:5672");
    EXPECT_EQ(c.rabbitmq.alerts_exchange, "x.alerts");
    EXPECT_EQ(c.rabbitmq.prefetch_count, 65535);
    EXPECT_EQ(c.display.max_alerts, 0u);
    EXPECT_EQ(c.display.min_tier, "b");
    EXPECT_FALSE(c.display.audio_alerts);
    EXPECT_EQ(c.display.update_interval_ms, 0u);
    EXPECT_EQ(c.display.display_lines, 0u);
    EXPECT_EQ(c.display.display_mode, DisplayMode::Compact);
    EXPECT_TRUE(c.display.always_on_top);
    EXPECT_EQ(c.connection.websocket_url, "ws://127.0.0.1:9/api/ws/alerts");
    EXPECT_EQ(c.connection.quic_url, "quic://127.0.0.1:4433");
    EXPECT_EQ(c.connection.protocol, "quic");
    // An empty text is a present value, not an absent one.
    EXPECT_EQ(c.connection.api_key, std::optional<std::string>(""));
}

TEST(ConfigValues, TableFormsAndIgnoredEntries) {
    const Config c = parse_ok(R"(
top = 1
agent = { id = "inline", colour = "red" }
display.display_lines = 7
display.unknown = [1, 2]
[extra]
max_alerts = "not ours"
[display.nested]
x = 1
)");
    EXPECT_EQ(c.agent.id, "inline");
    EXPECT_EQ(c.display.display_lines, 7u);
    EXPECT_EQ(c.display.max_alerts, 1000u);
}

struct BadDocument {
    const char* name;
    const char* text;
    const char* error;  // the whole reader message
};

class ConfigErrors : public testing::TestWithParam<BadDocument> {};

TEST_P(ConfigErrors, ReportsTheFault) {
    const auto result = Config::from_toml(GetParam().text, "test.toml");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigErrors,
    testing::Values(
        BadDocument{"Empty", "", "missing field `agent` at line 1 column 1"},
        BadDocument{"AgentFirst", "[rabbitmq]\n", "missing field `agent` at line 1 column 1"},
        BadDocument{"NoDisplay", "[agent]\n", "missing field `display` at line 1 column 1"},
        // The mapping runs over the whole document before the required tables are tested.
        BadDocument{"FaultBeforeMissing", "[display]\nmax_alerts = -1\n",
                    "invalid value: integer `-1`, expected u64 at line 2 column 14"},
        BadDocument{"AgentNotTable", "agent = 5\n[display]\n",
                    "invalid type: integer `5`, expected struct AgentConfig at line 1 column 9"},
        BadDocument{
            "DisplayNotTable", "display = \"x\"\n[agent]\n",
            "invalid type: string \"x\", expected struct DisplayConfig at line 1 column 11"},
        BadDocument{"RabbitmqArray", "[agent]\n[display]\n[[rabbitmq]]\n",
                    "invalid type: sequence, expected struct RabbitMQConfig at line 3 column 1"},
        BadDocument{"ConnectionBool", "connection = true\n",
                    "invalid type: boolean `true`, expected struct ConnectionConfig at line 1 "
                    "column 14"},
        BadDocument{"ModeCase", "[agent]\n[display]\ndisplay_mode = \"Standard\"\n",
                    "unknown variant `Standard`, expected `compact` or `standard` at line 3 "
                    "column 16"},
        BadDocument{"ModeNotText", "[agent]\n[display]\ndisplay_mode = 1\n",
                    "invalid type: integer `1`, expected enum DisplayMode at line 3 column 16"},
        BadDocument{"PrefetchAbove", "[agent]\n[display]\n[rabbitmq]\nprefetch_count = 65536\n",
                    "invalid value: integer `65536`, expected u16 at line 4 column 18"},
        BadDocument{"PrefetchNegative", "[agent]\n[display]\n[rabbitmq]\nprefetch_count = -1\n",
                    "invalid value: integer `-1`, expected u16 at line 4 column 18"},
        BadDocument{"CountFloat", "[agent]\n[display]\ndisplay_lines = 3.0\n",
                    "invalid type: floating point `3.0`, expected u64 at line 3 column 17"},
        BadDocument{"CountText", "[agent]\n[display]\nupdate_interval_ms = \"5\"\n",
                    "invalid type: string \"5\", expected u64 at line 3 column 22"},
        BadDocument{"BoolText", "[agent]\n[display]\naudio_alerts = \"yes\"\n",
                    "invalid type: string \"yes\", expected a boolean at line 3 column 16"},
        BadDocument{"TextInteger", "[agent]\nid = 1\n[display]\n",
                    "invalid type: integer `1`, expected a string at line 2 column 6"},
        BadDocument{"OptionalTextBool", "[agent]\n[display]\n[connection]\napi_key = false\n",
                    "invalid type: boolean `false`, expected a string at line 4 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigErrors, TomlSyntaxErrorCarriesItsPosition) {
    const auto result = Config::from_toml("[agent]\n[display\n", "test.toml");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(" at line 2 column"), std::string::npos) << result.error();
}

TEST(ConfigTier, UpperCasedAOrBElseC) {
    const std::pair<const char*, QualityTier> cases[] = {
        {"A", QualityTier::A},  {"a", QualityTier::A},  {"b", QualityTier::B},
        {"B", QualityTier::B},  {"C", QualityTier::C},  {"", QualityTier::C},
        {"AB", QualityTier::C}, {" A", QualityTier::C}, {"x", QualityTier::C},
    };
    for (const auto& [text, tier] : cases) {
        Config c;
        c.display.min_tier = text;
        EXPECT_EQ(c.min_quality_tier(), tier) << '"' << text << '"';
    }
}

class ConfigFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tapewatch_config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const char* name, std::string_view content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigFile, ReadsAFile) {
    const auto config =
        Config::from_file(write("ok.toml", "[agent]\n[display]\nmin_tier = \"A\"\n"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->min_quality_tier(), QualityTier::A);
}

TEST_F(ConfigFile, ReadFailuresCarryTheSystemError) {
    const std::string missing = (dir_ / "missing.toml").string();
    const std::string not_utf8 = write("latin1.toml", "[agent]\nid = \"caf\xe9\"\n[display]\n");
    const std::pair<std::string, std::string> cases[] = {
        {missing, "No such file or directory (os error 2)"},
        {dir_.string(), "Is a directory (os error 21)"},
        {not_utf8, "stream did not contain valid UTF-8"},
    };
    for (const auto& [path, cause] : cases) {
        const auto result = Config::from_file(path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error().message, "Failed to read config: " + path);
        EXPECT_EQ(result.error().causes, std::vector<std::string>{cause});
    }
}

TEST_F(ConfigFile, ParseFailureNamesThePathAndTheReaderError) {
    const std::string path = write("bad.toml", "[display]\n");
    const auto result = Config::from_file(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to parse config: " + path);
    EXPECT_EQ(result.error().causes,
              std::vector<std::string>{"missing field `agent` at line 1 column 1"});
}

}  // namespace
