#include "app/src/display.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using tapewatch::core::AlertRow;
using tapewatch::core::Config;
using tapewatch::core::DisplayMode;
using tapewatch::tui::BufferSink;
using tapewatch::tui::RowQueue;
using tapewatch::tui::TerminalDisplay;
namespace dt = platform::datetime;
namespace qt = quillcast::types;

// The table's styles, spelled out so the expected bytes read as text.
#define ESC "\x1b"
#define RS ESC "[0m"
#define BO ESC "[1m"
#define DM ESC "[2m"
#define GR ESC "[92m"
#define RD ESC "[91m"
#define BL ESC "[94m"
#define MG ESC "[95m"
#define CY ESC "[36m"
#define YE ESC "[93m"
#define OPEN "\r" ESC "[K" CY "│" RS " "
#define CLOSE CY "│" RS
#define FFFD "\xEF\xBF\xBD"

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}
std::string blanks(std::size_t n) { return std::string(n, ' '); }

const std::string TITLE = "\r" ESC "[K" CY "┌─ ALERTS " + repeat("─", 91) + "┐" RS;
const std::string HEADER = OPEN DM
    "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME "
    "NEWS        " RS CLOSE;
const std::string FILLER = "\r" ESC "[K" CY "│" + blanks(100) + "│" RS;

// 2024-03-01 14:30:00 UTC, shown at one hour ahead of UTC.
constexpr std::int64_t T0 = 1'709'303'400;
constexpr std::int32_t ONE_HOUR = 3'600;

std::string footer(std::string_view status) {
    const std::size_t fill = 100 - status.size();
    return "\r" ESC "[K" CY "└" + repeat("─", fill / 2) + DM + std::string(status) + CY +
           repeat("─", fill - fill / 2) + "┘" RS;
}

// The bytes as the terminal shows them: styles, clearing, cursor moves and
// carriage returns take no column.
std::string visible(const std::string& line) {
    static const std::regex csi("\x1b\\[[0-9]*[A-Za-z]|\r");
    return std::regex_replace(line, csi, "");
}
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t lf; (lf = bytes.find('\n', at)) != std::string::npos; at = lf + 1) {
        out.push_back(bytes.substr(at, lf - at));
    }
    EXPECT_EQ(at, bytes.size()) << "the frame ends with a line feed";
    return out;
}

AlertRow base_row() {
    AlertRow r;
    r.timestamp = {{T0, 0}, ONE_HOUR};
    r.bar_timestamp = dt::LocalInstant{{T0 - 60, 0}, ONE_HOUR};
    r.symbol = "ABCD";
    r.alert_type = qt::AlertType::HodBreak;
    r.alert_type_code = U'H';
    r.price = 12.345;  // the double lies just above: $12.35
    r.move_percent = 3.2;
    r.volume_display = "1.5M";
    r.volume_ratio = 4.25;  // tie, to even: 4.2
    r.tier = qt::QualityTier::A;
    r.tier_display = "A";
    r.country = "US";
    r.float_display = "12.3M";
    r.company_name = "Example Corp";
    r.sector = "Technology";
    r.industry = "Software";
    r.data_source = "feed";
    return r;
}

const std::string BASE_ROW = OPEN DM "(15:30:00)" RS "  " GR "H" RS " " GR "ABCD  " RS
                                     "   $12.35   +3.20%   1.5M(  4.2x)  US       12.3M       " GR
                                     "A" RS " " DM "15:29:00" RS "             " CLOSE;
const std::string BASE_SUMMARY = "Example Corp | Technology/Software | feed";

std::string summary_line(std::string_view text, std::size_t chars) {
    return OPEN DM + blanks(14) + std::string(text) + blanks(85 - chars) + RS CLOSE;
}
std::string headline_line(std::string_view colour, std::string_view text, std::size_t chars) {
    return OPEN + blanks(14) + std::string(colour) + ">> " + std::string(text) +
           blanks(82 - chars) + RS CLOSE;
}

