#include "app/src/app.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/args.hpp"
#include "app/src/display.hpp"
#include "app/src/event_loop.hpp"
#include "app/src/startup.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/terminal/terminal.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"
#include "tools/tapewatch-core/src/error_chain.hpp"
#include "tools/tapewatch-core/src/quic_consumer.hpp"
#include "tools/tapewatch-core/src/url_display.hpp"
#include "tools/tapewatch-core/src/ws_consumer.hpp"

namespace tapewatch::tui {
namespace {

namespace asio = boost::asio;
namespace rt = platform::runtime;
namespace term = platform::terminal;
using namespace asio::experimental::awaitable_operators;
using core::AlertEvent;
using core::ErrorChain;
using Clock = std::chrono::steady_clock;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// How long the shutdown sequence waits for the feed task. A feed held up by a
// peer that stopped answering in a step that does not watch the flag (a
// handshake, a broker request) is left to the runtime's teardown, so that the
// terminal is given back at once.
constexpr std::chrono::milliseconds FEED_STOP_TIMEOUT{1500};

void write_stderr(std::string_view text) { FdSink(STDERR_FILENO).write(text); }

// The render tick: due at start + k × period. A loop that falls behind finds
// every missed tick due at once, one per pass, until the schedule is caught
// up; the schedule never shifts.
class RenderTick {
public:
    RenderTick(asio::any_io_executor executor, std::chrono::milliseconds period)
        : timer_(std::move(executor)), period_(period), next_(Clock::now()) {}

    bool due() const { return Clock::now() >= next_; }
    void take() { next_ += period_; }
    // Completes when the next tick is due; cancellable.
    auto async_wait_due() {
        timer_.expires_at(next_);
        return timer_.async_wait(tuple_awaitable);
    }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

// Leaves raw mode on every way out of the scope that entered it; the
// shutdown sequence leaves it explicitly before that.
struct RawModeGuard {
    ~RawModeGuard() { (void)term::disable_raw_mode(); }
};

// Passes until a quit key (after writing true into the flag) or the closed
// alert channel. Every poll draws a new start index and takes the first ready
// source from it; one value per pass; with nothing ready the task sleeps
// until a source wakes it and polls again.
asio::awaitable<void> event_loop(TerminalDisplay& display, RenderTick& tick,
                                 rt::Receiver<AlertEvent>& alerts,
                                 rt::Receiver<term::TerminalEvent>& keys, rt::WatchSender& flag) {
    for (;;) {
        bool leave = false;
        const auto taken = poll_first(rt::random_index(SOURCE_COUNT), [&](Source source) {
            switch (source) {
                case Source::Tick:
                    if (!tick.due()) return false;
                    tick.take();
                    display.render();
                    return true;
                case Source::Channel:
                    if (auto event = alerts.try_receive()) {
                        // With the next event already queued, the table is
                        // drawn once that one (or a tick) comes: a burst is
                        // drawn at its end, not once per alert behind it.
                        apply_event(display, std::move(*event),
                                    alerts.has_queued() ? TerminalDisplay::Redraw::WithNext
                                                        : TerminalDisplay::Redraw::Now);
                        return true;
                    }
                    leave = alerts.closed();
                    return leave;
                case Source::Terminal:
                    if (auto event = keys.try_receive()) {
                        if (is_quit_key(*event)) {
                            flag.set(true);
                            leave = true;
                        }
                        return true;
                    }
                    return false;
            }
            return false;
        });
        if (leave) co_return;
        if (taken) continue;
        // A key stream that has ended (its reader never started) is left out
        // of the wait, which would otherwise complete at once every time.
        if (keys.closed()) {
            co_await (tick.async_wait_due() || alerts.async_wait_ready(tuple_awaitable));
        } else {
            co_await (tick.async_wait_due() || alerts.async_wait_ready(tuple_awaitable) ||
                      keys.async_wait_ready(tuple_awaitable));
        }
    }
}

// The first interrupt is logged and sets the flag. The signal set stays
// alive afterwards, so the handler stays registered and later interrupts
// change nothing.
asio::awaitable<void> signal_task(std::shared_ptr<asio::signal_set> signals,
                                  std::shared_ptr<rt::WatchSender> flag) {
    auto [ec, signal] = co_await signals->async_wait(tuple_awaitable);
    if (ec) co_return;
    platform::log::info("Shutdown signal received");
    flag->set(true);
    flag.reset();
    for (;;) {
        auto [later, number] = co_await signals->async_wait(tuple_awaitable);
        if (later) co_return;
    }
}

void start_signal_task(rt::Runtime& runtime, std::shared_ptr<rt::WatchSender> flag) {
    const auto worker = runtime.pool_executor();
    auto signals = std::make_shared<asio::signal_set>(worker);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) {
        platform::log::error("Failed to listen for Ctrl+C: {}", core::os_error_text(ec.value()));
        return;
    }
    runtime.spawn(worker, signal_task(std::move(signals), std::move(flag)));
}

// Destroying the signal set at the teardown puts the default action back, so
// an interrupt after the stop line would end the process with status 130.
// Once the program has taken the signal, it is ignored before the teardown,
// and one more registration that is never released keeps Asio from restoring
// the default action until the process has exited.
void ignore_interrupts_until_exit() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) return;
    static auto* const context = new asio::io_context(1);
    static auto* const held = new asio::signal_set(*context);
    boost::system::error_code ec;
    held->add(SIGINT, ec);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGINT, &ignore, nullptr);
}

