/*
 * Implements the loop pieces that need no terminal: the rotating order in which a pass polls its
 * three sources, recognising quit keys, turning a news context into table arguments, and applying
 * one alert event to the display. Only apply_event touches the table. It passes the caller's
 * Redraw choice through, and on Now it also draws any change that an earlier WithNext event left
 * pending.
 */
#include "app/src/event_loop.hpp"

#include <utility>
#include <variant>

#include "platform/datetime/datetime.hpp"

namespace tapewatch::tui {

namespace term = platform::terminal;

// Example: start 4 gives Channel, Terminal, Tick, because 4 % 3 is 1 and the order wraps from
// there.
std::array<Source, SOURCE_COUNT> poll_order(std::size_t start) {
    std::array<Source, SOURCE_COUNT> order{};
    for (std::size_t i = 0; i < SOURCE_COUNT; ++i)
        order[i] = static_cast<Source>((start + i) % SOURCE_COUNT);
    return order;
}

bool is_quit_key(const term::TerminalEvent& event) {
    if (event.type != term::TerminalEvent::Type::Key) return false;
    const term::KeyEvent& k = event.key;
    if (k.kind != term::KeyKind::Press) return false;
    if (k.code == term::KeyCode::Esc) return true;
    if (k.code != term::KeyCode::Char) return false;
    // Control is required only for lowercase c, so Control-Shift-C does not quit. The q and Q keys
    // ignore modifiers entirely.
    return k.ch == U'q' || k.ch == U'Q' || (k.ch == U'c' && k.has(term::CONTROL));
}

std::optional<NewsUpdate> news_update(quillcast::types::NewsContext news) {
    if (!news.has_breaking_news) return std::nullopt;
    // Without articles, the placeholder headline stays and no timestamp is set. The keywords and
    // sentiment still come from the context.
    NewsUpdate u{std::move(news.symbol), NO_HEADLINE, std::nullopt, std::move(news.keywords),
                 news.news_sentiment};
    if (!news.articles.empty()) {
        auto& first = news.articles.front();
        u.headline = std::move(first.headline);
        u.latest_news_ts = platform::datetime::format_rfc3339_utc(first.article_time);
    }
    return u;
}

void apply_event(TerminalDisplay& display, core::AlertEvent event,
                 TerminalDisplay::Redraw redraw) {
    using E = core::AlertEvent;
    struct Visitor {
        TerminalDisplay& display;
        TerminalDisplay::Redraw redraw;
        void operator()(E::Evaluated& e) const {
            display.add_alert(core::AlertRow::from_evaluated(e.alert), redraw);
        }
        void operator()(E::Row& e) const { display.add_alert(std::move(e.row), redraw); }
        // A context without breaking news makes news_update return nullopt, so it marks no rows.
        void operator()(E::News& e) const {
            if (auto u = news_update(std::move(e.news)))
                display.update_news_context(u->symbol, u->headline, u->latest_news_ts, u->keywords,
                                            u->sentiment, redraw);
        }
        void operator()(E::Connected&) const {}
        void operator()(E::Disconnected&) const {}
        void operator()(E::Error&) const {}
    };
    std::visit(Visitor{display, redraw}, event.value);
    // An event that draws nothing itself (a status, a filtered alert) still
    // ends a burst whose changes wait to be drawn.
    if (redraw == TerminalDisplay::Redraw::Now) display.redraw_if_pending();
}

}  // namespace tapewatch::tui
