#pragma once

// The persistent records of the library store. Each record is one entity
// named exactly as its type; attributes are listed in declaration order,
// which is also the order of its table and of its schema description.
// Records carry no behaviour beyond what their readers need; raw-value
// attributes keep any text they are given.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"
#include "platform/persistence/model.h"

namespace velnor {

using platform::foundation::Date;
using platform::foundation::UUID;
using platform::foundation::field;
using Data = std::vector<uint8_t>;

#define VELNOR_ENTITY(Type, ...)                                   \
    static constexpr const char* entityName = #Type;               \
    static constexpr auto uniqueAttributes = std::to_array<const char*>({__VA_ARGS__});

// ---------------------------------------------------------------- clients

struct ClientRecord {
    VELNOR_ENTITY(ClientRecord, "id")
    UUID id;
    std::optional<std::string> name;
    std::optional<std::string> avatarColorName;
    std::optional<std::string> priorContext;
    std::optional<Date> heidiHealthImportedAt;
    std::optional<Date> aiTranscriptConsentGrantedAt;
    std::optional<Date> archivedAt;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientRecord;
        return std::make_tuple(field("id", &R::id), field("name", &R::name),
                               field("avatarColorName", &R::avatarColorName), field("priorContext", &R::priorContext),
                               field("heidiHealthImportedAt", &R::heidiHealthImportedAt),
                               field("aiTranscriptConsentGrantedAt", &R::aiTranscriptConsentGrantedAt),
                               field("archivedAt", &R::archivedAt), field("createdAt", &R::createdAt),
                               field("updatedAt", &R::updatedAt));
    }
};

struct ClientSessionPreferencesRecord {
    VELNOR_ENTITY(ClientSessionPreferencesRecord, "clientID")
    UUID clientID;
    std::string locationRaw;    // "remote" or "in_person"
    std::string clientTypeRaw;  // "individual" or "couple"
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientSessionPreferencesRecord;
        return std::make_tuple(field("clientID", &R::clientID), field("locationRaw", &R::locationRaw),
                               field("clientTypeRaw", &R::clientTypeRaw), field("createdAt", &R::createdAt),
                               field("updatedAt", &R::updatedAt));
    }
};

// The value form of a client's note template choice.
struct ClientNoteTemplatePreference {
    std::string templateID;
    Date createdAt;
    Date updatedAt;
    bool operator==(const ClientNoteTemplatePreference&) const = default;
    static constexpr auto fields() {
        using R = ClientNoteTemplatePreference;
        return std::make_tuple(field("templateID", &R::templateID), field("createdAt", &R::createdAt),
                               field("updatedAt", &R::updatedAt));
    }
};

struct ClientNoteTemplatePreferenceRecord {
    VELNOR_ENTITY(ClientNoteTemplatePreferenceRecord, "clientID")
    UUID clientID;
    std::string templateID;
    Date createdAt;
    Date updatedAt;

    static ClientNoteTemplatePreferenceRecord make(const UUID& clientID, const ClientNoteTemplatePreference& p) {
        return {clientID, p.templateID, p.createdAt, p.updatedAt};
    }
    ClientNoteTemplatePreference preference() const { return {templateID, createdAt, updatedAt}; }

