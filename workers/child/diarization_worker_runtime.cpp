#include "workers/child/diarization_worker_runtime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/crypto/sha256.h"

namespace velnor {

using platform::foundation::UUID;
using Code = DiarizationWorkerFailureCode;
using Phase = DiarizationWorkerFailurePhase;
using Retry = DiarizationWorkerRetryDisposition;
using State = DiarizationWorkerState;

namespace {

constexpr const char* kInternalFailureMessage = "The diarization worker encountered an internal failure.";
constexpr uint64_t kScoresDigestBlock = 262144;

[[noreturn]] void fail(Code code, Phase phase, Retry retry, const char* message) {
    throw makeDiarizationFailure(code, phase, retry, message);
}

DiarizationWorkerTelemetry emptyTelemetry() { return DiarizationWorkerTelemetry{}; }


std::string lowercased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int thermalRank(DiarizationWorkerThermalState state) {
    switch (state) {
        case DiarizationWorkerThermalState::nominal: return 0;
        case DiarizationWorkerThermalState::fair: return 1;
        case DiarizationWorkerThermalState::serious: return 2;
        case DiarizationWorkerThermalState::critical: return 3;
        case DiarizationWorkerThermalState::unknown: return 1;
    }
    return 1;
}

DiarizationWorkerWatchdogPhase watchdogPhase(DiarizationWorkerResourceViolation violation) {
    switch (violation) {
        case DiarizationWorkerResourceViolation::memory: return DiarizationWorkerWatchdogPhase::memory;
        case DiarizationWorkerResourceViolation::systemMemoryPressure:
            return DiarizationWorkerWatchdogPhase::systemMemoryPressure;
        case DiarizationWorkerResourceViolation::memorySampleUnavailable:
            return DiarizationWorkerWatchdogPhase::memorySampleUnavailable;
        case DiarizationWorkerResourceViolation::thermal: return DiarizationWorkerWatchdogPhase::thermal;
    }
    return DiarizationWorkerWatchdogPhase::memory;
}

std::string scoresDigest(const std::vector<float>& scores) {
    platform::crypto::SHA256 hash;
    std::vector<uint8_t> block;
    for (uint64_t start = 0; start < scores.size(); start += kScoresDigestBlock) {
        const uint64_t end = std::min<uint64_t>(scores.size(), start + kScoresDigestBlock);
        block.resize((end - start) * 4);
        for (uint64_t i = start; i < end; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(scores[i]);
            uint8_t* out = block.data() + (i - start) * 4;
            out[0] = uint8_t(bits);
            out[1] = uint8_t(bits >> 8);
            out[2] = uint8_t(bits >> 16);
            out[3] = uint8_t(bits >> 24);
        }
        hash.update(block);
    }
    return platform::crypto::hex(hash.finalize());
}

}  // namespace

DiarizationWorkerRuntime::DiarizationWorkerRuntime(Dependencies dependencies)
    : generationID_(dependencies.generationID),
      processIdentifier_(dependencies.processIdentifier),
      engineFactory_(std::move(dependencies.engineFactory)),
      watchdog_(std::move(dependencies.watchdog)),
      resourceSampler_(dependencies.resourceSampler ? std::move(dependencies.resourceSampler)
                                                    : DiarizationWorkerResourceMonitor::Sampler(sampleProcessResources)),
      clock_(dependencies.clock ? std::move(dependencies.clock) : platform::foundation::SystemClock::shared()),
      loweredMemoryCeilingBytes_(dependencies.loweredMemoryCeilingBytes),
      loweredTotalSeconds_(dependencies.loweredTotalSeconds),
      loweredNoProgressSeconds_(dependencies.loweredNoProgressSeconds),
      testTimeFactor_(dependencies.testTimeFactor >= 1 ? dependencies.testTimeFactor : 1),
      logger_(kDiarizationWorkerLogSubsystem, "Runtime") {}

DiarizationWorkerRuntime::~DiarizationWorkerRuntime() {
    if (resourceMonitor_) resourceMonitor_->stop();
}

DiarizationWorkerRuntime::Duration DiarizationWorkerRuntime::now() const { return clock_->monotonic(); }

double DiarizationWorkerRuntime::secondsSince(Duration start) const {
    return std::chrono::duration<double>(now() - start).count();
}

DiarizationWorkerRuntime::Snapshot DiarizationWorkerRuntime::snapshot() const {
    std::lock_guard guard(mu_);
    Snapshot snapshot;
    snapshot.state = state_;
    snapshot.isModelLoaded = engine_ != nullptr;
    if (activeSession_) {
        snapshot.activeSession = activeSession_->identity;
        snapshot.acceptedSampleCount = activeSession_->acceptedSampleCount;
        snapshot.nextSequenceNumber = activeSession_->nextSequenceNumber;
    }
    return snapshot;
}

DiarizationWorkerHandshakeReply DiarizationWorkerRuntime::handshake(const DiarizationWorkerHandshakeRequest& request) {
    std::lock_guard guard(mu_);
    DiarizationWorkerHandshakeReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = generationID_;
    reply.processIdentifier = processIdentifier_;
    reply.model = DiarizationWorkerModelIdentity::pinned();
    auto refuse = [&](Code code, const char* message) {
        reply.failure = DiarizationWorkerFailure{code, Phase::protocolHandshake, Retry::doNotRetry, message};
    };
    if (request.protocolVersion != kDiarizationWorkerProtocolVersion) {
        refuse(Code::unsupportedProtocolVersion, "The app and diarization worker use incompatible protocols.");
    } else if (revokedConnectionBindingIDs_.contains(request.connectionBindingID)) {
        refuse(Code::clientIdentityMismatch, "The connection binding has already been invalidated.");
    } else if (auto it = activeConnectionBindings_.find(request.connectionBindingID);
               it != activeConnectionBindings_.end() && !(it->second == request.clientInstanceID)) {
        refuse(Code::clientIdentityMismatch, "The connection binding belongs to another client.");
    } else {
        activeConnectionBindings_[request.connectionBindingID] = request.clientInstanceID;
    }
    reply.state = state_;
    return reply;
}

void DiarizationWorkerRuntime::validateEnvelope(const Guard&, const DiarizationWorkerRequestEnvelope& envelope) const {
    if (envelope.protocolVersion != kDiarizationWorkerProtocolVersion)
        fail(Code::unsupportedProtocolVersion, Phase::requestValidation, Retry::doNotRetry,
             "The app and diarization worker use incompatible protocols.");
    const auto it = activeConnectionBindings_.find(envelope.connectionBindingID);
    if (it == activeConnectionBindings_.end() || !(it->second == envelope.clientInstanceID))
        fail(Code::clientIdentityMismatch, Phase::requestValidation, Retry::doNotRetry,
             "The worker connection is not bound to this client.");
    if (!(envelope.expectedWorkerGenerationID == generationID_))
        fail(Code::workerGenerationMismatch, Phase::workerLifecycle, Retry::retryAfterConfirmedWorkerRestart,
             "The request targets another worker generation.");
}

void DiarizationWorkerRuntime::validateActiveAttempt(const Guard&,
                                                     const DiarizationWorkerSessionIdentity& identity) const {
    if (!activeSession_ || !(activeSession_->identity == identity))
        fail(Code::sessionIdentityMismatch, Phase::sessionLifecycle, Retry::doNotRetry,
             "The request does not identify the active diarization attempt.");
}

bool DiarizationWorkerRuntime::isBusy(const Guard&) const {
    return state_ == State::loading || state_ == State::appending || state_ == State::finalizing ||
           state_ == State::resetting;
}

void DiarizationWorkerRuntime::checkAdmission(const DiarizationWorkerSafeguardPolicy& policy) const {
    const DiarizationWorkerProcessResourceSnapshot sample = resourceSampler_();
    auto refuseHeat = [] {
        fail(Code::thermalHeadroomUnavailable, Phase::resourceSafeguard, Retry::retryAfterConfirmedWorkerRestart,
             "The machine is too thermally constrained to begin diarization.");
    };
    if (sample.thermalState == DiarizationWorkerThermalState::unknown) refuseHeat();
    if (policy.maximumThermalState != DiarizationWorkerThermalState::critical &&
        thermalRank(sample.thermalState) > thermalRank(policy.maximumThermalState))
        refuseHeat();
    const uint64_t footprint = sample.physicalFootprintBytes.value_or(sample.residentBytes);
    if ((sample.memoryPressureLevel && *sample.memoryPressureLevel == 4) ||
        footprint > policy.maximumPhysicalFootprintBytes)
        fail(Code::memoryLimitExceeded, Phase::resourceSafeguard, Retry::retryAfterConfirmedWorkerRestart,
             "The worker does not have sufficient memory headroom.");
}

DiarizationWorkerCoverage DiarizationWorkerRuntime::coverage(const ActiveSession& session) const {
    DiarizationWorkerCoverage coverage;
    coverage.acceptedSampleCount = session.acceptedSampleCount;
    coverage.nextSequenceNumber = session.nextSequenceNumber;
    coverage.centeredMelFrameCount = centeredFrameCount(session.acceptedSampleCount).value_or(0);
    coverage.finalizedOutputFrameCount = session.finalizedOutputFrameCount;
    coverage.tentativeOutputFrameCount = 0;
    return coverage;
}

DiarizationWorkerTelemetry DiarizationWorkerRuntime::telemetry(
    const Guard&, const ActiveSession& session,
    const std::optional<DiarizationWorkerResourceSummary>& resources) const {
    DiarizationWorkerTelemetry telemetry;
    telemetry.modelLoadSeconds = modelLoadSeconds_;
    telemetry.cumulativeInferenceSeconds = session.cumulativeInferenceSeconds;
    telemetry.finalizationSeconds = session.finalizationSeconds;
    telemetry.sessionWorkerSeconds = secondsSince(session.startedAt);
    if (resources) {
        telemetry.peakResidentBytes = resources->peakResidentBytes;
        telemetry.peakPhysicalFootprintBytes = resources->peakPhysicalFootprintBytes;
        telemetry.worstThermalState = resources->worstThermalState;
    } else if (resourceMonitor_) {
        const auto summary = resourceMonitor_->summary();
        telemetry.peakResidentBytes = summary.peakResidentBytes;
        telemetry.peakPhysicalFootprintBytes = summary.peakPhysicalFootprintBytes;
        telemetry.worstThermalState = summary.worstThermalState;
    } else {
        const auto sample = resourceSampler_();
        telemetry.peakResidentBytes = sample.residentBytes;
        telemetry.peakPhysicalFootprintBytes = sample.physicalFootprintBytes;
        telemetry.worstThermalState = sample.thermalState;
    }
    return telemetry;
}

DiarizationWorkerSessionReply DiarizationWorkerRuntime::successReply(
    const Guard& guard, const DiarizationWorkerRequestEnvelope& envelope,
    const DiarizationWorkerSessionIdentity& session) const {
    DiarizationWorkerSessionReply reply;
    reply.requestID = envelope.requestID;
    reply.clientInstanceID = envelope.clientInstanceID;
    reply.connectionBindingID = envelope.connectionBindingID;
    reply.workerGenerationID = generationID_;
    reply.processIdentifier = processIdentifier_;
    reply.session = session;
    reply.state = state_;
    if (activeSession_) {
        reply.coverage = coverage(*activeSession_);
        reply.telemetry = telemetry(guard, *activeSession_, std::nullopt);
    }
    return reply;
}

DiarizationWorkerSessionReply DiarizationWorkerRuntime::failureReply(
    const Guard& guard, const DiarizationWorkerRequestEnvelope& envelope,
    const DiarizationWorkerSessionIdentity& session, const DiarizationWorkerFailure& failure) {
    logger_.error("Diarization operation failed request={} code={}", platform::log::pub(envelope.requestID.uuidString()),
                  platform::log::pub(std::string(rawValueOf(failure.code))));
    DiarizationWorkerSessionReply reply;
    reply.requestID = envelope.requestID;
    reply.clientInstanceID = envelope.clientInstanceID;
    reply.connectionBindingID = envelope.connectionBindingID;
    reply.workerGenerationID = generationID_;
    reply.processIdentifier = processIdentifier_;
    reply.session = session;
    reply.state = state_;
    if (activeSession_) {
        reply.coverage = coverage(*activeSession_);
        reply.telemetry = telemetry(guard, *activeSession_, std::nullopt);
    } else {
        reply.telemetry = emptyTelemetry();
    }
    reply.failure = failure;
    return reply;
}

std::shared_ptr<DiarizationWorkerResourceMonitor> DiarizationWorkerRuntime::makeMonitor(
    const DiarizationWorkerSafeguardPolicy& policy, const UUID& requestID) const {
    std::weak_ptr<DiarizationWorkerWatchdog> watchdog = watchdog_;
    DiarizationWorkerSafeguardPolicy effective = policy;
    if (loweredMemoryCeilingBytes_)
        effective.maximumPhysicalFootprintBytes =
            std::min(effective.maximumPhysicalFootprintBytes, *loweredMemoryCeilingBytes_);
    return DiarizationWorkerResourceMonitor::make(
        effective, resourceSampler_,
        [watchdog, requestID](DiarizationWorkerResourceViolation violation) {
            if (auto strong = watchdog.lock()) strong->terminateImmediately(watchdogPhase(violation), requestID);
        },
        clock_);
}

UUID DiarizationWorkerRuntime::arm(const UUID& requestID, const DiarizationWorkerSafeguardPolicy& policy) {
    double total = policy.totalHardTimeoutSeconds * testTimeFactor_;
    double noProgress = policy.noProgressHardTimeoutSeconds * testTimeFactor_;
    if (loweredTotalSeconds_) total = std::min(total, *loweredTotalSeconds_);
    if (loweredNoProgressSeconds_) noProgress = std::min(noProgress, *loweredNoProgressSeconds_);
    return watchdog_->arm(requestID, total, noProgress);
}

void DiarizationWorkerRuntime::dropMonitor(const Guard&) {
    if (resourceMonitor_) resourceMonitor_->stop();
    resourceMonitor_.reset();
}

void DiarizationWorkerRuntime::startAcceptingAudio(const Guard&, const ActiveSession& session) {
    activeSession_ = session;
    finalizedSession_.reset();
    state_ = State::acceptingAudio;
    activeRequestID_.reset();
}

// An exception nobody planned for may leave the lock released and the
// monitor running; both are put right before the failure goes back.
DiarizationWorkerSessionReply DiarizationWorkerRuntime::unexpectedFailureReply(
    Guard& guard, const DiarizationWorkerRequestEnvelope& envelope, const DiarizationWorkerSessionIdentity& session,
    bool monitorStarted, DiarizationWorkerFailurePhase phase) {
    if (!guard.owns_lock()) guard.lock();
    activeRequestID_.reset();
    if (monitorStarted) dropMonitor(guard);
    return failureReply(guard, envelope, session,
                        {Code::internalFailure, phase, Retry::retryAfterConfirmedWorkerRestart,
                         kInternalFailureMessage});
}

// ------------------------------------------------------------------ begin

DiarizationWorkerSessionReply DiarizationWorkerRuntime::beginSession(
    const DiarizationWorkerBeginSessionRequest& request) {
    Guard guard(mu_);
    bool monitorStarted = false;
    try {
        validateEnvelope(guard, request.envelope);
        if (!(request.configuration == DiarizationWorkerConfiguration::pinned()))
            fail(Code::invalidConfiguration, Phase::requestValidation, Retry::doNotRetry,
                 "The session does not use Velnor's pinned Nemotron profile.");
        if (!(request.safeguards == DiarizationWorkerSafeguardPolicy::pinned()))
            fail(Code::invalidSafeguards, Phase::requestValidation, Retry::doNotRetry,
                 "The diarization safeguards are outside supported bounds.");
        if (!std::isfinite(request.timelineOffsetSeconds) || request.timelineOffsetSeconds < 0)
            fail(Code::invalidConfiguration, Phase::requestValidation, Retry::doNotRetry,
                 "The diarization timeline offset is invalid.");
        if (isBusy(guard))
            fail(Code::operationInProgress, Phase::sessionLifecycle, Retry::doNotRetry,
                 "Another diarization operation is in progress.");
        if (activeSession_ && state_ != State::finalized && state_ != State::aborted)
            fail(Code::sessionAlreadyActive, Phase::sessionLifecycle, Retry::doNotRetry,
                 "The worker already has an active diarization session.");
        checkAdmission(request.safeguards);

        const Duration startedAt = now();
        dropMonitor(guard);
        resourceMonitor_ = makeMonitor(request.safeguards, request.envelope.requestID);
        auto monitor = resourceMonitor_;
        monitorStarted = true;
        guard.unlock();
        monitor->start();  // a breach present now ends the process before any work
        guard.lock();
        activeRequestID_ = request.envelope.requestID;
        const bool hasEngine = engine_ != nullptr;
        state_ = hasEngine ? State::resetting : State::loading;
        const UUID token = arm(request.envelope.requestID, request.safeguards);
        const Duration preparationStart = now();
        bool inTime = true;
        if (hasEngine) {
            watchdog_->startNoProgress(token);
            DiarizationWorkerInferenceEngine* engine = engine_.get();
            guard.unlock();
            engine->reset();
            guard.lock();
            watchdog_->progress(token, 1, 1);
            inTime = watchdog_->disarm(token);
        } else {
            std::unique_ptr<DiarizationWorkerInferenceEngine> built;
            guard.unlock();
            try {
                built = engineFactory_ ? engineFactory_(request.configuration) : nullptr;
                if (!built) throw DiarizationWorkerLoaderError(DiarizationWorkerLoaderError::Kind::modelUnavailable);
            } catch (const std::exception& error) {
                guard.lock();
                watchdog_->disarm(token);
                state_ = State::failed;
                activeRequestID_.reset();
                dropMonitor(guard);
                const auto* loaderError = dynamic_cast<const DiarizationWorkerLoaderError*>(&error);
                // The sentence stays the same for every cause; what is missing or
                // wrong, and where, follows it so the user can mend the folder.
                const std::string detail = loaderError ? loaderError->detail() : std::string(error.what());
                logger_.error("Diarization model load failed request={} error={}",
                              platform::log::pub(request.envelope.requestID.uuidString()), platform::log::pub(detail));
                const DiarizationWorkerFailure failure =
                    loaderError ? DiarizationWorkerFailure{Code::modelUnavailable, Phase::modelLoad, Retry::doNotRetry,
                                                           "The bundled Nemotron model is unavailable or incompatible." +
                                                               (detail.empty() ? std::string() : " " + detail)}
                                : DiarizationWorkerFailure{Code::modelLoadFailed, Phase::modelLoad,
                                                           Retry::retryAfterConfirmedWorkerRestart,
                                                           "The Nemotron model could not be loaded."};
                return failureReply(guard, request.envelope, request.session, failure);
            }
            guard.lock();
            engine_ = std::move(built);
            modelLoadSeconds_ = secondsSince(preparationStart);
            inTime = watchdog_->disarm(token);
        }
        if (!inTime) {
            state_ = State::failed;
            activeRequestID_.reset();
            dropMonitor(guard);
            fail(Code::hardDeadlineExceeded, Phase::resourceSafeguard, Retry::retryAfterConfirmedWorkerRestart,
                 "The diarization worker exceeded its model preparation deadline.");
        }
        ActiveSession session;
        session.identity = request.session;
        session.timelineOffsetSeconds = request.timelineOffsetSeconds == 0 ? 0 : request.timelineOffsetSeconds;
        session.configuration = request.configuration;
        session.safeguards = request.safeguards;
        session.startedAt = startedAt;
        startAcceptingAudio(guard, session);
        return successReply(guard, request.envelope, request.session);
    } catch (const DiarizationWorkerRuntimeFailure& failure) {
        if (!guard.owns_lock()) guard.lock();
        activeRequestID_.reset();
        return failureReply(guard, request.envelope, request.session, failure.failure);
    } catch (const std::exception&) {
        return unexpectedFailureReply(guard, request.envelope, request.session, monitorStarted, Phase::modelLoad);
    }
}

// ----------------------------------------------------------------- append

DiarizationWorkerSessionReply DiarizationWorkerRuntime::appendPCM(const DiarizationWorkerAppendPCMRequest& request,
                                                                  std::span<const uint8_t> pcm) {
    Guard guard(mu_);
    try {
        validateEnvelope(guard, request.envelope);
        validateActiveAttempt(guard, request.session);
        if (state_ != State::acceptingAudio)
            fail(isBusy(guard) ? Code::operationInProgress : Code::sessionIdentityMismatch, Phase::sessionLifecycle,
                 state_ == State::failed ? Retry::resetAndReplay : Retry::doNotRetry,
                 "The diarization session is not accepting audio.");
        if (!activeSession_ || !engine_)
            fail(Code::sessionIdentityMismatch, Phase::sessionLifecycle, Retry::resetAndReplay,
                 "No initialized diarization session is active.");
        ActiveSession& session = *activeSession_;
        auto failPCM = [&](Code code, const char* message) {
            state_ = State::failed;
            fail(code, Phase::audioValidation, Retry::resetAndReplay, message);
        };
        const std::string digest = lowercased(request.pcmDigestSHA256);
        if (!isLowercaseSHA256Hex(digest)) failPCM(Code::invalidPCM, "The PCM chunk digest is malformed.");
        if (session.lastAppend && session.lastAppend->sequenceNumber == request.sequenceNumber &&
            session.lastAppend->sampleStart == request.sampleStart &&
            session.lastAppend->sampleCount == request.sampleCount && session.lastAppend->digestSHA256 == digest) {
            if (platform::crypto::sha256Hex(pcm) != digest)
                failPCM(Code::pcmDigestMismatch, "The repeated PCM chunk does not match its prior delivery.");
            return successReply(guard, request.envelope, session.identity);  // already processed
        }
        if (request.sequenceNumber != session.nextSequenceNumber)
            failPCM(Code::appendSequenceMismatch, "The PCM sequence is discontinuous; reset and replay are required.");
        if (request.sampleStart != session.acceptedSampleCount)
            failPCM(Code::appendSampleStartMismatch,
                    "The PCM sample range is discontinuous; reset and replay are required.");
        if (request.sampleCount < 1 || request.sampleCount > kDiarizationMaximumChunkSamples ||
            request.sampleStart > kDiarizationMaximumAttemptSamples - request.sampleCount ||
            pcm.size() != uint64_t(request.sampleCount) * 4)
            failPCM(Code::invalidPCM, "The PCM chunk dimensions are invalid or exceed worker bounds.");
        if (platform::crypto::sha256Hex(pcm) != digest)
            failPCM(Code::pcmDigestMismatch, "The PCM chunk does not match its declared digest.");
        std::vector<float> samples;
        try {
            samples = decodeFloat32PCM(pcm, request.sampleCount);
        } catch (const DiarizationWorkerRuntimeFailure&) {
            failPCM(Code::invalidPCM, "The PCM payload contains an invalid sample.");
        }

        state_ = State::appending;
        activeRequestID_ = request.envelope.requestID;
        const UUID token = arm(request.envelope.requestID, session.safeguards);
        const Duration start = now();
        watchdog_->startNoProgress(token);
        DiarizationWorkerInferenceEngine* engine = engine_.get();
        guard.unlock();
        uint64_t frames = 0;
        try {
            frames = engine->append(samples);
        } catch (const std::exception&) {
            guard.lock();
            watchdog_->disarm(token);
            state_ = State::failed;
            fail(Code::processingFailed, Phase::audioValidation, Retry::resetAndReplay,
                 "Nemotron could not process the canonical PCM chunk.");
        }
        guard.lock();
        watchdog_->progress(token, request.sampleCount, request.sampleCount);
        if (!watchdog_->disarm(token)) {
            state_ = State::failed;
            fail(Code::hardDeadlineExceeded, Phase::resourceSafeguard, Retry::retryAfterConfirmedWorkerRestart,
                 "Nemotron exceeded the append processing deadline.");
        }
        ActiveSession& updated = *activeSession_;
        updated.acceptedSampleCount = request.sampleStart + request.sampleCount;
        updated.nextSequenceNumber = request.sequenceNumber + 1;
        updated.finalizedOutputFrameCount = frames;
        updated.cumulativeInferenceSeconds += secondsSince(start);
        updated.lastAppend = AppendReceipt{request.sequenceNumber, request.sampleStart, request.sampleCount, digest};
        state_ = State::acceptingAudio;
        activeRequestID_.reset();
        return successReply(guard, request.envelope, updated.identity);
    } catch (const DiarizationWorkerRuntimeFailure& failure) {
        if (!guard.owns_lock()) guard.lock();
        activeRequestID_.reset();
        return failureReply(guard, request.envelope, request.session, failure.failure);
    } catch (const std::exception&) {
        return unexpectedFailureReply(guard, request.envelope, request.session, false, Phase::processing);
    }
}

// ---------------------------------------------------------- finalisation

DiarizationWorkerSessionReply DiarizationWorkerRuntime::finalizeSession(
    const DiarizationWorkerFinalizeSessionRequest& request) {
    Guard guard(mu_);
    try {
        validateEnvelope(guard, request.envelope);
        if (finalizedSession_ && finalizedSession_->identity == request.session) {
            if (finalizedSession_->authoritativeSampleCount != request.authoritativeSampleCount)
                fail(Code::authoritativeSampleCountMismatch, Phase::audioValidation, Retry::doNotRetry,
                     "A finalized session cannot be reopened with another sample count.");
            DiarizationWorkerSessionReply reply = successReply(guard, request.envelope, finalizedSession_->identity);
            reply.coverage = finalizedSession_->coverage;
            reply.telemetry = finalizedSession_->telemetry;
            reply.confidenceDescriptor = finalizedSession_->descriptor;
            return reply;
        }
        validateActiveAttempt(guard, request.session);
        if (state_ != State::acceptingAudio || !activeSession_ || !engine_)
            fail(isBusy(guard) ? Code::operationInProgress : Code::sessionIdentityMismatch, Phase::sessionLifecycle,
                 state_ == State::failed ? Retry::resetAndReplay : Retry::doNotRetry,
                 "The diarization session cannot be finalized in its current state.");
        const uint64_t sampleCount = request.authoritativeSampleCount;
        if (sampleCount == 0 || sampleCount != activeSession_->acceptedSampleCount) {
            state_ = State::failed;
            fail(Code::authoritativeSampleCountMismatch, Phase::audioValidation, Retry::resetAndReplay,
                 "The authoritative recording length does not match accepted PCM coverage.");
        }
        state_ = State::finalizing;
        activeRequestID_ = request.envelope.requestID;
        const auto& safeguards = activeSession_->safeguards;
        const UUID token = arm(request.envelope.requestID, safeguards);
        const Duration start = now();
        watchdog_->startNoProgress(token);
        DiarizationWorkerInferenceEngine* engine = engine_.get();
        guard.unlock();
        DiarizationWorkerInferenceEngine::Finished finished;
        try {
            finished = engine->finish();
        } catch (const std::exception&) {
            guard.lock();
            watchdog_->disarm(token);
            state_ = State::failed;
            fail(Code::processingFailed, Phase::finalization, Retry::resetAndReplay,
                 "Nemotron could not finalize the session tail.");
        }
        guard.lock();
        const uint64_t expected = *centeredFrameCount(sampleCount);
        watchdog_->progress(token, int64_t(std::min(expected, finished.frameCount)), int64_t(expected));
        if (!watchdog_->disarm(token)) {
            state_ = State::failed;
            fail(Code::hardDeadlineExceeded, Phase::resourceSafeguard, Retry::retryAfterConfirmedWorkerRestart,
                 "Nemotron exceeded the finalization deadline.");
        }
        const double elapsed = secondsSince(start);
        ActiveSession working = *activeSession_;
        working.cumulativeInferenceSeconds += elapsed;
        working.finalizationSeconds = elapsed;

        const uint64_t lanes = working.configuration.acousticLaneCount;
        bool exact = finished.frameCount == expected &&
                     finished.frameCount <= std::numeric_limits<uint64_t>::max() / lanes &&
                     finished.frameCount * lanes == finished.scores.size();
        for (std::size_t i = 0; exact && i < finished.scores.size(); ++i) {
            const float score = finished.scores[i];
            exact = std::isfinite(score) && score >= 0.0f && score <= 1.0f;
        }
        if (!exact) {
            state_ = State::failed;
            fail(Code::outputCoverageMismatch, Phase::finalization, Retry::resetAndReplay,
                 "The finalized Nemotron output failed exact coverage validation.");
        }
        working.finalizedOutputFrameCount = finished.frameCount;
        activeSession_ = working;

        FinalizedSession result;
        result.identity = working.identity;
        result.authoritativeSampleCount = sampleCount;
        result.coverage = coverage(working);
        result.telemetry = telemetry(guard, working,
                                     resourceMonitor_ ? std::optional(resourceMonitor_->summary()) : std::nullopt);
        result.descriptor.model = DiarizationWorkerModelIdentity::pinned();
        result.descriptor.laneIDs = diarizationLaneIdentifiers();
        result.descriptor.timelineOffsetSeconds = working.timelineOffsetSeconds;
        result.descriptor.frameCount = finished.frameCount;
        result.descriptor.scoresSHA256 = scoresDigest(finished.scores);
        result.scores = std::move(finished.scores);
        finalizedSession_ = std::move(result);
        state_ = State::finalized;
        activeRequestID_.reset();

        DiarizationWorkerSessionReply reply = successReply(guard, request.envelope, working.identity);
        reply.coverage = finalizedSession_->coverage;
        reply.telemetry = finalizedSession_->telemetry;
        reply.confidenceDescriptor = finalizedSession_->descriptor;
        return reply;
    } catch (const DiarizationWorkerRuntimeFailure& failure) {
        if (!guard.owns_lock()) guard.lock();
        activeRequestID_.reset();
        return failureReply(guard, request.envelope, request.session, failure.failure);
    } catch (const std::exception&) {
        if (!guard.owns_lock()) guard.lock();
        activeRequestID_.reset();
        state_ = State::failed;
        return failureReply(guard, request.envelope, request.session,
                            {Code::outputCoverageMismatch, Phase::finalization, Retry::resetAndReplay,
                             "The finalized Nemotron output failed coverage validation."});
    }
}

DiarizationWorkerSessionReply DiarizationWorkerRuntime::readConfidencePage(
    const DiarizationWorkerConfidencePageRequest& request) {
    Guard guard(mu_);
    try {
        validateEnvelope(guard, request.envelope);
        if (state_ != State::finalized || !finalizedSession_ || !(finalizedSession_->identity == request.session))
            fail(Code::sessionIdentityMismatch, Phase::sessionLifecycle, Retry::doNotRetry,
                 "No finalized result matches this attempt.");
        FinalizedSession& finalized = *finalizedSession_;
        const uint64_t total = finalized.descriptor.frameCount;
        const uint64_t start = request.frameStart;
        const uint64_t count = request.frameCount;
        const uint64_t readThrough = finalized.readThroughFrame;
        if (count < 1 || count > kDiarizationMaximumPageFrames || start > total || count > total - start ||
            !(start == readThrough || start + count <= readThrough))
            fail(Code::invalidMessage, Phase::requestValidation, Retry::doNotRetry,
                 "The confidence page range is invalid or discontinuous.");
        DiarizationWorkerConfidencePage page;
        page.frameStart = start;
        page.frameCount = static_cast<uint32_t>(count);
        page.littleEndianScores.reserve(count * kDiarizationLaneCount * 4);
        for (uint64_t i = start * kDiarizationLaneCount; i < (start + count) * kDiarizationLaneCount; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(finalized.scores[i]);
            for (int shift = 0; shift < 32; shift += 8) page.littleEndianScores.push_back(uint8_t(bits >> shift));
        }
        if (start == readThrough) finalized.readThroughFrame = start + count;
        if (finalized.readThroughFrame == total) dropMonitor(guard);

        DiarizationWorkerSessionReply reply = successReply(guard, request.envelope, finalized.identity);
        reply.coverage = finalized.coverage;
        reply.telemetry = finalized.telemetry;
        reply.confidencePage = std::move(page);
        return reply;
    } catch (const DiarizationWorkerRuntimeFailure& failure) {
        return failureReply(guard, request.envelope, request.session, failure.failure);
    } catch (const std::exception&) {
        return failureReply(guard, request.envelope, request.session,
                            {Code::internalFailure, Phase::requestValidation, Retry::retryAfterConfirmedWorkerRestart,
                             kInternalFailureMessage});
    }
}

// ------------------------------------------------------- reset and abort

DiarizationWorkerSessionReply DiarizationWorkerRuntime::resetSession(
    const DiarizationWorkerResetSessionRequest& request) {
    Guard guard(mu_);
    bool monitorStarted = false;
    try {
        validateEnvelope(guard, request.envelope);
        validateActiveAttempt(guard, request.session);
        if (request.replacementAttemptID == activeSession_->identity.attemptID || !engine_ || isBusy(guard))
            fail(isBusy(guard) ? Code::operationInProgress : Code::sessionIdentityMismatch, Phase::sessionLifecycle,
                 Retry::doNotRetry, "The diarization session cannot be reset.");
        const Duration resetStart = now();
        dropMonitor(guard);
        resourceMonitor_ = makeMonitor(activeSession_->safeguards, request.envelope.requestID);
        monitorStarted = true;
        auto monitor = resourceMonitor_;
        guard.unlock();
        monitor->start();
        guard.lock();
        state_ = State::resetting;
        activeRequestID_ = request.envelope.requestID;
        const auto safeguards = activeSession_->safeguards;
        const UUID token = arm(request.envelope.requestID, safeguards);
        watchdog_->startNoProgress(token);
        DiarizationWorkerInferenceEngine* engine = engine_.get();
        guard.unlock();
        engine->reset();
        guard.lock();
        watchdog_->progress(token, 1, 1);
        if (!watchdog_->disarm(token)) {
            state_ = State::failed;
            dropMonitor(guard);
            fail(Code::hardDeadlineExceeded, Phase::resourceSafeguard, Retry::retryAfterConfirmedWorkerRestart,
                 "Nemotron exceeded the session reset deadline.");
        }
        ActiveSession replacement;
        replacement.identity = activeSession_->identity;
        replacement.identity.attemptID = request.replacementAttemptID;
        replacement.timelineOffsetSeconds = activeSession_->timelineOffsetSeconds;
        replacement.configuration = activeSession_->configuration;
        replacement.safeguards = activeSession_->safeguards;
        replacement.startedAt = resetStart;
        startAcceptingAudio(guard, replacement);
        return successReply(guard, request.envelope, replacement.identity);
    } catch (const DiarizationWorkerRuntimeFailure& failure) {
        if (!guard.owns_lock()) guard.lock();
        activeRequestID_.reset();
        return failureReply(guard, request.envelope, request.session, failure.failure);
    } catch (const std::exception&) {
        return unexpectedFailureReply(guard, request.envelope, request.session, monitorStarted,
                                      Phase::sessionLifecycle);
    }
}

DiarizationWorkerSessionReply DiarizationWorkerRuntime::abortSession(
    const DiarizationWorkerAbortSessionRequest& request) {
    Guard guard(mu_);
    try {
        validateEnvelope(guard, request.envelope);
        validateActiveAttempt(guard, request.session);
        if (isBusy(guard) || !engine_ || !activeSession_)
            fail(Code::operationInProgress, Phase::sessionLifecycle, Retry::doNotRetry,
                 "The diarization session cannot be aborted during an operation.");
        state_ = State::resetting;
        activeRequestID_ = request.envelope.requestID;
        const auto safeguards = activeSession_->safeguards;
        const UUID token = arm(request.envelope.requestID, safeguards);
        watchdog_->startNoProgress(token);
        DiarizationWorkerInferenceEngine* engine = engine_.get();
        guard.unlock();
        engine->reset();
        guard.lock();
        watchdog_->progress(token, 1, 1);
        if (!watchdog_->disarm(token)) {
            state_ = State::failed;
            fail(Code::hardDeadlineExceeded, Phase::resourceSafeguard, Retry::retryAfterConfirmedWorkerRestart,
                 "Nemotron exceeded the session abort deadline.");
        }
        std::optional<DiarizationWorkerResourceSummary> summary;
        if (resourceMonitor_) summary = resourceMonitor_->stop();
        resourceMonitor_.reset();
        const ActiveSession previous = *activeSession_;
        activeSession_.reset();
        finalizedSession_.reset();
        state_ = State::aborted;
        activeRequestID_.reset();
        DiarizationWorkerSessionReply reply = successReply(guard, request.envelope, request.session);
        reply.coverage = coverage(previous);
        reply.telemetry = telemetry(guard, previous, summary);
        return reply;
    } catch (const DiarizationWorkerRuntimeFailure& failure) {
        if (!guard.owns_lock()) guard.lock();
        activeRequestID_.reset();
        return failureReply(guard, request.envelope, request.session, failure.failure);
    } catch (const std::exception&) {
        return unexpectedFailureReply(guard, request.envelope, request.session, false, Phase::sessionLifecycle);
    }
}

}  // namespace velnor
