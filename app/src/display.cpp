/*
 * Draws a framed, fixed-height table of alerts in the terminal and redraws it in place. RowQueue
 * keeps the rows newest first in a ring that grows up to the configured maximum. TerminalDisplay
 * filters incoming rows by tier and either renders at once or marks a redraw as pending. render
 * rebuilds the whole frame in one reused string: it moves the cursor up height() lines, writes the
 * title, the column header, the rows, the filler lines and the footer, then writes it all at once.
 * print_header must run first, so that height() blank lines exist for the cursor to move back
 * over, and clear erases those lines afterwards. All row text goes through append_inert, which
 * turns control characters and malformed bytes into U+FFFD, so every column count matches the
 * characters actually drawn.
 */
#include "app/src/display.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

namespace tapewatch::tui {

using core::AlertRow;
using core::DisplayMode;
using platform::datetime::Instant;
using platform::datetime::LocalInstant;
using quillcast::types::AlertType;
using quillcast::types::QualityTier;

namespace {

// Styles: none of them takes a column on screen.
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view GREEN = "\x1b[92m";
constexpr std::string_view RED = "\x1b[91m";
constexpr std::string_view BLUE = "\x1b[94m";
constexpr std::string_view MAGENTA = "\x1b[95m";
constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view YELLOW = "\x1b[93m";

// By AlertType index: HodBreak, LodBreak, VolumeAcceleration, TopReversal,
// BottomReversal, Squeeze, MicroSqueeze.
constexpr std::array<std::string_view, 7> KIND_COLOURS{GREEN, RED,    BLUE,  MAGENTA,
                                                       CYAN,  YELLOW, YELLOW};
// By QualityTier index: A, B, C.
constexpr std::array<std::string_view, 3> TIER_COLOURS{GREEN, YELLOW, DIM};

// Raw mode: every line starts at the left edge and is cleared first.
constexpr std::string_view LINE_START = "\r\x1b[K";
// Each of these takes one column but several bytes, so frame widths are built by counting pieces,
// never from byte sizes.
constexpr std::string_view BAR = "│";
constexpr std::string_view RULE = "─";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Columns between the two bars of the frame.
constexpr std::size_t INNER_WIDTH = 100;

// Indexes by the enum's numeric value, which must stay within the seven colours.
std::string_view kind_colour(AlertType t) { return KIND_COLOURS[static_cast<std::size_t>(t)]; }
std::string_view tier_colour(QualityTier t) { return TIER_COLOURS[quillcast::types::index_of(t)]; }

// ---- Characters and cells -------------------------------------------------
//
// Every text that reaches the screen from a row came from an alert server.
// It is drawn character by character; a control character (C0 including tab,
// DEL, C1) or a byte that does not begin well-formed UTF-8 is drawn as one
// U+FFFD, so the server cannot steer the terminal and every width and cut
// still counts one character for one.

struct Unit {
    // Never 0, so every loop that advances by this value always moves forward.
    std::size_t bytes;  // at least 1
    bool shown_as_is;
};

// C0 below 0x20, DEL at 0x7F, and C1 from 0x80 to 0x9F.
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The character at the front of a non-empty `s`.
Unit next_unit(std::string_view s) {
    const auto d = platform::text::decode_utf8(s, 0);
    // A length of 0 means the bytes at the front are not well-formed UTF-8; one byte is consumed
    // and drawn as one replacement.
    if (d.length == 0) return {1, false};
    return {d.length, !is_control(d.code_point)};
}

// Printable ASCII is one byte and one column, so it skips decoding.
constexpr bool is_plain(char c) { return c >= 0x20 && c < 0x7F; }

// Counts in the same units append_inert draws, for example 3 for "a\tb", since the tab becomes one
// U+FFFD.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size(); ++n) {
        at += is_plain(s[at]) ? 1 : next_unit(s.substr(at)).bytes;
    }
    return n;
}

// Bytes of the first `chars` characters of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
    std::size_t at = 0;
    // Stops at the end of `s` when it has fewer than `chars` characters.
    for (; at < s.size() && chars > 0; --chars) at += next_unit(s.substr(at)).bytes;
    return at;
}

