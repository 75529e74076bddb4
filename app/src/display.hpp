#pragma once
// The live alert table: a fixed-height boxed block redrawn in place on
// standard output, with its legend on standard error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/version.hpp"
#include "platform/datetime/datetime.hpp"
#include "tools/tapewatch-core/src/config.hpp"
#include "tools/tapewatch-core/src/formatter.hpp"
#include "types/core/core.hpp"

namespace tapewatch::tui {

// Where the table's bytes go. Both operations are best effort: the table
// never learns of a failed write or flush.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view bytes) = 0;
    virtual void flush() = 0;
};

// A file descriptor (standard output or standard error): every write is one
// write(2) when the kernel takes the bytes whole; a short write, EINTR or a
// descriptor left non-blocking are retried until the bytes are out or a real
// error stops it. Nothing is buffered, so flush has nothing to do.
class FdSink final : public OutputSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override;
    void flush() override {}

private:
    int fd_;
};

// Collects the bytes in memory and counts the calls (tests, benchmarks).
class BufferSink final : public OutputSink {
public:
    void write(std::string_view bytes) override {
        data.append(bytes);
        ++writes;
    }
    void flush() override { ++flushes; }

    std::string data;
    std::size_t writes = 0;
    std::size_t flushes = 0;
};

// The current local time shown in the footer.
using LocalClock = std::function<platform::datetime::LocalInstant()>;
platform::datetime::LocalInstant system_local_time();

// Room for this many rows is taken when the table is made; beyond it the row
// store grows by doubling, up to max_alerts.
inline constexpr std::size_t ROW_RESERVE_LIMIT = 1024;

// Newest-first store of at most `limit` rows: constant-time insertion at the
// front, the oldest row dropped at the back.
class RowQueue {
public:
    RowQueue(std::uint64_t limit, std::size_t reserve);
    // Puts the row at the front; when more than `limit` rows are held, the
    // oldest goes.
    void push_front(core::AlertRow row);
    std::size_t size() const { return count_; }
    std::size_t capacity() const { return slots_.size(); }
    core::AlertRow& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const core::AlertRow& operator[](std::size_t i) const {
        return slots_[(head_ + i) % slots_.size()];
    }

private:
    void grow();

    std::vector<core::AlertRow> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t limit_;
};

class TerminalDisplay {
public:
    // `out` and `err` stand for standard output and standard error and must
    // outlive the table.
    TerminalDisplay(const core::Config& config, OutputSink& out, OutputSink& err,
                    LocalClock clock = system_local_time);

    // Legend on standard error, then room for the block on standard output.
    void print_header();
    // Whether a change redraws the block at once, or leaves it to the change
    // that follows right behind it (a burst of alerts is drawn once, at its
    // end, so the table keeps up with any feed).
    enum class Redraw { Now, WithNext };

    // Tier filter, bell, insertion at the front, eviction, redraw.
    void add_alert(core::AlertRow row, Redraw redraw = Redraw::Now);
    // Marks every kept row of `symbol` with the news; redraws when one matched.
    void update_news_context(std::string_view symbol, std::string_view headline,
                             const std::optional<std::string>& latest_news_ts,
                             std::span<const std::string> keywords, std::optional<float> sentiment,
                             Redraw redraw = Redraw::Now);
    // Redraws the whole block in place.
    void render();
    // Redraws when a change was left to the next one and nothing drew since.
    void redraw_if_pending() {
        if (pending_) render();
    }
    // Blanks the block and leaves the cursor at the start of its first line.
    void clear();

    std::size_t kept() const { return alerts_.size(); }
    const core::AlertRow& row(std::size_t i) const { return alerts_[i]; }
    // Lines of the block.
    std::uint64_t height() const;

private:
    void append_row(const core::AlertRow& row);
    void append_second_line(const core::AlertRow& row);
    void append_footer();

    RowQueue alerts_;  // newest first, at most max_alerts
    std::uint64_t display_lines_;
    bool audio_alerts_;
    core::DisplayMode display_mode_;
    quillcast::types::QualityTier min_tier_;

    OutputSink& out_;
    OutputSink& err_;
    LocalClock clock_;
    std::string frame_;     // reused by every redraw
    bool pending_ = false;  // a change not drawn yet
};

}  // namespace tapewatch::tui
