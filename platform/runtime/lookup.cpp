/*
 * Resolves a host and service with getaddrinfo into copied socket addresses, in the resolver's
 * order, and turns resolver error codes into text; the returned vector keeps no pointer into the
 * resolver's list.
 */
#include "platform/runtime/lookup.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::runtime {

LookupResult lookup(const std::string& host, const std::string& service, int socktype) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // errno is read at once, before any later call can overwrite it; for codes other than
    // EAI_SYSTEM it means nothing and 0 is stored.
    if (rc != 0) return std::unexpected(LookupError{rc, rc == EAI_SYSTEM ? errno : 0});
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
    std::vector<Address> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // Entries without an address, or longer than sockaddr_storage, are skipped rather than
        // copied past the buffer.
        if (!a->ai_addr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.size = a->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

std::string lookup_error_text(const LookupError& error) {
    if (error.code == EAI_SYSTEM) return std::strerror(error.system_error);
    return ::gai_strerror(error.code);
}

}  // namespace platform::runtime
