#pragma once
// Terminal input as events: what a terminal in raw mode sends (plain bytes,
// control bytes, UTF-8, Alt as an ESC prefix, CSI and SS3 sequences with
// xterm modifiers and the progressive keyboard protocol's event kinds) turned
// into key events with a code, a set of modifiers and a kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::terminal {

enum class KeyCode : std::uint8_t {
    Char,  // `ch` holds the character
    Enter,
    Tab,
    BackTab,
    Backspace,
    Esc,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // `f` holds the number, 1 to 24
};

// A set of modifier keys, as bits.
enum Modifier : std::uint8_t {
    NONE = 0,
    SHIFT = 1,
    ALT = 2,
    CONTROL = 4,
    SUPER = 8,
    HYPER = 16,
    META = 32,
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;
    std::uint8_t f = 0;
    std::uint8_t modifiers = NONE;
    KeyKind kind = KeyKind::Press;

    bool has(Modifier m) const { return (modifiers & m) != 0; }
    bool operator==(const KeyEvent&) const = default;
};

// One item of the terminal event stream.
struct TerminalEvent {
    enum class Type : std::uint8_t {
        Key,
        Other,      // a sequence that is not a key (mouse, focus, reports, unknown)
        ReadError,  // `error` holds the errno of a failed read
    };
    Type type = Type::Key;
    KeyEvent key;
    int error = 0;

    bool operator==(const TerminalEvent&) const = default;
};

// Turns a byte stream into events. Bytes may arrive split anywhere: an
// incomplete sequence is kept until the next bytes. A lone ESC cannot be told
// from the start of a sequence by the bytes alone; the reader calls flush()
// once a short wait brings nothing more, and what is kept is decoded as it
// stands (a lone ESC becomes the Esc key).
class KeyDecoder {
public:
    void feed(std::string_view bytes, std::vector<TerminalEvent>& out);
    // True when bytes are kept back waiting for more.
    bool pending() const { return !kept_.empty(); }
    void flush(std::vector<TerminalEvent>& out);

private:
    void drain(bool final, std::vector<TerminalEvent>& out);
    std::string kept_;
};

// Decodes a whole input at once, as if a wait followed it (tests, tools).
std::vector<TerminalEvent> decode_all(std::string_view bytes);

}  // namespace platform::terminal
