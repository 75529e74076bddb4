#pragma once
// The parts of the main loop that need no terminal and no runtime: which
// source a pass takes, what an alert event does to the table, which keys quit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/display.hpp"
#include "platform/terminal/keys.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"
#include "types/news/news.hpp"

namespace tapewatch::tui {

// The three sources of a pass, by their fixed numbers.
enum class Source : std::uint8_t { Tick = 0, Channel = 1, Terminal = 2 };
inline constexpr std::size_t SOURCE_COUNT = 3;

// The sources in the order a poll tests them when it drew `start`: start,
// start + 1, start + 2, modulo 3.
std::array<Source, SOURCE_COUNT> poll_order(std::size_t start);

// One poll: tests the sources in poll_order(start) and stops at the first
// for which `take(source)` took a value; that source, or nullopt.
template <class Take>
std::optional<Source> poll_first(std::size_t start, Take&& take) {
    for (Source s : poll_order(start))
        if (take(s)) return s;
    return std::nullopt;
}

// q or Q with any modifiers, Esc with any modifiers, c with Control; key
// presses only.
bool is_quit_key(const platform::terminal::TerminalEvent& event);

// The arguments of TerminalDisplay::update_news_context for a context with
// breaking news (nullopt without): the first article's headline and time,
// the context's own keywords and sentiment.
struct NewsUpdate {
    std::string symbol;
    std::string headline;
    std::optional<std::string> latest_news_ts;
    std::vector<std::string> keywords;
    std::optional<float> sentiment;

    bool operator==(const NewsUpdate&) const = default;
};
inline constexpr const char* NO_HEADLINE = "Breaking news available";
std::optional<NewsUpdate> news_update(quillcast::types::NewsContext news);

// What one alert event does to the table: rows are added (the table filters),
// breaking news marks rows, status and error events change nothing.
void apply_event(TerminalDisplay& display, core::AlertEvent event,
                 TerminalDisplay::Redraw redraw = TerminalDisplay::Redraw::Now);

}  // namespace tapewatch::tui
