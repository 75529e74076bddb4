/*
 * Decodes terminal input bytes into key events one step at a time. decode_one looks at the front
 * of the buffer and hands it to the ASCII, UTF-8, escape, CSI or SS3 decoder; each returns a Step
 * with the bytes it used and its event. KeyDecoder keeps unconsumed bytes in kept_: feed drains
 * with final false, so an incomplete sequence uses nothing and waits. flush drains with final
 * true, so every partial sequence consumes its bytes as a no-key event or a plain key.
 */
#include "platform/terminal/keys.hpp"

#include <array>
#include <charconv>
#include <optional>

namespace platform::terminal {
namespace {

// The result of decoding the front of the input: how many bytes it took (0:
// more bytes are needed) and the event, when the bytes make one.
struct Step {
    // Zero tells drain to stop and keep the bytes until more arrive or a flush comes.
    std::size_t used = 0;
    std::optional<TerminalEvent> event;
};

constexpr char ESC = '\x1b';

TerminalEvent key(KeyCode code, std::uint8_t modifiers = NONE, KeyKind kind = KeyKind::Press) {
    TerminalEvent e;
    e.key.code = code;
    e.key.modifiers = modifiers;
    e.key.kind = kind;
    return e;
}

TerminalEvent character(char32_t ch, std::uint8_t modifiers = NONE, KeyKind kind = KeyKind::Press) {
    TerminalEvent e = key(KeyCode::Char, modifiers, kind);
    e.key.ch = ch;
    // A shifted letter is reported as the upper-case character.
    if ((modifiers & SHIFT) != 0 && ch >= U'a' && ch <= U'z') e.key.ch = ch - U'a' + U'A';
    // An upper-case letter always carries SHIFT, even from a plain byte: 'A' gives 'A' with SHIFT.
    if (ch >= U'A' && ch <= U'Z') e.key.modifiers |= SHIFT;
    return e;
}

TerminalEvent function_key(std::uint8_t n, std::uint8_t modifiers, KeyKind kind) {
    TerminalEvent e = key(KeyCode::F, modifiers, kind);
    e.key.f = n;
    return e;
}

TerminalEvent other() {
    TerminalEvent e;
    e.type = TerminalEvent::Type::Other;
    return e;
}

Step one(std::size_t used, TerminalEvent e) { return {used, e}; }

// A single byte below 0x80 as a key press.
TerminalEvent ascii(unsigned char b) {
    switch (b) {
        case '\r':
        case '\n':
            return key(KeyCode::Enter);
        case '\t':
            return key(KeyCode::Tab);
        case 0x7f:
            return key(KeyCode::Backspace);
        case 0x00:
            return character(U' ', CONTROL);
        case 0x1b:
            return key(KeyCode::Esc);
        default:
            break;
    }
    // Ctrl with a letter: 0x03 gives Control with 'c'.
    if (b >= 0x01 && b <= 0x1a) return character(U'a' + (b - 0x01), CONTROL);
    // 0x1c to 0x1f map onto '4' to '7': 0x1d gives Control with '5'.
    if (b >= 0x1c && b <= 0x1f) return character(U'4' + (b - 0x1c), CONTROL);
    return character(b);
}

// One UTF-8 encoded character; an invalid byte is an event of no key.
Step utf8(std::string_view s, bool final) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    char32_t cp = 0;
    // Leads 0xc0 and 0xc1 could only start overlong forms, and 0xf5 and above exceed U+10FFFF.
    // Like stray continuation bytes, they become a one-byte no-key event.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return one(1, other());
    }
    for (std::size_t i = 1; i < len; ++i) {
        // Out of bytes: wait for more, or on flush drop the partial character as one no-key event.
        if (i >= s.size()) return final ? one(s.size(), other()) : Step{};
        const auto b = static_cast<unsigned char>(s[i]);
        // The bad byte is not consumed: with C3 41, C3 becomes a no-key event and 41 is decoded
        // next as 'A'.
        if ((b & 0xc0) != 0x80) return one(i, other());
        cp = (cp << 6) | (b & 0x3f);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 gives 0xD800, a surrogate.
    // Both are rejected but use all their bytes.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return one(len, other());
    return one(len, character(cp));
}

// xterm's modifier parameter: 1 + a bit set (shift, alt, control, super,
// hyper, meta).
std::uint8_t modifiers_of(unsigned param) {
    if (param < 2) return NONE;
    // Param 5 gives 4, CONTROL; 6 gives 5, SHIFT with CONTROL.
    return static_cast<std::uint8_t>((param - 1) & 0x3f);
}

KeyKind kind_of(unsigned param) {
    // The kind is sub-parameter 1 of the modifiers field; missing (0) or 1 is a press.
    switch (param) {
        case 2:
            return KeyKind::Repeat;
        case 3:
            return KeyKind::Release;
        default:
            return KeyKind::Press;
    }
}

// The parameters of a CSI sequence: numbers separated by ";", each with
// sub-parameters after ":". Missing numbers read as 0.
struct Params {
    std::array<std::array<unsigned, 3>, 4> v{};
    std::size_t count = 0;
    bool private_marker = false;  // starts with one of "<=>?"

