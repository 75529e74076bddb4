#pragma once
// Name lookups with the system resolver (getaddrinfo), blocking or detached.
// A detached lookup is what a connection attempt uses: it can stop waiting
// for a DNS server that never answers, and a teardown never waits for one.
#include <sys/socket.h>

#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "platform/runtime/detached.hpp"

namespace platform::runtime {

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }

    // As an Asio endpoint (ip::tcp::endpoint, ip::udp::endpoint).
    template <class Endpoint>
    Endpoint as() const {
        Endpoint ep;
        std::memcpy(ep.data(), &storage, size);
        ep.resize(size);
        return ep;
    }
};

// getaddrinfo's error code (EAI_*), and errno when that is EAI_SYSTEM.
struct LookupError {
    int code = 0;
    int system_error = 0;
};

// The addresses in the resolver's order.
using LookupResult = std::expected<std::vector<Address>, LookupError>;

// Any address family, the given socket type (SOCK_STREAM, SOCK_DGRAM).
LookupResult lookup(const std::string& host, const std::string& service, int socktype);

inline Detached<LookupResult> start_lookup(std::string host, std::string service, int socktype) {
    return Detached<LookupResult>::start([host = std::move(host), service = std::move(service),
                                          socktype] { return lookup(host, service, socktype); });
}

// The resolver's description of the error (the system's, for EAI_SYSTEM).
std::string lookup_error_text(const LookupError& error);

}  // namespace platform::runtime
