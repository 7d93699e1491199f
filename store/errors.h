#pragma once

// Errors raised by the session store itself. Other areas of the store add
// their cases to these classes when they arrive.

#include <exception>
#include <optional>
#include <string>

#include "model/error.h"

namespace velnor {

// The store's persistence guards, domain "Velnor.Persistence". The numbers
// are the codes callers and logs know them by.
class StorePersistenceError : public Error {
public:
    enum class Kind {
        pendingChanges = 1,         // an earlier change is still unsaved
        unreadableSessionData = 2,  // a session's notes metadata cannot be read
        sessionInUse = 4,           // a session to delete is being recorded or dictated
    };

    explicit StorePersistenceError(Kind kind);

    static constexpr const char* domain = "Velnor.Persistence";
    Kind kind() const noexcept { return kind_; }
    int code() const noexcept { return static_cast<int>(kind_); }

private:
    Kind kind_;
};

// Why a recording cannot start; the commit reuses its storage message for a
// full disk so the user reads the same advice everywhere.
class RecordingStartError : public Error {
public:
    enum class Kind { insufficientStorage };

    static RecordingStartError insufficientStorage(std::optional<std::string> availableDescription,
                                                   std::string requiredDescription);

    Kind kind() const noexcept { return kind_; }
    const std::optional<std::string>& availableDescription() const noexcept { return available_; }
    const std::string& requiredDescription() const noexcept { return required_; }

private:
    RecordingStartError(Kind kind, std::optional<std::string> available, std::string required);
    Kind kind_;
    std::optional<std::string> available_;
    std::string required_;
};

// Errors of the store's speech and capture pipeline steps.
class SessionPipelineError : public Error {
public:
    enum class Kind { diarizationRelaunchRequired, sessionUnavailable, recoveryAudioDeletionPending };

    explicit SessionPipelineError(Kind kind);
    // The speech worker has to be relaunched before diarization can go on.
    static SessionPipelineError diarizationRelaunchRequired(std::string reason, std::string message);
    Kind kind() const noexcept { return kind_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    SessionPipelineError(Kind kind, std::string reason, const std::string& message);
    Kind kind_;
    std::string reason_;
};

// Failures of additional-context files, each with its user text.
class ClientAdditionalContextFileError : public Error {
public:
    enum class Kind {
        fileTooLarge,
        tooManyScannedPDFPages,
        unsupportedType,
        notARegularFile,
        unreadable,
        invalidDocument,
        passwordProtected,
        noExtractableText,
        unreliableScannedPDF,
        extractedTextTooLarge,
        duplicateFile,
        combinedContextTooLarge,
    };
    // `limit` is the megabytes of fileTooLarge or the pages of tooManyScannedPDFPages.
    explicit ClientAdditionalContextFileError(Kind kind, int limit = 0);
    Kind kind() const noexcept { return kind_; }
    int limit() const noexcept { return limit_; }

private:
    Kind kind_;
    int limit_;
};

// A part of the application this build does not have yet was asked to do
// its work; nothing was done.
class AreaUnavailableError : public Error {
public:
    explicit AreaUnavailableError(std::string area);
    const std::string& area() const noexcept { return area_; }

private:
    std::string area_;
};

// The text a failure shows the user: message() of our errors, the
// description of platform errors, what() otherwise.
std::string localizedDescription(const std::exception& error);
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace velnor
