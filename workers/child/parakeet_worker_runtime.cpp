#include "workers/child/parakeet_worker_runtime.h"

#include <cmath>
#include <cstring>

#include "platform/crypto/sha256.h"
#include "platform/foundation/error.h"

namespace velnor {

using platform::foundation::UUID;
using Code = ParakeetWorkerFailureCode;
using Phase = ParakeetWorkerFailurePhase;
using Retry = ParakeetWorkerRetryDisposition;

namespace {

const char* const kProtocolMismatch = "The app and transcription worker use incompatible protocols.";
const char* const kMustRestart = "The failed transcription worker must be restarted.";
const char* const kLoadDeadline = "The transcription worker exceeded its model-loading deadline.";
const char* const kPredictionDeadline = "The transcription worker exceeded its prediction deadline.";

ParakeetWorkerFailure failureOf(Code code, Phase phase, Retry retry, std::string message,
                                std::optional<ParakeetWorkerUnderlyingError> underlying = std::nullopt) {
    return ParakeetWorkerFailure{code, phase, retry, std::move(message), underlying};
}

std::optional<ParakeetWorkerUnderlyingError> underlyingOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::foundation::PlatformError& e) {
        return ParakeetWorkerUnderlyingError::derived(e);
    } catch (...) {
        return std::nullopt;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string asciiLower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Releases the gate on every way out of a gated operation.
struct GateHold {
    ParakeetWorkerSerialOperationGate& gate;
    ~GateHold() { gate.release(); }
};

}  // namespace

void ParakeetWorkerSerialOperationGate::acquire() {
    std::unique_lock lock(mu_);
    if (!isHeld_) {
        isHeld_ = true;
        return;
    }
    const uint64_t ticket = nextTicket_++;
    cv_.wait(lock, [&] { return servingTicket_ > ticket; });
}

void ParakeetWorkerSerialOperationGate::release() {
    std::lock_guard lock(mu_);
    if (nextTicket_ > servingTicket_) {
        ++servingTicket_;  // straight to the oldest waiter; the gate stays held
        cv_.notify_all();
        return;
    }
    isHeld_ = false;
}

bool ParakeetWorkerSerialOperationGate::isHeld() const {
    std::lock_guard lock(mu_);
    return isHeld_;
}

ParakeetWorkerRuntime::ParakeetWorkerRuntime(Dependencies d)
    : generationID_(d.generationID),
      processIdentifier_(d.processIdentifier),
      engineFactory_(std::move(d.engineFactory)),
      vocabularyFactory_(std::move(d.vocabularyFactory)),
      watchdog_(std::move(d.watchdog)),
      keepAlive_(d.keepAlive ? std::move(d.keepAlive) : std::make_shared<ParakeetModelWorkerNoopKeepAlive>()),
      clock_(d.clock ? std::move(d.clock) : platform::foundation::SystemClock::shared()),
      logger_(kParakeetWorkerLogSubsystem, "Runtime") {}

ParakeetWorkerRuntime::~ParakeetWorkerRuntime() = default;

ParakeetWorkerState ParakeetWorkerRuntime::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

int64_t ParakeetWorkerRuntime::activeWarmLeaseCount() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(activeWarmLeases_.size());
}

bool ParakeetWorkerRuntime::isPoisoned() const {
    std::lock_guard lock(mu_);
    return isPoisoned_;
}

bool ParakeetWorkerRuntime::hasEngine() const {
    std::lock_guard lock(mu_);
    return engine_ != nullptr;
}

bool ParakeetWorkerRuntime::hasVocabularyEngine() const {
    std::lock_guard lock(mu_);
    return vocabularyEngine_ != nullptr;
}

double ParakeetWorkerRuntime::secondsSince(Duration start) const {
    return std::max(0.0, std::chrono::duration<double>(clock_->monotonic() - start).count());
}

ParakeetWorkerOperationTelemetry ParakeetWorkerRuntime::telemetry(double queueWait, std::optional<double> load,
                                                                 std::optional<double> prediction, Duration start,
                                                                 bool warm) const {
    return ParakeetWorkerOperationTelemetry{std::max(0.0, queueWait), load, prediction, secondsSince(start), warm};
}

// --- handshake and retirement ----------------------------------------------

