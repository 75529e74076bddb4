#pragma once
// The URL display helper lives with the platform's text helpers, so that the
// broker pool logs URLs the same way.
#include "platform/text/url_display.hpp"

namespace tapewatch::core {
using platform::text::display_url;
}  // namespace tapewatch::core
