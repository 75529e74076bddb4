#pragma once
// An error value with a message and a chain of causes, outermost first.
#include <cerrno>
#include <expected>
#include <string>
#include <vector>

namespace tapewatch::core {

struct ErrorChain {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    // A new error whose cause is this one (and its causes).
    ErrorChain with_context(std::string outer) const {
        ErrorChain e{std::move(outer), {}};
        e.causes.reserve(causes.size() + 1);
        e.causes.push_back(message);
        e.causes.insert(e.causes.end(), causes.begin(), causes.end());
        return e;
    }
};

// "{description} (os error {n})" for a system error number.
std::string os_error_text(int err);

// The print of an error that ends the start-up: "Error: " and the message,
// then, when there are causes, an empty line, "Caused by:" and one line per
// cause (numbered from 0 when there are two or more). Ends with a line feed.
std::string format_error_print(const ErrorChain& error);

}  // namespace tapewatch::core
