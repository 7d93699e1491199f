#pragma once

// The one error of the model-worker transport, shared by the supervisor and
// the child runtime. Its cases carry values but no user-facing texts: the
// application learns what happened from the exit report, never from these.

#include <cstdint>
#include <exception>
#include <string>

namespace velnor {

class VelnorModelWorkerTransportError : public std::exception {
public:
    enum class Kind {
        invalidFrameLength,    // length
        systemCall,            // operation, code
        childLaunchFailed,     // code (the spawn result)
        leaseUnavailable,      // code (errno)
        unexpectedEndOfFile,
        invalidProtocol,
        invalidChildIdentity,
        helperUnavailable,
        deadlineExceeded,
    };

    static VelnorModelWorkerTransportError invalidFrameLength(uint64_t length);
    static VelnorModelWorkerTransportError systemCall(std::string operation, int32_t code);
    static VelnorModelWorkerTransportError childLaunchFailed(int32_t result);
    static VelnorModelWorkerTransportError leaseUnavailable(int32_t code);
    static VelnorModelWorkerTransportError unexpectedEndOfFile();
    static VelnorModelWorkerTransportError invalidProtocol();
    static VelnorModelWorkerTransportError invalidChildIdentity();
    static VelnorModelWorkerTransportError helperUnavailable();
    static VelnorModelWorkerTransportError deadlineExceeded();

    Kind kind() const noexcept { return kind_; }
    uint64_t length() const noexcept { return length_; }
    const std::string& operation() const noexcept { return operation_; }
    int32_t code() const noexcept { return code_; }

    // The case and its values ("systemCall(write, 32)"), for diagnostics only.
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const VelnorModelWorkerTransportError& o) const noexcept {
        return kind_ == o.kind_ && length_ == o.length_ && operation_ == o.operation_ && code_ == o.code_;
    }

private:
    explicit VelnorModelWorkerTransportError(Kind kind, uint64_t length = 0, std::string operation = {},
                                             int32_t code = 0);

    Kind kind_;
    uint64_t length_;
    std::string operation_;
    int32_t code_;
    std::string text_;
};

const char* caseName(VelnorModelWorkerTransportError::Kind kind) noexcept;

}  // namespace velnor