ParakeetWorkerHandshakeReply ParakeetWorkerRuntime::handshake(const ParakeetWorkerHandshakeRequest& request) {
    std::lock_guard lock(mu_);
    std::optional<ParakeetWorkerFailure> failure;
    if (request.protocolVersion != kParakeetWorkerProtocolVersion) {
        failure = failureOf(Code::unsupportedProtocolVersion, Phase::protocolHandshake, Retry::doNotRetry,
                            kProtocolMismatch);
    } else if (revokedConnectionBindingIDs_.count(request.connectionBindingID)) {
        failure = failureOf(Code::clientIdentityMismatch, Phase::protocolHandshake, Retry::doNotRetry,
                            "The connection binding has already been invalidated.");
    } else if (auto it = activeConnectionBindings_.find(request.connectionBindingID);
               it != activeConnectionBindings_.end() && it->second != request.clientInstanceID) {
        failure = failureOf(Code::clientIdentityMismatch, Phase::protocolHandshake, Retry::doNotRetry,
                            "The connection binding belongs to another client.");
    } else {
        activeConnectionBindings_[request.connectionBindingID] = request.clientInstanceID;
    }
    ParakeetWorkerHandshakeReply reply;
    reply.protocolVersion = kParakeetWorkerProtocolVersion;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = generationID_;
    reply.processIdentifier = processIdentifier_;
    reply.state = state_;
    reply.activeWarmLeaseCount = static_cast<int64_t>(activeWarmLeases_.size());
    reply.failure = failure;
    return reply;
}

void ParakeetWorkerRuntime::retire(const ParakeetWorkerRetirementRequest& request) {
    bool fenced;
    {
        std::lock_guard lock(mu_);
        const auto it = activeConnectionBindings_.find(request.connectionBindingID);
        fenced = request.protocolVersion == kParakeetWorkerProtocolVersion && it != activeConnectionBindings_.end() &&
                 it->second == request.clientInstanceID && request.expectedWorkerGenerationID == generationID_;
    }
    if (!fenced) {
        logger_.error("Rejected an unfenced worker retirement request={}",
                      platform::log::pub(request.requestID.uuidString()));
        return;
    }
    logger_.notice("Retiring Parakeet worker generation={} request={}", platform::log::pub(generationID_.uuidString()),
                   platform::log::pub(request.requestID.uuidString()));
    watchdog_->terminateImmediately(ParakeetWorkerWatchdogPhase::retirement, request.requestID);
}

// --- shared steps of the gated operations --------------------------------------

template <class Request>
void ParakeetWorkerRuntime::validateRequest(const Request& request) const {
    auto refuse = [](Code code, Phase phase, Retry retry, const char* message) {
        throw ParakeetWorkerRuntimeFailure{failureOf(code, phase, retry, message), ParakeetWorkerOperationTelemetry{}};
    };
    if (request.protocolVersion != kParakeetWorkerProtocolVersion)
        refuse(Code::unsupportedProtocolVersion, Phase::requestValidation, Retry::doNotRetry, kProtocolMismatch);
    {
        std::lock_guard lock(mu_);
        const auto it = activeConnectionBindings_.find(request.connectionBindingID);
        if (it == activeConnectionBindings_.end() || it->second != request.clientInstanceID)
            refuse(Code::clientIdentityMismatch, Phase::workerLifecycle, Retry::doNotRetry,
                   "The worker connection binding is no longer active.");
    }
    if (request.expectedWorkerGenerationID != generationID_)
        refuse(Code::workerGenerationMismatch, Phase::workerLifecycle, Retry::retryAfterConfirmedWorkerRestart,
               "The reply belongs to a different worker generation.");
    if (!request.deadlines.isWithinBounds())
        refuse(Code::invalidDeadline, Phase::requestValidation, Retry::doNotRetry,
               "The transcription deadline is outside the supported range.");
    if (request.faultInjection)
        refuse(Code::faultInjectionDisabled, Phase::requestValidation, Retry::doNotRetry,
               "Fault injection is disabled in this worker build.");
}

