#pragma once
// A WebSocket server that writes its frames by hand, for the ends of a
// connection a well-behaved server never produces: a Close frame followed by
// silence, bytes that break the framing, a client's Close left unanswered.
// Listens on 127.0.0.1 (ephemeral port), one connection at a time, on a
// thread of its own; at every connection it answers the upgrade, writes the
// given bytes and then either closes its socket at once or stays silent,
// reading what the client sends, until the client goes away.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tapewatch::testing {

class RawServer {
public:
    enum class After { Silence, CloseSocket };

    static std::unique_ptr<RawServer> start(std::string bytes, After after);
    ~RawServer();

    std::string url() const;

    // Writes more bytes to the client of the open connection; false when
    // there is none or the write failed.
    bool send(const std::string& bytes);

    // What the client did, in order: "connect", "close <code or none>" for a
    // Close frame, "frame <opcode>" for any other frame, "gone" when it ended
    // its TCP stream. nullopt when nothing came within the timeout.
    std::optional<std::string> next_event(std::chrono::milliseconds timeout);
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds timeout);

    struct Impl;

private:
    explicit RawServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A server-to-client frame (unmasked) with the FIN bit and the given opcode.
std::string raw_frame(std::uint8_t opcode, const std::string& payload);
// A Close frame with a code and a reason.
std::string raw_close(std::uint16_t code, const std::string& reason = "");

}  // namespace tapewatch::testing