struct Table {
    explicit Table(std::function<void(Config&)> adjust = {}) : table(make(adjust)) {}

    TerminalDisplay make(const std::function<void(Config&)>& adjust) {
        Config config;
        config.display.audio_alerts = false;
        if (adjust) adjust(config);
        return TerminalDisplay(config, out, err, [] {
            return dt::LocalInstant{{T0, 0}, ONE_HOUR};
        });
    }
    // What the next operation writes to standard output.
    std::string take() {
        std::string bytes = std::move(out.data);
        out.data.clear();
        out.writes = out.flushes = 0;
        return bytes;
    }

    BufferSink out, err;
    TerminalDisplay table;
};

void lines(Config& c, std::uint64_t n, DisplayMode mode) {
    c.display.display_lines = n;
    c.display.display_mode = mode;
}

TEST(Legend, GoesToStandardErrorAndReservesTheBlock) {
    Table t;  // 3 lines, standard: 10 lines
    t.table.print_header();
    // clang-format off
    EXPECT_EQ(t.err.data,
              BO "Tapewatch" RS "\n" DM "Monitoring: quillcast.alerts.evaluated" RS "\n"
                 "\n" DM "Alert Types:" RS "\n"
                 "  " GR "H" RS " HOD Break  " RD "L" RS " LOD Break  " BL "V" RS " Vol Accel  " MG
                 "T" RS " Top Rev  " CY "B" RS " Bot Rev  " YE "S" RS " Squeeze  " YE "M" RS
                 " \xCE\xBCSqueeze\n"
                 "\n" DM "Quality Tiers:" RS "\n"
                 "  " GR "A" RS " High  " YE "B" RS " Medium  " DM "C" RS " Low\n"
                 "\n" DM "Columns:" RS "\n"
                 "  RS = Reverse Split Date (if recent)\n"
                 "  NEWS = Breaking News Keywords\n"
                 "\n");
    // clang-format on
    EXPECT_EQ(t.out.data, std::string(10, '\n'));
}

TEST(Render, EmptyTable) {
    const struct {
        const char* name;
        DisplayMode mode;
        std::string expected;
    } cases[] = {
        {"standard", DisplayMode::Standard,
         ESC "[10A\r" ESC "[K\n" + TITLE + "\n" + HEADER + "\n" + repeat(FILLER + "\n", 6) +
             footer(" 15:30:00 - 0 alerts (standard) - v0.9.73 (d32ed6dc) - q ") + "\n"},
        {"compact", DisplayMode::Compact,
         ESC "[7A\r" ESC "[K\n" + TITLE + "\n" + HEADER + "\n" + repeat(FILLER + "\n", 3) +
             footer(" 15:30:00 - 0 alerts (compact) - v0.9.73 (d32ed6dc) - q ") + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t([&](Config& cfg) { lines(cfg, 3, c.mode); });
        t.table.render();
        EXPECT_EQ(t.out.writes, 1u);
        EXPECT_EQ(t.out.flushes, 1u);
        const std::string frame = t.take();
        EXPECT_EQ(frame, c.expected);
        for (const auto& line : lines_of(frame)) {
            if (line != "\x1b[10A\r\x1b[K" && line != "\x1b[7A\r\x1b[K") {
                EXPECT_EQ(columns(visible(line)), 102u) << line;
            }
        }
    }
    // The centring of the standard footer: 57 characters, 21 rules left, 22 right.
    EXPECT_EQ(footer(" 15:30:00 - 0 alerts (standard) - v0.9.73 (d32ed6dc) - q "),
              "\r" ESC "[K" CY "└" + repeat("─", 21) + DM +
                  " 15:30:00 - 0 alerts (standard) - v0.9.73 (d32ed6dc) - q " CY + repeat("─", 22) +
                  "┘" RS);
}

// One row in standard mode: the row line and its second line.
struct RowCase {
    const char* name;
    std::function<void(AlertRow&)> change;
    std::string row_line;
    std::string second_line;
};

void check_rows(const std::vector<RowCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t([](Config& cfg) { lines(cfg, 1, DisplayMode::Standard); });
        AlertRow r = base_row();
        if (c.change) c.change(r);
        t.table.add_alert(std::move(r));
        const auto got = lines_of(t.take());
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[3], c.row_line);
        EXPECT_EQ(got[4], c.second_line);
    }
}

