// Redraw cost of the alert table.
#include <benchmark/benchmark.h>

#include <string>

#include "app/src/display.hpp"

namespace {

using tapewatch::core::AlertRow;
using tapewatch::core::Config;
using tapewatch::core::DisplayMode;
using tapewatch::tui::BufferSink;
using tapewatch::tui::TerminalDisplay;

// Every field is filled so a render draws every column, and fields vary with i: the symbol cycles
// through 100 names, the alert type and its code letter through 7 (both taken at index i % 7), and
// each row with i divisible by 3 (0, 3, 6, ...) carries breaking news with keywords, a headline
// and a sentiment.
AlertRow sample_row(int i) {
    AlertRow r;
    r.timestamp = {{1'700'000'000 + i, 0}, -18'000};
    // The bar time is 60 seconds before the alert time and has the same offset field.
    r.bar_timestamp = platform::datetime::LocalInstant{{1'700'000'000 + i - 60, 0}, -18'000};
    r.symbol = "SYM" + std::to_string(i % 100);
    r.alert_type = static_cast<quillcast::types::AlertType>(i % 7);
    r.alert_type_code = U"HLVTBSM"[i % 7];
    r.price = 12.345 + i;
    // Odd i gives -3.21 and even i gives +3.21, so rows of both signs are drawn.
    r.move_percent = (i % 2 ? -1 : 1) * 3.21;
    r.volume_display = "1.5M";
    r.volume_ratio = 4.25;
    r.tier = quillcast::types::QualityTier::A;
    r.tier_display = "A";
    r.country = "US";
    r.float_display = "12.3M (4%)";
    r.company_name = "Example Holdings Incorporated Worldwide";
    r.sector = "Technology";
    r.industry = "Semiconductor Equipment & Materials";
    r.data_source = "feed";
    if (i % 3 == 0) {
        r.has_breaking_news = true;
        r.breaking_news_keywords = {"merger", "fda", "offering"};
        r.news_headline = "Example Holdings announces a merger with another example company";
        r.news_sentiment = 0.8f;
    }
    return r;
}

// state.range(0) sets both the display line count and the number of rows added, so the Arg(3) and
// Arg(50) runs each fill exactly their configured lines.
void BM_RenderStandard(benchmark::State& state) {
    Config config;
    config.display.display_lines = static_cast<std::uint64_t>(state.range(0));
    config.display.display_mode = DisplayMode::Standard;
    config.display.audio_alerts = false;
    BufferSink out, err;
    // The injected clock always returns the same instant, so any text that depends on the time is
    // the same in every frame.
    TerminalDisplay table(config, out, err, [] {
        return platform::datetime::LocalInstant{{1'700'000'000, 0}, 3'600};
    });
    for (int i = 0; i < state.range(0); ++i) table.add_alert(sample_row(i));

    std::size_t bytes = 0;
    for (auto _ : state) {
        // Clearing the sink before each render makes bytes the size of this one frame and writes
        // the count of this frame's writes.
        out.data.clear();
        out.writes = 0;
        table.render();
        bytes = out.data.size();
        benchmark::DoNotOptimize(out.data.data());
        if (out.writes != 1) state.SkipWithError("a frame took more than one write");
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes);
    // For example, 1000 iterations of a 20,000-byte frame report 20,000,000 bytes processed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderStandard)->Arg(3)->Arg(50);

}  // namespace
