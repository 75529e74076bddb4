// One info line with a 100-byte message, formatted and written to a log file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "platform/log/log.hpp"

namespace {

void BM_LogInfoLine(benchmark::State& state) {
    char path[] = "/tmp/tapewatch_bench_log_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot create a temporary file");
        return;
    }
    ::close(fd);
    platform::log::setup(path);
    const std::string message(100, 'm');
    for (auto _ : state) {
        platform::log::info("{}", message);
    }
    state.SetItemsProcessed(state.iterations());
    platform::log::setup("/");  // logging off again; the file is no longer written
    ::unlink(path);
}
BENCHMARK(BM_LogInfoLine);

void BM_LogLineFormat(benchmark::State& state) {
    const std::string message(100, 'm');
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            platform::log::format_line(platform::log::Level::Info, now, message, true));
    }
}
BENCHMARK(BM_LogLineFormat);

}  // namespace
