#pragma once
// The program's settings, read from one TOML document.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tapewatch-core/src/error_chain.hpp"
#include "types/core/core.hpp"

namespace tapewatch::core {

enum class DisplayMode : std::uint8_t { Compact = 0, Standard = 1 };

std::string default_agent_id();         // "tapewatch-1"
std::string default_log_level();        // "info"
std::string default_min_tier();         // "C"
std::string default_alerts_exchange();  // "quillcast.alerts.evaluated"

struct AgentConfig {
    std::string id = default_agent_id();
    std::string log_level = default_log_level();
};

struct ConnectionConfig {
    std::optional<std::string> websocket_url;
    std::optional<std::string> quic_url;
    std::optional<std::string> protocol;
    std::optional<std::string> api_key;
};

// Defaults of a missing [rabbitmq] table: empty url, empty exchange,
// prefetch 0. A present table fills missing keys with the per-key defaults.
struct RabbitMQConfig {
    std::string url;
    std::string alerts_exchange;
    std::uint16_t prefetch_count = 0;
};

struct DisplayConfig {
    std::uint64_t max_alerts = 1000;
    std::string min_tier = default_min_tier();
    bool audio_alerts = true;
    std::uint64_t update_interval_ms = 500;
    std::uint64_t display_lines = 3;
    DisplayMode display_mode = DisplayMode::Standard;
    bool always_on_top = false;
};

struct Config {
    AgentConfig agent;
    ConnectionConfig connection;
    RabbitMQConfig rabbitmq;
    DisplayConfig display;

    static std::expected<Config, ErrorChain> from_file(const std::filesystem::path& path);
    // Parses a document held in memory (the mapping of from_file without I/O).
    static std::expected<Config, std::string> from_toml(std::string_view text,
                                                        const std::string& source_path);
    quillcast::types::QualityTier min_quality_tier() const;
};

}  // namespace tapewatch::core