std::vector<float> ParakeetWorkerRuntime::validatedSamples(const ParakeetWorkerTranscriptionRequest& request,
                                                           Duration start, bool warm, double queueWait) const {
    auto refuse = [&](Code code, const char* message) {
        throw ParakeetWorkerRuntimeFailure{failureOf(code, Phase::requestValidation, Retry::doNotRetry, message),
                                           telemetry(queueWait, std::nullopt, std::nullopt, start, warm)};
    };
    if (!hasNonWhitespace(request.jobID) || !hasNonWhitespace(request.profileID) ||
        !hasNonWhitespace(request.profileDigest))
        refuse(Code::invalidMessage, "The transcription request is missing durable identities.");
    if (request.modelID != kParakeetWorkerModelID)
        refuse(Code::unsupportedModel, "The transcription request names an unsupported model.");
    if (request.sampleRateHz != kParakeetWorkerSampleRateHz || request.channelCount != kParakeetWorkerChannelCount ||
        request.sampleCount < 1 || request.sampleCount > kParakeetWorkerMaximumSampleCount ||
        request.audioData.size() != static_cast<uint64_t>(request.sampleCount) * 4)
        refuse(Code::invalidAudioFormat, "The worker accepts bounded 16 kHz mono Float32 audio only.");
    if (platform::crypto::sha256Hex(request.audioData) != asciiLower(request.inputDigestSHA256))
        refuse(Code::inputDigestMismatch, "The transcription audio did not match its durable input identity.");
    std::vector<float> samples(static_cast<size_t>(request.sampleCount));
    static_assert(std::endian::native == std::endian::little, "audio travels as little-endian floats");
    std::memcpy(samples.data(), request.audioData.data(), request.audioData.size());
    for (const float x : samples)
        if (!std::isfinite(x)) refuse(Code::invalidAudioFormat, "The transcription audio contains invalid samples.");
    return samples;
}

void ParakeetWorkerRuntime::poison() {
    std::lock_guard lock(mu_);
    isPoisoned_ = true;
    state_ = ParakeetWorkerState::failed;
}

ParakeetWorkerRuntime::Loaded ParakeetWorkerRuntime::ensureEngine(const UUID& requestID, double loadTimeout,
                                                                  Duration start, bool warm, double queueWait) {
    {
        std::lock_guard lock(mu_);
        if (engine_ && !isPoisoned_) return {engine_.get(), std::nullopt};
        if (isPoisoned_)
            throw ParakeetWorkerRuntimeFailure{
                failureOf(Code::internalFailure, Phase::workerLifecycle, Retry::retryAfterConfirmedWorkerRestart,
                          kMustRestart),
                telemetry(queueWait, std::nullopt, std::nullopt, start, warm)};
        state_ = ParakeetWorkerState::loading;
    }
    const Duration loadStart = clock_->monotonic();
    const auto token = watchdog_->arm(ParakeetWorkerWatchdogPhase::modelLoad, requestID, loadTimeout);
    std::unique_ptr<ParakeetWorkerInferenceEngine> engine;
    std::exception_ptr error;
    try {
        engine = engineFactory_();
        if (!engine) throw std::runtime_error("the engine factory returned no engine");
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        if (watchdog_->disarm(token)) {
            std::lock_guard lock(mu_);
            engine_ = std::move(engine);
            state_ = ParakeetWorkerState::ready;
            const double loadSeconds = secondsSince(loadStart);
            logger_.info("Parakeet model loaded request={} seconds={}", platform::log::pub(requestID.uuidString()),
                         platform::log::pub(loadSeconds));
            return {engine_.get(), loadSeconds};
        }
        poison();
        throw ParakeetWorkerRuntimeFailure{
            failureOf(Code::hardDeadlineExceeded, Phase::modelLoad, Retry::retryAfterConfirmedWorkerRestart,
                      kLoadDeadline),
            telemetry(queueWait, secondsSince(loadStart), std::nullopt, start, warm)};
    }
    const bool expired = !watchdog_->disarm(token);
    poison();
    logger_.error("Parakeet model loading failed request={} error={}", platform::log::pub(requestID.uuidString()),
                  platform::log::priv(describe(error)));
    bool loaderError = false;
    std::string loaderDetail;
    try {
        std::rethrow_exception(error);
    } catch (const ParakeetWorkerModelLoaderError& e) {
        loaderError = true;
        loaderDetail = e.detail();
    } catch (...) {
    }
    // What is missing and the folder looked in are no clinical data.
    if (!loaderDetail.empty())
        logger_.error("Parakeet model unavailable request={} detail={}", platform::log::pub(requestID.uuidString()),
                      platform::log::pub(loaderDetail));
    ParakeetWorkerFailure failure;
    if (expired)
        failure = failureOf(Code::hardDeadlineExceeded, Phase::modelLoad,
                            loaderError ? Retry::doNotRetry : Retry::retryAfterConfirmedWorkerRestart, kLoadDeadline);
    else if (loaderError)
        failure = failureOf(Code::modelUnavailable, Phase::modelLoad, Retry::doNotRetry,
                            "The bundled transcription model is unavailable." +
                                (loaderDetail.empty() ? std::string() : " " + loaderDetail));
    else
        failure = failureOf(Code::modelLoadFailed, Phase::modelLoad, Retry::retryAfterConfirmedWorkerRestart,
                            "The bundled transcription model could not be loaded.");
    failure.underlyingError = underlyingOf(error);
    throw ParakeetWorkerRuntimeFailure{failure, telemetry(queueWait, secondsSince(loadStart), std::nullopt, start, warm)};
}