// Appends at most `max` characters of `s`, made inert; returns how many.
std::size_t append_inert(std::string& out, std::string_view s,
                         std::size_t max = std::string_view::npos) {
    std::size_t n = 0;
    while (!s.empty() && n < max) {
        // Printable ASCII goes over in runs.
        std::size_t run = 0;
        while (run < s.size() && n + run < max && is_plain(s[run])) ++run;
        if (run > 0) {
            out.append(s.substr(0, run));
            s.remove_prefix(run);
            n += run;
            continue;
        }
        const Unit u = next_unit(s);
        out.append(u.shown_as_is ? s.substr(0, u.bytes) : REPLACEMENT);
        s.remove_prefix(u.bytes);
        ++n;
    }
    return n;
}

void append_char(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF are not characters and, like controls, become one
    // U+FFFD.
    const bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!scalar || is_control(cp))
        out.append(REPLACEMENT);
    else
        platform::text::append_utf8(out, cp);
}

void append_repeat(std::string& out, std::string_view piece, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
}

void append_blanks(std::string& out, std::size_t n) { out.append(n, ' '); }

// A cell filled with blanks to `width`; a longer value is not cut.
void append_left(std::string& out, std::string_view s, std::size_t width) {
    const std::size_t n = append_inert(out, s);
    if (n < width) append_blanks(out, width - n);
}

void append_right(std::string& out, std::string_view s, std::size_t width) {
    // The count comes before the text so the padding goes in front of it.
    const std::size_t n = char_count(s);
    if (n < width) append_blanks(out, width - n);
    append_inert(out, s);
}

// `s` itself when it has at most `limit` characters, else its first `keep`
// followed by "...".
std::string cut(std::string_view s, std::size_t limit, std::size_t keep) {
    if (char_count(s) <= limit) return std::string(s);
    // `keep` is meant to be limit minus 3, so the added "..." keeps the result at `limit`
    // characters: a 31-character name cut with (30, 27) comes out at exactly 30.
    std::string out(s.substr(0, prefix_bytes(s, keep)));
    out += "...";
    return out;
}

std::string_view or_text(const std::optional<std::string>& value, std::string_view absent) {
    return value ? std::string_view(*value) : absent;
}

// ---- Values ---------------------------------------------------------------

