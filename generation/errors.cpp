#include "generation/errors.h"

#include <utility>

namespace velnor {

namespace {
std::string baseMessage(OpenAINoteServiceError::Kind kind, const std::string& text,
                        std::optional<ProcessNoteSourceOutcome> outcome) {
    using K = OpenAINoteServiceError::Kind;
    switch (kind) {
    case K::apiFailure:
    case K::generationJobFailed: return text;
    case K::sourceOutcome:
        if (outcome == ProcessNoteSourceOutcome::workflowMismatch)
            return "This looks like a professional meeting. Your transcript is saved. Create a Professional Meeting "
                   "Summary?";
        return "There isn't enough usable transcript content to create this note. Your transcript is saved.";
    case K::missingProxyURL: return "The note generation proxy is not configured for this build.";
    case K::missingAuthentication: return "Sign in again before asking Velnor to generate content.";
    case K::authenticationRequired:
        return "Velnor could not verify your sign-in. Your session is saved. Sign in again, then retry.";
    case K::missingLegalAcceptance:
        return "Velnor needs your legal agreement acceptance before it can use covered cloud AI services.";
    case K::invalidResponse: return "The note generation service returned an unreadable response.";
    case K::processNoteInputTooLarge:
        return "This session\u2019s transcript or supplementary context is unusually large, so Velnor can\u2019t "
               "safely generate a Note from it. Your session is saved. Please review the transcript for repeated "
               "text or contact Velnor support.";
    case K::emptyOutput: return "The note generation service returned empty notes.";
    case K::insufficientTherapeuticContent:
        return "Velnor couldn\u2019t create a substantive Note because the session transcript did not contain "
               "enough attributable therapeutic content.";
    case K::insufficientDocumentContent:
        return "Velnor couldn\u2019t create this document because the available source material did not contain "
               "enough supported information.";
    case K::insufficientFormulationContent:
        return "Velnor couldn\u2019t create a clinically useful formulation because the available source material "
               "did not contain enough supported therapeutic material.";
    case K::insufficientReportContent:
        return "Velnor couldn\u2019t create a clinically useful report because the selected sources did not contain "
               "enough supported assessment information.";
    }
    return {};
}
}  // namespace

std::string OpenAINoteServiceError::messageFor(Kind kind, const std::string& text,
                                               std::optional<ProcessNoteSourceOutcome> outcome) {
    return baseMessage(kind, text, outcome);
}

OpenAINoteServiceError::OpenAINoteServiceError(Kind kind, std::string text,
                                               std::optional<ProcessNoteSourceOutcome> outcome)
    : Error(baseMessage(kind, text, outcome)), kind_(kind), text_(std::move(text)), outcome_(outcome) {}

OpenAINoteServiceError::OpenAINoteServiceError(Kind kind) : OpenAINoteServiceError(kind, {}, std::nullopt) {}

OpenAINoteServiceError OpenAINoteServiceError::apiFailure(std::string message) {
    return OpenAINoteServiceError(Kind::apiFailure, std::move(message), std::nullopt);
}
OpenAINoteServiceError OpenAINoteServiceError::generationJobFailed(std::string message) {
    return OpenAINoteServiceError(Kind::generationJobFailed, std::move(message), std::nullopt);
}
OpenAINoteServiceError OpenAINoteServiceError::sourceOutcome(ProcessNoteSourceOutcome outcome) {
    return OpenAINoteServiceError(Kind::sourceOutcome, {}, outcome);
}
std::string OpenAINoteServiceError::message() const { return baseMessage(kind_, text_, outcome_); }

namespace {
std::string noteJobMessage(NoteJobRecoveryError::Kind kind) {
    using K = NoteJobRecoveryError::Kind;
    switch (kind) {
    case K::noMatchingJob:
        return "The saved Note request no longer matches this session. Generate the Note again to use the latest "
               "material.";
    case K::expired:
        return "The saved Note request has expired. The transcript is safe. Generate the Note again when you are "
               "ready.";
    case K::waitingForConnection:
        return "Velnor could not reconnect to check the result. Your saved material is safe. Retry when your "
               "connection is available.";
    case K::stillPending:
        return "Your Note is still processing. The transcript is safe. Retry to check the existing request.";
    }
    return {};
}
constexpr const char* kSessionPrepFailureText =
    "Session Prep could not finish. Your saved sources are safe; Velnor can check again.";
}  // namespace

NoteJobRecoveryError::NoteJobRecoveryError(Kind kind) : Error(noteJobMessage(kind)), kind_(kind) {}
std::string NoteJobRecoveryError::message() const { return noteJobMessage(kind_); }

SessionPrepRecoveryFailure::SessionPrepRecoveryFailure(Kind kind, int64_t status)
    : Error(kSessionPrepFailureText), kind_(kind), status_(status) {}
SessionPrepRecoveryFailure SessionPrepRecoveryFailure::rejected(int64_t status) {
    return SessionPrepRecoveryFailure(Kind::rejected, status);
}
SessionPrepRecoveryFailure SessionPrepRecoveryFailure::pending() { return SessionPrepRecoveryFailure(Kind::pending, 0); }
SessionPrepRecoveryFailure SessionPrepRecoveryFailure::expired() { return SessionPrepRecoveryFailure(Kind::expired, 0); }
std::string SessionPrepRecoveryFailure::message() const { return kSessionPrepFailureText; }

std::string groupedDigits(int64_t value) {
    const bool negative = value < 0;
    std::string digits = std::to_string(negative ? -value : value);
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return negative ? "-" + out : out;
}

namespace {
std::string packMessage(ReportGenerationSourcePackError::Kind kind, int64_t number) {
    using K = ReportGenerationSourcePackError::Kind;
    switch (kind) {
    case K::tooManyPriorNotes:
        return "This report can include the current session and up to " + std::to_string(number) +
               " prior Notes. Turn off Prior session Notes or use a report with a narrower history.";
    case K::duplicateSourceID: return "Velnor found duplicate report sources. Refresh the session and try again.";
    case K::inputTooLarge:
        return "The selected report sources are too large to generate safely. Reports can include up to " +
               groupedDigits(number) +
               " source characters after allowing space for the template and report instructions. Remove one or "
               "more source groups and try again.";
    }
    return {};
}
}  // namespace

ReportGenerationSourcePackError::ReportGenerationSourcePackError(Kind kind, int64_t number, std::string sourceID)
    : Error(packMessage(kind, number)), kind_(kind), number_(number), sourceID_(std::move(sourceID)) {}
ReportGenerationSourcePackError ReportGenerationSourcePackError::tooManyPriorNotes(int64_t maximum) {
    return ReportGenerationSourcePackError(Kind::tooManyPriorNotes, maximum, {});
}
ReportGenerationSourcePackError ReportGenerationSourcePackError::duplicateSourceID(std::string sourceID) {
    return ReportGenerationSourcePackError(Kind::duplicateSourceID, 0, std::move(sourceID));
}
ReportGenerationSourcePackError ReportGenerationSourcePackError::inputTooLarge(int64_t maximumCharacters) {
    return ReportGenerationSourcePackError(Kind::inputTooLarge, maximumCharacters, {});
}
std::string ReportGenerationSourcePackError::message() const { return packMessage(kind_, number_); }

}  // namespace velnor
