#include "model/documents/blob_codec.h"
#include "platform/async/cancellation.h"
#include "platform/coding/json.h"
#include "platform/persistence/context.h"
#include "store/errors.h"
#include "store/audio_asset_marks.h"
#include "store/session_store.h"
#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using platform::async::CancellationError;
using platform::persistence::FetchDescriptor;
using platform::persistence::ModelContext;
using platform::persistence::Predicate;

namespace {

constexpr const char* kAttributionUnavailable = "Recorded audio needed to resume speaker attribution is unavailable.";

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

// Attribution that ends (finalized or failed) drops its work in progress:
// the working transcription, the diarization and the role classification.
void endAttributionWork(SessionAttributionRecord& attribution, SessionAttributionWorkflowState state,
                        std::optional<std::string> retryableErrorMessage, Date now) {
    attribution.workflowStateRaw = rawValue(state);
    attribution.workingTranscriptionData.reset();
    attribution.diarizationVersionID.reset();
    attribution.diarizationData.reset();
    attribution.classifierModel.reset();
    attribution.classifierPromptVersion.reset();
    attribution.classifierRequestFingerprint.reset();
    attribution.roleAssignmentData.reset();
    attribution.retryableErrorMessage = std::move(retryableErrorMessage);
    attribution.updatedAt = now;
}

}  // namespace

SpeechArea::SpeechArea(SessionStore& store) : store_(store), d_(std::make_unique<SpeechState>()) {}

SpeechArea::~SpeechArea() = default;

SpeechState& SpeechArea::state() noexcept { return *d_; }

const SpeechState& SpeechArea::state() const noexcept { return *d_; }

bool SpeechArea::isCurrentTranscriptionPipelineToken(const UUID& token, const UUID& sessionID) const {
    auto it = d_->transcriptionPipelineTokensBySessionID.find(sessionID);
    return it != d_->transcriptionPipelineTokensBySessionID.end() && it->second == token;
}

SpeechArea::AudioPreparationBinding SpeechArea::bindAudioPreparation(const UUID& pipelineToken,
                                                                         const UUID& sessionID) {
    auto session = store_.fetchSessionRecord(sessionID);
    auto asset = store_.fetchSessionAudioAssetRecord(sessionID);
    auto sessionRecordID = session ? store_.context().persistentIdentifier(session) : std::nullopt;
    auto assetRecordID = asset ? store_.context().persistentIdentifier(asset) : std::nullopt;
    if (!sessionRecordID || !assetRecordID) throw SessionPipelineError(SessionPipelineError::Kind::sessionUnavailable);
    return {pipelineToken, sessionID, *sessionRecordID, *assetRecordID};
}

void SpeechArea::checkAudioPreparationCurrent(const AudioPreparationBinding& binding,
                                                const platform::async::CancellationToken& token) {
    token.throwIfCancelled();
    if (!isCurrentTranscriptionPipelineToken(binding.pipelineToken, binding.sessionID)) throw CancellationError();
    // Committed state only: the store's own unsaved changes are not seen.
    ModelContext fresh(store_.dependencies().modelContainer);
    store_.checkRead(SessionRecord::entityName);
    auto sessions = fetchBy(fresh, &SessionRecord::id, binding.sessionID);
    store_.checkRead(SessionAudioAssetRecord::entityName);
    auto assets = fetchBy(fresh, &SessionAudioAssetRecord::sessionID, binding.sessionID);
    const bool current = !sessions.empty() && fresh.persistentIdentifier(sessions.front()) == binding.sessionRecordID &&
                         sessions.front()->stateRaw == rawValue(SessionState::processingTranscription) &&
                         !assets.empty() && fresh.persistentIdentifier(assets.front()) == binding.audioAssetRecordID &&
                         !isAudioPendingDeletion(*assets.front());
    if (!current) throw CancellationError();
}

