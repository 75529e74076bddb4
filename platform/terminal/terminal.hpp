#pragma once
// The controlling terminal: raw mode on and off, and a reader that turns the
// terminal's input into events on a thread of its own.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <thread>

#include "platform/terminal/keys.hpp"

namespace platform::terminal {

// Saves the terminal's mode and switches it to raw mode (no echo, no line
// editing, no signal keys, no output processing). The terminal is standard
// input when that is one, else /dev/tty. Returns the descriptor to read keys
// from, or the errno of the failure. Enabling twice keeps the first saved
// mode. While raw mode is on, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE, where
// their disposition is the default one, restore the saved mode before they
// end the process as usual; ignored ones stay ignored.
std::expected<int, int> enable_raw_mode();

// Restores the mode saved by enable_raw_mode and the signal dispositions it
// replaced; nothing to do when raw mode is off. Returns the errno of a
// failure.
std::expected<void, int> disable_raw_mode();

bool raw_mode_enabled();

// Reads one descriptor on a thread of its own and hands every decoded event
// to the sink, on that thread. A lone ESC becomes the Esc key once `esc_wait`
// passes without more input. A failed read is handed on as a ReadError event
// and the reader tries again after a pause; at the end of the input it stops
// reading. Neither spins. Destroying the reader stops and joins the thread;
// the descriptor stays open.
class EventReader {
public:
    using Sink = std::function<void(const TerminalEvent&)>;
    static constexpr std::chrono::milliseconds ESC_WAIT{50};
    static constexpr std::chrono::milliseconds ERROR_PAUSE{100};

    // Returns the errno when the thread's wake-up pipe cannot be made.
    static std::expected<std::unique_ptr<EventReader>, int> start(
        int fd, Sink sink, std::chrono::milliseconds esc_wait = ESC_WAIT);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

private:
    EventReader(int fd, Sink sink, std::chrono::milliseconds esc_wait, int stop_read,
                int stop_write);
    void run();

    int fd_;
    Sink sink_;
    std::chrono::milliseconds esc_wait_;
    int stop_read_;
    int stop_write_;
    std::thread thread_;
};

}  // namespace platform::terminal
