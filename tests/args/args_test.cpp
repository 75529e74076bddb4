#include "app/src/args.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using tapewatch::core::Config;
using tapewatch::core::DisplayMode;
using tapewatch::tui::Args;
using tapewatch::tui::ConnectionValues;
using tapewatch::tui::Environment;
using tapewatch::tui::Exit;

Args parse_ok(const std::vector<std::string>& argv, const Environment& env = {}) {
    auto result = Args::parse(argv, env);
    if (const auto* exit = std::get_if<Exit>(&result)) {
        ADD_FAILURE() << "exit " << exit->status << ": " << exit->out << exit->err;
        return Args{};
    }
    return std::get<Args>(result);
}

Exit parse_exit(const std::vector<std::string>& argv, const Environment& env = {}) {
    auto result = Args::parse(argv, env);
    if (!std::holds_alternative<Exit>(result)) {
        ADD_FAILURE() << "parsed without exit";
        return Exit{-1, "", ""};
    }
    return std::get<Exit>(result);
}

// The host of the platform's default alert server, a build setting.
std::string default_host() {
    std::string url = tapewatch::tui::default_quic_url();
    EXPECT_TRUE(url.starts_with("quic://") && url.ends_with(":4433")) << url;
    return url.substr(7, url.size() - 7 - 5);
}

struct ParseCase {
    const char* name;
    std::vector<std::string> argv;
    Environment env;
    Args expected;
};

Args with(auto change) {
    Args a;
    change(a);
    return a;
}

class ArgsParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ArgsParse, GivesTheValues) {
    EXPECT_EQ(parse_ok(GetParam().argv, GetParam().env), GetParam().expected);
}

const Environment ALL_VARIABLES{
    {"QUILLCAST_CONFIG", "/etc/env.toml"},
    {"RABBITMQ_URL", "amqp://env"},
    {"WEBSOCKET_URL", "ws://env/ws"},
    {"API_KEY", "env-key"},
    {"PROTOCOL", "quic"},
    {"QUIC_URL", "quic://env:1"},
};

