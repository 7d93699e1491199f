#include "store/errors.h"

#include "platform/foundation/error.h"

namespace velnor {

namespace {
std::string persistenceMessage(StorePersistenceError::Kind kind) {
    switch (kind) {
        case StorePersistenceError::Kind::pendingChanges:
            return "An earlier change could not be saved. Retry saving that change before continuing.";
        case StorePersistenceError::Kind::unreadableSessionData:
            return "The saved session data could not be read. Its original data has been preserved.";
        case StorePersistenceError::Kind::sessionInUse:
            return "Finish the active recording or dictation before deleting this session or client.";
    }
    return {};
}

std::string storageMessage(const std::optional<std::string>& available, const std::string& required) {
    std::string text = "Velnor needs approximately " + required +
                       " of free storage for audio processing during a session. Free up storage on this computer and "
                       "try again.";
    if (available) text += " This computer currently has about " + *available + " available.";
    return text;
}

std::string pipelineMessage(SessionPipelineError::Kind kind) {
    switch (kind) {
        case SessionPipelineError::Kind::diarizationRelaunchRequired: return {};
        case SessionPipelineError::Kind::sessionUnavailable: return "The session is no longer available.";
        case SessionPipelineError::Kind::recoveryAudioDeletionPending:
            return "The retained recording audio is already committed for deletion.";
    }
    return {};
}
}  // namespace

StorePersistenceError::StorePersistenceError(Kind kind) : Error(persistenceMessage(kind)), kind_(kind) {}

RecordingStartError::RecordingStartError(Kind kind, std::optional<std::string> available, std::string required)
    : Error(storageMessage(available, required)),
      kind_(kind),
      available_(std::move(available)),
      required_(std::move(required)) {}

RecordingStartError RecordingStartError::insufficientStorage(std::optional<std::string> availableDescription,
                                                             std::string requiredDescription) {
    return RecordingStartError(Kind::insufficientStorage, std::move(availableDescription),
                               std::move(requiredDescription));
}

SessionPipelineError::SessionPipelineError(Kind kind) : Error(pipelineMessage(kind)), kind_(kind) {}

SessionPipelineError::SessionPipelineError(Kind kind, std::string reason, const std::string& message)
    : Error(message), kind_(kind), reason_(std::move(reason)) {}

SessionPipelineError SessionPipelineError::diarizationRelaunchRequired(std::string reason, std::string message) {
    return SessionPipelineError(Kind::diarizationRelaunchRequired, std::move(reason), message);
}

namespace {

std::string additionalContextFileMessage(ClientAdditionalContextFileError::Kind kind, int limit) {
    using K = ClientAdditionalContextFileError::Kind;
    switch (kind) {
        case K::fileTooLarge: return "The file is larger than the " + std::to_string(limit) + " MB limit.";
        case K::tooManyScannedPDFPages: return "Scanned PDFs are limited to " + std::to_string(limit) + " pages.";
        case K::unsupportedType: return "Choose a PDF, DOCX, or XLSX file.";
        case K::notARegularFile: return "The selected item is not a regular file.";
        case K::unreadable: return "Velnor could not read the file.";
        case K::invalidDocument: return "The file does not appear to be a valid, supported document.";
        case K::passwordProtected: return "Password-protected documents are not supported.";
        case K::noExtractableText: return "Velnor could not find readable text in the document.";
        case K::unreliableScannedPDF:
            return "Velnor could not reliably read this scan. Try a clearer or higher-resolution copy.";
        case K::extractedTextTooLarge: return "The document contains too much text to use as Additional Context.";
        case K::duplicateFile: return "This file has already been added.";
        case K::combinedContextTooLarge:
            return "The selected files would make Additional Context too large to summarize safely.";
    }
    return {};
}

}  // namespace

ClientAdditionalContextFileError::ClientAdditionalContextFileError(Kind kind, int limit)
    : Error(additionalContextFileMessage(kind, limit)), kind_(kind), limit_(limit) {}

AreaUnavailableError::AreaUnavailableError(std::string area)
    : Error("This part of Velnor (" + area + ") is not available in this version."), area_(std::move(area)) {}

std::string localizedDescription(const std::exception& error) {
    if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->message();
    if (auto* platform = dynamic_cast<const platform::foundation::PlatformError*>(&error)) {
        if (!platform->description().empty()) return platform->description();
    }
    return error.what();
}

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
        return "An unknown error occurred.";
    }
}

}  // namespace velnor
