// quic_test_server: a QUIC alert server for end-to-end tests and demos.
//
//   quic_test_server --cert FILE --key FILE [--host ADDR] [--port N] [--alpn ID]
//                    [--idle-ms N] [--no-auth-reply] [--script FILE | --demo]
//                    [--interval-ms N]
//
// Listens on 127.0.0.1 (or ADDR, such as ::1; port 0, the default, picks a
// free one) and prints the port on the first line of standard output. At every
// connection it answers the auth line, then plays the script, or in demo mode
// a stream of sample alerts and news, one message per stream. With
// --no-auth-reply it completes the handshake and reads the auth line (written
// to standard error as "auth <line>") but never answers it; the connection
// stays open, silent, until the idle timeout. What clients do is written to
// standard error.
//
// Script lines: a plain line is sent as one message; "!ping" sends a "Ping"
// message; "!close [CODE [REASON]]" closes the connection; "!silent" stops
// answering; "!sleep MS" pauses; "!flood N LINE" sends LINE N times as fast
// as the client takes them; empty lines and lines starting with "#" are skipped.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/quic/test_server.hpp"
#include "tests/support/demo_alerts.hpp"
#include "tests/support/script_text.hpp"
#include "tests/ws/test_server.hpp"

using tapewatch::testing::QuicAction;
using K = QuicAction::Kind;

namespace {

constexpr std::string_view PING = R"({"type":"Ping"})";

using tapewatch::testing::number;
using tapewatch::testing::split;

bool parse_script(const std::string& path, std::vector<QuicAction>& out) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') continue;
        if (line.front() != '!') {
            out.push_back({K::Message, line});
            continue;
        }
        auto [cmd, rest] = split(std::string_view(line).substr(1));
        if (cmd == "ping") {
            out.push_back({K::Message, std::string(PING)});
        } else if (cmd == "close") {
            auto [code, reason] = split(rest);
            out.push_back({K::Close, std::string(reason), number(code)});
        } else if (cmd == "silent") {
            out.push_back({K::Silent});
        } else if (cmd == "sleep") {
            out.push_back({K::Sleep, {}, 0, number(rest)});
        } else if (cmd == "flood") {
            auto [count, text] = split(rest);
            out.push_back({K::Flood, std::string(text), 0, number(count)});
        } else {
            std::fprintf(stderr, "unknown script command: %s\n", line.c_str());
            return false;
        }
    }
    return true;
}

// Sample traffic: an alert every interval, news now and then, a ping at times.
std::vector<QuicAction> demo(std::size_t interval_ms) {
    std::vector<QuicAction> out;
    out.push_back({K::Message, tapewatch::testing::status_message(true)});
    const auto start = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < 20000; ++i) {
        const auto at = start + std::chrono::milliseconds(i * interval_ms);
        out.push_back({K::Message, tapewatch::testing::demo_alert(i, at)});
        if (i % 5 == 2) out.push_back({K::Message, tapewatch::testing::news_message("NVDA")});
        if (i % 10 == 9) out.push_back({K::Message, std::string(PING)});
        out.push_back({K::Sleep, {}, 0, interval_ms});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    tapewatch::testing::QuicTestServer::Options options;
    std::string script;
    bool demo_mode = false;
    std::size_t interval_ms = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            options.port = static_cast<std::uint16_t>(number(argv[++i]));
        } else if (arg == "--host" && has_value) {
            options.host = argv[++i];
        } else if (arg == "--no-auth-reply") {
            options.auth_reply = std::nullopt;
        } else if (arg == "--cert" && has_value) {
            options.cert_file = argv[++i];
        } else if (arg == "--key" && has_value) {
            options.key_file = argv[++i];
        } else if (arg == "--alpn" && has_value) {
            options.alpn = argv[++i];
        } else if (arg == "--idle-ms" && has_value) {
            options.idle_timeout = std::chrono::milliseconds(number(argv[++i]));
        } else if (arg == "--script" && has_value) {
            script = argv[++i];
        } else if (arg == "--interval-ms" && has_value) {
            interval_ms = number(argv[++i]);
        } else if (arg == "--demo") {
            demo_mode = true;
        } else {
            std::fprintf(stderr,
                         "usage: quic_test_server --cert FILE --key FILE [--host ADDR] [--port N] "
                         "[--alpn ID] [--idle-ms N] [--no-auth-reply] [--script FILE | --demo] "
                         "[--interval-ms N]\n");
            return 2;
        }
    }
    if (!script.empty() && !parse_script(script, options.on_auth)) {
        std::fprintf(stderr, "cannot read script %s\n", script.c_str());
        return 2;
    }
    if (demo_mode) options.on_auth = demo(interval_ms);
    auto server = tapewatch::testing::QuicTestServer::start(std::move(options));
    if (!server) {
        std::fprintf(stderr, "quic_test_server: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("%u\n", (*server)->port());
    std::fflush(stdout);
    for (;;) {
        if (auto e = (*server)->next_event(std::chrono::hours(1)))
            std::fprintf(stderr, "%s\n", e->c_str());
    }
}