void ParakeetWorkerRuntime::dropVocabularyEngineIfUnretained(const std::lock_guard<std::mutex>&) {
    vocabularyEngine_.reset();
}

void ParakeetWorkerRuntime::unloadModels() {
    std::unique_ptr<ParakeetWorkerInferenceEngine> engine;
    std::unique_ptr<ParakeetVocabularyInferenceEngine> vocabularyEngine;
    {
        std::lock_guard lock(mu_);
        if (isPoisoned_) return;
        vocabularyEngine = std::move(vocabularyEngine_);
        engine = std::move(engine_);
    }
    vocabularyEngine.reset();
    if (!engine) return;
    engine->release();
    engine.reset();
    std::lock_guard lock(mu_);
    state_ = ParakeetWorkerState::cold;
}

// --- transcription ----------------------------------------------------------

ParakeetWorkerRuntime::Transcribed ParakeetWorkerRuntime::performTranscription(
    const ParakeetWorkerTranscriptionRequest& request, Duration start) {
    const double queueWait = secondsSince(start);
    const bool warm = hasEngine();
    const std::vector<float> samples = validatedSamples(request, start, warm, queueWait);
    const Loaded loaded =
        ensureEngine(request.requestID, request.deadlines.loadHardTimeoutSeconds, start, warm, queueWait);
    {
        std::lock_guard lock(mu_);
        state_ = ParakeetWorkerState::predicting;
    }
    const Duration predictionStart = clock_->monotonic();
    const auto token = watchdog_->arm(ParakeetWorkerWatchdogPhase::prediction, request.requestID,
                                      request.deadlines.predictionHardTimeoutSeconds);
    ParakeetWorkerTranscriptionResult result;
    try {
        result = loaded.engine->transcribe(samples);
    } catch (...) {
        const auto error = std::current_exception();
        const bool expired = !watchdog_->disarm(token);
        poison();
        logger_.error("Parakeet prediction failed request={} error={}", platform::log::pub(request.requestID.uuidString()),
                      platform::log::priv(describe(error)));
        auto failure = expired ? failureOf(Code::hardDeadlineExceeded, Phase::prediction,
                                           Retry::retryAfterConfirmedWorkerRestart, kPredictionDeadline)
                               : failureOf(Code::predictionFailed, Phase::prediction,
                                           Retry::retryAfterConfirmedWorkerRestart,
                                           "The transcription worker could not complete this audio range.");
        failure.underlyingError = underlyingOf(error);
        throw ParakeetWorkerRuntimeFailure{
            failure, telemetry(queueWait, loaded.loadSeconds, secondsSince(predictionStart), start, warm)};
    }
    if (!watchdog_->disarm(token)) {
        poison();
        throw ParakeetWorkerRuntimeFailure{
            failureOf(Code::hardDeadlineExceeded, Phase::prediction, Retry::retryAfterConfirmedWorkerRestart,
                      kPredictionDeadline),
            telemetry(queueWait, loaded.loadSeconds, secondsSince(predictionStart), start, warm)};
    }
    const double predictionSeconds = secondsSince(predictionStart);
    logger_.info("Parakeet prediction completed request={} seconds={} warm={}",
                 platform::log::pub(request.requestID.uuidString()), platform::log::pub(predictionSeconds),
                 platform::log::pub(warm));
    bool noLease;
    {
        std::lock_guard lock(mu_);
        state_ = ParakeetWorkerState::ready;
        noLease = activeWarmLeases_.empty();
    }
    if (noLease) unloadModels();
    return {std::move(result), telemetry(queueWait, loaded.loadSeconds, predictionSeconds, start, warm)};
}