    static constexpr auto fields() {
        using R = ClientNoteTemplatePreferenceRecord;
        return std::make_tuple(field("clientID", &R::clientID), field("templateID", &R::templateID),
                               field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct ClientAdditionalContextRecord {
    VELNOR_ENTITY(ClientAdditionalContextRecord, "clientID")
    UUID clientID;
    std::string text;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientAdditionalContextRecord;
        return std::make_tuple(field("clientID", &R::clientID), field("text", &R::text),
                               field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct ClientAdditionalContextFileRecord {
    VELNOR_ENTITY(ClientAdditionalContextFileRecord, "id")
    UUID id;
    UUID clientID;
    std::string originalFilename;
    std::string fileTypeRaw;  // "pdf", "docx" or "xlsx"
    std::string extractedText;
    std::string contentHash;  // lowercase hex SHA-256 of the file bytes
    int64_t fileSizeBytes = 0;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientAdditionalContextFileRecord;
        return std::make_tuple(field("id", &R::id), field("clientID", &R::clientID),
                               field("originalFilename", &R::originalFilename), field("fileTypeRaw", &R::fileTypeRaw),
                               field("extractedText", &R::extractedText), field("contentHash", &R::contentHash),
                               field("fileSizeBytes", &R::fileSizeBytes), field("createdAt", &R::createdAt),
                               field("updatedAt", &R::updatedAt));
    }
};

struct ClientAdditionalContextSummaryRecord {
    VELNOR_ENTITY(ClientAdditionalContextSummaryRecord, "clientID")
    UUID clientID;
    std::string summaryText;
    std::string sourceFingerprint;
    std::string model;
    std::string promptVersion;
    Date generatedAt;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientAdditionalContextSummaryRecord;
        return std::make_tuple(field("clientID", &R::clientID), field("summaryText", &R::summaryText),
                               field("sourceFingerprint", &R::sourceFingerprint), field("model", &R::model),
                               field("promptVersion", &R::promptVersion), field("generatedAt", &R::generatedAt),
                               field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct ClientPreviousSessionNoteRecord {
    VELNOR_ENTITY(ClientPreviousSessionNoteRecord, "id")
    UUID id;
    UUID clientID;
    std::string sessionDate;  // "%04d-%02d-%02d"
    std::string text;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientPreviousSessionNoteRecord;
        return std::make_tuple(field("id", &R::id), field("clientID", &R::clientID),
                               field("sessionDate", &R::sessionDate), field("text", &R::text),
                               field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct ClientRunningFormulationRecord {
    VELNOR_ENTITY(ClientRunningFormulationRecord, "clientID")
    UUID clientID;
    std::optional<Data> snapshotData;
    std::optional<std::string> lastAttemptOutcomeRaw;
    std::optional<Date> lastAttemptAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientRunningFormulationRecord;
        return std::make_tuple(field("clientID", &R::clientID), field("snapshotData", &R::snapshotData),
                               field("lastAttemptOutcomeRaw", &R::lastAttemptOutcomeRaw),
                               field("lastAttemptAt", &R::lastAttemptAt), field("updatedAt", &R::updatedAt));
    }
};

struct ClientSessionPrepRecord {
    VELNOR_ENTITY(ClientSessionPrepRecord, "clientID")
    UUID clientID;
    std::optional<Data> snapshotData;
    std::optional<std::string> lastAttemptOutcomeRaw;
    std::optional<Data> lastAttemptSourceData;
    std::optional<Date> lastAttemptAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ClientSessionPrepRecord;
        return std::make_tuple(field("clientID", &R::clientID), field("snapshotData", &R::snapshotData),
                               field("lastAttemptOutcomeRaw", &R::lastAttemptOutcomeRaw),
                               field("lastAttemptSourceData", &R::lastAttemptSourceData),
                               field("lastAttemptAt", &R::lastAttemptAt), field("updatedAt", &R::updatedAt));
    }
};

// ---------------------------------------------------------------- sessions

struct SessionRecord {
    VELNOR_ENTITY(SessionRecord, "id")
    UUID id;
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<UUID> clientID;
    std::optional<Date> archivedAt;
    std::string stateRaw;
    std::optional<Date> startedAt;
    std::optional<Date> endedAt;
    std::optional<int64_t> durationSeconds;
    std::optional<Date> recordingActiveStartedAt;
    std::optional<Date> recordingPausedAt;
    std::optional<double> recordingAccumulatedDurationSeconds;
    std::optional<std::string> contextText;
    std::optional<std::string> contextVersionID;
    std::optional<std::string> transcriptText;
    std::optional<std::string> transcriptVersionID;
    std::optional<std::string> clinicalNoteText;
    std::optional<std::string> processNoteText;
    std::optional<std::string> processNoteTemplateID;
    std::optional<Data> generatedNotesMetadata;
    std::optional<Data> generatedDocuments;
    std::optional<Data> askVelnorConversation;
    std::optional<std::string> calendarEventID;
    std::optional<std::string> calendarID;
    std::optional<Date> calendarEventEndAt;
    std::optional<std::string> calendarMeetingURLString;
    std::optional<std::string> transcriptionErrorMessage;
    std::optional<std::string> noteErrorMessage;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = SessionRecord;
        return std::make_tuple(
            field("id", &R::id), field("title", &R::title), field("subtitle", &R::subtitle),
            field("clientID", &R::clientID), field("archivedAt", &R::archivedAt), field("stateRaw", &R::stateRaw),
            field("startedAt", &R::startedAt), field("endedAt", &R::endedAt),
            field("durationSeconds", &R::durationSeconds),
            field("recordingActiveStartedAt", &R::recordingActiveStartedAt),
            field("recordingPausedAt", &R::recordingPausedAt),
            field("recordingAccumulatedDurationSeconds", &R::recordingAccumulatedDurationSeconds),
            field("contextText", &R::contextText), field("contextVersionID", &R::contextVersionID),
            field("transcriptText", &R::transcriptText), field("transcriptVersionID", &R::transcriptVersionID),
            field("clinicalNoteText", &R::clinicalNoteText), field("processNoteText", &R::processNoteText),
            field("processNoteTemplateID", &R::processNoteTemplateID),
            field("generatedNotesMetadata", &R::generatedNotesMetadata),
            field("generatedDocuments", &R::generatedDocuments),
            field("askVelnorConversation", &R::askVelnorConversation), field("calendarEventID", &R::calendarEventID),
            field("calendarID", &R::calendarID), field("calendarEventEndAt", &R::calendarEventEndAt),
            field("calendarMeetingURLString", &R::calendarMeetingURLString),
            field("transcriptionErrorMessage", &R::transcriptionErrorMessage),
            field("noteErrorMessage", &R::noteErrorMessage), field("createdAt", &R::createdAt),
            field("updatedAt", &R::updatedAt));
    }
};

struct SessionAudioAssetRecord {
    VELNOR_ENTITY(SessionAudioAssetRecord, "sessionID")
    UUID sessionID;
    std::optional<std::string> therapistTrackPath;
    std::optional<std::string> clientTrackPath;
    std::string therapistTrackStatusRaw;
    std::string clientTrackStatusRaw;
    int64_t captureSampleRate = 0;
    int64_t captureChannelCount = 0;
    std::optional<int64_t> startedAtHostTime;
    std::optional<int64_t> endedAtHostTime;
    std::optional<Data> recordingSegmentsData;
    static constexpr auto fields() {
        using R = SessionAudioAssetRecord;
        return std::make_tuple(field("sessionID", &R::sessionID), field("therapistTrackPath", &R::therapistTrackPath),
                               field("clientTrackPath", &R::clientTrackPath),
                               field("therapistTrackStatusRaw", &R::therapistTrackStatusRaw),
                               field("clientTrackStatusRaw", &R::clientTrackStatusRaw),
                               field("captureSampleRate", &R::captureSampleRate),
                               field("captureChannelCount", &R::captureChannelCount),
                               field("startedAtHostTime", &R::startedAtHostTime),
                               field("endedAtHostTime", &R::endedAtHostTime),
                               field("recordingSegmentsData", &R::recordingSegmentsData));
    }
};

struct SessionAttributionRecord {
    VELNOR_ENTITY(SessionAttributionRecord, "sessionID")
    UUID sessionID;
    std::string workflowStateRaw;
    std::optional<std::string> selectedModeRaw;
    std::optional<std::string> selectionSourceRaw;
    std::optional<std::string> detectorPolicyVersion;
    std::optional<Data> detectorEvidenceData;
    std::optional<Data> workingTranscriptionData;
    std::optional<std::string> diarizationVersionID;
    std::optional<Data> diarizationData;
    std::optional<std::string> classifierModel;
    std::optional<std::string> classifierPromptVersion;
    std::optional<std::string> classifierRequestFingerprint;
    std::optional<Data> roleAssignmentData;
    std::optional<bool> headphonesConnectedAtStart;
    std::optional<std::string> retryableErrorMessage;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = SessionAttributionRecord;
        return std::make_tuple(
            field("sessionID", &R::sessionID), field("workflowStateRaw", &R::workflowStateRaw),
            field("selectedModeRaw", &R::selectedModeRaw), field("selectionSourceRaw", &R::selectionSourceRaw),
            field("detectorPolicyVersion", &R::detectorPolicyVersion),
            field("detectorEvidenceData", &R::detectorEvidenceData),
            field("workingTranscriptionData", &R::workingTranscriptionData),
            field("diarizationVersionID", &R::diarizationVersionID), field("diarizationData", &R::diarizationData),
            field("classifierModel", &R::classifierModel), field("classifierPromptVersion", &R::classifierPromptVersion),
            field("classifierRequestFingerprint", &R::classifierRequestFingerprint),
            field("roleAssignmentData", &R::roleAssignmentData),
            field("headphonesConnectedAtStart", &R::headphonesConnectedAtStart),
            field("retryableErrorMessage", &R::retryableErrorMessage), field("createdAt", &R::createdAt),
            field("updatedAt", &R::updatedAt));
    }
};

struct SessionResourceWaitRecord {
    VELNOR_ENTITY(SessionResourceWaitRecord, "sessionID")
    UUID sessionID;
    Date beganAt;
    static constexpr auto fields() {
        using R = SessionResourceWaitRecord;
        return std::make_tuple(field("sessionID", &R::sessionID), field("beganAt", &R::beganAt));
    }
};

struct SessionDiarizationDeferralRecord {
    VELNOR_ENTITY(SessionDiarizationDeferralRecord, "sessionID")
    UUID sessionID;
    std::string triggerRaw;
    Date beganAt;
    std::optional<Date> postStopWaitBeganAt;
    static constexpr auto fields() {
        using R = SessionDiarizationDeferralRecord;
        return std::make_tuple(field("sessionID", &R::sessionID), field("triggerRaw", &R::triggerRaw),
                               field("beganAt", &R::beganAt), field("postStopWaitBeganAt", &R::postStopWaitBeganAt));
    }
};

struct SessionParticipantTranscriptRecord {
    VELNOR_ENTITY(SessionParticipantTranscriptRecord, "sessionID")
    UUID sessionID;
    int64_t schemaVersion = 0;
    std::string policyVersion;
    std::string transcriptionModelProfile;
    std::string diarizationModelProfile;
    std::string flatTranscriptFingerprint;
    std::string sourceTranscriptVersionID;
    Data payloadData;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = SessionParticipantTranscriptRecord;
        return std::make_tuple(field("sessionID", &R::sessionID), field("schemaVersion", &R::schemaVersion),
                               field("policyVersion", &R::policyVersion),
                               field("transcriptionModelProfile", &R::transcriptionModelProfile),
                               field("diarizationModelProfile", &R::diarizationModelProfile),
                               field("flatTranscriptFingerprint", &R::flatTranscriptFingerprint),
                               field("sourceTranscriptVersionID", &R::sourceTranscriptVersionID),
                               field("payloadData", &R::payloadData), field("createdAt", &R::createdAt),
                               field("updatedAt", &R::updatedAt));
    }
};

struct SessionDictationRecord {
    VELNOR_ENTITY(SessionDictationRecord, "id", "sessionID")
    UUID id;
    UUID sessionID;
    std::string stateRaw;
    std::string previousSessionStateRaw;
    Date startedAt;
    std::optional<Date> endedAt;
    std::optional<Date> retryUntil;
    std::optional<std::string> failureMessage;
    std::optional<std::string> audioIntegrityFailureMessage;
    static constexpr auto fields() {
        using R = SessionDictationRecord;
        return std::make_tuple(field("id", &R::id), field("sessionID", &R::sessionID), field("stateRaw", &R::stateRaw),
                               field("previousSessionStateRaw", &R::previousSessionStateRaw),
                               field("startedAt", &R::startedAt), field("endedAt", &R::endedAt),
                               field("retryUntil", &R::retryUntil), field("failureMessage", &R::failureMessage),
                               field("audioIntegrityFailureMessage", &R::audioIntegrityFailureMessage));
    }
};

struct SessionPrepRecord {
    VELNOR_ENTITY(SessionPrepRecord, "sessionID")
    UUID sessionID;
    std::optional<UUID> clientID;
    std::optional<Data> snapshotData;
    std::optional<std::string> lastAttemptOutcomeRaw;
    std::optional<Date> frozenAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = SessionPrepRecord;
        return std::make_tuple(field("sessionID", &R::sessionID), field("clientID", &R::clientID),
                               field("snapshotData", &R::snapshotData),
                               field("lastAttemptOutcomeRaw", &R::lastAttemptOutcomeRaw),
                               field("frozenAt", &R::frozenAt), field("updatedAt", &R::updatedAt));
    }
};

// ---------------------------------------------------------------- practice analytics, tombstones

struct PracticeSessionAnalyticsRecord {
    VELNOR_ENTITY(PracticeSessionAnalyticsRecord, "sessionID")
    UUID sessionID;
    Date occurredAt;
    std::optional<UUID> clientID;
    std::optional<int64_t> durationSeconds;
    int64_t therapistWordCount = 0;
    int64_t clientWordCount = 0;
    int64_t unattributedWordCount = 0;
    std::optional<std::string> transcriptVersionID;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = PracticeSessionAnalyticsRecord;
        return std::make_tuple(field("sessionID", &R::sessionID), field("occurredAt", &R::occurredAt),
                               field("clientID", &R::clientID), field("durationSeconds", &R::durationSeconds),
                               field("therapistWordCount", &R::therapistWordCount),
                               field("clientWordCount", &R::clientWordCount),
                               field("unattributedWordCount", &R::unattributedWordCount),
                               field("transcriptVersionID", &R::transcriptVersionID),
                               field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct PracticeAnalyticsEventRecord {
    VELNOR_ENTITY(PracticeAnalyticsEventRecord, "id")
    UUID id;
    std::optional<UUID> sessionID;
    std::string typeRaw;  // "notes_generated" or "document_generated"
    int64_t value = 0;
    std::optional<int64_t> aggregateClinicalNotesGenerated;
    std::optional<int64_t> aggregateProcessNotesGenerated;
    std::optional<int64_t> aggregateDocumentsGenerated;
    std::optional<int64_t> aggregateFormulationsGenerated;
    std::optional<int64_t> aggregateAskVelnorQuestions;
    Date occurredAt;
    Date createdAt;
    static constexpr auto fields() {
        using R = PracticeAnalyticsEventRecord;
        return std::make_tuple(field("id", &R::id), field("sessionID", &R::sessionID), field("typeRaw", &R::typeRaw),
                               field("value", &R::value),
                               field("aggregateClinicalNotesGenerated", &R::aggregateClinicalNotesGenerated),
                               field("aggregateProcessNotesGenerated", &R::aggregateProcessNotesGenerated),
                               field("aggregateDocumentsGenerated", &R::aggregateDocumentsGenerated),
                               field("aggregateFormulationsGenerated", &R::aggregateFormulationsGenerated),
                               field("aggregateAskVelnorQuestions", &R::aggregateAskVelnorQuestions),
                               field("occurredAt", &R::occurredAt), field("createdAt", &R::createdAt));
    }
};

struct PracticeAnalyticsDailyAggregateRecord {
    VELNOR_ENTITY(PracticeAnalyticsDailyAggregateRecord, "dayKey")
    std::string dayKey;
    Date dayStartAt;
    int64_t year = 0;
    int64_t sessionsCompleted = 0;
    int64_t sessionDurationSeconds = 0;
    int64_t therapistWordCount = 0;
    int64_t clientWordCount = 0;
    int64_t unattributedWordCount = 0;
    int64_t clinicalNotesGenerated = 0;
    int64_t processNotesGenerated = 0;
    int64_t documentsGenerated = 0;
    int64_t formulationsGenerated = 0;
    int64_t askVelnorQuestions = 0;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = PracticeAnalyticsDailyAggregateRecord;
        return std::make_tuple(
            field("dayKey", &R::dayKey), field("dayStartAt", &R::dayStartAt), field("year", &R::year),
            field("sessionsCompleted", &R::sessionsCompleted), field("sessionDurationSeconds", &R::sessionDurationSeconds),
            field("therapistWordCount", &R::therapistWordCount), field("clientWordCount", &R::clientWordCount),
            field("unattributedWordCount", &R::unattributedWordCount),
            field("clinicalNotesGenerated", &R::clinicalNotesGenerated),
            field("processNotesGenerated", &R::processNotesGenerated), field("documentsGenerated", &R::documentsGenerated),
            field("formulationsGenerated", &R::formulationsGenerated), field("askVelnorQuestions", &R::askVelnorQuestions),
            field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct PracticeAnalyticsYearlyClientAggregateRecord {
    VELNOR_ENTITY(PracticeAnalyticsYearlyClientAggregateRecord, "yearClientKey")
    std::string yearClientKey;
    int64_t year = 0;
    std::string clientHash;
    int64_t sessionCount = 0;
    Date firstSeenAt;
    Date lastSeenAt;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = PracticeAnalyticsYearlyClientAggregateRecord;
        return std::make_tuple(field("yearClientKey", &R::yearClientKey), field("year", &R::year),
                               field("clientHash", &R::clientHash), field("sessionCount", &R::sessionCount),
                               field("firstSeenAt", &R::firstSeenAt), field("lastSeenAt", &R::lastSeenAt),
                               field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct PracticeAnalyticsSessionContributionRecord {
    VELNOR_ENTITY(PracticeAnalyticsSessionContributionRecord, "sessionID")
    UUID sessionID;
    std::string dayKey;
    Date dayStartAt;
    int64_t year = 0;
    std::optional<std::string> clientHash;
    int64_t sessionsCompleted = 0;
    int64_t sessionDurationSeconds = 0;
    int64_t therapistWordCount = 0;
    int64_t clientWordCount = 0;
    int64_t unattributedWordCount = 0;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = PracticeAnalyticsSessionContributionRecord;
        return std::make_tuple(field("sessionID", &R::sessionID), field("dayKey", &R::dayKey),
                               field("dayStartAt", &R::dayStartAt), field("year", &R::year),
                               field("clientHash", &R::clientHash), field("sessionsCompleted", &R::sessionsCompleted),
                               field("sessionDurationSeconds", &R::sessionDurationSeconds),
                               field("therapistWordCount", &R::therapistWordCount),
                               field("clientWordCount", &R::clientWordCount),
                               field("unattributedWordCount", &R::unattributedWordCount),
                               field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt));
    }
};

struct SyncTombstoneRecord {
    VELNOR_ENTITY(SyncTombstoneRecord, "id")
    std::string id;  // recordTypeRaw + ":" + recordID
    std::string recordTypeRaw;
    std::string recordID;
    Date deletedAt;
    Date createdAt;
    static constexpr auto fields() {
        using R = SyncTombstoneRecord;
        return std::make_tuple(field("id", &R::id), field("recordTypeRaw", &R::recordTypeRaw),
                               field("recordID", &R::recordID), field("deletedAt", &R::deletedAt),
                               field("createdAt", &R::createdAt));
    }
};

// ---------------------------------------------------------------- replication engine

struct ReplicaJournalRecord {
    VELNOR_ENTITY(ReplicaJournalRecord, "id")
    std::string id;  // always "store-affinity"
    Data stateData;
    static constexpr auto fields() {
        using R = ReplicaJournalRecord;
        return std::make_tuple(field("id", &R::id), field("stateData", &R::stateData));
    }
};

struct ReplicaOutboxRecord {
    VELNOR_ENTITY(ReplicaOutboxRecord, "id")
    std::string id;
    std::string kind;
    std::optional<std::string> parentID;
    int64_t revision = 1;
    std::optional<std::string> contentHash;
    Date originAt;
    int64_t retentionDays = 0;
    std::optional<Date> retentionDeadline;
    bool anchorFinal = false;
    std::optional<Date> pendingSince;
    std::optional<double> pendingEligibleSeconds;
    std::optional<std::string> referencePackageID;
    std::optional<int64_t> referenceLifecycleRevision;
    std::optional<std::string> referencePayloadHash;
    std::optional<int64_t> referencePayloadSchemaVersion;
    std::optional<Data> clientLifecycleData;
    static constexpr auto fields() {
        using R = ReplicaOutboxRecord;
        return std::make_tuple(
            field("id", &R::id), field("kind", &R::kind), field("parentID", &R::parentID),
            field("revision", &R::revision), field("contentHash", &R::contentHash), field("originAt", &R::originAt),
            field("retentionDays", &R::retentionDays), field("retentionDeadline", &R::retentionDeadline),
            field("anchorFinal", &R::anchorFinal), field("pendingSince", &R::pendingSince),
            field("pendingEligibleSeconds", &R::pendingEligibleSeconds),
            field("referencePackageID", &R::referencePackageID),
            field("referenceLifecycleRevision", &R::referenceLifecycleRevision),
            field("referencePayloadHash", &R::referencePayloadHash),
            field("referencePayloadSchemaVersion", &R::referencePayloadSchemaVersion),
            field("clientLifecycleData", &R::clientLifecycleData));
    }
};

struct ReplicaFrozenRecord {
    VELNOR_ENTITY(ReplicaFrozenRecord, "id")
    std::string id;  // batchID + ":" + recordID
    std::string batchID;
    std::string recordID;
    Data queuedData;
    std::optional<Data> encodedWireData;
    std::optional<Data> descriptorData;
    std::optional<Data> candidateReferenceData;
    std::optional<Data> queuedBlobRefData;
    std::optional<Data> wireBlobRefData;
    static constexpr auto fields() {
        using R = ReplicaFrozenRecord;
        return std::make_tuple(field("id", &R::id), field("batchID", &R::batchID), field("recordID", &R::recordID),
                               field("queuedData", &R::queuedData), field("encodedWireData", &R::encodedWireData),
                               field("descriptorData", &R::descriptorData),
                               field("candidateReferenceData", &R::candidateReferenceData),
                               field("queuedBlobRefData", &R::queuedBlobRefData),
                               field("wireBlobRefData", &R::wireBlobRefData));
    }
};

struct ReplicaRequestRecord {
    VELNOR_ENTITY(ReplicaRequestRecord, "id")
    std::string id;
    std::optional<std::string> batchID;
    Data body;
    std::optional<Data> bodyBlobRefData;
    static constexpr auto fields() {
        using R = ReplicaRequestRecord;
        return std::make_tuple(field("id", &R::id), field("batchID", &R::batchID), field("body", &R::body),
                               field("bodyBlobRefData", &R::bodyBlobRefData));
    }
};

struct ReplicaRestoreIntentRecord {
    VELNOR_ENTITY(ReplicaRestoreIntentRecord, "id")
    std::string id;  // "restore-takeover"
    Data body;
    static constexpr auto fields() {
        using R = ReplicaRestoreIntentRecord;
        return std::make_tuple(field("id", &R::id), field("body", &R::body));
    }
};

struct ReplicaSettingsRecord {
    VELNOR_ENTITY(ReplicaSettingsRecord, "id")
    // The schema records this default too.
    static constexpr auto defaultedAttributes = std::to_array<const char*>({"replicationEnabled"});
    std::string id;  // "settings"
    int64_t retentionDays = 0;
    std::string defaultNoteTemplateID;
    bool anonymizeClientInNotes = false;
    std::optional<Data> preferencesData;
    bool replicationEnabled = true;
    Date createdAt;
    Date updatedAt;
    static constexpr auto fields() {
        using R = ReplicaSettingsRecord;
        return std::make_tuple(field("id", &R::id), field("retentionDays", &R::retentionDays),
                               field("defaultNoteTemplateID", &R::defaultNoteTemplateID),
                               field("anonymizeClientInNotes", &R::anonymizeClientInNotes),
                               field("preferencesData", &R::preferencesData),
                               field("replicationEnabled", &R::replicationEnabled), field("createdAt", &R::createdAt),
                               field("updatedAt", &R::updatedAt));
    }
};

struct ReplicaBootRecoveryIntentRecord {
    VELNOR_ENTITY(ReplicaBootRecoveryIntentRecord, "id")
    std::string id;  // the session's UUID in lower case
    UUID sessionID;
    Data scopeData;
    Date firstQueuedAt;
    double queuedUptime = 0;
    std::string queuedProcessToken;
    bool needsHistoryRedaction = false;
    static constexpr auto fields() {
        using R = ReplicaBootRecoveryIntentRecord;
        return std::make_tuple(field("id", &R::id), field("sessionID", &R::sessionID), field("scopeData", &R::scopeData),
                               field("firstQueuedAt", &R::firstQueuedAt), field("queuedUptime", &R::queuedUptime),
                               field("queuedProcessToken", &R::queuedProcessToken),
                               field("needsHistoryRedaction", &R::needsHistoryRedaction));
    }
};

#undef VELNOR_ENTITY

// Every record type, for code that must name each of them once.
#define VELNOR_RECORD_TYPES(X) \
    X(ClientRecord) \
    X(ClientSessionPreferencesRecord) \
    X(ClientNoteTemplatePreferenceRecord) \
    X(ClientAdditionalContextRecord) \
    X(ClientAdditionalContextFileRecord) \
    X(ClientAdditionalContextSummaryRecord) \
    X(ClientPreviousSessionNoteRecord) \
    X(ClientRunningFormulationRecord) \
    X(ClientSessionPrepRecord) \
    X(SessionRecord) \
    X(SessionAudioAssetRecord) \
    X(SessionAttributionRecord) \
    X(SessionResourceWaitRecord) \
    X(SessionDiarizationDeferralRecord) \
    X(SessionParticipantTranscriptRecord) \
    X(SessionDictationRecord) \
    X(SessionPrepRecord) \
    X(PracticeSessionAnalyticsRecord) \
    X(PracticeAnalyticsEventRecord) \
    X(PracticeAnalyticsDailyAggregateRecord) \
    X(PracticeAnalyticsYearlyClientAggregateRecord) \
    X(PracticeAnalyticsSessionContributionRecord) \
    X(SyncTombstoneRecord) \
    X(ReplicaJournalRecord) \
    X(ReplicaOutboxRecord) \
    X(ReplicaFrozenRecord) \
    X(ReplicaRequestRecord) \
    X(ReplicaRestoreIntentRecord) \
    X(ReplicaSettingsRecord) \
    X(ReplicaBootRecoveryIntentRecord)

}  // namespace velnor

// The persistence operations of each record type (encoding, decoding, the
// description the store keeps) are instantiated once, in model/records.cpp,
// instead of in every unit that inserts or fetches records.
#define VELNOR_EXTERN_RECORD_OPS(R) \
    extern template const platform::persistence::detail::EntityOps& platform::persistence::detail::entityOps<velnor::R>();
VELNOR_RECORD_TYPES(VELNOR_EXTERN_RECORD_OPS)
#undef VELNOR_EXTERN_RECORD_OPS
