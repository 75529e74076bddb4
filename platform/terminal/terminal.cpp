#include "platform/terminal/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

namespace platform::terminal {
namespace {

struct RawState {
    std::mutex mu;
    bool enabled = false;
    int fd = -1;  // the terminal in raw mode
    termios saved{};
};

RawState& raw_state() {
    static RawState s;
    return s;
}

// The signals that end the process by default and that the program does not
// take. While raw mode is on, each restores the saved mode before it ends the
// process, so that the shell gets its terminal back. SIGINT is not among
// them: the program takes it.
constexpr std::array<int, 4> FATAL_SIGNALS{SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// What the handler reads: the saved mode, written before the handlers are
// installed, and the terminal, published after it (-1: nothing to restore).
// The terminal is read and written with the compiler's atomic built-ins,
// which stay single instructions in the uninstrumented handler below.
termios signal_saved_mode{};
int signal_terminal = -1;
static_assert(__atomic_always_lock_free(sizeof(int), nullptr));

// The dispositions replaced while raw mode is on, under RawState::mu.
struct Replaced {
    bool installed = false;
    struct sigaction previous {};
};
std::array<Replaced, FATAL_SIGNALS.size()> replaced{};

// The handler may run on any thread at any point, and under ThreadSanitizer
// even inside the sanitizer's runtime: it takes SIGPIPE for a synchronous
// signal and calls the handler at once, so an instrumented load or an
// intercepted call there waits forever on a lock the thread already holds.
// Hence no instrumentation in the handler, and only calls that no sanitizer
// intercepts.
#if defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define TAPEWATCH_UNINSTRUMENTED __attribute__((disable_sanitizer_instrumentation))
#endif
#endif
#ifndef TAPEWATCH_UNINSTRUMENTED
#define TAPEWATCH_UNINSTRUMENTED
#endif

// Async-signal-safe calls only. The handler is installed with SA_RESETHAND:
// the default action is back as it starts, so the signal sent again to this
// thread ends the process, at once or as soon as the handler returns.
extern "C" TAPEWATCH_UNINSTRUMENTED void restore_mode_and_die(int sig) {
    const int saved_errno = errno;
    const int fd = __atomic_load_n(&signal_terminal, __ATOMIC_ACQUIRE);
    if (fd >= 0) (void)::tcsetattr(fd, TCSANOW, &signal_saved_mode);
    (void)::syscall(SYS_tgkill, ::getpid(), ::gettid(), sig);
    errno = saved_errno;
}

// Takes each fatal signal whose disposition is the default one; one that is
// ignored (nohup, a caller ignoring SIGPIPE) or taken by someone else is left
// as it is.
void install_signal_handlers(int fd, const termios& saved) {
    signal_saved_mode = saved;
    __atomic_store_n(&signal_terminal, fd, __ATOMIC_RELEASE);
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        struct sigaction previous {};
        if (::sigaction(FATAL_SIGNALS[i], nullptr, &previous) != 0) continue;
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        struct sigaction take {};
        take.sa_handler = restore_mode_and_die;
        ::sigemptyset(&take.sa_mask);
        take.sa_flags = SA_RESETHAND;
        if (::sigaction(FATAL_SIGNALS[i], &take, &replaced[i].previous) != 0) continue;
        replaced[i].installed = true;
    }
}

void restore_signal_handlers() {
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        if (!replaced[i].installed) continue;
        (void)::sigaction(FATAL_SIGNALS[i], &replaced[i].previous, nullptr);
        replaced[i].installed = false;
    }
    __atomic_store_n(&signal_terminal, -1, __ATOMIC_RELEASE);
}

// Standard input when it is a terminal, else the controlling terminal. The
// descriptor of /dev/tty is opened once and kept for the process.
std::expected<int, int> terminal_fd() {
    if (::isatty(STDIN_FILENO) == 1) return STDIN_FILENO;
    static int tty = -1;
    if (tty < 0) {
        tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty < 0) return std::unexpected(errno);
    }
    return tty;
}

}  // namespace

