#pragma once
// Levelled logging to the program's one log file. Formatting happens in the
// caller; the writer takes whole lines.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Opens the log file (append, create, close on exec, never through a
// symbolic link, only a regular file) and installs the writer with threshold
// info; colour unless NO_COLOR is non-empty. When the file cannot be opened,
// logging is off. Returns whether the file is open. Calling it again replaces
// the writer (tests do; the program sets up once).
bool setup(const char* path = "/tmp/tapewatch.log");

// One log line as written, line feed included: UTC time with microseconds,
// the level right-aligned in five columns, the message with its control
// characters escaped.
std::string format_line(Level level, std::chrono::system_clock::time_point time,
                        std::string_view message, bool colour);

bool enabled(Level level);
void write(Level level, std::string_view message);

template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace platform::log