ParakeetWorkerTranscriptionReply ParakeetWorkerRuntime::transcribe(const ParakeetWorkerTranscriptionRequest& request) {
    const Duration start = clock_->monotonic();
    ParakeetWorkerTranscriptionReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.jobID = request.jobID;
    reply.attemptID = request.attemptID;
    reply.controllerGenerationID = request.controllerGenerationID;
    reply.profileID = request.profileID;
    reply.profileDigest = request.profileDigest;
    reply.modelID = request.modelID;
    reply.inputDigestSHA256 = request.inputDigestSHA256;
    reply.workerGenerationID = generationID_;
    reply.processIdentifier = processIdentifier_;
    operationGate_.acquire();
    try {
        GateHold hold{operationGate_};
        validateRequest(request);
        auto done = performTranscription(request, start);
        reply.result = std::move(done.result);
        reply.telemetry = done.telemetry;
    } catch (const ParakeetWorkerRuntimeFailure& failure) {
        reply.failure = failure.failure;
        reply.telemetry = failure.telemetry;
    } catch (const std::exception& e) {
        logger_.error("Unexpected transcription failure: {}", platform::log::priv(std::string(e.what())));
        reply.failure = failureOf(Code::internalFailure, Phase::workerLifecycle, Retry::retryAfterConfirmedWorkerRestart,
                                  "The transcription worker encountered an internal failure.");
        reply.telemetry = telemetry(0, std::nullopt, std::nullopt, start, false);
        reply.telemetry.queueWaitSeconds = 0;
    }
    reply.state = state();
    return reply;
}

// --- vocabulary correction ---------------------------------------------------------

namespace {
const char* const kVocabularyContract = "Vocabulary correction input did not match its processing contract.";
const char* const kVocabularyLoadFailed = "The vocabulary correction model could not be loaded.";
const char* const kVocabularyPredictionFailed = "Vocabulary correction could not complete this audio range.";
}  // namespace