// How long the process waits, once the program is done, for the runtime's
// teardown: the end of the tasks still on it, their connections closed. A
// thread held inside the system (a name lookup that a DNS server never
// answers, the broker library's connect and TLS handshake) cannot be stopped,
// so past this bound the process ends without it. Nothing is lost that way:
// the program keeps nothing that must be saved, every log line is written
// when it is logged, the terminal was given back before the stop line, and
// the broker requeues whatever was not acknowledged when the connection drops.
constexpr std::chrono::milliseconds TEARDOWN_BOUND{400};

// Stops every task still on the pool (the signal task, the binding task, a
// feed task left by a start-up error or past its stop timeout) and releases
// what they hold, on a thread of its own; ends the process with `status`
// when that takes longer than the bound.
void tear_down_within(std::optional<rt::Runtime>& runtime, int status) {
    std::promise<void> torn_down;
    auto done = torn_down.get_future();
    std::thread teardown;
    try {
        teardown = std::thread([&] {
            runtime.reset();
            torn_down.set_value();
        });
    } catch (const std::system_error&) {
        runtime.reset();
        return;
    }
    if (done.wait_for(TEARDOWN_BOUND) != std::future_status::ready) ::_exit(status);
    teardown.join();
}

// The feed task's body: keeps the error the feed ends with, if any.
asio::awaitable<void> keep_feed_error(asio::awaitable<std::expected<void, ErrorChain>> feed,
                                      std::shared_ptr<std::optional<ErrorChain>> error) {
    auto ended = co_await std::move(feed);
    if (!ended) *error = std::move(ended.error());
}

// The RabbitMQ feed: connects its broker pool before the loop starts.
asio::awaitable<std::expected<rt::TaskHandle, ErrorChain>> start_rabbitmq_feed(
    rt::Runtime& runtime, const core::Config& config, rt::Sender<AlertEvent> sender,
    rt::WatchReceiver flag, std::shared_ptr<std::optional<ErrorChain>> feed_error) {
    auto consumer = co_await core::AlertConsumer::create(
        config.rabbitmq.url, config.rabbitmq.alerts_exchange, "terminal",
        config.rabbitmq.prefetch_count);
    if (!consumer)
        co_return std::unexpected(consumer.error().with_context("Failed to create alert consumer"));
    platform::log::info("Consumer created for queue: {}", consumer->queue_name());
    co_return runtime.spawn(
        keep_feed_error(consumer->run(std::move(sender), std::move(flag)), std::move(feed_error)));
}

// Builds the chosen feed and starts its task with the only sender of the
// alert channel and the flag's reader. `feed_error` receives the error a
// feed task ends with.
asio::awaitable<std::expected<rt::TaskHandle, ErrorChain>> start_feed(
    rt::Runtime& runtime, Transport transport, const ConnectionValues& connection,
    const core::Config& config, rt::Sender<AlertEvent> sender, rt::WatchReceiver flag,
    std::shared_ptr<std::optional<ErrorChain>> feed_error) {
    switch (transport) {
        case Transport::Quic: {
            const core::QuicConsumer consumer(connection.quic_url, connection.api_key);
            platform::log::info("Using QUIC consumer ({})", core::display_url(connection.quic_url));
            co_return runtime.spawn(consumer.run(std::move(sender), std::move(flag)));
        }
        case Transport::RabbitMQ:
            co_return co_await start_rabbitmq_feed(runtime, config, std::move(sender),
                                                   std::move(flag), std::move(feed_error));
        case Transport::WebSocket:
            break;
    }
    const core::WebSocketConsumer consumer(*connection.websocket_url);
    platform::log::info("Using WebSocket consumer");
    co_return runtime.spawn(consumer.run(std::move(sender), std::move(flag)));
}