void append_two_digits(std::string& out, unsigned v) {
    // A value of 5 gives "05"; the "% 10" keeps a value of 100 or more to its last two digits.
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// HH:MM:SS of the wall clock at the offset the value carries.
void append_clock(std::string& out, const LocalInstant& t) {
    // Converts with the offset the value carries, not the machine's current zone.
    const auto c = platform::datetime::to_civil(t.utc, t.offset_seconds);
    append_two_digits(out, c.hour);
    out += ':';
    append_two_digits(out, c.minute);
    out += ':';
    append_two_digits(out, c.second);
}

// MM/DD in UTC.
void append_month_day(std::string& out, const Instant& t) {
    const auto c = platform::datetime::to_civil(t, 0);
    append_two_digits(out, c.month);
    out += '/';
    append_two_digits(out, c.day);
}

std::string price_text(double price) { return "$" + core::format_fixed(price, 2); }

std::string move_text(double percent) {
    std::string digits = core::format_fixed(percent, 2);
    // A negative value keeps its "-", and any other value gets "+", so 1.5 becomes "+1.50%".
    if (digits.front() != '-') digits.insert(digits.begin(), '+');
    digits += '%';
    return digits;
}

// Volume right-aligned in 6, then the ratio right-aligned in 5 in "(...x)".
std::string volume_cell(const AlertRow& r) {
    std::string cell;
    append_right(cell, r.volume_display, 6);
    cell += '(';
    // Six for the volume, one for "(", five for the ratio and two for "x)" add up to the 14-column
    // VOLUME cell.
    append_right(
        cell,
        r.volume_ratio >= 999.95 ? std::string(">999") : core::format_fixed(r.volume_ratio, 1), 5);
    cell += "x)";
    return cell;
}

constexpr std::size_t NEWS_WIDTH = 12;

void append_news_cell(std::string& out, const AlertRow& r) {
    std::string joined;
    if (r.has_breaking_news) {
        for (std::size_t i = 0; i < r.breaking_news_keywords.size(); ++i) {
            if (i > 0) joined += ',';
            joined += r.breaking_news_keywords[i];
        }
    }
    // The limit is on the bytes of the joined text; the cut on characters.
    if (joined.size() > NEWS_WIDTH) {
        // The cut keeps nine characters and adds "...", twelve characters in all:
        // "merger,fda,earnings" becomes "merger,fd...".
        joined.resize(prefix_bytes(joined, 9));
        joined += "...";
    }
    // Text with multi-byte characters can be at most 12 bytes yet still long; the 12-character
    // limit here caps what is drawn, and the blanks fill the rest.
    const std::size_t n = append_inert(out, joined, NEWS_WIDTH);
    append_blanks(out, NEWS_WIDTH - n);
}

std::string_view sentiment_colour(std::optional<float> sentiment) {
    // The thresholds are inclusive: 0.7 is green and -0.7 is red.
    if (sentiment && *sentiment >= 0.7f) return GREEN;
    if (sentiment && *sentiment <= -0.7f) return RED;
    return YELLOW;  // absent, in between, or not a number
}

// company | sector/industry | source
std::string summary_text(const AlertRow& r) {
    std::string sector;
    if (r.sector && r.industry) {
        // With both present, "sector/industry" is cut to 35 characters; with only one present,
        // that one is shown uncut, and with neither, "--".
        sector = cut(*r.sector + "/" + *r.industry, 35, 32);
    } else {
        sector = r.sector ? *r.sector : or_text(r.industry, "--");
    }
    std::string text = cut(or_text(r.company_name, "--"), 30, 27);
    text += " | ";
    text += sector;
    text += " | ";
    text += or_text(r.data_source, "--");
    // The final cut to 85 matches the width append_second_line gives the summary.
    return cut(text, 85, 82);
}

// ---- Fixed lines ----------------------------------------------------------

std::string legend_text() {
    // Letters and labels in the order of the colour tables.
    constexpr std::array<std::string_view, 7> kinds{" HOD Break  ",  " LOD Break  ", " Vol Accel  ",
                                                    " Top Rev  ",    " Bot Rev  ",   " Squeeze  ",
                                                    " \u03bcSqueeze"};
    constexpr std::string_view kind_letters = "HLVTBSM";
    constexpr std::array<std::string_view, 3> tiers{" High  ", " Medium  ", " Low"};
    constexpr std::string_view tier_letters = "ABC";
    const auto keys = [](std::string& out, std::span<const std::string_view> colours,
                         std::string_view letters, std::span<const std::string_view> labels) {
        out += "  ";
        for (std::size_t i = 0; i < labels.size(); ++i) {
            fmt::format_to(std::back_inserter(out), "{}{}{}{}", colours[i], letters[i], RESET,
                           labels[i]);
        }
        out += '\n';
    };
    std::string out;
    fmt::format_to(std::back_inserter(out), "{}Tapewatch{}\n", BOLD, RESET);
    fmt::format_to(std::back_inserter(out), "{}Monitoring: quillcast.alerts.evaluated{}\n\n", DIM,
                   RESET);
    fmt::format_to(std::back_inserter(out), "{}Alert Types:{}\n", DIM, RESET);
    // The letters and labels follow the index order of the colour tables, so each letter is drawn
    // in its kind's or tier's colour.
    keys(out, KIND_COLOURS, kind_letters, kinds);
    fmt::format_to(std::back_inserter(out), "\n{}Quality Tiers:{}\n", DIM, RESET);
    keys(out, TIER_COLOURS, tier_letters, tiers);
    fmt::format_to(std::back_inserter(out), "\n{}Columns:{}\n", DIM, RESET);
    out += "  RS = Reverse Split Date (if recent)\n";
    out += "  NEWS = Breaking News Keywords\n";
    out += '\n';
    return out;
}

std::string title_line() {
    std::string out(LINE_START);
    out += CYAN;
    out += "┌─ ALERTS ";
    // Ten columns for "┌─ ALERTS " plus 91 rules plus "┐" make 102, the width of the two bars and
    // the 100 inner columns.
    append_repeat(out, RULE, 91);
    out += "┐";
    out += RESET;
    out += '\n';
    return out;
}

std::string column_header_line() {
    // Fourteen columns, matching the time, the two blanks, the kind letter and the blank at the
    // start of each row.
    std::string text = "(ALRT)      T ";
    append_left(text, "SYMBOL", 6);
    text += ' ';
    append_right(text, "PRICE", 8);
    text += ' ';
    append_right(text, "MOVE%", 8);
    text += ' ';
    append_right(text, "VOLUME", 14);
    text += ' ';
    append_right(text, "CTY", 3);
    text += ' ';
    append_right(text, "FLOAT", 11);
    text += ' ';
    append_right(text, "RS", 5);
    text += " T ";
    append_right(text, "BARTIME", 8);
    text += ' ';
    append_left(text, "NEWS", 12);
    // The header text comes to 99 columns; with the blank after the left bar it fills the 100
    // inner columns.
    return fmt::format("{}{}{}{} {}{}{}{}{}{}\n", LINE_START, CYAN, BAR, RESET, DIM, text, RESET,
                       CYAN, BAR, RESET);
}

std::string filler_line() {
    std::string out(LINE_START);
    out += CYAN;
    out += BAR;
    append_blanks(out, INNER_WIDTH);
    out += BAR;
    out += RESET;
    out += '\n';
    return out;
}

// These four lines do not change, so each is built once on first use and reused by every render.
const std::string& legend() {
    static const std::string text = legend_text();
    return text;
}
const std::string& title() {
    static const std::string text = title_line();
    return text;
}
const std::string& column_header() {
    static const std::string text = column_header_line();
    return text;
}
const std::string& filler() {
    static const std::string text = filler_line();
    return text;
}

// Start of a framed content line: left bar and the blank after it.
void open_line(std::string& out) {
    out += LINE_START;
    out += CYAN;
    out += BAR;
    out += RESET;
    out += ' ';
}

void close_line(std::string& out) {
    out += CYAN;
    out += BAR;
    out += RESET;
    out += '\n';
}

void append_cursor_up(std::string& out, std::uint64_t lines) {
    // The standard escape that moves the cursor up `lines` rows; height() is at least 4, so it is
    // never given 0.
    fmt::format_to(std::back_inserter(out), "\x1b[{}A", lines);
}

}  // namespace