    // Fields past count read as 0, so a sequence with no parameters has no modifiers and is a
    // press.
    unsigned at(std::size_t i, std::size_t sub = 0) const { return i < count ? v[i][sub] : 0; }
};

Params parse_params(std::string_view p) {
    Params out;
    if (!p.empty() && p.front() >= '<' && p.front() <= '?') {
        out.private_marker = true;
        p.remove_prefix(1);
    }
    if (p.empty()) return out;
    std::size_t field = 0;
    std::size_t sub = 0;
    // Any parameter text makes at least one field, even when it holds no digit.
    out.count = 1;
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == ';') {
            ++field;
            sub = 0;
            // At most four fields are counted. Digits of later fields are parsed, then dropped by
            // the bound check below. "1;5" gives v[0][0]=1, v[1][0]=5 and count 2.
            if (field < out.v.size()) out.count = field + 1;
            ++i;
        } else if (c == ':') {
            ++sub;
            ++i;
        } else if (c >= '0' && c <= '9') {
            const std::size_t digits_end = p.find_first_not_of("0123456789", i);
            const std::string_view digits = p.substr(i, digits_end - i);
            unsigned n = 0;
            if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc{})
                n = 0;  // out of range: no key has it
            i += digits.size();
            // Sub-parameters past the third are dropped the same way.
            if (field < out.v.size() && sub < out.v[field].size()) out.v[field][sub] = n;
        } else {
            // Other parameter bytes, such as a marker character after the start, are skipped.
            ++i;
        }
    }
    return out;
}

// Keys of "CSI n ~".
std::optional<TerminalEvent> tilde_key(unsigned n, std::uint8_t mods, KeyKind kind) {
    struct Entry {
        unsigned n;
        KeyCode code;
        std::uint8_t f;
    };
    // Numbers 7 and 8 are second codes for Home and End. Numbers missing from the table, such as
    // 16 or 22, give nullopt and then a no-key event.
    static constexpr Entry table[] = {
        {1, KeyCode::Home, 0}, {2, KeyCode::Insert, 0}, {3, KeyCode::Delete, 0},
        {4, KeyCode::End, 0},  {5, KeyCode::PageUp, 0}, {6, KeyCode::PageDown, 0},
        {7, KeyCode::Home, 0}, {8, KeyCode::End, 0},    {11, KeyCode::F, 1},
        {12, KeyCode::F, 2},   {13, KeyCode::F, 3},     {14, KeyCode::F, 4},
        {15, KeyCode::F, 5},   {17, KeyCode::F, 6},     {18, KeyCode::F, 7},
        {19, KeyCode::F, 8},   {20, KeyCode::F, 9},     {21, KeyCode::F, 10},
        {23, KeyCode::F, 11},  {24, KeyCode::F, 12},    {25, KeyCode::F, 13},
        {26, KeyCode::F, 14},  {28, KeyCode::F, 15},    {29, KeyCode::F, 16},
        {31, KeyCode::F, 17},  {32, KeyCode::F, 18},    {33, KeyCode::F, 19},
        {34, KeyCode::F, 20},
    };
    for (const Entry& e : table) {
        if (e.n != n) continue;
        if (e.code == KeyCode::F) return function_key(e.f, mods, kind);
        return key(e.code, mods, kind);
    }
    return std::nullopt;
}