TEST(Render, AlertKindsAndTiers) {
    const std::string rest = "   $12.35   +3.20%   1.5M(  4.2x)  US       12.3M       ";
    const std::string tail = " " DM "15:29:00" RS "             " CLOSE;
    const std::string summary = summary_line(BASE_SUMMARY, BASE_SUMMARY.size());
    const auto kind = [&](qt::AlertType type, char32_t code, std::string_view colour,
                          std::string_view letter) {
        return RowCase{"kind",
                       [=](AlertRow& r) {
                           r.alert_type = type;
                           r.alert_type_code = code;
                       },
                       OPEN DM "(15:30:00)" RS "  " + std::string(colour) + std::string(letter) +
                           RS " " GR "ABCD  " RS + rest + GR "A" RS + tail,
                       summary};
    };
    std::vector<RowCase> cases = {
        kind(qt::AlertType::HodBreak, U'H', GR, "H"),
        kind(qt::AlertType::LodBreak, U'L', RD, "L"),
        kind(qt::AlertType::VolumeAcceleration, U'V', BL, "V"),
        kind(qt::AlertType::TopReversal, U'T', MG, "T"),
        kind(qt::AlertType::BottomReversal, U'B', CY, "B"),
        kind(qt::AlertType::Squeeze, U'S', YE, "S"),
        kind(qt::AlertType::MicroSqueeze, U'\u03bc', YE, "\xCE\xBC"),
        // The code is drawn as it came, even when it does not match the kind.
        kind(qt::AlertType::HodBreak, U'Z', GR, "Z"),
        {"tier B",
         [](AlertRow& r) {
             r.tier = qt::QualityTier::B;
             r.tier_display = "B";
         },
         OPEN DM "(15:30:00)" RS "  " GR "H" RS " " YE "ABCD  " RS + rest + YE "B" RS + tail,
         summary},
        {"tier C",
         [](AlertRow& r) {
             r.tier = qt::QualityTier::C;
             r.tier_display = "C";
         },
         OPEN DM "(15:30:00)" RS "  " GR "H" RS " " DM "ABCD  " RS + rest + DM "C" RS + tail,
         summary},
    };
    check_rows(cases);
}

TEST(Render, Cells) {
    const std::string summary = summary_line(BASE_SUMMARY, BASE_SUMMARY.size());
    const std::string head = OPEN DM "(15:30:00)" RS "  " GR "H" RS " " GR "ABCD  " RS;
    const std::string tier_on = "       " GR "A" RS " " DM "15:29:00" RS "             " CLOSE;
    check_rows({
        {"the base row is 99 columns", {}, BASE_ROW, summary},
        {"a symbol wider than its cell pushes the line", [](AlertRow& r) { r.symbol = "ABCDEFGH"; },
         OPEN DM "(15:30:00)" RS "  " GR "H" RS " " GR "ABCDEFGH" RS
                 "   $12.35   +3.20%   1.5M(  4.2x)  US       12.3M" +
             tier_on,
         summary},
        {"negative move, large price, ratio 999.94",
         [](AlertRow& r) {
             r.price = 123456.78;
             r.move_percent = -0.004;
             r.volume_display = "1.2M";
             r.volume_ratio = 999.94;
         },
         head + " $123456.78   -0.00%   1.2M(999.9x)  US       12.3M" + tier_on, summary},
        {"ratio 999.95 and not a number",
         [](AlertRow& r) {
             r.volume_ratio = 999.95;
             r.volume_display = "999";
             r.move_percent = std::numeric_limits<double>::quiet_NaN();
         },
         head + "   $12.35    +NaN%    999( >999x)  US       12.3M" + tier_on, summary},
        {"absent values",
         [](AlertRow& r) {
             r.country.reset();
             r.float_display.reset();
             r.bar_timestamp.reset();
             r.volume_ratio = std::numeric_limits<double>::quiet_NaN();
         },
         head + "   $12.35   +3.20%   1.5M(  NaNx) ---          --       " GR "A" RS " " DM
                "--------" RS "             " CLOSE,
         summary},
        {"reverse split date in UTC, times at their own offsets",
         [](AlertRow& r) {
             // 2024-03-01 23:30 at minus two hours: 2 March in UTC.
             r.reverse_split_date = dt::Instant{T0 + 9 * 3600 + 2 * 3600, 0};
             r.timestamp = {{T0, 0}, -5 * 3600};
             r.bar_timestamp = dt::LocalInstant{{T0 + 59, 0}, 0};
         },
         OPEN DM "(09:30:00)" RS "  " GR "H" RS " " GR "ABCD  " RS
                 "   $12.35   +3.20%   1.5M(  4.2x)  US       12.3M 03/02 " GR "A" RS " " DM
                 "14:30:59" RS "             " CLOSE,
         summary},
    });
}

