#include "capture/echo/recovery_aec.h"

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "capture/echo/ten_millisecond_engine.h"
#include "platform/foundation/uuid.h"

namespace velnor::capture {

namespace {

using Failure = RecordingRecoveryAECFailure;
using Mode = RecordingEchoCancellationMode;
using Outcome = RecordingEchoCancellationOutcome;
using Status = RecordingEchoCancellationRecoveryStatus;

const char* const kFailureNames[] = {"unsupportedAlignment", "missingSource", "incompleteSource", "sourceChanged",
                                     "invalidOutput",        "engineFailure", "timedOut"};

bool recoveryIsSystemManaged(const RecordingSegmentMetadata& s) {
    return s.capturePipeline == RecordingCapturePipeline::appleManagedPostSession ||
           s.capturePipeline == RecordingCapturePipeline::appleManagedPCM;
}

std::filesystem::path recoveryParentFolder(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal().parent_path();
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool nonZero(const std::optional<int64_t>& counter) { return counter && *counter != 0; }

// The first result of a replay wins; later ones are refused.
class OperationGate {
public:
    bool finish(std::variant<RecordingRecoveryAECResult, std::exception_ptr> result) {
        {
            std::lock_guard guard(lock_);
            if (result_) return false;
            result_ = std::move(result);
        }
        for (auto* source : tasks_) source->cancel();
        done_.notify_all();
        return true;
    }
    void registerTasks(std::vector<platform::async::CancellationSource*> tasks) {
        bool finished;
        {
            std::lock_guard guard(lock_);
            tasks_ = std::move(tasks);
            finished = result_.has_value();
        }
        if (finished)
            for (auto* source : tasks_) source->cancel();
    }
    RecordingRecoveryAECResult wait() {
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return result_.has_value(); });
        if (auto* error = std::get_if<std::exception_ptr>(&*result_)) std::rethrow_exception(*error);
        return std::get<RecordingRecoveryAECResult>(*result_);
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::optional<std::variant<RecordingRecoveryAECResult, std::exception_ptr>> result_;
    std::vector<platform::async::CancellationSource*> tasks_;
};

bool waitOnSteadyClock(RecoveryInstant deadline, const platform::async::CancellationToken& token) {
    std::mutex m;
    std::condition_variable woken;
    bool cancelled = false;
    auto registration = token.onCancel([&] {
        std::lock_guard guard(m);
        cancelled = true;
        woken.notify_all();
    });
    std::unique_lock guard(m);
    woken.wait_until(guard, deadline, [&] { return cancelled; });
    return !cancelled;
}

}  // namespace

std::string rawValue(RecordingRecoveryAECFailure failure) { return kFailureNames[int(failure)]; }

std::optional<RecordingRecoveryAECFailure> recordingRecoveryAECFailure(const std::string& raw) {
    for (int i = 0; i < 7; ++i)
        if (raw == kFailureNames[i]) return Failure(i);
    return std::nullopt;
}

bool RecordingRecoveryAECCandidate::fileIdentitiesStillMatch() const {
    for (const auto& identity : fileIdentities)
        if (RecordingRecoveryAECFileIdentity::read(identity.url) != identity) return false;
    return true;
}

std::string recoveryEchoCancellationProfileIdentity() {
    return WebRTCAEC3TenMillisecondEngine::profileIdentifier() + " recovery-replay/1 alignment=seconds";
}

RecordingRecoveryAECResult RecordingRecoveryAECReplayer::replayWork(const RecordingSegmentMetadata& segment,
                                                                    const std::string& directory,
                                                                    const std::string& cleanedPath,
                                                                    const platform::async::CancellationToken& token) const {
    (void)directory;
    // 1. Eligibility.
    const auto& d = segment.echoCancellationDiagnostics;
    const bool managed = recoveryIsSystemManaged(segment);
    const auto outcome = segment.echoCancellationOutcome;
    const auto offset = segment.systemAudioStartOffsetFromMicrophoneSeconds;
    if (!d || d->requestedMode != Mode::active || d->recoveryStatus != Status::pending ||
        segment.echoCancellationMode != Mode::disabled ||
        !(outcome == Outcome::failed || (outcome == Outcome::deferred && managed)) ||
        segment.microphoneCaptureExpected == false || segment.systemAudioCaptureExpected == false ||
        segment.systemAudioStreamFailed == true || nonZero(segment.microphoneFailedWriteBufferCount) ||
        nonZero(segment.microphoneDroppedWriteBufferCount) || nonZero(segment.systemAudioFailedWriteBufferCount) ||
        nonZero(segment.systemAudioDroppedWriteBufferCount) || !offset || !std::isfinite(*offset))
        return Failure::unsupportedAlignment;
    const double o = *offset;

    // 2. Both sources, directly in the recording folder.
    if (!segment.rawTherapistTrackPath || !segment.therapistTrackPath ||
        *segment.rawTherapistTrackPath != *segment.therapistTrackPath ||
        *segment.rawTherapistTrackPath == segment.clientTrackPath)
        return Failure::missingSource;
    const std::string micPath = *segment.rawTherapistTrackPath, sysPath = segment.clientTrackPath;
    const auto cleanedParent = recoveryParentFolder(cleanedPath);
    if (recoveryParentFolder(micPath) != cleanedParent || recoveryParentFolder(sysPath) != cleanedParent)
        return Failure::missingSource;
    auto micIdentity = RecordingRecoveryAECFileIdentity::read(micPath);
    auto sysIdentity = RecordingRecoveryAECFileIdentity::read(sysPath);
    if (!micIdentity || !sysIdentity) return Failure::missingSource;

    // 3. Readable to the end.
    auto mic = RecordingTrackFileMetadata::readVerified(micPath);
    auto sys = RecordingTrackFileMetadata::readVerified(sysPath);
    if (!mic || !sys) {
        token.throwIfCancelled();
        return Failure::incompleteSource;
    }

    // 4. The tracks overlap by at least 10 ms.
    const double overlap = o >= 0 ? std::min(sys->durationSeconds + o, mic->durationSeconds) - o
                                  : std::min(sys->durationSeconds + o, mic->durationSeconds);
    if (!(overlap >= 0.01)) return Failure::unsupportedAlignment;

    // 5. System-managed recordings are aligned by correlation.
    std::optional<RecordingPostSessionAlignment::Result> aligned;
    std::vector<RecordingPostSessionAECInterval> intervals = segment.postSessionAECIntervals.value_or(
        std::vector<RecordingPostSessionAECInterval>{});
    if (managed) {
        aligned = alignment.align(micPath, sysPath, intervals, mic->durationSeconds, o, token);
        if (!aligned) return Failure::unsupportedAlignment;
    }

    // 6. The engine.
    token.throwIfCancelled();
    std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine> engine;
    try {
        engine = makeEngine ? makeEngine() : std::make_unique<WebRTCAEC3TenMillisecondEngine>();
    } catch (const std::exception&) {
        return Failure::engineFailure;
    }
    if (!engine) return Failure::engineFailure;
    token.throwIfCancelled();

    // 7-8. One final pass of the processor.
    RemoteEchoCancellationConfiguration configuration;
    configuration.renderURL = sysPath;
    configuration.captureURL = micPath;
    configuration.cleanedCaptureURL = cleanedPath;
    configuration.renderStartSecondsRelativeToCapture = o - (aligned ? aligned->referenceAdvanceSeconds : 0.0);
    if (managed) configuration.postSessionAECIntervals = intervals;
    const RecordingCommittedAudioExtent render{sys->frameCount, sys->sampleRate};
    const RecordingCommittedAudioExtent capture{mic->frameCount, mic->sampleRate};
    RemoteEchoCancellationIncrementalProcessor processor(
        configuration, std::move(engine), [render] { return std::optional(render); },
        [capture] { return std::optional(capture); }, {}, token);
    const RemoteEchoCancellationProcessorSnapshot snapshot = processor.processAvailableAudio(true);

    // 9. The sources did not change meanwhile.
    token.throwIfCancelled();
    if (RecordingRecoveryAECFileIdentity::read(micPath) != micIdentity ||
        RecordingRecoveryAECFileIdentity::read(sysPath) != sysIdentity)
        return Failure::sourceChanged;

    // 10. A whole, readable cleaned file.
    auto cleaned = RecordingTrackFileMetadata::readVerified(cleanedPath);
    auto cleanedIdentity = RecordingRecoveryAECFileIdentity::read(cleanedPath);
    if (snapshot.acceptedCleanedCaptureURL() != cleanedPath ||
        snapshot.outputFrameCount != canonicalFrameCount(mic->frameCount, mic->sampleRate) || !cleaned ||
        cleaned->frameCount != snapshot.outputFrameCount || cleaned->sampleRate != 16000 || cleaned->channelCount != 1 ||
        !cleanedIdentity)
        return Failure::invalidOutput;

    // 11.
    token.throwIfCancelled();
    RecordingRecoveryAECCandidate candidate;
    candidate.url = cleanedPath;
    candidate.metadata = {cleaned->durationSeconds, snapshot.outputFrameCount, 16000.0, 1};
    candidate.snapshot = snapshot;
    candidate.fileIdentities = {*micIdentity, *sysIdentity, *cleanedIdentity};
    candidate.postSessionAlignment = aligned;
    return candidate;
}

RecordingRecoveryAECResult RecordingRecoveryAECReplayer::replay(const RecordingSegmentMetadata& segment,
                                                                const std::string& directory, RecoveryInstant deadline,
                                                                const platform::async::CancellationToken& token) const {
    const std::string cleaned =
        (std::filesystem::path(directory) / ("aec-replay-" + platform::foundation::UUID::random().uuidString() + ".caf"))
            .string();
    OperationGate gate;
    platform::async::CancellationSource workCancel, deadlineCancel;
    auto callerCancel = token.onCancel([&] { gate.finish(std::make_exception_ptr(platform::async::CancellationError())); });

    std::thread worker([&] {
        try {
            if (workCancel.isCancelled()) throw platform::async::CancellationError();
            RecordingRecoveryAECResult result =
                work ? work(segment, directory, cleaned, workCancel.token()) : replayWork(segment, directory, cleaned, workCancel.token());
            if (std::holds_alternative<RecordingRecoveryAECFailure>(result)) {
                removeQuietly(cleaned);
                gate.finish(result);
            } else if (!gate.finish(result)) {
                removeQuietly(cleaned);  // lost the race with the deadline or the caller
            }
        } catch (...) {
            removeQuietly(cleaned);
            gate.finish(std::current_exception());
        }
    });
    std::thread deadlineWaiter([&] {
        bool reached = waitUntil ? waitUntil(deadline, deadlineCancel.token())
                                 : waitOnSteadyClock(deadline, deadlineCancel.token());
        if (reached) gate.finish(RecordingRecoveryAECResult(Failure::timedOut));
    });
    gate.registerTasks({&workCancel, &deadlineCancel});

    std::optional<RecordingRecoveryAECResult> result;
    std::exception_ptr error;
    try {
        result = gate.wait();
    } catch (...) {
        error = std::current_exception();
    }
    workCancel.cancel();
    deadlineCancel.cancel();
    worker.join();
    deadlineWaiter.join();
    callerCancel.remove();
    if (error) std::rethrow_exception(error);
    if (token.isCancelled()) {
        if (std::holds_alternative<RecordingRecoveryAECCandidate>(*result)) removeQuietly(cleaned);
        throw platform::async::CancellationError();
    }
    return *result;
}

bool RecordingRecoveryAEC::isRequired(const Segments& segments) {
    for (const auto& s : segments)
        if (s.echoCancellationDiagnostics && (s.echoCancellationDiagnostics->recoveryStatus == Status::pending ||
                                              s.echoCancellationDiagnostics->transcriptionCheckpointResetPending == true))
            return true;
    return false;
}

std::chrono::nanoseconds RecordingRecoveryAEC::segmentTimeout(const RecordingSegmentMetadata& segment) {
    double seconds = 600;
    if (auto d = segment.rawTherapistDurationSeconds; d && *d > 0 && std::isfinite(*d))
        seconds = std::min(std::max(0.3 * *d + 15, 30.0), 600.0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

void RecordingRecoveryAEC::writeResult(RecordingSegmentMetadata& segment, const RecordingRecoveryAECResult& result) {
    RecordingEchoCancellationDiagnostics d = segment.echoCancellationDiagnostics.value_or(RecordingEchoCancellationDiagnostics{});
    if (auto* failure = std::get_if<RecordingRecoveryAECFailure>(&result)) {
        if (segment.echoCancellationOutcome == Outcome::deferred) segment.echoCancellationOutcome = Outcome::bypassed;
        d.recoveryStatus = Status::rawFallback;
        d.failureReason = "recovery_aec:" + rawValue(*failure);
        segment.echoCancellationDiagnostics = d;
        return;
    }
    const auto& c = std::get<RecordingRecoveryAECCandidate>(result);
    segment.therapistTrackPath = c.url;
    segment.enhancedTherapistTrackPath = c.url;
    segment.therapistDurationSeconds = c.metadata.durationSeconds;
    segment.therapistFrameCount = c.metadata.frameCount;
    segment.echoCancellationMode = Mode::active;
    segment.echoCancellationOutcome = Outcome::processed;
    segment.echoCancellationProfileID = recoveryEchoCancellationProfileIdentity();
    if (c.postSessionAlignment) {
        segment.postSessionReferenceAdvanceSeconds = c.postSessionAlignment->referenceAdvanceSeconds;
        segment.postSessionAlignmentAnchorCount = c.postSessionAlignment->anchorCount;
    } else {
        segment.postSessionReferenceAdvanceSeconds.reset();
        segment.postSessionAlignmentAnchorCount.reset();
    }
    d.recoveryStatus = Status::restored;
    d.failureReason.reset();
    d.processedFrameCount = std::min(160 * c.snapshot.processedTenMillisecondFrameCount, c.snapshot.outputFrameCount);
    d.bypassedFrameCount = c.snapshot.outputFrameCount - d.processedFrameCount;
    d.missingRenderFrameCount = 160 * c.snapshot.zeroReferenceTenMillisecondFrameCount;
    d.processingDurationSeconds = c.snapshot.processingDurationSeconds;
    d.transcriptionCheckpointResetPending = true;
    segment.echoCancellationDiagnostics = d;
}

void RecordingRecoveryAEC::applyPendingCheckpointResets(Segments& segments, const std::function<void()>& ensureCurrent,
                                                        const std::function<void()>& resetTranscriptionCheckpoint,
                                                        const std::function<void(const Segments&)>& persistSegments) {
    auto pending = [](const RecordingSegmentMetadata& s) {
        return s.echoCancellationDiagnostics && s.echoCancellationDiagnostics->transcriptionCheckpointResetPending == true;
    };
    if (std::none_of(segments.begin(), segments.end(), pending)) return;
    ensureCurrent();
    resetTranscriptionCheckpoint();
    Segments changed = segments;
    for (auto& s : changed)
        if (pending(s)) s.echoCancellationDiagnostics->transcriptionCheckpointResetPending = false;
    persistSegments(changed);
    segments = std::move(changed);
}

RecordingRecoveryAEC::Segments RecordingRecoveryAEC::recoverPendingSegments(
    Segments segments, const std::string& recordingDirectory, const std::function<void()>& ensureCurrent,
    const std::function<void(const Segments&)>& persistSegments,
    const std::function<void()>& resetTranscriptionCheckpoint, const platform::async::CancellationToken& token) const {
    const RecoveryInstant overall = now() + maximumDuration;
    token.throwIfCancelled();
    ensureCurrent();
    applyPendingCheckpointResets(segments, ensureCurrent, resetTranscriptionCheckpoint, persistSegments);
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& diagnostics = segments[i].echoCancellationDiagnostics;
        if (!diagnostics || diagnostics->recoveryStatus != Status::pending) continue;
        token.throwIfCancelled();
        ensureCurrent();
        const RecoveryInstant segmentDeadline = std::min(now() + segmentTimeout(segments[i]), overall);
        RecordingRecoveryAECResult result = Failure::timedOut;
        if (now() < segmentDeadline) {
            if (replay) {
                result = replay(segments[i], recordingDirectory, segmentDeadline, token);
            } else {
                RecordingRecoveryAECReplayer replayer;
                result = replayer.replay(segments[i], recordingDirectory, segmentDeadline, token);
            }
        }
        std::optional<std::string> fileToRemove;
        if (auto* c = std::get_if<RecordingRecoveryAECCandidate>(&result)) fileToRemove = c->url;
        try {
            token.throwIfCancelled();
            ensureCurrent();
            if (auto* c = std::get_if<RecordingRecoveryAECCandidate>(&result); c && !c->fileIdentitiesStillMatch())
                result = Failure::sourceChanged;
            Segments changed = segments;
            writeResult(changed[i], result);
            persistSegments(changed);
            segments = std::move(changed);
            if (std::holds_alternative<RecordingRecoveryAECCandidate>(result)) fileToRemove.reset();
            applyPendingCheckpointResets(segments, ensureCurrent, resetTranscriptionCheckpoint, persistSegments);
        } catch (...) {
            if (fileToRemove) removeQuietly(*fileToRemove);
            throw;
        }
        if (fileToRemove) removeQuietly(*fileToRemove);
    }
    return segments;
}

std::optional<std::string> RecordingRecoveryAEC::echoReductionWarningLine(const Segments& segments) {
    for (const auto& s : segments) {
        if (!s.echoCancellationDiagnostics) continue;
        const auto& d = *s.echoCancellationDiagnostics;
        const bool closedEarly =
            d.failureReason == "Velnor closed before echo cancellation finalized; raw microphone audio was selected "
                               "for safe recovery." ||
            d.failureReason == "Velnor closed before the recording start was committed; raw microphone audio was "
                               "selected for safe recovery.";
        if (d.recoveryStatus == Status::rawFallback || (d.requestedMode == Mode::active && closedEarly))
            return "[Velnor recording warning: Echo reduction could not be applied to part of this recording. The "
                   "original audio was transcribed, so some speech may appear under both speakers.]";
    }
    return std::nullopt;
}

}  // namespace velnor::capture
