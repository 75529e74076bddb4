#include "app/src/event_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/src/startup.hpp"
#include "platform/terminal/keys.hpp"

namespace {

using namespace tapewatch::tui;
using tapewatch::core::AlertEvent;
using tapewatch::core::AlertRow;
using tapewatch::core::Config;
namespace term = platform::terminal;

TEST(Pass, TakesTheFirstReadySourceFromTheDrawnStart) {
    using S = Source;
    struct Case {
        std::array<bool, 3> ready;
        std::array<std::optional<S>, 3> by_start;  // start 0, 1, 2
    };
    const std::vector<Case> cases = {
        {{true, true, true}, {S::Tick, S::Channel, S::Terminal}},
        {{false, false, false}, {std::nullopt, std::nullopt, std::nullopt}},
        {{true, false, false}, {S::Tick, S::Tick, S::Tick}},
        // Two ready: the one after the idle source wins two starts of three.
        {{true, true, false}, {S::Tick, S::Channel, S::Tick}},
        {{false, true, true}, {S::Channel, S::Channel, S::Terminal}},
        {{true, false, true}, {S::Tick, S::Terminal, S::Terminal}},
    };
    for (const Case& c : cases)
        for (std::size_t start = 0; start < 3; ++start)
            EXPECT_EQ(poll_first(start, [&](S s) { return c.ready[static_cast<std::size_t>(s)]; }),
                      c.by_start[start])
                << c.ready[0] << c.ready[1] << c.ready[2] << " start " << start;
}

TEST(QuitKeys, OnlyQuitKeyPressesEndTheLoop) {
    struct Case {
        const char* bytes;
        bool quits;
    };
    const std::vector<Case> cases = {
        {"q", true},
        {"Q", true},
        {"\x1bq", true},
        {"\x1bQ", true},
        {"\x1b", true},
        {"\x1b\x1b", true},
        {"\x03", true},
        {"\x1b[27;5u", true},  // Esc with Control
        {"\x1b[81;2u", true},  // Q with Shift
        {"c", false},
        {"C", false},
        {"\x1b[99;6u", false},     // C with Control
        {"\x1b[113;1:2u", false},  // q repeat
        {"\x1b[113;1:3u", false},  // q release
        {"\x1b[27;1:3u", false},   // Esc release
        {"\x1b[99;5:3u", false},   // Ctrl-c release
        {"x", false},
        {"\r", false},
        {"\x1b[A", false},
        {"\x1bOP", false},
        {"\x04", false},
        {"\x1b[I", false},
    };
    for (const Case& c : cases) {
        const auto events = term::decode_all(c.bytes);
        ASSERT_EQ(events.size(), 1u) << c.bytes;
        EXPECT_EQ(is_quit_key(events[0]), c.quits) << c.bytes;
    }
    term::TerminalEvent error;
    error.type = term::TerminalEvent::Type::ReadError;
    error.key.ch = U'q';
    EXPECT_FALSE(is_quit_key(error));
}

quillcast::types::NewsContext news(bool breaking, bool with_article) {
    quillcast::types::NewsContext n;
    n.symbol = "AAPL";
    n.has_breaking_news = breaking;
    n.keywords = {"fda", "merger"};
    n.news_sentiment = 0.5f;
    if (with_article) {
        quillcast::types::NewsContextArticle a;
        a.headline = "First";
        a.article_time = platform::datetime::parse_rfc3339("2024-03-01T14:30:00.250Z").value();
        a.matched_keywords = {"not used"};
        n.articles.push_back(a);
        a.headline = "Second";
        n.articles.push_back(a);
    }
    return n;
}

TEST(News, ArgumentsComeFromTheFirstArticleAndTheContext) {
    EXPECT_EQ(news_update(news(false, true)), std::nullopt);
    EXPECT_EQ(
        news_update(news(true, true)),
        (NewsUpdate{"AAPL", "First", "2024-03-01T14:30:00.250+00:00", {"fda", "merger"}, 0.5f}));
    EXPECT_EQ(news_update(news(true, false)),
              (NewsUpdate{"AAPL", NO_HEADLINE, std::nullopt, {"fda", "merger"}, 0.5f}));
}

AlertRow row(std::string symbol) {
    AlertRow r;
    r.symbol = std::move(symbol);
    r.tier = quillcast::types::QualityTier::A;
    r.tier_display = "A";
    return r;
}

TEST(Events, RowsAndBreakingNewsReachTheTableStatusEventsDoNot) {
    BufferSink out, err;
    Config config;
    config.display.audio_alerts = false;
    TerminalDisplay display(config, out, err);

    for (auto e :
         {AlertEvent{AlertEvent::Connected{}}, AlertEvent{AlertEvent::Disconnected{}},
          AlertEvent{AlertEvent::Error{"boom"}}, AlertEvent{AlertEvent::News{news(true, true)}}}) {
        apply_event(display, std::move(e));
    }
    EXPECT_EQ(out.writes, 0u) << "no row kept: nothing to redraw";

    apply_event(display, AlertEvent{AlertEvent::Row{row("AAPL")}});
    apply_event(display, AlertEvent{AlertEvent::Row{row("TSLA")}});
    ASSERT_EQ(display.kept(), 2u);
    const auto writes = out.writes;
    apply_event(display, AlertEvent{AlertEvent::News{news(false, true)}});
    EXPECT_EQ(out.writes, writes) << "news without breaking news changes nothing";

    apply_event(display, AlertEvent{AlertEvent::News{news(true, true)}});
    EXPECT_GT(out.writes, writes);
    EXPECT_TRUE(display.row(1).has_breaking_news);
    EXPECT_EQ(display.row(1).news_headline, "First");
    EXPECT_FALSE(display.row(0).has_breaking_news);
}

// A burst is drawn once, at its end, whatever event ends it; the bell still
// rings for every tier-A alert of it.
TEST(Events, ABurstIsDrawnOnceAtItsEnd) {
    using Redraw = TerminalDisplay::Redraw;
    const auto tier_b = [] {
        AlertRow r = row("LOW");
        r.tier = quillcast::types::QualityTier::B;
        return r;
    };
    struct Case {
        const char* name;
        AlertEvent last;  // the event that ends the burst
    };
    const Case cases[] = {
        {"a row", AlertEvent{AlertEvent::Row{row("LAST")}}},
        {"a status", AlertEvent{AlertEvent::Disconnected{}}},
        {"a filtered row", AlertEvent{AlertEvent::Row{tier_b()}}},
        {"news for no kept row", AlertEvent{AlertEvent::News{news(true, true)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferSink out, err;
        Config config;
        config.display.min_tier = "A";
        TerminalDisplay display(config, out, err);
        for (const char* s : {"ONE", "TWO", "THREE"})
            apply_event(display, AlertEvent{AlertEvent::Row{row(s)}}, Redraw::WithNext);
        EXPECT_EQ(out.data, "\a\a\a");  // bells only: nothing drawn yet
        apply_event(display, c.last);
        EXPECT_EQ(out.data.find("\a\a\a"), 0u);
        EXPECT_NE(out.data.find("THREE"), std::string::npos);
        EXPECT_EQ(out.data.find("ONE"), out.data.rfind("ONE")) << "drawn once";
    }
}

ConnectionValues values(std::optional<std::string> ws, std::optional<std::string> key,
                        std::string protocol, std::string quic = "quic://alerts:4433") {
    return {std::move(ws), std::move(key), std::move(protocol), std::move(quic)};
}

TEST(Startup, TransportChoiceAndBanner) {
    Config config;
    config.rabbitmq.url = "amqp://user:hunter2@broker:5672/%2f?heartbeat=10";
    struct Case {
        ConnectionValues c;
        Transport transport;
        const char* line;
    };
    const std::vector<Case> cases = {
        {values("ws://h/api?api_key=SECRET", "SECRET", "quic"), Transport::Quic,
         "Connection: QUIC (quic://alerts:4433) (with auth)"},
        {values(std::nullopt, std::nullopt, "quic", "quic://u:pw@alerts:4433?k=v"), Transport::Quic,
         "Connection: QUIC (quic://u:***@alerts:4433)"},
        {values("ws://h/api?api_key=SECRET", "SECRET", "ws"), Transport::WebSocket,
         "Connection: WebSocket (ws://h/api (with auth))"},
        {values("ws://h/api", "", "QUIC"), Transport::WebSocket,
         "Connection: WebSocket (ws://h/api (with auth))"},
        {values("ws://h/api", std::nullopt, "ws"), Transport::WebSocket,
         "Connection: WebSocket (ws://h/api)"},
        {values(std::nullopt, "k", "QUIC"), Transport::RabbitMQ,
         "Connection: RabbitMQ (amqp://user:***@broker:5672/%2f)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_transport(c.c), c.transport) << c.line;
        const std::string banner = banner_text("my.toml", c.transport, c.c, config);
        EXPECT_EQ(banner, fmt::format("Starting Tapewatch\nConfig: my.toml\n{}\n\n", c.line));
        EXPECT_EQ(banner.find("SECRET"), std::string::npos);
        EXPECT_EQ(banner.find("hunter2"), std::string::npos);
    }
}

TEST(Startup, RenderPeriodOfZeroIsRefusedWithItsKey) {
    const std::string path = ::testing::TempDir() + "tapewatch_interval.toml";
    std::ofstream(path) << "[agent]\n[display]\nupdate_interval_ms = 0\n";
    Args args;
    args.config = path;
    auto config = load_settings(args);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "Failed to load config from " + path);
    ASSERT_EQ(config.error().causes.size(), 1u);
    EXPECT_NE(config.error().causes[0].find("update_interval_ms"), std::string::npos);

    std::ofstream(path) << "[agent]\n[display]\nupdate_interval_ms = 7\n";
    args.tier = "a";
    config = load_settings(args);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->display.update_interval_ms, 7u);
    EXPECT_EQ(config->display.min_tier, "a");
}

}  // namespace
