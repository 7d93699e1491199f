#pragma once

// The replicated-document layer's error, shared by the storage modes and
// the session store (one class of this name in the whole program).

#include <string>

#include "model/error.h"

namespace velnor {

// Error vocabulary of the replicated-document layer. No sentence of its own.
class ReplicaMilestoneError : public Error {
public:
    enum class Kind {
        unsupportedMutation,
        invalidScope,
        scopeMismatch,
        invalidState,
        invalidPayload,
        invalidGraph,
        expiredRecord,
        restoreNotEmpty,
        receiptMismatch,
        reconciliationRequired,
        duplicateID,
    };

    explicit ReplicaMilestoneError(Kind kind, std::string text = {});
    Kind kind() const noexcept { return kind_; }
    // Only unsupportedMutation carries a text (the record identifier).
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const ReplicaMilestoneError& a, const ReplicaMilestoneError& b) noexcept {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    Kind kind_;
    std::string text_;
};

}  // namespace velnor
