#pragma once

// Private state of the speech area; included only by store/speech/ (and by
// tests of the area).

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/foundation/uuid.h"
#include "store/services/speech.h"
#include "store/speech/local_speech_processing_runs.h"
#include "store/store_task.h"
#include "store/store_types.h"

namespace velnor {

struct SpeechState {
    std::map<UUID, UUID> transcriptionPipelineTokensBySessionID;
    std::map<UUID, StoreTask<>> transcriptionPipelineTasksBySessionID;
    std::vector<SpeakerRoleConfirmationPresentation> queuedSpeakerRoleConfirmations;
    bool inPersonTherapistRoleConfirmationIsUserInitiated = false;
    std::vector<QueuedInPersonTherapistRoleConfirmation> queuedInPersonTherapistRoleConfirmations;
    std::set<UUID> speechWorkerRelaunchRequiredSessionIDs;
    std::map<UUID, SessionProcessingProgress> transcriptionProgressStatesBySessionID;
    std::map<UUID, StoreTask<>> transcriptionProgressTasksBySessionID;
    std::map<UUID, PendingCompletedTherapistCorrection> pendingCompletedTherapistCorrections;
    std::map<UUID, PendingTherapyGenerationRoleReview> pendingTherapyGenerationRoleReviews;
    LocalSpeechProcessingRunRegistry localSpeechProcessingRuns;
    // The processing runs waiting for the user's answer to a role question,
    // by session; the continuations themselves come with speech orchestration.
    std::map<UUID, std::shared_ptr<void>> speakerRoleConfirmationContinuations;
    std::map<UUID, std::shared_ptr<void>> inPersonTherapistRoleConfirmationContinuations;
    // The ledgers and the lazily created controllers are added by speech
    // orchestration.
};

}  // namespace velnor
