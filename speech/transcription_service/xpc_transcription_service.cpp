#include "speech/transcription_service/xpc_transcription_service.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <sys/stat.h>

#include "capture/driver/capture_startup_priority_gate.h"
#include "platform/async/cancellation.h"
#include "platform/audio/audio_file.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/durable/audio_canonicalizer.h"
#include "platform/log/log.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/admission/transcription_compute_headroom.h"
#include "speech/durable/silence_compaction.h"
#include "speech/transcription_client/parakeet_worker_client.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;

namespace {

constexpr double kCompactionSampleRate = 16000.0;
constexpr double kPredictionPerAudioSecond = 0.5;
constexpr double kMinimumPrediction = 60;
constexpr double kMaximumPrediction = 360;

const platform::log::Logger& serviceLog() {
    static const platform::log::Logger logger("ParakeetXPC");
    return logger;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

QCoro::Task<void> waitGate(CaptureStartupPriorityWaiting* gate, CancellationToken token) {
    if (gate) co_await gate->waitForCaptureStartupPriority(token);
}

// The permit half of a protected pass: gate, permit, gate again, with a
// cancellation check after each wait. Returns whether a permit is held.
QCoro::Task<std::optional<LocalSpeechInferenceArbiter::Permit>> gateAndPermit(LocalSpeechInferenceArbiter* arbiter,
                                                                             CaptureStartupPriorityWaiting* gate,
                                                                             CancellationToken token) {
    if (!arbiter) {
        co_await waitGate(gate, token);
        token.throwIfCancelled();
        co_return std::nullopt;
    }
    token.throwIfCancelled();
    co_await waitGate(gate, token);
    token.throwIfCancelled();
    auto permit = co_await arbiter->acquire(LocalSpeechWorkload::transcription, token);
    try {
        token.throwIfCancelled();
        // A capture start that began while this task queued goes first.
        co_await waitGate(gate, token);
        token.throwIfCancelled();
    } catch (...) {
        arbiter->release(permit.id);
        throw;
    }
    co_return permit;
}

// Admission, gate, permit, second decision, operation; restarts when the
// admission changed in between.
// The waiting phase of one pass, as a telemetry operation finished once.
struct WaitingOperation {
    SessionResourceTelemetry* telemetry = nullptr;
    std::optional<SessionResourceTelemetry::Operation> operation;
    explicit WaitingOperation(SessionResourceTelemetry* t) : telemetry(t) {
        if (telemetry) operation = telemetry->beginOperation(LocalSpeechWorkload::transcription, SessionResourceActivity::waiting);
    }
    void finish() {
        if (telemetry && operation) telemetry->finishOperation(*operation);
        operation.reset();
    }
    ~WaitingOperation() { finish(); }
};

template <typename T, typename Operation>
QCoro::Task<T> withAdmissionAndPermit(LocalSpeechResourceAdmission& admission, LocalSpeechInferenceArbiter* arbiter,
                                      CaptureStartupPriorityWaiting* gate, SessionResourceTelemetry* telemetry,
                                      LocalSpeechResourceAdmission::Context context, Operation operation,
                                      CancellationToken token) {
    for (;;) {
        LocalSpeechResourceAdmission::WaitOptions options;
        options.context = context;
        co_await admission.withAdmission(options, token);
        WaitingOperation waiting(telemetry);
        auto permit = co_await gateAndPermit(arbiter, gate, token);
        waiting.finish();
        if (admission.evaluate().reason) {
            if (permit) arbiter->release(permit->id);
            continue;  // admission changed: wait again
        }
        std::exception_ptr failure;
        std::optional<T> result;
        try {
            result.emplace(co_await operation());
        } catch (...) {
            failure = std::current_exception();
        }
        if (permit) arbiter->release(permit->id);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

template <typename T, typename Operation>
QCoro::Task<T> withPermit(LocalSpeechInferenceArbiter* arbiter, CaptureStartupPriorityWaiting* gate,
                          SessionResourceTelemetry* telemetry, Operation operation, CancellationToken token) {
    WaitingOperation waiting(telemetry);
    auto permit = co_await gateAndPermit(arbiter, gate, token);
    waiting.finish();
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await operation());
    } catch (...) {
        failure = std::current_exception();
    }
    if (permit) arbiter->release(permit->id);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

struct Unit {};

// Exclusive operation around one client call; a failure goes through the
// client's reconciliation before it is reported.
template <typename T, typename Call>
QCoro::Task<T> exclusively(std::shared_ptr<ParakeetWorkerClient> client, Call call, CancellationToken token) {
    client->state()->confirmedColdWorkerGenerationID.reset();
    co_await client->acquireExclusiveOperation();
    std::exception_ptr failure;
    try {
        token.throwIfCancelled();
        T value = co_await call();
        client->releaseExclusiveOperation();
        co_return value;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto reconciled = co_await client->reconcileFailure(failure);
    client->releaseExclusiveOperation();
    std::rethrow_exception(reconciled.error);
}

}  // namespace

QCoro::Task<void> CaptureStartupPriorityWaiting::waitForCaptureStartupPriority(CancellationToken) { co_return; }

CaptureStartupPriorityGateAdapter::CaptureStartupPriorityGateAdapter()
    : gate_(capture::CaptureStartupPriorityGate::shared()) {}
CaptureStartupPriorityGateAdapter::CaptureStartupPriorityGateAdapter(capture::CaptureStartupPriorityGate& gate)
    : gate_(gate) {}

QCoro::Task<void> CaptureStartupPriorityGateAdapter::waitForCaptureStartupPriority(CancellationToken token) {
    co_await gate_.waitForCaptureStartupPriority(std::move(token));
}

ParakeetWholeFileInputError::ParakeetWholeFileInputError(int maximumDurationSeconds)
    : Error("This recording is too long for a single transcription request. A single request supports up to " +
            std::to_string(maximumDurationSeconds / 60) + " minutes. Record a shorter dictation and try again."),
      maximum_(maximumDurationSeconds) {}

TranscriptionAudioSamples XPCParakeetTranscriptionService::readWholeFile(const std::string& path) {
    auto file = platform::audio::AudioFileReader::open(path);
    const int64_t frames = file->length();
    const double rate = file->sampleRate();
    if (frames < 1 || !std::isfinite(rate) || rate <= 0) throw TranscriptionServiceError::audioFileMissing();
    const double duration = static_cast<double>(frames) / rate;
    if (duration > kMaximumWholeFileSeconds) throw ParakeetWholeFileInputError(kMaximumWholeFileSeconds);
    return TranscriptionAudioCanonicalizer::readCanonicalSamples(path, 0, duration);
}

QCoro::Task<XPCTranscriptionResult> XPCParakeetTranscriptionService::transcribeFile(
    std::string path, TranscriptSpeaker speaker, AudioTrackKind sourceTrack, bool includeTokens,
    TranscriptionRangeMicEnergyPolicy micEnergyPolicy, ParakeetTranscriptionExecutionIdentity identity, CancellationToken token) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw TranscriptionServiceError::audioFileMissing();
    // Read off the caller's thread; cancelling the caller does not stop the read.
    auto reading = QtConcurrent::run([path] { return readWholeFile(path); });
    const TranscriptionAudioSamples samples = co_await reading;
    co_return co_await transcribe(samples, speaker, sourceTrack, includeTokens, micEnergyPolicy, identity, token);
}

VocabularyCorrectionPressureSkip::VocabularyCorrectionPressureSkip()
    : Error("Vocabulary correction was skipped because the computer is short of memory.") {}

XPCParakeetTranscriptionService::XPCParakeetTranscriptionService(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.energy) deps_.energy = std::make_shared<AudioMicrophoneEnergySource>();
    if (!deps_.captureStartupPriorityGate)
        deps_.captureStartupPriorityGate = std::make_shared<CaptureStartupPriorityGateAdapter>();
}

XPCParakeetTranscriptionService::~XPCParakeetTranscriptionService() = default;

double XPCParakeetTranscriptionService::predictionDeadline(int64_t rawSampleCount, double sampleRate) {
    double prediction = kMinimumPrediction;
    if (sampleRate > 0) {
        const double scaled = kPredictionPerAudioSecond * static_cast<double>(rawSampleCount) / sampleRate;
        if (!std::isnan(scaled)) prediction = std::max(scaled, kMinimumPrediction);
    }
    return std::min(prediction, kMaximumPrediction);
}

QCoro::Task<void> XPCParakeetTranscriptionService::prewarm(bool background, CancellationToken token) {
    const auto start = std::chrono::steady_clock::now();
    auto client = deps_.client;
    // Named, not a temporary: a temporary with a destructor inside a co_await
    // expression is destroyed twice by this compiler's coroutines.
    auto operation = [client, background, token]() -> QCoro::Task<Unit> {
        co_await client->prewarm(background, {kModelLoadDeadline, kPrewarmPredictionDeadline}, token);
        co_return Unit{};
    };
    const LocalSpeechResourceAdmission::Context context{std::nullopt, LocalSpeechWorkload::transcription};
    co_await withAdmissionAndPermit<Unit>(*deps_.resourceAdmission, deps_.inferenceArbiter,
                                          deps_.captureStartupPriorityGate.get(), deps_.telemetry, context, operation,
                                          token);
    serviceLog().info("XPC Parakeet prewarm completed in {}s", platform::log::pub(secondsSince(start)));
}

QCoro::Task<XPCTranscriptionResult> XPCParakeetTranscriptionService::transcribe(
    TranscriptionAudioSamples input, TranscriptSpeaker speaker, AudioTrackKind sourceTrack, bool includeTokens,
    TranscriptionRangeMicEnergyPolicy micEnergyPolicy, ParakeetTranscriptionExecutionIdentity identity, CancellationToken token) {
    const auto start = std::chrono::steady_clock::now();
    token.throwIfCancelled();
    const int64_t rawSampleCount = static_cast<int64_t>(input.samples.size());
    SilenceCompactionMap map;
    if (!identity.silenceCompactionPolicy) {
        map = SilenceCompactionMap::identity(rawSampleCount);
    } else {
        if (input.sampleRate != kCompactionSampleRate) throw SilenceCompactionError(SilenceCompactionError::Kind::invalidAudio);
        map = input.silenceCompactionMap ? *input.silenceCompactionMap : SilenceCompactor::compact(input.samples, false);
    }
    std::vector<float> request = map.apply(input.samples);
    if (request.empty()) co_return XPCTranscriptionResult{};

    const ParakeetWorkerDeadlinePolicy deadlines{kModelLoadDeadline, predictionDeadline(rawSampleCount, input.sampleRate)};
    auto client = deps_.client;
    const double sampleRate = input.sampleRate;
    auto validated = co_await withAdmissionAndPermit<ParakeetWorkerValidatedResult>(
        *deps_.resourceAdmission, deps_.inferenceArbiter, deps_.captureStartupPriorityGate.get(), deps_.telemetry,
        {identity.capturePrioritySessionID, LocalSpeechWorkload::transcription},
        [&]() {
            return exclusively<ParakeetWorkerValidatedResult>(
                client,
                [&]() { return client->transcribe(request, sampleRate, identity, std::nullopt, deadlines, token); }, token);
        },
        token);
    token.throwIfCancelled();  // a result that arrives after cancellation is dropped

    const TranscriptionChunkInput chunk = input;
    AssembledTranscript assembled = assembleTranscript(validated, map, chunk, rawSampleCount, sampleRate, speaker, sourceTrack,
                                                       micEnergyPolicy, *deps_.energy);
    auto timing = [](std::optional<double> seconds) {
        if (!seconds) return std::string("n/a");
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3f", *seconds);
        return std::string(buffer);
    };
    serviceLog().info("XPC Parakeet completed workerGeneration={} pid={} loadSeconds={} predictionSeconds={} totalClientSeconds={}",
                      platform::log::pub(validated.workerGenerationID.uuidString()), validated.processIdentifier,
                      platform::log::pub(timing(validated.telemetry.modelLoadSeconds)),
                      platform::log::pub(timing(validated.telemetry.predictionSeconds)),
                      platform::log::pub(secondsSince(start)));
    XPCTranscriptionResult result{std::move(assembled.segments), {}};
    if (includeTokens) result.tokens = std::move(assembled.tokens);
    co_return result;
}

QCoro::Task<std::vector<VocabularyCorrectionProposal>> XPCParakeetTranscriptionService::correctVocabulary(
    TranscriptionAudioSamples audio, std::vector<VocabularySourceWord> words, ParakeetTranscriptionExecutionIdentity identity,
    CancellationToken token) {
    auto client = deps_.client;
    co_return co_await withPermit<std::vector<VocabularyCorrectionProposal>>(
        deps_.inferenceArbiter, deps_.captureStartupPriorityGate.get(), deps_.telemetry,
        [&]() -> QCoro::Task<std::vector<VocabularyCorrectionProposal>> {
            const auto headroom = TranscriptionComputeHeadroom::evaluate();
            using Memory = TranscriptionComputeHeadroom::MemoryPressureState;
            if (!headroom.hasHeadroom || headroom.memoryPressureState == Memory::warning ||
                headroom.memoryPressureState == Memory::urgent)
                throw VocabularyCorrectionPressureSkip();
            co_return co_await exclusively<std::vector<VocabularyCorrectionProposal>>(
                client,
                [&]() { return client->correctVocabulary(audio.samples, audio.sampleRate, identity, words, std::nullopt, token); },
                token);
        },
        token);
}

QCoro::Task<void> XPCParakeetTranscriptionService::acquireWarmLease() { return deps_.client->acquireWarmLease(); }
QCoro::Task<void> XPCParakeetTranscriptionService::releaseWarmLease() { return deps_.client->releaseWarmLease(); }
QCoro::Task<void> XPCParakeetTranscriptionService::setVocabularyResourcesWanted(bool wanted) {
    return deps_.client->setVocabularyResourcesWanted(wanted);
}
std::optional<bool> XPCParakeetTranscriptionService::confirmedColdState() const { return deps_.client->confirmedColdState(); }

}  // namespace velnor