// ---- Sinks ----------------------------------------------------------------

void FdSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write can take only part of the bytes, so the loop continues from where the previous
        // write stopped.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A terminal shares its file description between standard input
            // and output, so a non-blocking key reader makes this one
            // non-blocking too: wait until the terminal takes more.
            pollfd p{fd_, POLLOUT, 0};
            // Errors from poll other than EINTR end the write, like a failed write.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        } else {
            return;  // the output is gone; the table carries on regardless
        }
    }
}

LocalInstant system_local_time() { return platform::datetime::to_local(platform::datetime::now()); }

// ---- Kept rows ------------------------------------------------------------

RowQueue::RowQueue(std::uint64_t limit, std::size_t reserve) : limit_(limit) {
    // Only min(limit, reserve) slots are allocated up front; grow() doubles the ring later, never
    // past the limit.
    slots_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, reserve)));
}

void RowQueue::push_front(AlertRow row) {
    // This also keeps an empty ring from reaching the modulo by its zero size below.
    if (limit_ == 0) return;  // a row is dropped as soon as it is put in
    // The ring grows only while the count is below the limit, and never past it, so a count at the
    // limit means every slot is full and the slot before head_ holds the oldest row.
    if (count_ == limit_) {
        --count_;  // the oldest leaves; its slot is the one the new row takes
    } else if (count_ == slots_.size()) {
        grow();
    }
    // Moving head back one slot puts the newest row at index 0; with limit 3 and rows C,B,A,
    // pushing D overwrites A's slot and leaves D,C,B.
    head_ = (head_ + slots_.size() - 1) % slots_.size();
    slots_[head_] = std::move(row);
    ++count_;
}

