// The two inference calls: transcription and specialist-vocabulary
// correction. Their caller holds the exclusive operation and reconciles
// their failures.

#include <type_traits>

#include "speech/records/wire_coding.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"

namespace velnor {

namespace {

using platform::async::CancellationToken;
using ClientError = ParakeetWorkerClientError;
using State = ParakeetWorkerClient::State;

constexpr double kTranscriptionFailSafeMarginSeconds = 15;
constexpr double kVocabularyFailSafeSeconds = 60;
constexpr ParakeetWorkerDeadlinePolicy kVocabularyDeadlines{30, 15};

ParakeetWorkerTranscriptionRequest audioRequest(const State& state, const State::Record& record,
                                                const ParakeetTranscriptionExecutionIdentity& identity,
                                                CanonicalAudioPayload payload, int64_t sampleCount,
                                                const std::optional<ParakeetWorkerFaultInjection>& faultInjection,
                                                ParakeetWorkerDeadlinePolicy deadlines) {
    ParakeetWorkerTranscriptionRequest request;
    request.protocolVersion = kParakeetWorkerProtocolVersion;
    request.requestID = UUID::random();
    request.clientInstanceID = state.clientInstanceID;
    request.connectionBindingID = record.connectionBindingID;
    request.jobID = identity.jobID;
    request.attemptID = identity.attemptID;
    request.controllerGenerationID = identity.controllerGenerationID;
    request.expectedWorkerGenerationID = record.workerGenerationID;
    request.profileID = identity.profileID;
    request.profileDigest = identity.profileDigest;
    request.modelID = identity.modelID;
    request.inputDigestSHA256 = std::move(payload.inputDigestSHA256);
    request.sampleRateHz = kParakeetWorkerSampleRateHz;
    request.channelCount = kParakeetWorkerChannelCount;
    request.encoding = ParakeetWorkerAudioEncoding::float32LittleEndian;
    request.sampleCount = sampleCount;
    request.audioData = std::move(payload.audioData);
    request.deadlines = deadlines;
    request.faultInjection = faultInjection;
    return request;
}

// Finishes a telemetry operation on every exit.
class TelemetryOperation {
public:
    TelemetryOperation(ParakeetWorkerTelemetrySink& sink, ParakeetWorkerTelemetrySink::Activity activity)
        : sink_(sink), id_(sink.beginOperation(activity)) {}
    ~TelemetryOperation() { sink_.finishOperation(id_); }
    TelemetryOperation(const TelemetryOperation&) = delete;
    TelemetryOperation& operator=(const TelemetryOperation&) = delete;

private:
    ParakeetWorkerTelemetrySink& sink_;
    uint64_t id_;
};

const ParakeetWorkerClientError* asClientError(const std::exception_ptr& error, std::optional<ClientError>& holder) {
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        holder = e;
        return &*holder;
    } catch (...) {
        return nullptr;
    }
}

// Decodes the reply and validates it against its request. A valid reply, and
// a worker failure a reply reports, record the worker's resource use. A
// protocol violation ends the trust in the connection; any other client error
// is escalated.
template <class Reply, class Validate>
auto acceptedReply(std::shared_ptr<State> self, State::Record record, State::Bytes replyBytes, Validate validate)
    -> QCoro::Task<std::invoke_result_t<Validate&, const Reply&>> {
    std::exception_ptr failure;
    try {
        const auto reply = decodeWireRecordIfValid<Reply>(replyBytes);
        if (!reply) throw ClientError::protocolViolation("The worker returned an undecodable response.");
        try {
            auto validated = validate(*reply);
            self->recordResourceUsage(reply->workerGenerationID, reply->processIdentifier, reply->resourceUsage,
                                      record);
            co_return validated;
        } catch (const ClientError& e) {
            if (e.kind() == ClientError::Kind::workerFailure)
                self->recordResourceUsage(reply->workerGenerationID, reply->processIdentifier, reply->resourceUsage,
                                          record);
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<ClientError> holder;
    const auto* error = asClientError(failure, holder);
    if (!error) std::rethrow_exception(failure);
    if (error->kind() == ClientError::Kind::protocolViolation) throw self->replyViolation(record);
    co_await State::escalateWorkerFailure(self, *error, record);
    throw *error;  // not reached: the escalation always throws
}

}  // namespace

QCoro::Task<ParakeetWorkerValidatedResult> ParakeetWorkerClient::transcribe(
    std::vector<float> samples, double sampleRate, ParakeetTranscriptionExecutionIdentity identity,
    std::optional<ParakeetWorkerFaultInjection> faultInjection, ParakeetWorkerDeadlinePolicy deadlines,
    CancellationToken token) {
    auto self = state_;
    if (self->admissionClosed) throw ClientError::inferenceAdmissionClosed();
    auto payload = parakeet_fence::canonicalAudioPayload(samples, sampleRate);
    TelemetryOperation operation(*self->resourceTelemetry, ParakeetWorkerTelemetrySink::Activity::inference);

    const auto record = co_await State::boundConnection(self);
    co_await State::waitOutResourceLoadBackoff(self, token);
    const auto request = audioRequest(*self, record, identity, std::move(payload),
                                      static_cast<int64_t>(samples.size()), faultInjection, deadlines);
    auto encoded = State::encodedRequest([&] { return encodeWireRecord(request); });
    const double failSafe =
        deadlines.loadHardTimeoutSeconds + deadlines.predictionHardTimeoutSeconds + kTranscriptionFailSafeMarginSeconds;
    const auto replyBytes = co_await State::send(
        self, record, failSafe,
        [](ParakeetWorkerRemoteProxy& proxy, State::Bytes bytes, ParakeetWorkerRemoteProxy::ReplyBlock reply) {
            proxy.transcribe(std::move(bytes), std::move(reply));
        },
        std::move(encoded));

    auto validate = [&request](const ParakeetWorkerTranscriptionReply& reply) { return parakeet_fence::validatedTranscriptionResult(reply, request); };
    auto accepted = acceptedReply<ParakeetWorkerTranscriptionReply>(self, record, replyBytes, std::move(validate));
    co_return co_await accepted;
}

QCoro::Task<std::vector<VocabularyCorrectionProposal>> ParakeetWorkerClient::correctVocabulary(
    std::vector<float> samples, double sampleRate, ParakeetTranscriptionExecutionIdentity identity,
    std::vector<VocabularySourceWord> words, std::optional<ParakeetWorkerFaultInjection> faultInjection,
    CancellationToken token) {
    auto self = state_;
    if (self->admissionClosed) throw ClientError::inferenceAdmissionClosed();
    auto payload = parakeet_fence::canonicalAudioPayload(samples, sampleRate);

    const auto record = co_await State::boundConnection(self);
    co_await State::waitOutResourceLoadBackoff(self, token);
    ParakeetWorkerVocabularyRequest request;
    request.audio = audioRequest(*self, record, identity, std::move(payload), static_cast<int64_t>(samples.size()),
                                 faultInjection, kVocabularyDeadlines);
    request.sourceWordsDigest = ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(words);  // its error passes on
    request.words = std::move(words);
    request.policyDigest = ParakeetWorkerVocabularyRequest::currentPolicyDigest();
    auto encoded = State::encodedRequest([&] { return encodeWireRecord(request); });
    const auto replyBytes = co_await State::send(
        self, record, kVocabularyFailSafeSeconds,
        [](ParakeetWorkerRemoteProxy& proxy, State::Bytes bytes, ParakeetWorkerRemoteProxy::ReplyBlock reply) {
            proxy.correctVocabulary(std::move(bytes), std::move(reply));
        },
        std::move(encoded));

    auto validate = [&request](const ParakeetWorkerVocabularyReply& reply) { return parakeet_fence::validatedVocabularyProposals(reply, request); };
    auto accepted = acceptedReply<ParakeetWorkerVocabularyReply>(self, record, replyBytes, std::move(validate));
    co_return co_await accepted;
}

}  // namespace velnor