// Writes no log line: the reply carries every outcome.
ParakeetWorkerRuntime::Corrected ParakeetWorkerRuntime::performVocabularyCorrection(
    const ParakeetWorkerVocabularyRequest& request, Duration start) {
    const double queueWait = secondsSince(start);
    const bool warm = hasVocabularyEngine();
    const std::vector<float> samples = validatedSamples(request.audio, start, warm, queueWait);
    auto refuse = [&] {
        throw ParakeetWorkerRuntimeFailure{
            failureOf(Code::invalidMessage, Phase::requestValidation, Retry::doNotRetry, kVocabularyContract),
            telemetry(queueWait, std::nullopt, std::nullopt, start, warm)};
    };
    if (isPoisoned()) refuse();
    if (request.policyDigest != ParakeetWorkerVocabularyRequest::currentPolicyDigest()) refuse();
    if (request.audio.sampleCount > kVocabularyMaximumSampleCount) refuse();
    if (!VocabularySourceWord::validateAll(request.words,
                                           static_cast<double>(samples.size()) / kParakeetWorkerSampleRateHz))
        refuse();
    // An encoding failure here is not a refusal: it reaches the frame as an internal failure.
    if (ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(request.words) != request.sourceWordsDigest) refuse();
    if (request.words.empty()) return {{}, telemetry(queueWait, std::nullopt, std::nullopt, start, false)};

    const UUID& requestID = request.audio.requestID;
    ParakeetVocabularyInferenceEngine* engine = nullptr;
    std::optional<double> loadSeconds;
    {
        std::lock_guard lock(mu_);
        engine = vocabularyEngine_.get();
        if (!engine) state_ = ParakeetWorkerState::loading;
    }
    auto loadFailure = [&](std::optional<ParakeetWorkerUnderlyingError> underlying, Duration loadStart) {
        poison();
        throw ParakeetWorkerRuntimeFailure{
            failureOf(Code::modelLoadFailed, Phase::modelLoad, Retry::retryAfterConfirmedWorkerRestart,
                      kVocabularyLoadFailed, underlying),
            telemetry(queueWait, secondsSince(loadStart), std::nullopt, start, warm)};
    };
    if (!engine) {
        const Duration loadStart = clock_->monotonic();
        const auto token =
            watchdog_->arm(ParakeetWorkerWatchdogPhase::modelLoad, requestID, request.audio.deadlines.loadHardTimeoutSeconds);
        std::unique_ptr<ParakeetVocabularyInferenceEngine> loaded;
        std::exception_ptr error;
        try {
            if (!vocabularyFactory_) throw ParakeetVocabularyModelError(ParakeetVocabularyModelError::Kind::unavailable);
            loaded = vocabularyFactory_();
            if (!loaded) throw ParakeetVocabularyModelError(ParakeetVocabularyModelError::Kind::unavailable);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            (void)watchdog_->disarm(token);
            // The error names the vocabulary file or model folder that failed.
            logger_.error("Vocabulary model loading failed request={} error={}",
                          platform::log::pub(requestID.uuidString()), platform::log::pub(describe(error)));
            loadFailure(underlyingOf(error), loadStart);
        }
        if (!watchdog_->disarm(token)) loadFailure(std::nullopt, loadStart);
        std::lock_guard lock(mu_);
        vocabularyEngine_ = std::move(loaded);
        engine = vocabularyEngine_.get();
        loadSeconds = secondsSince(loadStart);
    }

    {
        std::lock_guard lock(mu_);
        state_ = ParakeetWorkerState::predicting;
    }
    const Duration predictionStart = clock_->monotonic();
    const auto token = watchdog_->arm(ParakeetWorkerWatchdogPhase::prediction, requestID,
                                      request.audio.deadlines.predictionHardTimeoutSeconds);
    auto predictionFailure = [&](std::optional<ParakeetWorkerUnderlyingError> underlying) {
        poison();
        throw ParakeetWorkerRuntimeFailure{
            failureOf(Code::predictionFailed, Phase::prediction, Retry::retryAfterConfirmedWorkerRestart,
                      kVocabularyPredictionFailed, underlying),
            telemetry(queueWait, loadSeconds, secondsSince(predictionStart), start, warm)};
    };
    std::vector<VocabularyCorrectionProposal> proposals;
    try {
        proposals = engine->correct(samples, request.words);
    } catch (...) {
        const auto error = std::current_exception();
        (void)watchdog_->disarm(token);
        predictionFailure(underlyingOf(error));
    }
    if (!watchdog_->disarm(token) ||
        !VocabularyCorrectionProposal::validateAll(proposals, static_cast<int64_t>(request.words.size())))
        predictionFailure(std::nullopt);
    const double predictionSeconds = secondsSince(predictionStart);
    bool noLease;
    {
        std::lock_guard lock(mu_);
        state_ = engine_ ? ParakeetWorkerState::ready : ParakeetWorkerState::cold;
        if (vocabularyWarmLeases_.empty()) dropVocabularyEngineIfUnretained(lock);
        noLease = activeWarmLeases_.empty();
    }
    if (noLease) unloadModels();
    return {std::move(proposals), telemetry(queueWait, loadSeconds, predictionSeconds, start, warm)};
}

ParakeetWorkerVocabularyReply ParakeetWorkerRuntime::correctVocabulary(const ParakeetWorkerVocabularyRequest& request) {
    const Duration start = clock_->monotonic();
    ParakeetWorkerVocabularyReply reply;
    reply.identity = request.identity();
    reply.workerGenerationID = generationID_;
    reply.processIdentifier = processIdentifier_;
    operationGate_.acquire();
    try {
        GateHold hold{operationGate_};
        validateRequest(request.audio);
        auto done = performVocabularyCorrection(request, start);
        reply.proposals = std::move(done.proposals);
        reply.telemetry = done.telemetry;
    } catch (const ParakeetWorkerRuntimeFailure& failure) {
        reply.failure = failure.failure;
        reply.telemetry = failure.telemetry;
    } catch (const std::exception&) {
        reply.failure = failureOf(Code::internalFailure, Phase::workerLifecycle, Retry::retryAfterConfirmedWorkerRestart,
                                  "Vocabulary correction could not complete.");
        reply.telemetry = telemetry(0, std::nullopt, std::nullopt, start, false);
    }
    return reply;
}

// --- warm leases ------------------------------------------------------------------