TEST(Render, NewsCellAndHeadline) {
    const std::string head = OPEN DM "(15:30:00)" RS "  " GR "H" RS " " GR "ABCD  " RS
                                     "   $12.35   +3.20%   1.5M(  4.2x)  US       12.3M       " GR
                                     "A" RS " " DM "15:29:00" RS " ";
    const auto news = [](std::vector<std::string> keywords, std::optional<std::string> headline) {
        return [=](AlertRow& r) {
            r.has_breaking_news = true;
            r.breaking_news_keywords = keywords;
            r.news_headline = headline;
        };
    };
    const std::string h82(82, 'h');
    const std::string e83 = repeat("\xC3\xA9", 83);  // é
    check_rows({
        {"12 bytes shown whole", news({"AB", "CD", "EF", "GHI"}, "Deal"),
         head + "AB,CD,EF,GHI" CLOSE, headline_line(YE, "Deal", 4)},
        {"13 bytes cut", news({"AB", "CD", "EF", "GHIJ"}, std::nullopt),
         head + "AB,CD,EF,..." CLOSE, headline_line(YE, "Breaking news available", 23)},
        {"multibyte within 12 bytes", news({"caf\xC3\xA9", "\xC3\xBC"}, h82),
         head + "caf\xC3\xA9,\xC3\xBC      " CLOSE, headline_line(YE, h82, 82)},
        {"8 characters in 15 bytes still cut", news({repeat("\xC3\xA9", 6), "\xC3\xA9"}, h82 + "h"),
         head + repeat("\xC3\xA9", 6) + ",\xC3\xA9... " CLOSE,
         headline_line(YE, std::string(79, 'h') + "...", 82)},
        {"no keywords: blank cell, headline below", news({}, e83), head + blanks(12) + CLOSE,
         headline_line(YE, repeat("\xC3\xA9", 79) + "...", 82)},
        {"keywords without the news mark are not shown",
         [](AlertRow& r) { r.breaking_news_keywords = {"AB"}; }, head + blanks(12) + CLOSE,
         summary_line(BASE_SUMMARY, BASE_SUMMARY.size())},
    });
}

TEST(Render, SentimentColour) {
    const struct {
        std::optional<float> sentiment;
        std::string_view colour;
    } cases[] = {
        {0.7f, GR},   {-0.7f, RD},        {0.69f, YE},
        {-0.69f, YE}, {std::nullopt, YE}, {std::numeric_limits<float>::quiet_NaN(), YE},
    };
    std::vector<RowCase> rows;
    for (const auto& c : cases) {
        rows.push_back({"sentiment",
                        [s = c.sentiment](AlertRow& r) {
                            r.has_breaking_news = true;
                            r.news_headline = "Up";
                            r.news_sentiment = s;
                        },
                        BASE_ROW, headline_line(c.colour, "Up", 2)});
    }
    check_rows(rows);
}

