#include "workers/supervisor/transport_error.h"

namespace velnor {

using E = VelnorModelWorkerTransportError;

const char* caseName(E::Kind kind) noexcept {
    switch (kind) {
    case E::Kind::invalidFrameLength: return "invalidFrameLength";
    case E::Kind::systemCall: return "systemCall";
    case E::Kind::childLaunchFailed: return "childLaunchFailed";
    case E::Kind::leaseUnavailable: return "leaseUnavailable";
    case E::Kind::unexpectedEndOfFile: return "unexpectedEndOfFile";
    case E::Kind::invalidProtocol: return "invalidProtocol";
    case E::Kind::invalidChildIdentity: return "invalidChildIdentity";
    case E::Kind::helperUnavailable: return "helperUnavailable";
    case E::Kind::deadlineExceeded: return "deadlineExceeded";
    }
    return "unknown";
}

E::VelnorModelWorkerTransportError(Kind kind, uint64_t length, std::string operation, int32_t code)
    : kind_(kind), length_(length), operation_(std::move(operation)), code_(code), text_(caseName(kind)) {
    switch (kind) {
    case Kind::invalidFrameLength: text_ += "(" + std::to_string(length_) + ")"; break;
    case Kind::systemCall: text_ += "(" + operation_ + ", " + std::to_string(code_) + ")"; break;
    case Kind::childLaunchFailed:
    case Kind::leaseUnavailable: text_ += "(" + std::to_string(code_) + ")"; break;
    default: break;
    }
}

E E::invalidFrameLength(uint64_t length) { return E(Kind::invalidFrameLength, length); }
E E::systemCall(std::string operation, int32_t code) { return E(Kind::systemCall, 0, std::move(operation), code); }
E E::childLaunchFailed(int32_t result) { return E(Kind::childLaunchFailed, 0, {}, result); }
E E::leaseUnavailable(int32_t code) { return E(Kind::leaseUnavailable, 0, {}, code); }
E E::unexpectedEndOfFile() { return E(Kind::unexpectedEndOfFile); }
E E::invalidProtocol() { return E(Kind::invalidProtocol); }
E E::invalidChildIdentity() { return E(Kind::invalidChildIdentity); }
E E::helperUnavailable() { return E(Kind::helperUnavailable); }
E E::deadlineExceeded() { return E(Kind::deadlineExceeded); }

}  // namespace velnor
