#pragma once
#include <string>
#include <string_view>

namespace tapewatch::core {

// The one form in which a URL is shown or logged: cut before its first "?",
// with the password of its user information masked. The URL handed to a
// network client is never passed through this.
std::string display_url(std::string_view url);

}  // namespace tapewatch::core
