#pragma once
// The command line of tapewatch and its merge into the settings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/tapewatch-core/src/config.hpp"

namespace tapewatch::tui {

// Environment variables by name, as the process received them.
using Environment = std::map<std::string, std::string, std::less<>>;

// The variables the command line reads, taken from the process environment.
Environment process_environment();

// Built-in values of the options.
inline constexpr const char* DEFAULT_CONFIG_PATH = "tapewatch.toml";
inline constexpr const char* DEFAULT_PROTOCOL = "ws";
// "quic://{host}:4433", the host being a build setting.
std::string default_quic_url();

// How parsing ended without arguments: help, version or a usage error. The
// texts go to standard output and standard error, then the process exits.
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
};

struct Args {
    std::string config = DEFAULT_CONFIG_PATH;
    std::optional<std::string> rabbitmq_url;
    std::optional<std::string> websocket_url;
    std::optional<std::string> api_key;
    std::string protocol = DEFAULT_PROTOCOL;
    std::string quic_url = default_quic_url();
    std::optional<std::string> tier;
    std::optional<std::uint64_t> lines;
    bool standard = false;

    bool operator==(const Args&) const = default;

    // `arguments` without the program name. Values come from the arguments,
    // then from the environment, then from the defaults.
    static std::variant<Args, Exit> parse(const std::vector<std::string>& arguments,
                                          const Environment& environment);
};

// The command-line overrides of the settings, applied right after the
// configuration file is read: broker URL, minimum tier, lines, standard mode.
void merge_settings(const Args& args, core::Config& config);

// What the start-up needs to choose and build the feed.
struct ConnectionValues {
    std::optional<std::string> websocket_url;  // with the API key added
    std::optional<std::string> api_key;
    std::string protocol;
    std::string quic_url;

    bool operator==(const ConnectionValues&) const = default;
};

// The WebSocket URL and API key from the command line before the file; the
// protocol and QUIC URL from the file's [connection] table before the command
// line. A non-empty API key is added to the WebSocket URL as its api_key
// query parameter.
ConnectionValues connection_values(const Args& args, const core::Config& config);

}  // namespace tapewatch::tui