INSTANTIATE_TEST_SUITE_P(
    Table, ArgsParse,
    testing::Values(
        ParseCase{"Nothing", {}, {}, Args{}},
        ParseCase{"EveryOption",
                  {"-c", "a.toml", "--rabbitmq-url", "amqp://x", "--websocket-url=ws://w",
                   "--api-key", "k", "--protocol", "quic", "--quic-url", "quic://q:1", "-t", "a",
                   "-n", "+7", "--standard"},
                  {},
                  with([](Args& a) {
                      a.config = "a.toml";
                      a.rabbitmq_url = "amqp://x";
                      a.websocket_url = "ws://w";
                      a.api_key = "k";
                      a.protocol = "quic";
                      a.quic_url = "quic://q:1";
                      a.tier = "a";
                      a.lines = 7;
                      a.standard = true;
                  })},
        ParseCase{"EnvironmentFallbacks", {}, ALL_VARIABLES, with([](Args& a) {
                      a.config = "/etc/env.toml";
                      a.rabbitmq_url = "amqp://env";
                      a.websocket_url = "ws://env/ws";
                      a.api_key = "env-key";
                      a.protocol = "quic";
                      a.quic_url = "quic://env:1";
                  })},
        ParseCase{"OptionsBeatEnvironment",
                  {"--config", "opt.toml", "--api-key", "opt-key", "--protocol", "ws"},
                  ALL_VARIABLES,
                  with([](Args& a) {
                      a.config = "opt.toml";
                      a.rabbitmq_url = "amqp://env";
                      a.websocket_url = "ws://env/ws";
                      a.api_key = "opt-key";
                      a.protocol = "ws";
                      a.quic_url = "quic://env:1";
                  })},
        ParseCase{"EmptyVariablesGiveEmptyValues",
                  {},
                  {{"API_KEY", ""}, {"PROTOCOL", ""}},
                  with([](Args& a) {
                      a.api_key = "";
                      a.protocol = "";
                  })},
        ParseCase{"LinesLimits", {"--lines", "0"}, {}, with([](Args& a) { a.lines = 0; })},
        ParseCase{
            "JoinedForms", {"-c=x.toml", "--tier=", "-n3", "--api-key", "-"}, {}, with([](Args& a) {
                a.config = "x.toml";
                a.tier = "";
                a.lines = 3;
                a.api_key = "-";
            })},
        ParseCase{"LinesMax", {"-n18446744073709551615"}, {}, with([](Args& a) {
                      a.lines = std::numeric_limits<std::uint64_t>::max();
                  })},
        ParseCase{
            "AnyProtocolAndTierText", {"--protocol", "QUIC", "--tier", "Z"}, {}, with([](Args& a) {
                a.protocol = "QUIC";
                a.tier = "Z";
            })}),
    [](const auto& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::vector<std::string> argv;
    Environment env;
    std::string description;
};

class ArgsUsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(ArgsUsageError, ExitsWithStatus2OnStandardError) {
    const Exit exit = parse_exit(GetParam().argv, GetParam().env);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, "error: " + GetParam().description +
                            "\n\nUsage: tapewatch [OPTIONS]\n\nFor more information, try "
                            "'--help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgsUsageError,
    testing::Values(
        UsageCase{"UnknownOption", {"--verbose"}, {}, "unexpected argument '--verbose' found"},
        UsageCase{"Positional", {"file.toml"}, {}, "unexpected argument 'file.toml' found"},
        UsageCase{"AfterDoubleDash", {"--", "x"}, {}, "unexpected argument 'x' found"},
        UsageCase{"MissingValue",
                  {"--tier", "A", "--config"},
                  {},
                  "a value is required for '--config <CONFIG>' but none was supplied"},
        UsageCase{"MissingValueShort",
                  {"-n"},
                  {},
                  "a value is required for '--lines <LINES>' but none was supplied"},
        UsageCase{"GivenTwice",
                  {"-c", "a", "--config", "b"},
                  {},
                  "the argument '--config <CONFIG>' cannot be used multiple times"},
        UsageCase{"FlagTwice",
                  {"--standard", "--standard"},
                  {},
                  "the argument '--standard' cannot be used multiple times"},
        UsageCase{"FlagWithValue",
                  {"--standard=yes"},
                  {},
                  "unexpected value 'yes' for '--standard' found; no more were expected"},
        // No attached value turns a flag on or off, empty or not.
        UsageCase{"FlagWithEmptyValue",
                  {"--standard="},
                  {},
                  "unexpected value '' for '--standard' found; no more were expected"},
        UsageCase{"FlagWithOne",
                  {"--standard=1"},
                  {},
                  "unexpected value '1' for '--standard' found; no more were expected"},
        UsageCase{"FlagWithZero",
                  {"--standard=0"},
                  {},
                  "unexpected value '0' for '--standard' found; no more were expected"},
        UsageCase{"VersionWithZero",
                  {"--version=0"},
                  {},
                  "unexpected value '0' for '--version' found; no more were expected"},
        UsageCase{"VersionWithFalse",
                  {"--tier", "A", "--version=false"},
                  {},
                  "unexpected value 'false' for '--version' found; no more were expected"},
        UsageCase{"VersionWithNo",
                  {"--version=no"},
                  {},
                  "unexpected value 'no' for '--version' found; no more were expected"},
        UsageCase{"VersionWithOff",
                  {"--version=off"},
                  {},
                  "unexpected value 'off' for '--version' found; no more were expected"},
        UsageCase{"VersionWithEmptyValue",
                  {"--version="},
                  {},
                  "unexpected value '' for '--version' found; no more were expected"},
        UsageCase{"HelpWithFalse",
                  {"--help=false"},
                  {},
                  "unexpected value 'false' for '--help' found; no more were expected"},
        UsageCase{"OptionInsteadOfValue",
                  {"--config", "--lines", "3"},
                  {},
                  "a value is required for '--config <CONFIG>' but none was supplied"},
        UsageCase{"NegativeLooksLikeAnOption",
                  {"-n", "-1"},
                  {},
                  "a value is required for '--lines <LINES>' but none was supplied"},
        UsageCase{"LinesNegative",
                  {"--lines=-1"},
                  {},
                  "invalid value '-1' for '--lines <LINES>': invalid digit found in string"},
        UsageCase{"LinesText",
                  {"-n", "x"},
                  {},
                  "invalid value 'x' for '--lines <LINES>': invalid digit found in string"},
        UsageCase{"LinesTooLarge",
                  {"--lines=18446744073709551616"},
                  {},
                  "invalid value '18446744073709551616' for '--lines <LINES>': number too large "
                  "to fit in target type"},
        UsageCase{"ArgumentNotUtf8",
                  {"--api-key", "k\xff"},
                  {},
                  "invalid UTF-8 was detected in one or more arguments"},
        UsageCase{"VariableNotUtf8",
                  {},
                  {{"WEBSOCKET_URL", "ws://\xc3("}},
                  "invalid UTF-8 was detected in one or more arguments"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArgsVersion, ShortAndLongPrintTheVersionLine) {
    for (const char* flag : {"-V", "--version"}) {
        const Exit exit = parse_exit({flag});
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.out, "tapewatch 0.9.73 (d32ed6dc)\n");
        EXPECT_EQ(exit.err, "");
    }
}

const Environment HELP_ENV{
    {"QUILLCAST_CONFIG", "/etc/tw.toml"},
    {"API_KEY", "secret-key"},
    {"RABBITMQ_URL", "amqp://u:secret@h"},
};

TEST(ArgsHelp, ShortHelp) {
    const Exit exit = parse_exit({"-h"}, HELP_ENV);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    const std::string host = default_host();
    EXPECT_EQ(
        exit.out,
        "Tapewatch - Real-time terminal display of trading alerts\n"
        "\n"
        "Usage: tapewatch [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -c, --config <CONFIG>                Path to configuration file "
        "[env: QUILLCAST_CONFIG=/etc/tw.toml] [default: tapewatch.toml]\n"
        "      --rabbitmq-url <RABBITMQ_URL>    RabbitMQ URL (overrides config file) "
        "[env: RABBITMQ_URL]\n"
        "      --websocket-url <WEBSOCKET_URL>  WebSocket URL (overrides RabbitMQ connection) "
        "e.g., wss://" +
            host +
            "/api/ws/alerts [env: WEBSOCKET_URL=]\n"
            "      --api-key <API_KEY>              API key for authentication [env: API_KEY]\n"
            "      --protocol <PROTOCOL>            Transport protocol: ws (default) or quic "
            "[env: PROTOCOL=] [default: ws]\n"
            "      --quic-url <QUIC_URL>            QUIC URL (used when --protocol quic) "
            "[env: QUIC_URL=] [default: quic://" +
            host +
            ":4433]\n"
            "  -t, --tier <TIER>                    Minimum quality tier to display (A, B, or C)\n"
            "  -n, --lines <LINES>                  Number of alert lines to display\n"
            "      --standard                       Use standard display mode (2 lines per alert "
            "with company info)\n"
            "  -h, --help                           Print help (see more with '--help')\n"
            "  -V, --version                        Print version\n");
}

TEST(ArgsHelp, LongHelp) {
    const Exit exit = parse_exit({"--help"}, HELP_ENV);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_TRUE(exit.out.starts_with(
        "Tapewatch - Real-time terminal display of trading alerts\n"
        "\n"
        "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a "
        "scrolling terminal view. Connects to RabbitMQ to consume enriched alerts.\n"
        "\n"
        "Usage: tapewatch [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -c, --config <CONFIG>\n"
        "          Path to configuration file\n"
        "\n"
        "          [env: QUILLCAST_CONFIG=/etc/tw.toml]\n"
        "          [default: tapewatch.toml]\n"
        "\n"
        "      --rabbitmq-url <RABBITMQ_URL>\n"
        "          RabbitMQ URL (overrides config file)\n"
        "\n"
        "          [env: RABBITMQ_URL]\n"))
        << exit.out;
    EXPECT_TRUE(
        exit.out.ends_with("  -h, --help\n"
                           "          Print help (see a summary with '-h')\n"
                           "\n"
                           "  -V, --version\n"
                           "          Print version\n"))
        << exit.out;
    EXPECT_EQ(exit.out.find("secret"), std::string::npos);
}

TEST(ArgsMerge, OverridesReplaceFileSettings) {
    Config config;
    config.rabbitmq.url = "amqp://file";
    config.display.display_mode = DisplayMode::Compact;
    tapewatch::tui::merge_settings(Args{}, config);
    EXPECT_EQ(config.rabbitmq.url, "amqp://file");
    EXPECT_EQ(config.display.min_tier, "C");
    EXPECT_EQ(config.display.display_lines, 3u);
    EXPECT_EQ(config.display.display_mode, DisplayMode::Compact);

    tapewatch::tui::merge_settings(
        parse_ok({"--tier", "b", "-n", "0", "--standard"}, {{"RABBITMQ_URL", "amqp://env"}}),
        config);
    EXPECT_EQ(config.rabbitmq.url, "amqp://env");
    EXPECT_EQ(config.display.min_tier, "b");
    EXPECT_EQ(config.display.display_lines, 0u);
    EXPECT_EQ(config.display.display_mode, DisplayMode::Standard);
}

struct ConnectionCase {
    const char* name;
    std::vector<std::string> argv;
    tapewatch::core::ConnectionConfig file;
    ConnectionValues expected;
};

class ArgsConnection : public testing::TestWithParam<ConnectionCase> {};

TEST_P(ArgsConnection, GivesTheConnectionValues) {
    Config config;
    config.connection = GetParam().file;
    EXPECT_EQ(tapewatch::tui::connection_values(parse_ok(GetParam().argv), config),
              GetParam().expected);
}

const std::string DEFAULT_QUIC = tapewatch::tui::default_quic_url();

INSTANTIATE_TEST_SUITE_P(
    Table, ArgsConnection,
    testing::Values(
        ConnectionCase{"Nothing", {}, {}, {std::nullopt, std::nullopt, "ws", DEFAULT_QUIC}},
        ConnectionCase{"FileOnly",
                       {},
                       {"ws://f/api/ws/alerts", "quic://f:1", "quic", "fk"},
                       {"ws://f/api/ws/alerts?api_key=fk", "fk", "quic", "quic://f:1"}},
        // The command line wins for the URL and the key, the file for protocol and QUIC URL.
        ConnectionCase{"BothGiven",
                       {"--websocket-url", "ws://o/x?a=1", "--api-key", "ok", "--protocol", "quic",
                        "--quic-url", "quic://o:2"},
                       {"ws://f/x", "quic://f:1", "ws", "fk"},
                       {"ws://o/x?a=1&api_key=ok", "ok", "ws", "quic://f:1"}},
        ConnectionCase{"ProtocolFromCommandLineWhenFileHasNone",
                       {"--protocol", "quic", "--quic-url", "quic://o:2"},
                       {"ws://f/x", std::nullopt, std::nullopt, std::nullopt},
                       {"ws://f/x", std::nullopt, "quic", "quic://o:2"}},
        ConnectionCase{"EmptyKeyLeavesUrlAlone",
                       {"--api-key="},
                       {"ws://f/x", std::nullopt, std::nullopt, "fk"},
                       {"ws://f/x", "", "ws", DEFAULT_QUIC}},
        ConnectionCase{
            "KeyWithoutUrl", {"--api-key", "k"}, {}, {std::nullopt, "k", "ws", DEFAULT_QUIC}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
