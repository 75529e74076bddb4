/*
 * Tests the platform log through format_line, which renders one event as text, and through setup,
 * which opens the log file that enabled and the level functions then use. format_line takes a
 * level, a time, a message and a colour flag; it returns a line with a microsecond UTC timestamp,
 * a level name padded to five characters and the message with control bytes escaped. The LogFile
 * fixture gives each test its own temporary directory and sets NO_COLOR so file output is plain.
 * TearDown turns logging off before it removes that directory.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace log = platform::log;
using log::Level;
using namespace std::chrono;

// 2024-03-05T09:05:03.000120999Z: the nanoseconds are truncated, not rounded.
const system_clock::time_point SAMPLE_TIME =
    sys_days{year{2024} / 3 / 5} + 9h + 5min + 3s + 120us + 999ns;

// The level names are right-aligned to five characters, so WARN and INFO get a leading space. The
// 120999 ns of SAMPLE_TIME show as .000120.
TEST(LogLine, PlainFormatPerLevel) {
    const std::pair<Level, const char*> cases[] = {
        {Level::Error, "2024-03-05T09:05:03.000120Z ERROR m\n"},
        {Level::Warn, "2024-03-05T09:05:03.000120Z  WARN m\n"},
        {Level::Info, "2024-03-05T09:05:03.000120Z  INFO m\n"},
        {Level::Debug, "2024-03-05T09:05:03.000120Z DEBUG m\n"},
        {Level::Trace, "2024-03-05T09:05:03.000120Z TRACE m\n"},
    };
    for (const auto& [level, line] : cases) {
        EXPECT_EQ(log::format_line(level, SAMPLE_TIME, "m", false), line);
    }
}

// The timestamp gets its own escape and reset, and the level gets a colour per level and a reset.
// The padding space of WARN and INFO sits inside the colour, and the message follows uncoloured
// after one plain space.
TEST(LogLine, ColourWrapsTimeAndLevelOnly) {
    const std::pair<Level, const char*> cases[] = {
        {Level::Error, "\x1b[31mERROR"}, {Level::Warn, "\x1b[33m WARN"},
        {Level::Info, "\x1b[32m INFO"},  {Level::Debug, "\x1b[34mDEBUG"},
        {Level::Trace, "\x1b[35mTRACE"},
    };
    for (const auto& [level, styled] : cases) {
        EXPECT_EQ(
            log::format_line(level, SAMPLE_TIME, "a b", true),
            std::string("\x1b[2m2024-03-05T09:05:03.000120Z\x1b[0m ") + styled + "\x1b[0m a b\n");
    }
}

TEST(LogLine, ControlCharactersAreEscaped) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"line\nfeed", "line\\nfeed"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"tab\tkept", "tab\tkept"},
        {std::string_view("nul\0bell\a", 9), "nul\\x00bell\\x07"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u{9b}31m"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        {"lone \x9b byte \xff", "lone \\x9b byte \\xff"},
    };
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(log::format_line(Level::Info, SAMPLE_TIME, message, false),
                  "2024-03-05T09:05:03.000120Z  INFO " + std::string(shown) + "\n");
    }
}

// Reads the whole file as raw bytes, so escape bytes and the exact line endings are compared as
// written.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern holds the created directory's name
        // after the call.
        char pattern[] = "/tmp/tapewatch_log_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "tapewatch.log").string();
        ::setenv("NO_COLOR", "1", 1);
    }
    void TearDown() override {
        // "/" is a directory, which setup refuses (see OnlyARegularFileIsWritten), and that
        // refusal leaves logging off.
        log::setup("/");  // off again before the file goes away
        ::unsetenv("NO_COLOR");
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::string path_;
};

// Only ERROR, WARN and INFO can appear, because a file set up this way logs Info and above.
const std::regex PLAIN_LINE(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO) .*)");

// The file already holds one line, so setup must append rather than truncate. The debug call is
// dropped, which leaves four lines: the old one plus info, warn and error.
TEST_F(LogFile, WritesInfoAndAboveAppendingToTheFile) {
    std::ofstream(path_) << "earlier run\n";
    ASSERT_TRUE(log::setup(path_.c_str()));
    EXPECT_TRUE(log::enabled(Level::Info));
    EXPECT_FALSE(log::enabled(Level::Debug));
    log::info("Consumer created for queue: {}", "tapewatch-terminal");
    log::debug("never written");
    log::warn("skipped a message");
    log::error("failed: {}", 42);

    std::istringstream lines(read_file(path_));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "earlier run");
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_TRUE(std::regex_match(got[i], PLAIN_LINE)) << got[i];
    }
    EXPECT_TRUE(got[1].ends_with("  INFO Consumer created for queue: tapewatch-terminal"));
    EXPECT_TRUE(got[2].ends_with("  WARN skipped a message"));
    EXPECT_TRUE(got[3].ends_with(" ERROR failed: 42"));
}

TEST_F(LogFile, ColourUnlessNoColorIsNonEmpty) {
    // A NO_COLOR of "1" turns colour off, and an empty value behaves like an unset one. The file
    // is removed and setup is called again on each pass, so NO_COLOR is read anew and the file
    // holds only this pass's line.
    const std::pair<const char*, bool> cases[] = {{"1", false}, {"", true}, {nullptr, true}};
    for (const auto& [value, coloured] : cases) {
        std::filesystem::remove(path_);
        if (value == nullptr) {
            ::unsetenv("NO_COLOR");
        } else {
            ::setenv("NO_COLOR", value, 1);
        }
        ASSERT_TRUE(log::setup(path_.c_str()));
        log::info("hello");
        const std::string content = read_file(path_);
        EXPECT_EQ(content.find('\x1b') != std::string::npos, coloured) << content;
        EXPECT_TRUE(content.ends_with("hello\n"));
    }
}

TEST_F(LogFile, NewFileTakesModeLessUmask) {
    // The umask is 022 only around setup and is restored at once, so only the log file's creation
    // sees it.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(log::setup(path_.c_str()));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogFile, OnlyARegularFileIsWritten) {
    // A symbolic link planted at the path, to a file or to nowhere.
    const std::string target = (dir_ / "victim").string();
    std::ofstream(target) << "keep\n";
    std::filesystem::create_symlink(target, path_);
    // setup must refuse the symbolic link, leaving the link's target with its one line.
    EXPECT_FALSE(log::setup(path_.c_str()));
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(dir_ / "nowhere", path_);
    EXPECT_FALSE(log::setup(path_.c_str()));
    // A dangling link must not lead setup to create the file it points to.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
    std::filesystem::remove(path_);
    // A FIFO (without a reader, opening it must not block) and a directory.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_FALSE(log::setup(path_.c_str()));
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    EXPECT_FALSE(log::setup(path_.c_str()));

    // Logging is off: events go nowhere and nothing fails.
    EXPECT_FALSE(log::enabled(Level::Error));
    log::error("lost");
    EXPECT_EQ(read_file(target), "keep\n");
}

// Four threads each write 500 long lines. Every line read back must be whole (the 27 characters
// are the timestamp), and the count must be exactly 2000.
TEST_F(LogFile, LinesOfThreadsNeverInterleave) {
    ASSERT_TRUE(log::setup(path_.c_str()));
    constexpr int THREADS = 4, LINES = 500;
    const std::string body(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) log::info("{} {} {}", t, i, body);
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(read_file(path_));
    int count = 0;
    const std::regex line_form(R"(.{27}  INFO \d \d+ x{200})");
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(std::regex_match(line, line_form)) << line;
    }
    EXPECT_EQ(count, THREADS * LINES);
}

// In a child process: a file-size limit makes one write fail part-way. The
// limit holds for every file the process writes, the captured standard error
// too, which therefore must stay below it.
[[noreturn]] void write_past_file_size_limit(const std::string& path) {
    // The file starts with 1000 bytes, 999 'p' and a newline. The limit of 1010 lets only 10 bytes
    // of the next line in.
    constexpr std::size_t EARLIER = 1000, LIMIT = 1010;
    std::ofstream(path) << std::string(EARLIER - 1, 'p') << '\n';
    ::signal(SIGXFSZ, SIG_IGN);
    // Exit code 3 tells a failed setup apart from a failed check, which exits with 1.
    if (!log::setup(path.c_str())) std::_Exit(3);
    rlimit normal{};
    ::getrlimit(RLIMIT_FSIZE, &normal);
    // Only the soft limit is lowered, and the hard limit is kept, so the later setrlimit can raise
    // it back.
    const rlimit tiny{LIMIT, normal.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    log::info("this line does not fit");
    ::setrlimit(RLIMIT_FSIZE, &normal);
    log::info("next line");
    // The cut-off part stays on a line of its own.
    const std::string rest = read_file(path).substr(EARLIER);
    // rest holds the bytes after the first 1000. rest[10] must be the newline that ends the 10
    // cut-off bytes, "next line" must close the file, and no other newline may appear between
    // them.
    const bool ok = rest.size() > 11 && rest[LIMIT - EARLIER] == '\n' &&
                    rest.ends_with("  INFO next line\n") &&
                    rest.find('\n', LIMIT - EARLIER + 1) == rest.size() - 1;
    // _Exit leaves the child without running exit handlers or test teardown.
    std::_Exit(ok ? 0 : 1);
}

TEST_F(LogFile, FailedWriteLosesTheLineAndLoggingGoesOn) {
    // The death test runs the function in a child process and also requires the lost line to be
    // reported on standard error with the OS error text.
    EXPECT_EXIT(write_past_file_size_limit(path_), testing::ExitedWithCode(0),
                R"(log line lost: File too large \(os error 27\))");
}

}  // namespace
