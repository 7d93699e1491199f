#include "model/documents/blob_codec.h"
#include "platform/async/cancellation.h"
#include "platform/coding/json.h"
#include "platform/persistence/context.h"
#include "store/errors.h"
#include "store/session_store.h"

namespace velnor {

using platform::async::CancellationError;
using platform::persistence::FetchDescriptor;
using platform::persistence::ModelContext;
using platform::persistence::Predicate;

namespace {

constexpr const char* kPendingDeletion = "pendingDeletion";
constexpr const char* kAttributionUnavailable = "Recorded audio needed to resume speaker attribution is unavailable.";

bool isPendingDeletion(const SessionAudioAssetRecord& asset) {
    return asset.therapistTrackStatusRaw == kPendingDeletion || asset.clientTrackStatusRaw == kPendingDeletion;
}

template <class R, class M>
std::vector<std::shared_ptr<R>> fetchBy(ModelContext& context, M R::*member, const UUID& id) {
    FetchDescriptor<R> descriptor;
    descriptor.predicate = Predicate<R>::equal(member, id);
    return context.fetch(descriptor);
}

std::vector<RecordingSegmentMetadata> decodeSegments(const Data& data) {
    return platform::coding::json::decode<std::vector<RecordingSegmentMetadata>>(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace

bool SessionStore::isCurrentTranscriptionPipelineToken(const UUID& token, const UUID& sessionID) const {
    auto it = speech_.transcriptionPipelineTokensBySessionID.find(sessionID);
    return it != speech_.transcriptionPipelineTokensBySessionID.end() && it->second == token;
}

SessionStore::AudioPreparationBinding SessionStore::bindAudioPreparation(const UUID& pipelineToken,
                                                                         const UUID& sessionID) {
    auto session = fetchSessionRecord(sessionID);
    auto asset = fetchSessionAudioAssetRecord(sessionID);
    auto sessionRecordID = session ? context_->persistentIdentifier(session) : std::nullopt;
    auto assetRecordID = asset ? context_->persistentIdentifier(asset) : std::nullopt;
    if (!sessionRecordID || !assetRecordID) throw SessionPipelineError(SessionPipelineError::Kind::sessionUnavailable);
    return {pipelineToken, sessionID, *sessionRecordID, *assetRecordID};
}

void SessionStore::checkAudioPreparationCurrent(const AudioPreparationBinding& binding,
                                                const platform::async::CancellationToken& token) {
    token.throwIfCancelled();
    if (!isCurrentTranscriptionPipelineToken(binding.pipelineToken, binding.sessionID)) throw CancellationError();
    // Committed state only: the store's own unsaved changes are not seen.
    ModelContext fresh(dependencies_.modelContainer);
    checkRead(SessionRecord::entityName);
    auto sessions = fetchBy(fresh, &SessionRecord::id, binding.sessionID);
    checkRead(SessionAudioAssetRecord::entityName);
    auto assets = fetchBy(fresh, &SessionAudioAssetRecord::sessionID, binding.sessionID);
    const bool current = !sessions.empty() && fresh.persistentIdentifier(sessions.front()) == binding.sessionRecordID &&
                         sessions.front()->stateRaw == rawValue(SessionState::processingTranscription) &&
                         !assets.empty() && fresh.persistentIdentifier(assets.front()) == binding.audioAssetRecordID &&
                         !isPendingDeletion(*assets.front());
    if (!current) throw CancellationError();
}

void SessionStore::commitPreparedRecordingSegments(const AudioPreparationBinding& binding,
                                                   const std::vector<RecordingSegmentMetadata>& startingSegments,
                                                   const std::vector<RecordingSegmentMetadata>& preparedSegments,
                                                   std::vector<RecordingSegmentMetadata>& resultBox,
                                                   const platform::async::CancellationToken& token) {
    checkAudioPreparationCurrent(binding, token);
    ensureNoPendingChanges();
    try {
        ModelContext fresh(dependencies_.modelContainer);
        checkRead(SessionAudioAssetRecord::entityName);
        auto stored = fetchBy(fresh, &SessionAudioAssetRecord::sessionID, binding.sessionID);
        if (stored.empty() || !stored.front()->recordingSegmentsData) throw CancellationError();
        if (decodeSegments(*stored.front()->recordingSegmentsData) != startingSegments) throw CancellationError();

        auto asset = fetchSessionAudioAssetRecord(binding.sessionID);
        if (!asset || context_->persistentIdentifier(asset) != binding.audioAssetRecordID) throw CancellationError();
        // Anyone who changed the record since the preparation began wins.
        if (!asset->recordingSegmentsData || asset->recordingSegmentsData != stored.front()->recordingSegmentsData ||
            asset->therapistTrackPath != stored.front()->therapistTrackPath ||
            asset->clientTrackPath != stored.front()->clientTrackPath)
            throw CancellationError();

        const std::string encoded = platform::coding::json::encode(preparedSegments);
        if (!startingSegments.empty()) {
            // The track paths follow the segment they pointed into.
            for (size_t i = 0; i < startingSegments.size() && i < preparedSegments.size(); ++i) {
                if (startingSegments[i].therapistTrackPath == asset->therapistTrackPath) {
                    asset->therapistTrackPath = preparedSegments[i].therapistTrackPath;
                    break;
                }
            }
            if (asset->clientTrackPath) {
                for (size_t i = 0; i < startingSegments.size() && i < preparedSegments.size(); ++i) {
                    if (startingSegments[i].clientTrackPath == *asset->clientTrackPath) {
                        asset->clientTrackPath = preparedSegments[i].clientTrackPath;
                        break;
                    }
                }
            }
        }
        asset->recordingSegmentsData = Data(encoded.begin(), encoded.end());
        if (context_->hasChanges()) savePersistentChanges(true);
    } catch (...) {
        discardFailedChanges();
        throw;
    }
    resultBox = preparedSegments;
}

// ---------------------------------------------------------------- unavailable recorded audio

void SessionStore::markSessionTranscriptionFailed(SessionRecord& record, const std::string& message) {
    record.stateRaw = rawValue(SessionState::transcriptionFailed);
    record.transcriptionErrorMessage = message;
    record.updatedAt = dependencies_.clock->now();
}

void SessionStore::finishSessionWithRecoveredTranscript(SessionRecord& record, const RecoveredTranscript& transcript,
                                                        SessionAttributionRecord& attribution) {
    unreadableSessionDataError(record);
    checkRead(SessionParticipantTranscriptRecord::entityName);
    for (const auto& row : fetchBy(*context_, &SessionParticipantTranscriptRecord::sessionID, record.id))
        context_->remove(row);
    const Date now = dependencies_.clock->now();
    record.transcriptText = transcript.transcriptText;
    record.transcriptVersionID = transcript.transcriptVersionID;
    record.stateRaw = rawValue(SessionState::noteFailed);
    record.transcriptionErrorMessage.reset();
    record.noteErrorMessage = transcript.noteErrorMessage;
    record.updatedAt = now;
    if (auto metadata = decodeGeneratedNotesMetadata(record); metadata && metadata->noteGenerationTranscriptText) {
        metadata->noteGenerationTranscriptText.reset();
        record.generatedNotesMetadata = SessionBlobCodec::encode(*metadata);
    }
    attribution.workflowStateRaw = rawValue(SessionAttributionWorkflowState::finalized);
    attribution.workingTranscriptionData.reset();
    attribution.diarizationVersionID.reset();
    attribution.diarizationData.reset();
    attribution.classifierModel.reset();
    attribution.classifierPromptVersion.reset();
    attribution.classifierRequestFingerprint.reset();
    attribution.roleAssignmentData.reset();
    attribution.retryableErrorMessage.reset();
    attribution.updatedAt = now;
}

void SessionStore::markAttributionFailed(const UUID& sessionID, const std::string& message) {
    auto attribution = fetchSessionAttributionRecord(sessionID);
    if (!attribution || attribution->workflowStateRaw == rawValue(SessionAttributionWorkflowState::finalized)) return;
    attribution->workflowStateRaw = rawValue(SessionAttributionWorkflowState::failed);
    attribution->workingTranscriptionData.reset();
    attribution->diarizationVersionID.reset();
    attribution->diarizationData.reset();
    attribution->classifierModel.reset();
    attribution->classifierPromptVersion.reset();
    attribution->classifierRequestFingerprint.reset();
    attribution->roleAssignmentData.reset();
    attribution->retryableErrorMessage = message;
    attribution->updatedAt = dependencies_.clock->now();
}

QCoro::Task<void> SessionStore::abandonUnavailableRecordedAudio(UUID sessionID,
                                                                std::shared_ptr<SessionAudioAssetRecord> asset,
                                                                std::function<void()> outcome) {
    commitChange([&] {
        outcome();
        asset->therapistTrackStatusRaw = kPendingDeletion;
        asset->clientTrackStatusRaw = kPendingDeletion;
        markAttributionFailed(sessionID, kAttributionUnavailable);
    });

    const auto segments = asset->recordingSegmentsData;
    const auto therapistPath = asset->therapistTrackPath;
    const auto clientPath = asset->clientTrackPath;
    auto& speech = *dependencies_.areas.speech;
    const auto token = speech.clearLocalSpeechState(sessionID);
    co_await speech.cancelTranscription(sessionID, true);
    co_await speech.abortDiarizationSession(sessionID);
    if (token) speech.endLocalSpeechProcessingRun(*token, sessionID, false);

    bool mayRollBack = false;
    try {
        ModelContext fresh(dependencies_.modelContainer);
        checkRead(SessionAudioAssetRecord::entityName);
        auto stored = fetchBy(fresh, &SessionAudioAssetRecord::sessionID, sessionID);
        // Another writer got in between: its files are not ours to delete.
        if (stored.empty() || !isPendingDeletion(*stored.front()) || stored.front()->recordingSegmentsData != segments ||
            stored.front()->therapistTrackPath != therapistPath || stored.front()->clientTrackPath != clientPath)
            co_return;
        if (!dependencies_.fileStore || !dependencies_.fileStore->removeRecordings(sessionID)) co_return;
        ensureNoPendingChanges();
        mayRollBack = true;
        auto current = fetchSessionAudioAssetRecord(sessionID);
        if (current && isPendingDeletion(*current)) markAudioDeleted(*current);
        if (context_->hasChanges()) savePersistentChanges(true);
    } catch (const std::exception& error) {
        if (mayRollBack) discardFailedChanges();
        reportError(error);
        logPerformance("Recorded audio cleanup deferred for retry on the next launch");
    }
}

}  // namespace velnor
