#pragma once

// The failures of generation requests, each with the sentence the user reads.

#include <cstdint>
#include <optional>
#include <string>

#include "model/documents/generated_notes_metadata.h"
#include "model/error.h"

namespace velnor {

class OpenAINoteServiceError : public Error {
public:
    enum class Kind {
        apiFailure,           // text payload
        generationJobFailed,  // text payload
        sourceOutcome,        // ProcessNoteSourceOutcome payload
        missingProxyURL,
        missingAuthentication,
        authenticationRequired,
        missingLegalAcceptance,
        invalidResponse,
        processNoteInputTooLarge,
        emptyOutput,
        insufficientTherapeuticContent,
        insufficientDocumentContent,
        insufficientFormulationContent,
        insufficientReportContent,
    };

    explicit OpenAINoteServiceError(Kind kind);
    static OpenAINoteServiceError apiFailure(std::string message);
    static OpenAINoteServiceError generationJobFailed(std::string message);
    static OpenAINoteServiceError sourceOutcome(ProcessNoteSourceOutcome outcome);

    Kind kind() const noexcept { return kind_; }
    // The payload text of apiFailure and generationJobFailed.
    const std::string& text() const noexcept { return text_; }
    std::optional<ProcessNoteSourceOutcome> outcome() const noexcept { return outcome_; }
    std::string message() const override;

    bool operator==(const OpenAINoteServiceError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && outcome_ == other.outcome_;
    }

    // The sentence of a case (apiFailure/generationJobFailed: the payload).
    static std::string messageFor(Kind kind, const std::string& text = {},
                                  std::optional<ProcessNoteSourceOutcome> outcome = std::nullopt);

private:
    OpenAINoteServiceError(Kind kind, std::string text, std::optional<ProcessNoteSourceOutcome> outcome);
    Kind kind_;
    std::string text_;
    std::optional<ProcessNoteSourceOutcome> outcome_;
};

// Failures of a saved process-note job being resumed.
class NoteJobRecoveryError : public Error {
public:
    enum class Kind { noMatchingJob, expired, waitingForConnection, stillPending };
    explicit NoteJobRecoveryError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;

private:
    Kind kind_;
};

// Failures of session prep; one sentence for every case.
class SessionPrepRecoveryFailure : public Error {
public:
    enum class Kind { rejected, pending, expired };
    static SessionPrepRecoveryFailure rejected(int64_t status);
    static SessionPrepRecoveryFailure pending();
    static SessionPrepRecoveryFailure expired();
    Kind kind() const noexcept { return kind_; }
    int64_t status() const noexcept { return status_; }
    std::string message() const override;

private:
    SessionPrepRecoveryFailure(Kind kind, int64_t status);
    Kind kind_;
    int64_t status_;
};

// Why a report's source pack was refused.
class ReportGenerationSourcePackError : public Error {
public:
    enum class Kind { tooManyPriorNotes, duplicateSourceID, inputTooLarge };
    static ReportGenerationSourcePackError tooManyPriorNotes(int64_t maximum);
    static ReportGenerationSourcePackError duplicateSourceID(std::string sourceID);
    static ReportGenerationSourcePackError inputTooLarge(int64_t maximumCharacters);
    Kind kind() const noexcept { return kind_; }
    int64_t number() const noexcept { return number_; }
    const std::string& sourceID() const noexcept { return sourceID_; }
    std::string message() const override;
    bool operator==(const ReportGenerationSourcePackError& o) const {
        return kind_ == o.kind_ && number_ == o.number_ && sourceID_ == o.sourceID_;
    }

private:
    ReportGenerationSourcePackError(Kind kind, int64_t number, std::string sourceID);
    Kind kind_;
    int64_t number_;
    std::string sourceID_;
};

// 650000 -> "650,000" (English digit grouping).
std::string groupedDigits(int64_t value);

}  // namespace velnor
