#pragma once

// The common base of the application's component errors. Each component
// has one error class deriving from it, with a Kind for its cases; message()
// is the user-facing sentence of the case, exactly as the user reads it.

#include <stdexcept>
#include <string>

namespace velnor {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    virtual std::string message() const { return what(); }
};

}  // namespace velnor
