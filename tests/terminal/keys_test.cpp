/*
 * Table-driven tests for the terminal key decoder. Each case passes a byte string through
 * decode_all and compares the result with events built by the helpers below. The second test feeds
 * input in parts to a KeyDecoder. It checks that a cut-off escape sequence, an Alt prefix or split
 * UTF-8 emits nothing and leaves the decoder pending until the rest arrives. It also checks that a
 * trailing ESC turns into the Esc key only when flush is called.
 */
#include "platform/terminal/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform::terminal;

// Builds an expected key event with only code, modifiers and kind set and every other field at its
// default; ch and fkey add the character or function-key number on top.
TerminalEvent key(KeyCode code, std::uint8_t mods = NONE, KeyKind kind = KeyKind::Press) {
    TerminalEvent e;
    e.key.code = code;
    e.key.modifiers = mods;
    e.key.kind = kind;
    return e;
}
TerminalEvent ch(char32_t c, std::uint8_t mods = NONE, KeyKind kind = KeyKind::Press) {
    TerminalEvent e = key(KeyCode::Char, mods, kind);
    e.key.ch = c;
    return e;
}
TerminalEvent fkey(std::uint8_t n, std::uint8_t mods = NONE) {
    TerminalEvent e = key(KeyCode::F, mods);
    e.key.f = n;
    return e;
}
// Expected result wherever the decoder consumes bytes it does not map to a key: unknown sequences,
// reports such as focus, mouse or cursor position, invalid UTF-8 and sequences that never
// complete.
TerminalEvent other() {
    TerminalEvent e;
    e.type = TerminalEvent::Type::Other;
    return e;
}

// name labels a failure, bytes is the whole input, and events is the complete expected output in
// order.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<TerminalEvent> events;
};

TEST(KeyDecoder, DecodesWhatTerminalsSend) {
    // Among these, a lone ESC becomes Esc because decode_all treats the wait as over, a control
    // byte maps back to a lowercase letter with CONTROL, and an invalid byte yields Other with
    // decoding resuming at the next byte.
    const std::vector<Case> cases = {
        {"plain q", "q", {ch(U'q')}},
        {"upper Q carries Shift", "Q", {ch(U'Q', SHIFT)}},
        {"Alt as ESC prefix", "\x1bq", {ch(U'q', ALT)}},
        {"Alt Shift Q", "\x1bQ", {ch(U'Q', SHIFT | ALT)}},
        {"lone Esc after the wait", "\x1b", {key(KeyCode::Esc)}},
        {"Esc Esc", "\x1b\x1b", {key(KeyCode::Esc, ALT)}},
        {"Ctrl-C byte", std::string("\x03"), {ch(U'c', CONTROL)}},
        {"Ctrl-Space", std::string(1, '\0'), {ch(U' ', CONTROL)}},
        {"Ctrl-backslash", "\x1c", {ch(U'4', CONTROL)}},
        {"Enter, Tab, Backspace",
         "\r\t\x7f",
         {key(KeyCode::Enter), key(KeyCode::Tab), key(KeyCode::Backspace)}},
        {"several keys in one read", "abc", {ch(U'a'), ch(U'b'), ch(U'c')}},
        {"UTF-8 character", "\xc3\xa9", {ch(U'\u00e9')}},
        {"invalid UTF-8 byte",
         "\xff"
         "q",
         {other(), ch(U'q')}},
        {"arrows",
         "\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"Ctrl-Up", "\x1b[1;5A", {key(KeyCode::Up, CONTROL)}},
        {"application-mode arrow", "\x1bOA", {key(KeyCode::Up)}},
        {"F1 by SS3", "\x1bOP", {fkey(1)}},
        {"Shift-F5", "\x1b[15;2~", {fkey(5, SHIFT)}},
        {"Delete", "\x1b[3~", {key(KeyCode::Delete)}},
        {"Shift-Tab", "\x1b[Z", {key(KeyCode::BackTab, SHIFT)}},
        {"unknown tilde key", "\x1b[99~", {other()}},
        {"focus report", "\x1b[I", {other()}},
        {"SGR mouse report", "\x1b[<0;10;5M", {other()}},
        {"old mouse report with raw bytes", "\x1b[M q!", {other()}},
        {"cursor position report", "\x1b[12;40R", {other()}},
        {"keyboard protocol: q press", "\x1b[113u", {ch(U'q')}},
        {"keyboard protocol: q release", "\x1b[113;1:3u", {ch(U'q', NONE, KeyKind::Release)}},
        {"keyboard protocol: q repeat", "\x1b[113;1:2u", {ch(U'q', NONE, KeyKind::Repeat)}},
        {"keyboard protocol: Ctrl-c", "\x1b[99;5u", {ch(U'c', CONTROL)}},
        {"keyboard protocol: Ctrl-Shift-c is C", "\x1b[99;6u", {ch(U'C', SHIFT | CONTROL)}},
        {"keyboard protocol: Esc", "\x1b[27u", {key(KeyCode::Esc)}},
        {"sequence cut off at the end", "\x1b[1;5", {other()}},
        {"sequence broken by a control byte", "\x1b[1\x03", {other(), ch(U'c', CONTROL)}},
    };
    for (const Case& c : cases) {
        // The case name goes into the failure message so a failing entry can be found inside the
        // single loop.
        EXPECT_EQ(decode_all(c.bytes), c.events) << c.name;
    }
}

TEST(KeyDecoder, KeepsIncompleteInputUntilMoreArrivesOrTheWaitEnds) {
    struct Split {
        const char* name;
        std::vector<std::string> parts;
        std::vector<TerminalEvent> events;
    };
    const std::vector<Split> cases = {
        {"sequence split after ESC", {"\x1b", "[A"}, {key(KeyCode::Up)}},
        {"sequence split inside", {"\x1b[1;", "5A"}, {key(KeyCode::Up, CONTROL)}},
        {"Alt split", {"\x1b", "q"}, {ch(U'q', ALT)}},
        {"UTF-8 split", {"\xe2\x82", "\xac"}, {ch(U'\u20ac')}},
    };
    for (const Split& c : cases) {
        KeyDecoder d;
        std::vector<TerminalEvent> out;
        // Every part except the last must emit nothing and leave the decoder pending; with a
        // single part this loop body does not run.
        for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
            d.feed(c.parts[i], out);
            EXPECT_TRUE(out.empty()) << c.name;
            EXPECT_TRUE(d.pending()) << c.name;
        }
        // The last part completes the input, so the whole expected list appears at once and
        // nothing stays held.
        d.feed(c.parts.back(), out);
        EXPECT_EQ(out, c.events) << c.name;
        EXPECT_FALSE(d.pending()) << c.name;
    }

    // An ESC held back becomes the Esc key only on flush.
    KeyDecoder d;
    std::vector<TerminalEvent> out;
    // The 'a' is emitted at once, but the trailing ESC could still begin a sequence or an Alt
    // prefix, so feed keeps it.
    d.feed("a\x1b", out);
    EXPECT_EQ(out, std::vector<TerminalEvent>{ch(U'a')});
    // flush appends to the same vector rather than replacing it, which is why 'a' is still first.
    d.flush(out);
    EXPECT_EQ(out, (std::vector<TerminalEvent>{ch(U'a'), key(KeyCode::Esc)}));
    EXPECT_FALSE(d.pending());
}

}  // namespace