// Keys named by the final byte: arrows, Home, End, F1 to F4, Shift-Tab.
std::optional<TerminalEvent> letter_key(char final_byte, std::uint8_t mods, KeyKind kind) {
    switch (final_byte) {
        case 'A':
            return key(KeyCode::Up, mods, kind);
        case 'B':
            return key(KeyCode::Down, mods, kind);
        case 'C':
            return key(KeyCode::Right, mods, kind);
        case 'D':
            return key(KeyCode::Left, mods, kind);
        case 'H':
            return key(KeyCode::Home, mods, kind);
        case 'F':
            return key(KeyCode::End, mods, kind);
        case 'P':
            return function_key(1, mods, kind);
        case 'Q':
            return function_key(2, mods, kind);
        case 'R':
            return function_key(3, mods, kind);
        case 'S':
            return function_key(4, mods, kind);
        case 'Z':
            // Shift-Tab always carries SHIFT, whether or not the sequence sent a modifier.
            return key(KeyCode::BackTab, mods | SHIFT, kind);
        default:
            return std::nullopt;
    }
}

// "CSI codepoint[:alternates] ; modifiers[:kind] u" of the progressive
// keyboard protocol.
TerminalEvent unicode_key(const Params& p) {
    const unsigned cp = p.at(0);
    const std::uint8_t mods = modifiers_of(p.at(1));
    const KeyKind kind = kind_of(p.at(1, 1));
    switch (cp) {
        case 27:
            return key(KeyCode::Esc, mods, kind);
        case 13:
            return key(KeyCode::Enter, mods, kind);
        case 9:
            // Tab with Shift becomes BackTab, the same key that "CSI Z" gives.
            return key((mods & SHIFT) != 0 ? KeyCode::BackTab : KeyCode::Tab, mods, kind);
        case 127:
            return key(KeyCode::Backspace, mods, kind);
        default:
            break;
    }
    // Other control codes, values past U+10FFFF and surrogates are no keys; the alternate-key
    // sub-parameters are never read.
    if (cp < 0x20 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return other();
    return character(static_cast<char32_t>(cp), mods, kind);
}

TerminalEvent csi_event(std::string_view params, std::string_view intermediates, char final_byte) {
    const Params p = parse_params(params);
    // A private marker or any intermediate byte never names a key here; SGR mouse reports such as
    // "ESC [ < ..." land on this line.
    if (!intermediates.empty() || p.private_marker) return other();
    const std::uint8_t mods = modifiers_of(p.at(1));
    const KeyKind kind = kind_of(p.at(1, 1));
    std::optional<TerminalEvent> e;
    if (final_byte == '~') {
        e = tilde_key(p.at(0), mods, kind);
    } else if (final_byte == 'u') {
        e = unicode_key(p);
    } else if (final_byte == 'R' && p.count == 2 && p.at(0) != 1) {
        // A cursor position report, not F3.
        e = std::nullopt;
    } else {
        // Also reached by 'R' with one field, or with a first field of 1, which is read as F3.
        e = letter_key(final_byte, mods, kind);
    }
    // An unmatched sequence is still consumed, as a no-key event.
    return e ? *e : other();
}

// "ESC [" ... : parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one
// final byte 0x40-0x7E. A byte out of place ends the sequence as no key.
Step csi(std::string_view s, bool final) {
    // Index 2 skips "ESC [".
    std::size_t i = 2;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) ++i;
    const std::size_t params_end = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
    // No final byte yet: wait, or on flush drop the partial sequence.
    if (i >= s.size()) return final ? one(s.size(), other()) : Step{};
    const char f = s[i];
    // The out-of-place byte is not consumed and starts the next decode.
    if (f < 0x40 || f > 0x7e) return one(i, other());
    // The old mouse report: "ESC [ M" and three raw bytes.
    if (f == 'M' && params_end == 2 && i == 2) {
        // The three report bytes may hold any value, so they are counted, not scanned: six bytes
        // in all.
        if (s.size() < 6) return final ? one(s.size(), other()) : Step{};
        return one(6, other());
    }
    // "ESC [ 1 ; 5 A" uses 6 bytes: params "1;5", no intermediates, final 'A', giving Control with
    // Up.
    return one(i + 1,
               csi_event(s.substr(2, params_end - 2), s.substr(params_end, i - params_end), f));
}

