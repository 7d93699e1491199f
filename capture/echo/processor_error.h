#pragma once

#include <string>

#include "model/error.h"

namespace velnor::capture {

// Errors of the incremental echo-cancellation processor and its window
// reader; the description is the case's text.
class RemoteEchoCancellationProcessorError : public velnor::Error {
public:
    enum class Kind {
        invalidConfiguration,
        sourceUnavailable,
        sourceFormatInvalid,
        sourceExtentInvalid,
        sourceReadIncomplete,
        outputUnavailable,
        internalInvariantViolation,
        invalidEngineOutput,
    };
    RemoteEchoCancellationProcessorError(Kind kind, const std::string& text) : velnor::Error(text), kind_(kind) {}
    static RemoteEchoCancellationProcessorError invalidEngineOutput() {
        return {Kind::invalidEngineOutput, "The echo canceller returned non-finite audio."};
    }
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace velnor::capture
