#pragma once
// A WebSocket server for tests, demos and benchmarks: listens on 127.0.0.1
// (port 0 = ephemeral), plain or TLS, one connection at a time, on a thread of
// its own. The test queues actions for the connection (text, binary, ping,
// close, drop, a flood of texts) and reads what the client sent back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tapewatch::testing {

// Texts for tests: a complete "Alert" message for a symbol, a "NewsContext"
// message, a "Status" message.
std::string alert_message(const std::string& symbol, const std::string& tier = "A");
std::string news_message(const std::string& symbol, bool breaking = true);
std::string status_message(bool connected);

struct ServerAction {
    enum class Kind { Text, Binary, Ping, Close, Drop, Flood, Sleep };
    Kind kind = Kind::Text;
    std::string payload{};         // text, binary data, ping payload or close reason
    std::uint16_t close_code = 0;  // 0: a Close frame without code
    std::size_t count = 0;         // Flood: copies of payload; Sleep: milliseconds
};

class TestServer {
public:
    struct Options {
        std::string cert_file{};  // both set: TLS
        std::string key_file{};
        std::uint16_t port = 0;  // 0: a free port
        // Actions queued at every new connection, before any queued by hand.
        std::vector<ServerAction> on_connect{};
    };

    static std::expected<std::unique_ptr<TestServer>, std::string> start(Options options);
    ~TestServer();

    std::uint16_t port() const;
    std::string url(const std::string& path_and_query = "/") const;  // ws:// or wss://

    // Queues an action for the current connection, or the next one.
    void act(ServerAction action);
    void send_text(std::string text) { act({ServerAction::Kind::Text, std::move(text)}); }

    // What the client did, in order: "connect", "request <target>",
    // "header <name>" (one per request header), "text <payload>",
    // "binary <n>", "pong <payload>", "close <code or none>", "gone".
    // nullopt when nothing came within the timeout.
    std::optional<std::string> next_event(std::chrono::milliseconds timeout);
    // Waits for an event that starts with `prefix`, skipping others.
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds timeout);
    int connections() const;

    struct Impl;

private:
    explicit TestServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tapewatch::testing