// "ESC O" and one byte: F1 to F4, arrows, Home and End in application mode.
Step ss3(std::string_view s, bool final) {
    // "ESC O" with nothing after it at flush is Alt with 'O'.
    if (s.size() < 3) return final ? one(s.size(), character(U'O', ALT)) : Step{};
    const auto e = letter_key(s[2], NONE, KeyKind::Press);
    // Any third byte is consumed; one that names no key gives a no-key event.
    return one(3, e ? *e : other());
}

// Declared ahead because escape and decode_one call each other.
Step decode_one(std::string_view s, bool final);

// ESC followed by something: a sequence, or the key after it with Alt.
Step escape(std::string_view s, bool final) {
    if (s.size() == 1) return final ? one(1, key(KeyCode::Esc)) : Step{};
    if (s[1] == '[') return csi(s, final);
    if (s[1] == 'O') return ss3(s, final);
    // Both bytes are used, so the second ESC does not start a sequence.
    if (s[1] == ESC) return one(2, key(KeyCode::Esc, ALT));
    // The rest is decoded as its own key: ESC 'x' gives Alt with 'x', using 2 bytes.
    Step rest = decode_one(s.substr(1), final);
    // An incomplete rest makes the whole ESC prefix wait too.
    if (rest.used == 0) return rest;
    // Only key events get ALT; a no-key event stays one.
    if (rest.event && rest.event->type == TerminalEvent::Type::Key)
        rest.event->key.modifiers |= ALT;
    return one(rest.used + 1, rest.event ? *rest.event : other());
}

Step decode_one(std::string_view s, bool final) {
    // s is never empty: drain calls this only while bytes remain.
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == 0x1b) return escape(s, final);
    if (b < 0x80) return one(1, ascii(b));
    return utf8(s, final);
}

}  // namespace

void KeyDecoder::drain(bool final, std::vector<TerminalEvent>& out) {
    std::size_t pos = 0;
    while (pos < kept_.size()) {
        const Step step = decode_one(std::string_view(kept_).substr(pos), final);
        // An incomplete sequence stays in kept_ with whatever follows it.
        if (step.used == 0) break;
        if (step.event) out.push_back(*step.event);
        pos += step.used;
    }
    // Consumed bytes are erased once, after the loop, not on each step.
    kept_.erase(0, pos);
}

void KeyDecoder::feed(std::string_view bytes, std::vector<TerminalEvent>& out) {
    kept_.append(bytes);
    // feed never flushes, so a trailing lone ESC stays kept until flush.
    drain(false, out);
}

void KeyDecoder::flush(std::vector<TerminalEvent>& out) { drain(true, out); }

std::vector<TerminalEvent> decode_all(std::string_view bytes) {
    KeyDecoder d;
    std::vector<TerminalEvent> out;
    d.feed(bytes, out);
    // The flush makes a trailing lone ESC the Esc key instead of leaving it kept.
    d.flush(out);
    return out;
}

}  // namespace platform::terminal