asio::awaitable<int> main_task(rt::Runtime& runtime, std::vector<std::string> arguments,
                               std::optional<ErrorChain>& failure) {
    auto parsed = Args::parse(arguments, process_environment());
    if (const auto* exit = std::get_if<Exit>(&parsed)) {
        FdSink(STDOUT_FILENO).write(exit->out);
        write_stderr(exit->err);
        co_return exit->status;
    }
    const Args args = std::get<Args>(std::move(parsed));

    auto config = load_settings(args);
    if (!config) {
        failure = std::move(config.error());
        co_return 1;
    }
    platform::log::setup();
    const ConnectionValues connection = connection_values(args, *config);
    const Transport transport = choose_transport(connection);

    FdSink out(STDOUT_FILENO);
    FdSink err(STDERR_FILENO);
    err.write(banner_text(args.config, transport, connection, *config));
    TerminalDisplay display(*config, out, err);
    display.print_header();

    auto [alert_sender, alert_receiver] = rt::channel<AlertEvent>();
    auto [flag_writer, flag_reader] = rt::watch(false);
    auto flag = std::make_shared<rt::WatchSender>(std::move(flag_writer));
    start_signal_task(runtime, flag);

    auto feed_error = std::make_shared<std::optional<ErrorChain>>();
    auto feed = co_await start_feed(runtime, transport, connection, *config,
                                    std::move(alert_sender), std::move(flag_reader), feed_error);
    if (!feed) {
        failure = std::move(feed.error());
        co_return 1;
    }

    const auto terminal = term::enable_raw_mode();
    if (!terminal) {
        failure = ErrorChain{"Failed to enable raw mode", {core::os_error_text(terminal.error())}};
        co_return 1;
    }
    RawModeGuard raw_mode;
    auto [key_sender, key_receiver] = rt::channel<term::TerminalEvent>();
    auto keys = std::make_shared<rt::Sender<term::TerminalEvent>>(std::move(key_sender));
    // Without a reader the key channel closes and the loop runs without keys.
    auto reader = term::EventReader::start(*terminal,
                                           [keys](const term::TerminalEvent& e) { keys->send(e); });
    keys.reset();
    RenderTick tick(co_await asio::this_coro::executor,
                    std::chrono::milliseconds(config->display.update_interval_ms));

    co_await event_loop(display, tick, alert_receiver, key_receiver, *flag);

    asio::steady_timer feed_limit(co_await asio::this_coro::executor, FEED_STOP_TIMEOUT);
    co_await (feed->async_join(tuple_awaitable) || feed_limit.async_wait(tuple_awaitable));
    // The feed's error is read only once its task has ended (it is written
    // on the feed's thread before the handle reports the end).
    const bool feed_ended = feed->done();
    (void)term::disable_raw_mode();
    display.clear();
    err.write("\nTapewatch stopped\n");
    // A feed that gave up on its own (the broker queue set-up failed) ends
    // the program with its error.
    if (feed_ended && *feed_error) {
        platform::log::error("{}: {}", (*feed_error)->message,
                             fmt::join((*feed_error)->causes, ": "));
        failure = std::move(**feed_error);
        co_return 1;
    }
    co_return 0;
}

}  // namespace

int run_program(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
        return FATAL_STATUS;
    }

    std::optional<ErrorChain> failure;
    int status = 0;
    try {
        status = runtime->run_main(main_task(*runtime, std::move(arguments), failure));
    } catch (const std::exception& e) {
        (void)term::disable_raw_mode();
        write_stderr(fmt::format("Fatal error: {}\n", e.what()));
        ignore_interrupts_until_exit();
        tear_down_within(runtime, FATAL_STATUS);
        return FATAL_STATUS;
    }
    ignore_interrupts_until_exit();
    if (failure) {
        write_stderr(core::format_error_print(*failure));
        status = 1;
    }
    tear_down_within(runtime, status);
    return status;
}

}  // namespace tapewatch::tui
