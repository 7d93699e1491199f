#include "platform/async/task_handle.h"
#include "store/errors.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/session_store.h"
#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::SharedTask;
using platform::async::TaskHandle;

SpeechPipelineFailurePath sortSpeechPipelineError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return SpeechPipelineFailurePath::cancelled;
    } catch (const SessionTranscriptionControllerError& e) {
        if (e.kind() == SessionTranscriptionControllerError::Kind::inferenceStalled)
            return SpeechPipelineFailurePath::inferenceStalled;
    } catch (const SessionPipelineError& e) {
        if (e.kind() == SessionPipelineError::Kind::diarizationRelaunchRequired)
            return SpeechPipelineFailurePath::diarizationRelaunch;
    } catch (...) {
    }
    return SpeechPipelineFailurePath::failed;
}

namespace {

// Brings the worker up for the owner. A cold worker is the transcription's
// concern, so nothing here fails the stage.
QCoro::Task<void> warmTranscriptionWorker(std::shared_ptr<SpeechPipelineWorkerLeases> leases,
                                          std::string owner, std::optional<SharedTask<void>> prewarmLoading,
                                          CancellationToken token) {
    try {
        if (!prewarmLoading) {
            prewarmLoading = co_await leases->acquire(owner, TranscriptionWorkerPrewarmConditions{}, token);
        }
        if (prewarmLoading && !token.isCancelled()) co_await prewarmLoading->value();
    } catch (...) {
    }
}

}  // namespace

QCoro::Task<SpeechArea::AudioPreparationStageOutcome> SpeechArea::runAudioPreparationStage(
    AudioPreparationStageRun run, CancellationToken token) {
    auto leases = run.leaseCoordinator;
    const std::string owner = run.leaseOwner;

    auto warm = [leases, owner, loading = std::move(run.prewarmLoading)](CancellationToken childToken) {
        return warmTranscriptionWorker(leases, owner, loading, childToken);
    };
    auto warmUp = TaskHandle<void>::start(std::move(warm));
    // The warm-up is part of the run: cancelling the run cancels it too.
    auto cancelWarmUp = token.onCancel([handle = &warmUp] { handle->cancel(); });

    std::exception_ptr failure;
    try {
        co_await store_.dependencies().areas.capture->prepareRecordedAudio(run.sessionID, run.pipelineToken, run.options);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) warmUp.cancel();
    try {
        co_await warmUp.result();
    } catch (...) {
    }
    if (!failure && token.isCancelled()) failure = std::make_exception_ptr(CancellationError());
    if (failure) {
        co_await leases->release(owner);
        std::rethrow_exception(failure);
    }

    run.phase->set(SpeechPipelinePhaseMarker::audioPrepared);

    auto stillCurrent = [&] {
        return !token.isCancelled() && isCurrentTranscriptionPipelineToken(run.pipelineToken, run.sessionID);
    };
    if (!stillCurrent()) {
        co_await leases->release(owner);
        throw CancellationError();
    }

    auto& speechArea = *store_.dependencies().areas.speech;
    if (run.options.startsTranscriptionScheduler) {
        try {
            co_await speechArea.startTranscriptionScheduler(run.sessionID, run.options.transcriptionSchedulerReason);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && !stillCurrent()) failure = std::make_exception_ptr(CancellationError());
        if (failure) {
            co_await leases->release(owner);
            std::rethrow_exception(failure);
        }
    }

    if (isCurrentTranscriptionPipelineToken(run.pipelineToken, run.sessionID)) {
        auto progress = d_->transcriptionProgressStatesBySessionID.find(run.sessionID);
        if (progress != d_->transcriptionProgressStatesBySessionID.end())
            progress->second.advance(SessionProcessingProgress::Stage::transcribing, run.pipelineToken);
        publishTranscriptionProgress(run.sessionID);
    }

    co_return AudioPreparationStageOutcome{d_->speechWorkerRelaunchRequiredSessionIDs.count(run.sessionID) > 0};
}

}  // namespace velnor