void RowQueue::grow() {
    // Starting from no slots, the first growth gives one slot, then 2, 4 and so on, up to the
    // limit.
    const std::uint64_t doubled = std::max<std::uint64_t>(2 * slots_.size(), 1);
    std::vector<AlertRow> next(static_cast<std::size_t>(std::min(doubled, limit_)));
    // Rows move by queue index into slots from 0, and head_ is reset to 0 to match.
    for (std::size_t i = 0; i < count_; ++i) next[i] = std::move((*this)[i]);
    slots_.swap(next);
    head_ = 0;
}

// ---- The table ------------------------------------------------------------

TerminalDisplay::TerminalDisplay(const core::Config& config, OutputSink& out, OutputSink& err,
                                 LocalClock clock)
    : alerts_(config.display.max_alerts, ROW_RESERVE_LIMIT),
      display_lines_(config.display.display_lines),
      audio_alerts_(config.display.audio_alerts),
      display_mode_(config.display.display_mode),
      min_tier_(config.min_quality_tier()),
      out_(out),
      err_(err),
      clock_(std::move(clock)) {}

std::uint64_t TerminalDisplay::height() const {
    const std::uint64_t lines_per_row = display_mode_ == DisplayMode::Standard ? 2 : 1;
    // Four extra lines: the blank line at the top, the title, the column header and the footer.
    // For example, 10 display lines take 14 lines in compact mode and 24 in standard mode.
    return display_lines_ * lines_per_row + 4;
}

void TerminalDisplay::print_header() {
    err_.write(legend());
    err_.flush();
    // These blank lines make room for the first render, whose cursor-up lands at the top of the
    // space they made.
    out_.write(std::string(static_cast<std::size_t>(height()), '\n'));
    out_.flush();
}

void TerminalDisplay::add_alert(AlertRow row, Redraw redraw) {
    // Tier A has the lowest index, so with a minimum of B, rows of tier C are dropped before they
    // are stored.
    if (quillcast::types::index_of(row.tier) > quillcast::types::index_of(min_tier_)) return;
    if (audio_alerts_ && row.tier == QualityTier::A) {
        // The bell rings as the row arrives, even when the redraw is put off.
        out_.write("\a");
        out_.flush();
    }
    alerts_.push_front(std::move(row));
    if (redraw == Redraw::Now)
        render();
    else
        pending_ = true;
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          const std::optional<std::string>& latest_news_ts,
                                          std::span<const std::string> keywords,
                                          std::optional<float> sentiment, Redraw redraw) {
    bool matched = false;
    for (std::size_t i = 0; i < alerts_.size(); ++i) {
        AlertRow& r = alerts_[i];
        // Every stored row with this symbol is updated, not only the newest.
        if (r.symbol != symbol) continue;
        matched = true;
        r.has_breaking_news = true;
        r.news_headline = std::string(headline);
        r.latest_news_ts = latest_news_ts;
        r.breaking_news_keywords.assign(keywords.begin(), keywords.end());
        // A missing sentiment leaves the row's earlier sentiment in place.
        if (sentiment) r.news_sentiment = sentiment;
    }
    // With no matching row nothing changes on screen, so no redraw is done or marked pending.
    if (!matched) return;
    if (redraw == Redraw::Now)
        render();
    else
        pending_ = true;
}

void TerminalDisplay::render() {
    pending_ = false;
    std::string& f = frame_;
    f.clear();
    const bool standard = display_mode_ == DisplayMode::Standard;
    append_cursor_up(f, height());
    f += LINE_START;
    f += '\n';
    f += title();
    f += column_header();

    const std::size_t drawn =
        static_cast<std::size_t>(std::min<std::uint64_t>(display_lines_, alerts_.size()));
    for (std::size_t i = 0; i < drawn; ++i) {
        append_row(alerts_[i]);
        if (standard) append_second_line(alerts_[i]);
    }
    // Filler lines make up for missing rows, so the frame always has height() lines: 3 rows in
    // standard mode with 10 display lines leave 14 filler lines.
    append_repeat(f, filler(), (display_lines_ - drawn) * (standard ? 2 : 1));
    append_footer();

    // The whole frame goes out in one write, so the terminal does not show a partly drawn table.
    out_.write(f);
    out_.flush();
}

