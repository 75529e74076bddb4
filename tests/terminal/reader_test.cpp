/*
 * Tests EventReader, which reads a file descriptor on its own thread and passes decoded events to
 * a sink. Input comes from a pipe the test writes to. A Collector gathers events under a mutex so
 * the test thread can block until a given count has arrived. The tests check that a lone ESC is
 * resolved by the reader's wait, and that neither end of input nor a descriptor that fails every
 * read makes the reader busy-loop, measured by process CPU time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/terminal/terminal.hpp"

namespace {

using namespace platform::terminal;
using namespace std::chrono_literals;

// Collects what the reader hands on, from its thread.
struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<TerminalEvent> events;

    // The sink runs on the reader's thread; it appends under mu and wakes waiters so wait_for can
    // recheck the count.
    EventReader::Sink sink() {
        return [this](const TerminalEvent& e) {
            std::lock_guard lock(mu);
            events.push_back(e);
            cv.notify_all();
        };
    }
    // True once at least n events have arrived, false if the timeout (5s by default) passes first;
    // the predicate also covers events that came before the call.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return events.size() >= n; });
    }
};

// Owns both pipe ends; a test that closes an end itself sets it to -1 so the destructor skips it.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    void write(std::string_view s) const {
        // ASSERT_EQ inside a void member returns from write only, not from the calling test.
        ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size()));
    }
};

// User plus system CPU time of the whole process in seconds, so the reader's thread is counted
// too.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(EventReader, DecodesInputAndTellsALoneEscByTheWait) {
    Pipe p;
    Collector c;
    // 30ms is how long the reader waits after an ESC before taking it as a lone Esc key.
    auto reader = EventReader::start(p.r, c.sink(), 30ms);
    ASSERT_TRUE(reader);
    p.write("q\x1b[A");
    ASSERT_TRUE(c.wait_for(2));
    // This ESC arrives with nothing after it, so only the wait can finish it; NONE modifiers show
    // it was not read as an Alt prefix.
    p.write("\x1b");
    ASSERT_TRUE(c.wait_for(3));
    std::lock_guard lock(c.mu);
    ASSERT_EQ(c.events.size(), 3u);
    EXPECT_EQ(c.events[0].key.ch, U'q');
    EXPECT_EQ(c.events[1].key.code, KeyCode::Up);
    EXPECT_EQ(c.events[2].key.code, KeyCode::Esc);
    EXPECT_EQ(c.events[2].key.modifiers, NONE);
}

TEST(EventReader, EndOfInputAndReadErrorsDoNotSpin) {
    // End of input: the reader stops reading and sleeps until it is stopped.
    {
        Pipe p;
        Collector c;
        auto reader = EventReader::start(p.r, c.sink());
        ASSERT_TRUE(reader);
        p.write("\x1b");
        ::close(p.w);
        p.w = -1;
        ASSERT_TRUE(c.wait_for(1));  // the kept ESC is decoded at the end
        const double before = cpu_seconds();
        std::this_thread::sleep_for(300ms);
        // Less than 0.1s of CPU over 300ms of wall time shows the reader sleeps instead of
        // re-reading the closed pipe.
        EXPECT_LT(cpu_seconds() - before, 0.1);
        const auto t0 = std::chrono::steady_clock::now();
        // Releasing the reader must wake the sleeping thread and end it within a second.
        reader->reset();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    // A descriptor that fails every read: errors are handed on, paced.
    {
        const int dir = ::open("/", O_RDONLY | O_CLOEXEC);  // always readable, every read fails
        ASSERT_GE(dir, 0);
        Collector c;
        auto reader = EventReader::start(dir, c.sink());
        ASSERT_TRUE(reader);
        const double before = cpu_seconds();
        std::this_thread::sleep_for(350ms);
        EXPECT_LT(cpu_seconds() - before, 0.1);
        reader->reset();
        std::lock_guard lock(c.mu);
        // At least one event shows failures are reported; at most six in about 350ms shows they
        // are spaced out rather than sent once per failed read.
        EXPECT_LE(c.events.size(), 6u);
        EXPECT_GE(c.events.size(), 1u);
        for (const TerminalEvent& e : c.events) EXPECT_EQ(e.type, TerminalEvent::Type::ReadError);
        ::close(dir);
    }
}

}  // namespace