TEST(Render, SummaryCuts) {
    const std::string c30(30, 'c'), s20(20, 's'), i14(14, 'i');
    const auto with = [](std::optional<std::string> company, std::optional<std::string> sector,
                         std::optional<std::string> industry, std::optional<std::string> source) {
        return [=](AlertRow& r) {
            r.company_name = company;
            r.sector = sector;
            r.industry = industry;
            r.data_source = source;
        };
    };
    const std::string at30 = c30 + " | " + s20 + "/" + i14 + " | feed";  // 35 in the middle
    const std::string cut31 =
        std::string(27, 'c') + "... | " + s20 + "/" + std::string(11, 'i') + "... | feed";
    const std::string long_sector(40, 's');
    const std::string whole = c30 + " | " + s20 + "/" + i14 + " | " + std::string(30, 'f');
    const std::string whole_cut = whole.substr(0, 82) + "...";
    check_rows({
        {"company 30, sector/industry 35: whole", with(c30, s20, i14, "feed"), BASE_ROW,
         summary_line(at30, at30.size())},
        {"company 31, sector/industry 36: cut", with(c30 + "c", s20, i14 + "i", "feed"), BASE_ROW,
         summary_line(cut31, cut31.size())},
        {"sector alone is whole", with("Co", long_sector, std::nullopt, "feed"), BASE_ROW,
         summary_line("Co | " + long_sector + " | feed", 52)},
        {"industry alone", with("Co", std::nullopt, "Banks", std::nullopt), BASE_ROW,
         summary_line("Co | Banks | --", 15)},
        {"nothing known", with(std::nullopt, std::nullopt, std::nullopt, std::nullopt), BASE_ROW,
         summary_line("-- | -- | --", 12)},
        {"whole summary over 85", with(c30, s20, i14, std::string(30, 'f')), BASE_ROW,
         summary_line(whole_cut, 85)},
    });
}

TEST(Render, ServerTextIsDrawnInert) {
    check_rows({
        {"escape sequences in symbol, code and news",
         [](AlertRow& r) {
             r.symbol = "\x1b]0;x\a";  // would retitle the window
             r.alert_type_code = U'\x1b';
             r.has_breaking_news = true;
             r.breaking_news_keywords = {"\x1b[2J"};
             r.news_headline =
                 "a\x1b[1;1Hb\tc\x7f"
                 "d\xC2\x9B"
                 "e\xFF";
         },
         OPEN DM "(15:30:00)" RS "  " GR FFFD RS " " GR FFFD "]0;x" FFFD RS
                 "   $12.35   +3.20%   1.5M(  4.2x)  US       12.3M       " GR "A" RS " " DM
                 "15:29:00" RS " " FFFD "[2J" +
             blanks(8) + CLOSE,
         headline_line(YE, "a" FFFD "[1;1Hb" FFFD "c" FFFD "d" FFFD "e" FFFD, 15)},
        {"controls in the summary and cells",
         [](AlertRow& r) {
             r.company_name = "Evil\x1b[31m";
             r.sector.reset();
             r.industry.reset();
             r.data_source = "\r\n";
             r.country =
                 "\x1b"
                 "c";
             r.tier_display = "\x07";
         },
         OPEN DM "(15:30:00)" RS "  " GR "H" RS " " GR "ABCD  " RS
                 "   $12.35   +3.20%   1.5M(  4.2x)  " FFFD "c       12.3M       " GR FFFD RS " " DM
                 "15:29:00" RS "             " CLOSE,
         summary_line("Evil" FFFD "[31m | -- | " FFFD FFFD, 19)},
    });
}

TEST(Render, DisplayLinesZeroStillKeepsAndCounts) {
    Table t([](Config& c) { lines(c, 0, DisplayMode::Standard); });
    t.table.add_alert(base_row());
    t.take();
    t.table.add_alert(base_row());
    EXPECT_EQ(t.take(), ESC "[4A\r" ESC "[K\n" + TITLE + "\n" + HEADER + "\n" +
                            footer(" 15:30:00 - 2 alerts (standard) - v0.9.73 (d32ed6dc) - q ") +
                            "\n");
}