void TerminalDisplay::append_row(const AlertRow& r) {
    std::string& f = frame_;
    open_line(f);
    f += DIM;
    f += '(';
    append_clock(f, r.timestamp);
    f += ')';
    f += RESET;
    f += "  ";
    // The type letter takes its kind's colour, and the symbol and tier text take the tier's
    // colour.
    f += kind_colour(r.alert_type);
    append_char(f, r.alert_type_code);
    f += RESET;
    f += ' ';
    f += tier_colour(r.tier);
    append_left(f, r.symbol, 6);
    f += RESET;
    f += ' ';
    append_right(f, price_text(r.price), 8);
    f += ' ';
    append_right(f, move_text(r.move_percent), 8);
    f += ' ';
    append_right(f, volume_cell(r), 14);
    f += ' ';
    append_right(f, or_text(r.country, "---"), 3);
    f += ' ';
    append_right(f, or_text(r.float_display, "--"), 11);
    f += ' ';
    // A missing date leaves five blanks, the width of MM/DD, so the later columns stay in line.
    if (r.reverse_split_date) {
        append_month_day(f, *r.reverse_split_date);
    } else {
        append_blanks(f, 5);
    }
    f += ' ';
    f += tier_colour(r.tier);
    append_inert(f, r.tier_display);
    f += RESET;
    f += ' ';
    f += DIM;
    if (r.bar_timestamp) {
        append_clock(f, *r.bar_timestamp);
    } else {
        // Eight dashes fill the same width as HH:MM:SS.
        f += "--------";
    }
    f += RESET;
    f += ' ';
    append_news_cell(f, r);
    close_line(f);
}

void TerminalDisplay::append_second_line(const AlertRow& r) {
    std::string& f = frame_;
    open_line(f);
    if (r.has_breaking_news) {
        // 14 blanks, ">> " and 82 columns, plus the blank after the left bar, fill the 100 inner
        // columns.
        append_blanks(f, 14);
        f += sentiment_colour(r.news_sentiment);
        f += ">> ";
        append_left(f, cut(or_text(r.news_headline, "Breaking news available"), 82, 79), 82);
    } else {
        f += DIM;
        append_blanks(f, 14);
        // 14 blanks and the 85-column summary, plus the blank after the bar, also make 100.
        append_left(f, summary_text(r), 85);
    }
    f += RESET;
    close_line(f);
}

void TerminalDisplay::append_footer() {
    std::string status = " ";
    append_clock(status, clock_());
    fmt::format_to(std::back_inserter(status), " - {} alerts ({}) - v{} - q ", alerts_.size(),
                   display_mode_ == DisplayMode::Standard ? "standard" : "compact", VERSION_TEXT);
    const std::size_t n = char_count(status);
    // The rules share whatever the status leaves of the 100 inner columns; with an odd remainder
    // the right side gets the extra rule, and a status over 100 columns gets no rules at all.
    const std::size_t fill = n > INNER_WIDTH ? 0 : INNER_WIDTH - n;
    const std::size_t left = fill / 2;

    std::string& f = frame_;
    f += LINE_START;
    f += CYAN;
    f += "└";
    append_repeat(f, RULE, left);
    f += DIM;
    f += status;
    f += CYAN;
    append_repeat(f, RULE, fill - left);
    f += "┘";
    f += RESET;
    f += '\n';
}

void TerminalDisplay::clear() {
    const std::uint64_t h = height();
    std::string f;
    // Moves to the top of the table, clears each of its lines, then moves back up, so later output
    // starts where the table began.
    append_cursor_up(f, h);
    f += '\r';
    append_repeat(f, "\x1b[K\n", static_cast<std::size_t>(h));
    append_cursor_up(f, h);
    f += '\r';
    out_.write(f);
    out_.flush();
}

}  // namespace tapewatch::tui
