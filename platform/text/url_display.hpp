#pragma once
// The one form in which a URL is shown or logged: cut before its first "?",
// with the password of its user information masked. The URL handed to a
// network client is never passed through this.
#include <algorithm>
#include <string>
#include <string_view>

namespace platform::text {

inline std::string display_url(std::string_view url) {
    constexpr std::string_view PASSWORD_MASK = "***";
    url = url.substr(0, url.find('?'));
    // The authority runs from after "scheme://" to the first "/" or "#"; its
    // user information, if any, ends at the last "@" within it.
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/#", authority), url.size());
    const std::size_t at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    const std::size_t colon = url.substr(0, at).find(':', authority);
    if (colon == std::string_view::npos) return std::string(url);
    std::string shown(url.substr(0, colon + 1));
    shown += PASSWORD_MASK;
    shown += url.substr(at);
    return shown;
}

}  // namespace platform::text
