#pragma once
// The one form in which a URL, or any text that may be one (a mistyped URL, a
// host name taken from one), is shown or logged: the password of its user
// information masked, then cut before the first "?". The URL handed to a
// network client is never passed through this.
//
// The user information is found before anything is cut, so that a "?", "#",
// "/" or "@" inside a password cannot hide where it ends. It ends at the last
// "@" that can still belong to it:
// - After "scheme://" and a well-formed authority (the text up to the first
//   "/", "?" or "#": optional user information, a host, an optional port
//   number):
//   - With user information, a "@" in the query or fragment is not user
//     information. A "@" in the path is, when a host and port follow it (a
//     password that holds "@" and "/").
//   - Without user information but with a ":", the last "@" of the whole
//     text, as what reads as a port may be the digits a password opens
//     with, ended by a "/", "?" or "#" ("user:42#pw@host"). A "@" in the
//     path, query or fragment after a port is taken for the same, which
//     shows less. When the password so found holds a "?", it may as well be
//     a port and a query that holds the "@" (an API key), and nothing after
//     the mask is shown.
//   - Without either, a "@" in the path is user information when a ":"
//     stands between the authority and it (a user name that holds "/"); a
//     "@" in the query or fragment is not.
// - In any other text ("scheme://" with an authority that is not well formed,
//   a missing scheme or "//"), the last "@" of the whole text. This shows
//   less rather than guessing where a broken URL's authority ends.
// The password is what stands between the first ":" of the user information
// (of an authority that reads as a host and port, its first ":") and that
// "@".
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

namespace url_display_detail {

constexpr std::size_t npos = std::string_view::npos;

inline bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority starts: just after a leading "scheme://", else npos.
inline std::size_t authority_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_scheme_char(text[i], i == 0)) ++i;
    if (i == 0 || !text.substr(i).starts_with("://")) return npos;
    return i + 3;
}

// A port number: one to five digits, at most 65535.
inline bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// A host, or an IPv6 literal in brackets, then an optional ":" and port.
inline bool is_host_and_port(std::string_view text) {
    std::size_t host_end = 0;
    if (text.starts_with('[')) {
        host_end = text.find(']');
        if (host_end == npos) return false;
        ++host_end;
    } else {
        host_end = text.find(':');
        if (host_end == npos) return true;
    }
    if (host_end == text.size()) return true;
    return text[host_end] == ':' && is_port(text.substr(host_end + 1));
}

}  // namespace url_display_detail

inline std::string display_url(std::string_view url) {
    namespace d = url_display_detail;
    constexpr std::string_view PASSWORD_MASK = "***";
    const auto cut = [](std::string_view text) {
        return std::string(text.substr(0, text.find('?')));
    };

    std::size_t start = d::authority_start(url);
    bool well_formed = false;
    std::size_t authority_end = url.size();
    bool has_user = false;
    bool has_colon = false;
    if (start != d::npos) {
        authority_end = std::min(url.find_first_of("/?#", start), url.size());
        const std::string_view authority = url.substr(start, authority_end - start);
        const std::size_t at = authority.rfind('@');
        has_user = at != d::npos;
        has_colon = authority.find(':') != d::npos;
        well_formed = d::is_host_and_port(has_user ? authority.substr(at + 1) : authority);
    } else {
        start = 0;
    }

    // The port of a well-formed authority without user information may be
    // the opening digits of a password.
    const bool port_may_be_password = well_formed && !has_user && has_colon;
    std::size_t at = d::npos;
    if (well_formed && !port_may_be_password) {
        // Up to the query or fragment.
        const std::size_t search_end = std::min(url.find_first_of("?#", authority_end), url.size());
        at = url.substr(0, search_end).rfind('@');
        if (has_user && at != d::npos && at > authority_end) {
            // A "@" in the path after user information ends it only when a
            // host and port follow; else the authority's own "@" does.
            const std::size_t host_end = std::min(url.find_first_of("/?#", at + 1), url.size());
            if (!d::is_host_and_port(url.substr(at + 1, host_end - at - 1)))
                at = url.substr(0, authority_end).rfind('@');
        }
    } else {
        at = url.rfind('@');
    }
    if (at == d::npos || at < start) return cut(url);
    // After a host with neither a port nor user information, the ":" is in
    // the path (a user name that holds "/").
    const bool user_in_path = well_formed && !has_user && !has_colon;
    const std::size_t colon = url.substr(0, at).find(':', user_in_path ? authority_end : start);
    if (colon == d::npos) return cut(url);
    std::string shown(url.substr(0, colon + 1));
    shown += PASSWORD_MASK;
    const bool may_hold_query =
        port_may_be_password && url.substr(colon, at - colon).find('?') != d::npos;
    if (!may_hold_query) shown += url.substr(at);
    return cut(shown);
}

}  // namespace platform::text
