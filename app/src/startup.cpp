/*
 * Implements the start-up decisions: picking the transport from the connection values, loading and
 * checking the configuration, and building the banner text. load_settings reads the file and
 * rejects a render period of 0. It then cuts an oversized period and merges the command line last.
 */
#include "app/src/startup.hpp"

#include <fmt/format.h>

#include "tools/tapewatch-core/src/url_display.hpp"

namespace tapewatch::tui {

Transport choose_transport(const ConnectionValues& connection) {
    // Protocol takes precedence over the URL, so with protocol exactly "quic" any WebSocket URL is
    // ignored. The comparison is case-sensitive.
    if (connection.protocol == "quic") return Transport::Quic;
    if (connection.websocket_url) return Transport::WebSocket;
    return Transport::RabbitMQ;
}

std::expected<core::Config, core::ErrorChain> load_settings(const Args& args) {
    const std::string context = fmt::format("Failed to load config from {}", args.config);
    auto config = core::Config::from_file(args.config);
    if (!config) return std::unexpected(config.error().with_context(context));
    if (config->display.update_interval_ms == 0)
        return std::unexpected(core::ErrorChain{
            context, {"Invalid update_interval_ms in [display]: 0 (must be at least 1)"}});
    // Example: 10,000,000,000,000 ms is cut to 3,153,600,000,000 ms, which is 100 years of 365
    // days.
    if (config->display.update_interval_ms > MAX_UPDATE_INTERVAL_MS)
        config->display.update_interval_ms = MAX_UPDATE_INTERVAL_MS;
    merge_settings(args, *config);
    return config;
}

std::string banner_text(const std::string& config_path, Transport transport,
                        const ConnectionValues& connection, const core::Config& config) {
    const char* auth = connection.api_key ? " (with auth)" : "";
    std::string line;
    switch (transport) {
        case Transport::Quic:
            line = fmt::format("Connection: QUIC ({}){}", core::display_url(connection.quic_url),
                               auth);
            break;
        case Transport::WebSocket:
            // Here the auth note falls inside the parentheses, unlike on the QUIC line. The
            // RabbitMQ line never carries it.
            line = fmt::format("Connection: WebSocket ({}{})",
                               core::display_url(connection.websocket_url.value_or("")), auth);
            break;
        case Transport::RabbitMQ:
            line = fmt::format("Connection: RabbitMQ ({})", core::display_url(config.rabbitmq.url));
            break;
    }
    return fmt::format("Starting Tapewatch\nConfig: {}\n{}\n\n", config_path, line);
}

}  // namespace tapewatch::tui
