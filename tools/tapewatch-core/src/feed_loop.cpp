/*
 * Repeats one connection attempt until the attempt succeeds or the shutdown flag ends the loop.
 * Ending the loop releases the sender and the flag it owns.
 */
#include "tools/tapewatch-core/src/feed_loop.hpp"

#include "platform/log/log.hpp"

namespace tapewatch::core {

platform::runtime::asio::awaitable<void> run_feed_loop(const FeedTexts& texts, FeedAttempt attempt,
                                                       EventSender sender,
                                                       platform::runtime::WatchReceiver flag,
                                                       std::chrono::steady_clock::duration delay) {
    for (;;) {
        if (flag.current()) {
            platform::log::info("{}", texts.shutdown_requested);
            break;
        }
        // The attempt borrows the sender and flag. A success ends the loop with no reconnect.
        auto outcome = co_await attempt(sender, flag);
        if (outcome) break;
        platform::log::error("{}{}", texts.error_prefix, outcome.error());
        sender.send(AlertEvent{AlertEvent::Disconnected{}});
        // If the wait ends early while the flag is not set, the next attempt starts at once,
        // without the reconnecting line.
        if (co_await platform::runtime::retry_wait(flag, delay) ==
            platform::runtime::RetryWaitEnd::Delay) {
            platform::log::info("{}", texts.reconnecting);
        } else if (flag.current()) {
            break;
        }
    }
}

}  // namespace tapewatch::core
