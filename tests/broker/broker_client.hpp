#pragma once
// The private test broker as tests see it (its URLs, its control script) and
// a plain blocking rabbitmq-c client that looks at and shapes the broker from
// outside the code under test.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct amqp_connection_state_t_;

namespace tapewatch::testing {

// The node started by broker.sh for this run; its folder comes from the
// TAPEWATCH_BROKER_DIR environment variable.
struct TestBroker {
    std::string dir;
    int amqp_port = 0;
    int amqps_port = 0;

    // Reads DIR/env; nullopt when no broker runs for this test.
    static std::optional<TestBroker> from_environment();

    std::string url(const std::string& vhost) const;
    // amqps://guest:guest@{host}:{TLS port}/{vhost}
    std::string tls_url(const std::string& vhost, const std::string& host = "localhost") const;
    std::string ca_file(const std::string& name = "ca") const {
        return dir + "/ca/" + name + ".pem";
    }

    // broker.sh with a command (kill, restart, ctl ...) for this node; true on success.
    bool control(const std::string& command, const std::string& args = "") const;
};

struct QueueInfo {
    std::uint32_t messages = 0;
    std::uint32_t consumers = 0;
};

// A blocking client: every call opens a channel of its own and closes it.
// Fails the calling test (and returns a neutral value) when the broker
// cannot be reached.
class BrokerClient {
public:
    explicit BrokerClient(const std::string& url);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    bool ok() const { return conn_ != nullptr; }

    // Empty on success, else the broker's or the library's text.
    std::string declare_exchange(const std::string& name, const std::string& type, bool durable);
    std::string delete_exchange(const std::string& name);
    std::string declare_queue(const std::string& name, std::int64_t message_ttl_ms = -1);
    std::string bind(const std::string& queue, const std::string& exchange);
    std::string delete_queue(const std::string& name);
    std::optional<QueueInfo> queue_info(const std::string& name);
    // Publishes every body (persistent off) to the exchange with an empty
    // routing key, or to the default exchange with `routing_key`.
    std::string publish(const std::string& exchange, const std::vector<std::string>& bodies,
                        const std::string& routing_key = "");
    // Starts a consumer on a channel kept open until this client goes; it
    // never acknowledges anything.
    std::string hold_consumer(const std::string& queue);
    // Takes one message (basic.get with acknowledgement).
    std::optional<std::string> get(const std::string& queue);
    // A bare consumer: prefetch `prefetch`, acknowledges each of `count`
    // deliveries and nothing else; returns how many it took.
    std::uint64_t consume_and_ack(const std::string& queue, std::uint16_t prefetch,
                                  std::uint64_t count);

private:
    std::uint16_t open_channel();
    std::string reply_text(std::uint16_t channel);
    void close_channel(std::uint16_t channel);

    ::amqp_connection_state_t_* conn_ = nullptr;
    std::uint16_t next_channel_ = 1;
};

}  // namespace tapewatch::testing
