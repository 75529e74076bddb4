#pragma once
// Core vocabulary of the platform's records.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillcast::types {

enum class QualityTier : std::uint8_t { A = 0, B = 1, C = 2 };
inline constexpr std::array<std::string_view, 3> QUALITY_TIER_TEXTS{"A", "B", "C"};

enum class TradingSession : std::uint8_t { Premarket = 0, Regular = 1, Afterhours = 2, Unknown = 3 };
inline constexpr std::array<std::string_view, 4> TRADING_SESSION_TEXTS{"premarket", "regular",
                                                                      "afterhours", "unknown"};

// Texts of each enumeration, in index order (used by the JSON readers).
constexpr std::span<const std::string_view> enum_texts(QualityTier) { return QUALITY_TIER_TEXTS; }
constexpr std::span<const std::string_view> enum_texts(TradingSession) {
    return TRADING_SESSION_TEXTS;
}

constexpr std::size_t index_of(QualityTier t) { return static_cast<std::size_t>(t); }
constexpr std::size_t index_of(TradingSession s) { return static_cast<std::size_t>(s); }

}  // namespace quillcast::types
