#pragma once

// The records of a specialist-vocabulary correction call and the two digests
// every program computes the same way: the policy digest (which correction
// policy a build runs) and the source-words digest (which words one request
// holds). The application, the transcription service and the transcription
// child all use these definitions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_extern.h"

namespace velnor {

// Build constants of the shipped specialist-vocabulary model: its repository
// revision and the SHA-256 the child requires of the shipped vocabulary file
// (installed as "SpecialistVocabulary-v2.json" from
// workers/child/resources/clinical-vocabulary-v2.json).
inline constexpr std::string_view kSpecialistVocabularyModelRevision = "7d2a9c4e1b8f3a6d0c5e2b9f4a7d1c8e3b6f0a5d";
inline constexpr std::string_view kSpecialistVocabularyManifestSHA256 =
    "70946d949503b332b432e741ac25e1b0276b0718a11723bb5caaa6cf51039cde";

// Limits of one correction request.
inline constexpr int64_t kVocabularyMaximumSampleCount = 1456000;  // 91 s at 16 kHz
inline constexpr size_t kVocabularyMaximumSourceWords = 2048;
inline constexpr size_t kVocabularyMaximumTextBytes = 512;
inline constexpr int64_t kVocabularyMaximumSpanWords = 4;
inline constexpr double kVocabularyEndToleranceSeconds = 0.05;

struct VocabularySourceWord {
    std::string text;
    double startTimeSeconds = 0;  // from the first sample of the request's audio
    double endTimeSeconds = 0;

    bool operator==(const VocabularySourceWord&) const = default;

    // True when the words may be sent for correction of (or served against)
    // audio of this duration.
    static bool validateAll(const std::vector<VocabularySourceWord>& words, double audioDurationSeconds);

    static constexpr auto fields() {
        using R = VocabularySourceWord;
        using platform::foundation::field;
        return std::make_tuple(field("text", &R::text), field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds));
    }
};

struct VocabularyCorrectionProposal {
    int64_t sourceWordStart = 0;  // first replaced word, from 0
    int64_t sourceWordEnd = 0;    // one past the last replaced word
    std::string replacement;

    bool operator==(const VocabularyCorrectionProposal&) const = default;

    // True when all proposals can be applied together to wordCount words.
    static bool validateAll(const std::vector<VocabularyCorrectionProposal>& proposals, int64_t wordCount);

    static constexpr auto fields() {
        using R = VocabularyCorrectionProposal;
        using platform::foundation::field;
        return std::make_tuple(field("sourceWordStart", &R::sourceWordStart),
                               field("sourceWordEnd", &R::sourceWordEnd), field("replacement", &R::replacement));
    }
};

struct ParakeetWorkerVocabularyIdentity {
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    std::string jobID;
    UUID attemptID;
    UUID controllerGenerationID;
    UUID expectedWorkerGenerationID;
    std::string profileID;
    std::string profileDigest;
    std::string modelID;
    std::string inputDigestSHA256;
    std::string sourceWordsDigest;
    std::string policyDigest;

    bool operator==(const ParakeetWorkerVocabularyIdentity&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerVocabularyIdentity;
        using platform::foundation::field;
        return std::make_tuple(
            field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
            field("clientInstanceID", &R::clientInstanceID), field("connectionBindingID", &R::connectionBindingID),
            field("jobID", &R::jobID), field("attemptID", &R::attemptID),
            field("controllerGenerationID", &R::controllerGenerationID),
            field("expectedWorkerGenerationID", &R::expectedWorkerGenerationID), field("profileID", &R::profileID),
            field("profileDigest", &R::profileDigest), field("modelID", &R::modelID),
            field("inputDigestSHA256", &R::inputDigestSHA256), field("sourceWordsDigest", &R::sourceWordsDigest),
            field("policyDigest", &R::policyDigest));
    }
};

struct ParakeetWorkerVocabularyRequest {
    ParakeetWorkerTranscriptionRequest audio;
    std::vector<VocabularySourceWord> words;
    std::string sourceWordsDigest;
    std::string policyDigest;

    bool operator==(const ParakeetWorkerVocabularyRequest&) const = default;

    // The policy digest of this build; computed once, safe from any thread.
    static const std::string& currentPolicyDigest();
    // Throws platform::coding::EncodingError for a time that is not finite.
    static std::string sourceWordsDigestFor(const std::vector<VocabularySourceWord>& words);
    // The sixteen lines whose digest is the policy digest, joined by line feeds.
    static std::string policyDescription();

    // The identity a reply must carry to answer this request.
    ParakeetWorkerVocabularyIdentity identity() const;

    // Policy digest equal to ours, at most 91 s of audio, valid words for
    // the audio's duration and a matching source-words digest. The audio's
    // own checks are transcriptionInputViolation's.
    bool meetsProcessingContract() const;

    static constexpr auto fields() {
        using R = ParakeetWorkerVocabularyRequest;
        using platform::foundation::field;
        return std::make_tuple(field("audio", &R::audio), field("words", &R::words),
                               field("sourceWordsDigest", &R::sourceWordsDigest),
                               field("policyDigest", &R::policyDigest));
    }
};

struct ParakeetWorkerVocabularyReply {
    ParakeetWorkerVocabularyIdentity identity;
    UUID workerGenerationID;
    int32_t processIdentifier = 0;
    std::optional<std::vector<VocabularyCorrectionProposal>> proposals;
    ParakeetWorkerOperationTelemetry telemetry;
    std::optional<ParakeetWorkerFailure> failure;
    std::optional<VelnorModelWorkerResourceUsage> resourceUsage;

    bool operator==(const ParakeetWorkerVocabularyReply&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerVocabularyReply;
        using platform::foundation::field;
        return std::make_tuple(field("identity", &R::identity), field("workerGenerationID", &R::workerGenerationID),
                               field("processIdentifier", &R::processIdentifier), field("proposals", &R::proposals),
                               field("telemetry", &R::telemetry), field("failure", &R::failure),
                               field("resourceUsage", &R::resourceUsage));
    }
};

// Coded once, in vocabulary_records.cpp.
#define VELNOR_VOCABULARY_WIRE_RECORDS(X) \
    X(ParakeetWorkerVocabularyRequest) \
    X(ParakeetWorkerVocabularyReply)
VELNOR_VOCABULARY_WIRE_RECORDS(VELNOR_WIRE_RECORD_EXTERN)

}  // namespace velnor