std::expected<int, int> enable_raw_mode() {
    RawState& s = raw_state();
    std::lock_guard lock(s.mu);
    if (s.enabled) return s.fd;
    auto fd = terminal_fd();
    if (!fd) return std::unexpected(fd.error());
    termios mode{};
    if (::tcgetattr(*fd, &mode) != 0) return std::unexpected(errno);
    termios raw = mode;
    ::cfmakeraw(&raw);
    // The handlers come first: a signal between the two steps restores the
    // mode the terminal still has.
    install_signal_handlers(*fd, mode);
    if (::tcsetattr(*fd, TCSANOW, &raw) != 0) {
        const int failure = errno;
        restore_signal_handlers();
        return std::unexpected(failure);
    }
    s.saved = mode;
    s.fd = *fd;
    s.enabled = true;
    return *fd;
}

std::expected<void, int> disable_raw_mode() {
    RawState& s = raw_state();
    std::lock_guard lock(s.mu);
    if (!s.enabled) return {};
    if (::tcsetattr(s.fd, TCSANOW, &s.saved) != 0) return std::unexpected(errno);
    restore_signal_handlers();
    s.enabled = false;
    return {};
}

bool raw_mode_enabled() {
    RawState& s = raw_state();
    std::lock_guard lock(s.mu);
    return s.enabled;
}

// --- reader --------------------------------------------------------------------

std::expected<std::unique_ptr<EventReader>, int> EventReader::start(
    int fd, Sink sink, std::chrono::milliseconds esc_wait) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
    std::unique_ptr<EventReader> r(
        new EventReader(fd, std::move(sink), esc_wait, pipe_fds[0], pipe_fds[1]));
    r->thread_ = std::thread([p = r.get()] { p->run(); });
    return r;
}

EventReader::EventReader(int fd, Sink sink, std::chrono::milliseconds esc_wait, int stop_read,
                         int stop_write)
    : fd_(fd),
      sink_(std::move(sink)),
      esc_wait_(esc_wait),
      stop_read_(stop_read),
      stop_write_(stop_write) {}

EventReader::~EventReader() {
    const char b = 0;
    while (::write(stop_write_, &b, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(stop_read_);
    ::close(stop_write_);
}

void EventReader::run() {
    KeyDecoder decoder;
    std::vector<TerminalEvent> events;
    bool input_open = true;
    bool pausing = false;  // after a failed read
    std::array<char, 1024> buf{};

    const auto deliver = [&] {
        for (const TerminalEvent& e : events) sink_(e);
        events.clear();
    };

    for (;;) {
        std::array<pollfd, 2> fds{};
        fds[0] = {stop_read_, POLLIN, 0};
        fds[1] = {fd_, POLLIN, 0};
        const bool watch_input = input_open && !pausing;
        int timeout = -1;
        if (pausing)
            timeout = static_cast<int>(ERROR_PAUSE.count());
        else if (decoder.pending())
            timeout = static_cast<int>(esc_wait_.count());
        const int n = ::poll(fds.data(), watch_input ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // poll itself is broken: nothing more can be read
        }
        if (fds[0].revents != 0) return;
        if (n == 0) {
            if (pausing) {
                pausing = false;
            } else {
                decoder.flush(events);
                deliver();
            }
            continue;
        }
        if (!watch_input || fds[1].revents == 0) continue;

        const ssize_t got = ::read(fd_, buf.data(), buf.size());
        if (got > 0) {
            decoder.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)), events);
            deliver();
        } else if (got == 0) {
            // End of input: what is kept is decoded; nothing more comes.
            decoder.flush(events);
            deliver();
            input_open = false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            TerminalEvent e;
            e.type = TerminalEvent::Type::ReadError;
            e.error = errno;
            sink_(e);
            pausing = true;
        }
    }
}

}  // namespace platform::terminal