ParakeetWorkerOperationTelemetry ParakeetWorkerRuntime::performWarmLease(const ParakeetWorkerWarmLeaseRequest& request,
                                                                         Duration start) {
    const double queueWait = secondsSince(start);
    const bool warm = hasEngine();
    const ConnectionOwner owner{request.clientInstanceID, request.connectionBindingID};
    bool isNew = false;
    {
        std::lock_guard lock(mu_);
        if (auto it = activeWarmLeases_.find(request.leaseID); it != activeWarmLeases_.end() && !(it->second == owner))
            throw ParakeetWorkerRuntimeFailure{
                failureOf(Code::clientIdentityMismatch, Phase::workerLifecycle, Retry::doNotRetry,
                          "The warm lease belongs to a different client."),
                telemetry(queueWait, std::nullopt, std::nullopt, start, warm)};
    }
    if (request.action == ParakeetWorkerLeaseAction::release) {
        bool last;
        {
            std::lock_guard lock(mu_);
            activeWarmLeases_.erase(request.leaseID);
            vocabularyWarmLeases_.erase(request.leaseID);
            if (vocabularyWarmLeases_.empty()) dropVocabularyEngineIfUnretained(lock);
            last = activeWarmLeases_.empty();
        }
        if (last) {
            unloadModels();
            keepAlive_->deactivate();
        }
        return telemetry(queueWait, std::nullopt, std::nullopt, start, warm);
    }

    bool activate = false;
    {
        std::lock_guard lock(mu_);
        if (request.retainVocabularyModel) {
            vocabularyWarmLeases_.insert(request.leaseID);
        } else {
            vocabularyWarmLeases_.erase(request.leaseID);
            if (vocabularyWarmLeases_.empty()) dropVocabularyEngineIfUnretained(lock);
        }
        if (!activeWarmLeases_.count(request.leaseID)) {
            isNew = true;
            activate = activeWarmLeases_.empty();
            activeWarmLeases_.emplace(request.leaseID, owner);
        }
    }
    if (activate) keepAlive_->activate();
    if (!request.prewarmModel) return telemetry(queueWait, std::nullopt, std::nullopt, start, warm);
    try {
        const Loaded loaded =
            ensureEngine(request.requestID, request.deadlines.loadHardTimeoutSeconds, start, warm, queueWait);
        return telemetry(queueWait, loaded.loadSeconds, std::nullopt, start, warm);
    } catch (const ParakeetWorkerRuntimeFailure&) {
        if (isNew) {
            bool deactivate;
            {
                std::lock_guard lock(mu_);
                activeWarmLeases_.erase(request.leaseID);
                vocabularyWarmLeases_.erase(request.leaseID);
                if (vocabularyWarmLeases_.empty()) dropVocabularyEngineIfUnretained(lock);
                deactivate = activeWarmLeases_.empty();
            }
            if (deactivate) keepAlive_->deactivate();
        }
        throw;
    }
}

ParakeetWorkerWarmLeaseReply ParakeetWorkerRuntime::updateWarmLease(const ParakeetWorkerWarmLeaseRequest& request) {
    const Duration start = clock_->monotonic();
    ParakeetWorkerWarmLeaseReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = generationID_;
    reply.processIdentifier = processIdentifier_;
    reply.leaseID = request.leaseID;
    reply.action = request.action;
    operationGate_.acquire();
    try {
        GateHold hold{operationGate_};
        validateRequest(request);
        reply.telemetry = performWarmLease(request, start);
    } catch (const ParakeetWorkerRuntimeFailure& failure) {
        reply.failure = failure.failure;
        reply.telemetry = failure.telemetry;
    } catch (const std::exception& e) {
        logger_.error("Unexpected warm-lease failure: {}", platform::log::priv(std::string(e.what())));
        reply.failure = failureOf(Code::internalFailure, Phase::workerLifecycle, Retry::retryAfterConfirmedWorkerRestart,
                                  "The transcription worker could not update its warm state.");
        reply.telemetry = telemetry(0, std::nullopt, std::nullopt, start, false);
    }
    {
        std::lock_guard lock(mu_);
        reply.state = state_;
        reply.activeWarmLeaseCount = static_cast<int64_t>(activeWarmLeases_.size());
    }
    return reply;
}

}  // namespace velnor
