#include "platform/xpc/xpc_error.h"

namespace platform::xpc {

using platform::foundation::PlatformError;

PlatformError makeXPCError(XPCErrorCode code, const std::string& description) {
    std::string text = description;
    if (text.empty()) {
        text = code == XPCErrorCode::connectionInterrupted ? "The connection to the service was interrupted."
                                                           : "The connection to the service is invalid.";
    }
    return PlatformError(platform::foundation::kCocoaErrorDomain, static_cast<long long>(code), text);
}

bool isXPCError(const PlatformError& err, XPCErrorCode code) {
    return err.domain() == platform::foundation::kCocoaErrorDomain && err.code() == static_cast<long long>(code);
}

}  // namespace platform::xpc
