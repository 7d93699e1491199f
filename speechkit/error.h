#pragma once

// The common base of the speech package's errors. Each component has one
// error class deriving from it, with a Kind for its cases; message() is the
// case's description text, exactly as a user reads it.

#include <stdexcept>
#include <string>

namespace sondrel {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    virtual std::string message() const { return what(); }
};

}  // namespace sondrel