TEST(Render, OnlyTheNewestRowsAreDrawn) {
    Table t([](Config& c) { lines(c, 1, DisplayMode::Compact); });
    for (const char* s : {"OLD", "MID", "ABCD"}) {
        AlertRow r = base_row();
        r.symbol = s;
        t.take();
        t.table.add_alert(std::move(r));
    }
    EXPECT_EQ(t.take().substr(std::string(ESC "[5A\r" ESC "[K\n").size()),
              TITLE + "\n" + HEADER + "\n" + BASE_ROW + "\n" +
                  footer(" 15:30:00 - 3 alerts (compact) - v0.9.73 (d32ed6dc) - q ") + "\n");
}

TEST(AddAlert, BellTierFilterAndEviction) {
    const auto tier_row = [](qt::QualityTier tier) {
        AlertRow r = base_row();
        r.tier = tier;
        return r;
    };
    const std::string empty_frame =
        ESC "[5A\r" ESC "[K\n" + TITLE + "\n" + HEADER + "\n" + FILLER + "\n" +
        footer(" 15:30:00 - 0 alerts (compact) - v0.9.73 (d32ed6dc) - q ") + "\n";
    {
        SCOPED_TRACE("max_alerts 0: the bell rings, the table is redrawn empty");
        Table t([](Config& c) {
            lines(c, 1, DisplayMode::Compact);
            c.display.max_alerts = 0;
            c.display.audio_alerts = true;
        });
        t.table.add_alert(tier_row(qt::QualityTier::A));
        EXPECT_EQ(t.out.writes, 2u);
        EXPECT_EQ(t.out.flushes, 2u);
        EXPECT_EQ(t.take(), "\a" + empty_frame);
        EXPECT_EQ(t.table.kept(), 0u);
        t.table.add_alert(tier_row(qt::QualityTier::B));  // no bell below tier A
        EXPECT_EQ(t.take(), empty_frame);
    }
    {
        SCOPED_TRACE("sound off: no bell");
        Table t([](Config& c) { lines(c, 1, DisplayMode::Compact); });
        t.table.add_alert(tier_row(qt::QualityTier::A));
        EXPECT_EQ(t.take().find('\a'), std::string::npos);
    }
    const struct {
        const char* min_tier;
        bool a, b, c;
    } filters[] = {{"A", true, false, false}, {"b", true, true, false}, {"C", true, true, true}};
    for (const auto& f : filters) {
        SCOPED_TRACE(f.min_tier);
        Table t([&](Config& c) { c.display.min_tier = f.min_tier; });
        const std::pair<qt::QualityTier, bool> tiers[] = {
            {qt::QualityTier::C, f.c}, {qt::QualityTier::B, f.b}, {qt::QualityTier::A, f.a}};
        std::size_t kept = 0;
        for (const auto& [tier, accepted] : tiers) {
            t.table.add_alert(tier_row(tier));
            kept += accepted;
            EXPECT_EQ(t.table.kept(), kept);
            EXPECT_EQ(t.out.writes, accepted ? 1u : 0u) << "a dropped row writes nothing";
            t.take();
        }
    }
    {
        SCOPED_TRACE("the oldest row leaves");
        Table t([](Config& c) { c.display.max_alerts = 2; });
        for (const char* s : {"ONE", "TWO", "THREE"}) {
            AlertRow r = base_row();
            r.symbol = s;
            t.table.add_alert(std::move(r));
        }
        ASSERT_EQ(t.table.kept(), 2u);
        EXPECT_EQ(t.table.row(0).symbol, "THREE");
        EXPECT_EQ(t.table.row(1).symbol, "TWO");
    }
}

