#include "platform/log/log.hpp"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text/utf8.hpp"

namespace platform::log {

namespace {

struct LevelStyle {
    std::string_view text;    // right-aligned in five columns
    std::string_view colour;  // ANSI colour of the level text
};

// Indexed by Level.
constexpr std::array<LevelStyle, 5> LEVEL_STYLES{{
    {"TRACE", "\x1b[35m"},
    {"DEBUG", "\x1b[34m"},
    {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"},
    {"ERROR", "\x1b[31m"},
}};

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

template <class Buffer>
void append(Buffer& out, std::string_view s) {
    out.append(s.data(), s.data() + s.size());
}

// Whether a byte can be written as it is without a closer look.
constexpr bool plain_byte(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\t'; }

// The message with every control character (C0 but tab, DEL, C1) and every
// byte that is not part of well-formed UTF-8 written as a visible escape, so
// that a line stays one line and holds nothing a terminal would act on.
template <class Buffer>
void append_escaped(Buffer& out, std::string_view message) {
    std::size_t i = 0;
    while (i < message.size()) {
        std::size_t run = i;
        while (run < message.size() && plain_byte(static_cast<unsigned char>(message[run]))) ++run;
        append(out, message.substr(i, run - i));
        i = run;
        if (i == message.size()) break;
        const auto b = static_cast<unsigned char>(message[i]);
        if (b < 0x80) {
            if (b == '\n') {
                append(out, "\\n");
            } else if (b == '\r') {
                append(out, "\\r");
            } else {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
            }
            ++i;
            continue;
        }
        const std::size_t n = platform::text::utf8_sequence_length(message, i);
        if (n == 0) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
            ++i;
        } else if (b == 0xC2 && static_cast<unsigned char>(message[i + 1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls.
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                           static_cast<unsigned char>(message[i + 1]));
            i += n;
        } else {
            append(out, message.substr(i, n));
            i += n;
        }
    }
}

template <class Buffer>
void append_line(Buffer& out, Level level, std::chrono::system_clock::time_point time,
                 std::string_view message, bool colour) {
    using namespace std::chrono;
    const auto since_epoch = floor<microseconds>(time.time_since_epoch());
    const auto day = floor<days>(since_epoch);
    const year_month_day date{sys_days{day}};
    const hh_mm_ss clock{since_epoch - day};
    const LevelStyle& style = LEVEL_STYLES.at(static_cast<std::size_t>(level));
    if (colour) append(out, DIM);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
    if (colour) append(out, RESET);
    out.push_back(' ');
    if (colour) append(out, style.colour);
    append(out, style.text);
    if (colour) append(out, RESET);
    out.push_back(' ');
    append_escaped(out, message);
    out.push_back('\n');
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        default:
            return Level::Off;
    }
}

spdlog::level::level_enum to_spdlog(Level level) {
    static constexpr std::array<spdlog::level::level_enum, 6> LEVELS{
        spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
        spdlog::level::warn,  spdlog::level::err,   spdlog::level::off};
    return LEVELS.at(static_cast<std::size_t>(level));
}

// The program's line format; spdlog's pattern language is not used.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        append_line(dest, from_spdlog(msg.level), msg.time,
                    std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(colour_);
    }

private:
    bool colour_;
};

// Writes one formatted line per event with a single write while holding the
// lock; the line is built before the lock is taken.
class FileSink final : public spdlog::sinks::sink {
public:
    FileSink(int fd, bool colour) : fd_(fd), formatter_(std::make_unique<LineFormatter>(colour)) {}
    ~FileSink() override { ::close(fd_); }

    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::lock_guard lock(mutex_);
        if (broken_line_) {
            // A failed write left part of a line behind: end it first.
            if (write_all("\n", 1) != 0) return;
            broken_line_ = false;
        }
        if (const int err = write_all(line.data(), line.size()); err != 0) notify(err);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        formatter_ = std::move(formatter);
    }

private:
    // 0, or the error number of the failed write.
    int write_all(const char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken_line_ = broken_line_ || done > 0;
                return n < 0 ? errno : EIO;
            }
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }

    // The line is lost; tell the user once per lost line and go on.
    static void notify(int err) {
        char buffer[256];
        const std::string text = fmt::format("tapewatch: log line lost: {} (os error {})\n",
                                             ::strerror_r(err, buffer, sizeof buffer), err);
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    }

    int fd_;
    std::unique_ptr<spdlog::formatter> formatter_;
    std::mutex mutex_;
    bool broken_line_ = false;
};

// The installed logger; loggers replaced by a later set-up stay alive, since
// another thread may still be writing through them.
std::atomic<spdlog::logger*> current{nullptr};
std::mutex installed_mutex;
std::vector<std::shared_ptr<spdlog::logger>> installed;

// The log file opened for appending, or -1. Never follows a symbolic link and
// accepts only a regular file, so that nothing planted at a fixed path in a
// shared directory (a link to another file, a FIFO, a device) is written to.
int open_log_file(const char* path) {
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

}  // namespace

std::string format_line(Level level, std::chrono::system_clock::time_point time,
                        std::string_view message, bool colour) {
    fmt::memory_buffer out;
    append_line(out, level, time, message, colour);
    return fmt::to_string(out);
}

bool setup(const char* path) {
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = no_color == nullptr || *no_color == '\0';
    const int fd = open_log_file(path);
    std::vector<spdlog::sink_ptr> sinks;
    if (fd >= 0) sinks.push_back(std::make_shared<FileSink>(fd, colour));
    auto logger = std::make_shared<spdlog::logger>("tapewatch", sinks.begin(), sinks.end());
    logger->set_level(fd >= 0 ? spdlog::level::info : spdlog::level::off);
    {
        std::lock_guard lock(installed_mutex);
        installed.push_back(logger);
    }
    // The default logger too, so that code logging through spdlog directly
    // lands in the same file by the same rules.
    spdlog::set_default_logger(logger);
    current.store(logger.get(), std::memory_order_release);
    return fd >= 0;
}

bool enabled(Level level) {
    const spdlog::logger* logger = current.load(std::memory_order_acquire);
    return logger != nullptr && logger->should_log(to_spdlog(level));
}

void write(Level level, std::string_view message) {
    spdlog::logger* logger = current.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace platform::log
