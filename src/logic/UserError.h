#pragma once

#include <stdexcept>
#include <string>

// A failure the user must hear about, with its text (UTF-8) ready to show. It is caught and shown
// by the exception display; nothing else catches it.
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
};