TEST(RowQueue, ReservationIsBoundedButTheLimitHolds) {
    RowQueue huge(std::numeric_limits<std::uint64_t>::max(), 1024);
    EXPECT_EQ(huge.capacity(), 1024u);
    for (int i = 0; i < 3000; ++i) {
        AlertRow r;
        r.symbol = std::to_string(i);
        huge.push_front(std::move(r));
    }
    ASSERT_EQ(huge.size(), 3000u);
    EXPECT_EQ(huge[0].symbol, "2999");
    EXPECT_EQ(huge[2999].symbol, "0");

    RowQueue small(5, 1024);
    EXPECT_EQ(small.capacity(), 5u);
    for (int i = 0; i < 12; ++i) {
        AlertRow r;
        r.symbol = std::to_string(i);
        small.push_front(std::move(r));
    }
    ASSERT_EQ(small.size(), 5u);
    EXPECT_EQ(small.capacity(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(small[i].symbol, std::to_string(11 - i));

    // The table built with no practical limit starts small.
    BufferSink out, err;
    Config config;
    config.display.max_alerts = std::numeric_limits<std::uint64_t>::max();
    TerminalDisplay table(config, out, err);
    EXPECT_EQ(table.kept(), 0u);
}

TEST(UpdateNews, MarksEveryRowOfTheSymbolAndRedrawsOnce) {
    Table t([](Config& c) { lines(c, 4, DisplayMode::Standard); });
    for (const char* s : {"ABCD", "WXYZ", "ABCD", "ABCD"}) {
        AlertRow r = base_row();
        r.symbol = s;
        r.news_sentiment = -0.9f;
        r.latest_news_ts = "earlier";
        t.table.add_alert(std::move(r));
    }
    t.take();

    const std::vector<std::string> keywords = {"fda"};
    t.table.update_news_context("abcd", "Nope", "x", keywords, 0.9f);  // case-sensitive
    t.table.update_news_context("NONE", "Nope", "x", keywords, 0.9f);
    EXPECT_EQ(t.out.writes, 0u);

    t.table.update_news_context("ABCD", "FDA approval", std::nullopt, keywords, std::nullopt);
    EXPECT_EQ(t.out.writes, 1u);
    const auto got = lines_of(t.take());
    ASSERT_EQ(got.size(), 12u);
    const std::string marked = headline_line(RD, "FDA approval", 12);  // sentiment kept
    for (std::size_t row : {0u, 1u, 3u}) {
        EXPECT_EQ(got[4 + 2 * row], marked) << row;
        EXPECT_EQ(t.table.row(row).latest_news_ts, std::nullopt);
        EXPECT_EQ(t.table.row(row).breaking_news_keywords, keywords);
    }
    EXPECT_EQ(got[3].substr(got[3].size() - 12 - std::string(CLOSE).size(), 3), "fda");
    EXPECT_EQ(got[4 + 2 * 2], summary_line(BASE_SUMMARY, BASE_SUMMARY.size()));
    EXPECT_EQ(t.table.row(2).latest_news_ts, "earlier");

    t.table.update_news_context("ABCD", "Later", "2024-03-01T14:30:00+00:00", {}, 0.8f);
    EXPECT_EQ(lines_of(t.take())[4], headline_line(GR, "Later", 5));
    EXPECT_EQ(t.table.row(0).latest_news_ts, "2024-03-01T14:30:00+00:00");
    EXPECT_TRUE(t.table.row(0).breaking_news_keywords.empty());
}

TEST(Clear, BlanksTheBlockAndReturnsToItsTop) {
    Table t;  // H = 10
    t.table.clear();
    EXPECT_EQ(t.out.writes, 1u);
    EXPECT_EQ(t.out.flushes, 1u);
    EXPECT_EQ(t.take(), ESC "[10A\r" + repeat(ESC "[K\n", 10) + ESC "[10A\r");
}

TEST(FdSink, WritesEveryByteToTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    tapewatch::tui::FdSink sink(fds[1]);
    sink.write("frame bytes");
    sink.flush();
    close(fds[1]);
    char buf[64];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "frame bytes");
}

}  // namespace
