#include "tests/broker/broker_client.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
// clang-format off
#include <amqp.h>
#include <amqp_tcp_socket.h>
// clang-format on
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace tapewatch::testing {

std::optional<TestBroker> TestBroker::from_environment() {
    const char* dir = std::getenv("TAPEWATCH_BROKER_DIR");
    if (!dir || !*dir) return std::nullopt;
    std::ifstream in(std::string(dir) + "/env");
    if (!in) return std::nullopt;
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    TestBroker b;
    b.dir = dir;
    b.amqp_port = std::atoi(values["AMQP_PORT"].c_str());
    b.amqps_port = std::atoi(values["AMQPS_PORT"].c_str());
    if (b.amqp_port == 0) return std::nullopt;
    return b;
}

std::string TestBroker::url(const std::string& vhost) const {
    return fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", amqp_port, vhost);
}

std::string TestBroker::tls_url(const std::string& vhost, const std::string& host) const {
    return fmt::format("amqps://guest:guest@{}:{}/{}", host, amqps_port, vhost);
}

bool TestBroker::control(const std::string& command, const std::string& args) const {
    return std::system(fmt::format("sh '{}' {} '{}' {} >/dev/null 2>&1", TAPEWATCH_BROKER_SCRIPT,
                                   command, dir, args)
                           .c_str()) == 0;
}

namespace {
amqp_bytes_t bytes(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }
}  // namespace

BrokerClient::BrokerClient(const std::string& url) {
    std::string buffer = url;
    amqp_connection_info info{};
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        ADD_FAILURE() << "bad URL " << url;
        return;
    }
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK ||
        amqp_login(conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                   info.user, info.password)
                .reply_type != AMQP_RESPONSE_NORMAL) {
        ADD_FAILURE() << "test client cannot reach " << url;
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
    }
}

BrokerClient::~BrokerClient() {
    if (!conn_) return;
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
}

std::uint16_t BrokerClient::open_channel() {
    const std::uint16_t ch = next_channel_++;
    amqp_channel_open(conn_, ch);
    return ch;
}

std::string BrokerClient::reply_text(std::uint16_t channel) {
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        std::string t(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return t.empty() ? "channel closed" : t;
    }
    return "library error or connection closed";
}

void BrokerClient::close_channel(std::uint16_t channel) {
    amqp_channel_close(conn_, channel, AMQP_REPLY_SUCCESS);
}

#define TW_CALL(expr)                                  \
    if (!conn_) return "no connection";                \
    const std::uint16_t ch = open_channel();           \
    if (auto t = reply_text(ch); !t.empty()) return t; \
    expr;                                              \
    if (auto t = reply_text(ch); !t.empty()) return t; \
    close_channel(ch);                                 \
    return {}

std::string BrokerClient::declare_exchange(const std::string& name, const std::string& type,
                                           bool durable) {
    TW_CALL(amqp_exchange_declare(conn_, ch, bytes(name), bytes(type), 0, durable, 0, 0,
                                  amqp_empty_table));
}

std::string BrokerClient::delete_exchange(const std::string& name) {
    TW_CALL(amqp_exchange_delete(conn_, ch, bytes(name), 0));
}

std::string BrokerClient::declare_queue(const std::string& name, std::int64_t message_ttl_ms) {
    amqp_table_entry_t entry{};
    entry.key = amqp_cstring_bytes("x-message-ttl");
    entry.value.kind = AMQP_FIELD_KIND_I64;
    entry.value.value.i64 = message_ttl_ms;
    amqp_table_t args{message_ttl_ms >= 0 ? 1 : 0, &entry};
    TW_CALL(amqp_queue_declare(conn_, ch, bytes(name), 0, 0, 0, 0, args));
}

std::string BrokerClient::bind(const std::string& queue, const std::string& exchange) {
    TW_CALL(amqp_queue_bind(conn_, ch, bytes(queue), bytes(exchange), amqp_empty_bytes,
                            amqp_empty_table));
}

std::string BrokerClient::delete_queue(const std::string& name) {
    TW_CALL(amqp_queue_delete(conn_, ch, bytes(name), 0, 0));
}

std::optional<QueueInfo> BrokerClient::queue_info(const std::string& name) {
    if (!conn_) return std::nullopt;
    const std::uint16_t ch = open_channel();
    if (!reply_text(ch).empty()) return std::nullopt;
    auto* ok = amqp_queue_declare(conn_, ch, bytes(name), 1, 0, 0, 0, amqp_empty_table);
    if (!reply_text(ch).empty() || !ok) return std::nullopt;
    QueueInfo info{ok->message_count, ok->consumer_count};
    close_channel(ch);
    return info;
}

std::string BrokerClient::publish(const std::string& exchange,
                                  const std::vector<std::string>& bodies,
                                  const std::string& routing_key) {
    if (!conn_) return "no connection";
    const std::uint16_t ch = open_channel();
    if (auto t = reply_text(ch); !t.empty()) return t;
    for (const auto& body : bodies) {
        if (int st = amqp_basic_publish(conn_, ch, bytes(exchange), bytes(routing_key), 0, 0,
                                        nullptr, bytes(body));
            st != AMQP_STATUS_OK)
            return amqp_error_string2(st);
    }
    close_channel(ch);  // a round trip: every publish before it has reached the broker
    return reply_text(ch);
}

std::string BrokerClient::hold_consumer(const std::string& queue) {
    if (!conn_) return "no connection";
    const std::uint16_t ch = open_channel();
    if (auto t = reply_text(ch); !t.empty()) return t;
    amqp_basic_qos(conn_, ch, 0, 1, 0);
    amqp_basic_consume(conn_, ch, bytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    return reply_text(ch);
}

std::optional<std::string> BrokerClient::get(const std::string& queue) {
    if (!conn_) return std::nullopt;
    const std::uint16_t ch = open_channel();
    if (!reply_text(ch).empty()) return std::nullopt;
    const amqp_rpc_reply_t r = amqp_basic_get(conn_, ch, bytes(queue), 1);
    std::optional<std::string> body;
    if (r.reply_type == AMQP_RESPONSE_NORMAL && r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        amqp_message_t message;
        if (amqp_read_message(conn_, ch, &message, 0).reply_type == AMQP_RESPONSE_NORMAL) {
            body.emplace(static_cast<char*>(message.body.bytes), message.body.len);
            amqp_destroy_message(&message);
        }
    }
    close_channel(ch);
    return body;
}

std::uint64_t BrokerClient::consume_and_ack(const std::string& queue, std::uint16_t prefetch,
                                            std::uint64_t count) {
    if (!conn_) return 0;
    const std::uint16_t ch = open_channel();
    amqp_basic_qos(conn_, ch, 0, prefetch, 0);
    amqp_basic_consume(conn_, ch, bytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (!reply_text(ch).empty()) return 0;
    std::uint64_t taken = 0;
    while (taken < count) {
        amqp_envelope_t envelope;
        amqp_maybe_release_buffers(conn_);
        timeval tv{10, 0};
        if (amqp_consume_message(conn_, &envelope, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL)
            break;
        amqp_basic_ack(conn_, envelope.channel, envelope.delivery_tag, 0);
        amqp_destroy_envelope(&envelope);
        ++taken;
    }
    close_channel(ch);
    return taken;
}

}  // namespace tapewatch::testing
