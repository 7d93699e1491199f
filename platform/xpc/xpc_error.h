#pragma once

#include "platform/foundation/error.h"

namespace platform::xpc {

// Codes of the connection errors, in the cocoa domain, with the values the
// callers were written against.
enum class XPCErrorCode : long long {
    connectionInterrupted = 4097,  // the service process went away; the connection can be used again
    connectionInvalid = 4099,      // the connection is closed for good (or could not be made)
};

platform::foundation::PlatformError makeXPCError(XPCErrorCode code, const std::string& description = {});

// Whether err is the connection error with this code.
bool isXPCError(const platform::foundation::PlatformError& err, XPCErrorCode code);

}  // namespace platform::xpc