void SpeechArea::commitPreparedRecordingSegments(const AudioPreparationBinding& binding,
                                                   const std::vector<RecordingSegmentMetadata>& startingSegments,
                                                   const std::vector<RecordingSegmentMetadata>& preparedSegments,
                                                   std::vector<RecordingSegmentMetadata>& resultBox,
                                                   const platform::async::CancellationToken& token) {
    checkAudioPreparationCurrent(binding, token);
    store_.ensureNoPendingChanges();
    try {
        ModelContext fresh(store_.dependencies().modelContainer);
        store_.checkRead(SessionAudioAssetRecord::entityName);
        auto stored = fetchBy(fresh, &SessionAudioAssetRecord::sessionID, binding.sessionID);
        if (stored.empty() || !stored.front()->recordingSegmentsData) throw CancellationError();
        if (decodeSegments(*stored.front()->recordingSegmentsData) != startingSegments) throw CancellationError();

        auto asset = store_.fetchSessionAudioAssetRecord(binding.sessionID);
        if (!asset || store_.context().persistentIdentifier(asset) != binding.audioAssetRecordID) throw CancellationError();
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
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (...) {
        store_.discardFailedChanges();
        throw;
    }
    resultBox = preparedSegments;
}

// ---------------------------------------------------------------- unavailable recorded audio

void SpeechArea::markSessionTranscriptionFailed(SessionRecord& record, const std::string& message) {
    record.stateRaw = rawValue(SessionState::transcriptionFailed);
    record.transcriptionErrorMessage = message;
    record.updatedAt = store_.dependencies().clock->now();
}

void SpeechArea::finishSessionWithRecoveredTranscript(SessionRecord& record, const RecoveredTranscript& transcript,
                                                        SessionAttributionRecord& attribution) {
    store_.unreadableSessionDataError(record);
    store_.checkRead(SessionParticipantTranscriptRecord::entityName);
    for (const auto& row : fetchBy(store_.context(), &SessionParticipantTranscriptRecord::sessionID, record.id))
        store_.context().remove(row);
    const Date now = store_.dependencies().clock->now();
    record.transcriptText = transcript.transcriptText;
    record.transcriptVersionID = transcript.transcriptVersionID;
    record.stateRaw = rawValue(SessionState::noteFailed);
    record.transcriptionErrorMessage.reset();
    record.noteErrorMessage = transcript.noteErrorMessage;
    record.updatedAt = now;
    if (auto metadata = store_.decodeGeneratedNotesMetadata(record); metadata && metadata->noteGenerationTranscriptText) {
        metadata->noteGenerationTranscriptText.reset();
        record.generatedNotesMetadata = SessionBlobCodec::encode(*metadata);
    }
    endAttributionWork(attribution, SessionAttributionWorkflowState::finalized, std::nullopt, now);
}

void SpeechArea::markAttributionFailed(const UUID& sessionID, const std::string& message) {
    auto attribution = store_.fetchSessionAttributionRecord(sessionID);
    if (!attribution || attribution->workflowStateRaw == rawValue(SessionAttributionWorkflowState::finalized)) return;
    endAttributionWork(*attribution, SessionAttributionWorkflowState::failed, message,
                       store_.dependencies().clock->now());
}

QCoro::Task<void> SpeechArea::abandonUnavailableRecordedAudio(UUID sessionID,
                                                                std::shared_ptr<SessionAudioAssetRecord> asset,
                                                                std::function<void()> outcome) {
    store_.commitChange([&] {
        outcome();
        markAudioPendingDeletion(*asset);
        markAttributionFailed(sessionID, kAttributionUnavailable);
    });

    const auto segments = asset->recordingSegmentsData;
    const auto therapistPath = asset->therapistTrackPath;
    const auto clientPath = asset->clientTrackPath;
    auto& speech = *store_.dependencies().areas.speech;
    const auto token = speech.clearLocalSpeechState(sessionID);
    co_await speech.cancelTranscription(sessionID, true);
    co_await speech.abortDiarizationSession(sessionID);
    if (token) speech.endLocalSpeechProcessingRun(*token, sessionID, false);

    bool mayRollBack = false;
    try {
        ModelContext fresh(store_.dependencies().modelContainer);
        store_.checkRead(SessionAudioAssetRecord::entityName);
        auto stored = fetchBy(fresh, &SessionAudioAssetRecord::sessionID, sessionID);
        // Another writer got in between: its files are not ours to delete.
        if (stored.empty() || !isAudioPendingDeletion(*stored.front()) || stored.front()->recordingSegmentsData != segments ||
            stored.front()->therapistTrackPath != therapistPath || stored.front()->clientTrackPath != clientPath)
            co_return;
        if (!store_.dependencies().fileStore || !store_.dependencies().fileStore->removeRecordings(sessionID)) co_return;
        store_.ensureNoPendingChanges();
        mayRollBack = true;
        auto current = store_.fetchSessionAudioAssetRecord(sessionID);
        if (current && isAudioPendingDeletion(*current)) markAudioDeleted(*current);
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (const std::exception& error) {
        if (mayRollBack) store_.discardFailedChanges();
        store_.reportError(error);
        store_.logPerformance("Recorded audio cleanup deferred for retry on the next launch");
    }
}

void SpeechArea::cancelTranscriptionProgressTasks() {
    for (auto& [id, task] : d_->transcriptionProgressTasksBySessionID) task.cancel();
    d_->transcriptionProgressTasksBySessionID.clear();
}

}  // namespace velnor
