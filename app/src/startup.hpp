#pragma once
// The start-up's decisions that need no runtime: reading the settings, the
// transport, the banner.
#include <cstdint>
#include <expected>
#include <string>

#include "app/src/args.hpp"
#include "tools/tapewatch-core/src/config.hpp"
#include "tools/tapewatch-core/src/error_chain.hpp"

namespace tapewatch::tui {

enum class Transport : std::uint8_t { Quic, WebSocket, RabbitMQ };

// QUIC when the protocol is exactly "quic"; else WebSocket when a WebSocket
// URL is set; else RabbitMQ.
Transport choose_transport(const ConnectionValues& connection);

// The configuration file at the path of `args`, with the command line merged
// into it. A file that cannot be read or parsed, or settings the program
// cannot run with (a render period of 0), give "Failed to load config from
// {}" with the reason as its cause.
std::expected<core::Config, core::ErrorChain> load_settings(const Args& args);

// The longest render period taken; a longer one is cut to it so that the
// tick schedule cannot overflow the clock.
inline constexpr std::uint64_t MAX_UPDATE_INTERVAL_MS = 100ULL * 365 * 24 * 3600 * 1000;

// "Starting Tapewatch", the configuration path, the connection line and an
// empty line; every URL shown through display_url.
std::string banner_text(const std::string& config_path, Transport transport,
                        const ConnectionValues& connection, const core::Config& config);

}  // namespace tapewatch::tui
