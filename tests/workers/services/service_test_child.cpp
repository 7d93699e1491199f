// A model-worker child for the service tests, built on the child runtime. It
// serves the operations of the kind its file name says ("...Diarization..."
// for diarization, parakeet otherwise) with small replies that echo the
// request's identities, so a test can check what went through the service:
//   parakeet_handshake / diarization_handshake  a handshake reply naming
//       this generation and process, or, per VELNOR_SERVICE_TEST_HANDSHAKE,
//       one that breaks the binding: zero-generation, foreign-generation,
//       other-process, failure or other-request
//   parakeet_warm_lease      a lease reply echoing the lease and action
//   parakeet_transcribe      a reply whose result names the sample count;
//                            the job "crash" aborts the child; the job
//                            "hang" creates $VELNOR_SERVICE_TEST_MARKER
//                            and never answers
//   parakeet_vocabulary      the request bytes back
//   diarization_begin        state acceptingAudio; a negative timeline
//                            offset aborts the child
//   diarization_append       checks the samples against the request's count
//                            and digest; coverage counts the accepted samples
//   diarization_finalize, _confidence_page, _reset, _abort
//                            a session reply in the matching state
// Every reply record goes through the child runtime's reply path, so it
// carries the resource window since the previous reply.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/crypto/sha256.h"
#include "platform/log/log.h"
#include "speech/records/diarization_records.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_coding.h"
#include "workers/child/child_process.h"
#include "workers/child/child_server.h"
#include "workers/child/reply_path.h"
#include "workers/supervisor/payload_coding.h"
#include "workers/supervisor/transport_error.h"

using namespace velnor;

namespace {

UUID generationID;
int32_t processIdentifier = 0;
// The service object's reply path: every reply record carries its window.
VelnorModelWorkerReplyPath* replies = nullptr;

std::string handshakeVariant() {
    const char* v = std::getenv("VELNOR_SERVICE_TEST_HANDSHAKE");
    return v ? v : "";
}

// Applies the configured flaw to a handshake reply's identities.
template <class Reply>
void breakBinding(Reply& reply) {
    const std::string variant = handshakeVariant();
    if (variant == "zero-generation") reply.workerGenerationID = UUID();
    if (variant == "foreign-generation") reply.workerGenerationID = UUID::random();
    if (variant == "other-process") reply.processIdentifier = processIdentifier + 1;
    if (variant == "other-request") reply.requestID = UUID::random();
}

Bytes parakeetHandshake(const Bytes& primary) {
    ParakeetWorkerHandshakeReply reply;
    try {
        const auto request = decodeWireRecord<ParakeetWorkerHandshakeRequest>(primary);
        reply.requestID = request.requestID;
        reply.clientInstanceID = request.clientInstanceID;
        reply.connectionBindingID = request.connectionBindingID;
    } catch (const std::exception&) {
        reply.failure = ParakeetWorkerFailure{ParakeetWorkerFailureCode::invalidMessage,
                                              ParakeetWorkerFailurePhase::protocolHandshake,
                                              ParakeetWorkerRetryDisposition::doNotRetry, "undecodable", std::nullopt};
    }
    reply.workerGenerationID = generationID;
    reply.processIdentifier = processIdentifier;
    if (handshakeVariant() == "failure")
        reply.failure = ParakeetWorkerFailure{ParakeetWorkerFailureCode::modelUnavailable,
                                              ParakeetWorkerFailurePhase::protocolHandshake,
                                              ParakeetWorkerRetryDisposition::doNotRetry, "test", std::nullopt};
    breakBinding(reply);
    return replies->encode(reply);
}

Bytes parakeetWarmLease(const Bytes& primary) {
    static std::set<UUID> leases;
    const auto request = decodeWireRecord<ParakeetWorkerWarmLeaseRequest>(primary);
    if (request.action == ParakeetWorkerLeaseAction::acquire) {
        leases.insert(request.leaseID);
    } else {
        leases.erase(request.leaseID);
    }
    ParakeetWorkerWarmLeaseReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = generationID;
    reply.processIdentifier = processIdentifier;
    reply.leaseID = request.leaseID;
    reply.action = request.action;
    reply.state = ParakeetWorkerState::ready;
    reply.activeWarmLeaseCount = static_cast<int64_t>(leases.size());
    return replies->encode(reply);
}

Bytes parakeetTranscribe(const Bytes& primary) {
    // As the shipped child decodes it: the audio moves out of the decoded list.
    const auto request = decodeMovingData(std::span<const uint8_t>(primary), "audioData",
                                          &ParakeetWorkerTranscriptionRequest::audioData);
    if (request.jobID == "crash") std::abort();
    if (request.jobID == "hang") {
        // Tells the test the request is in the child, then never answers.
        if (const char* marker = std::getenv("VELNOR_SERVICE_TEST_MARKER")) {
            std::FILE* f = std::fopen(marker, "w");
            if (f) std::fclose(f);
        }
        for (;;) ::pause();
    }
    ParakeetWorkerTranscriptionReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.jobID = request.jobID;
    reply.attemptID = request.attemptID;
    reply.workerGenerationID = generationID;
    reply.processIdentifier = processIdentifier;
    reply.state = ParakeetWorkerState::ready;
    ParakeetWorkerTranscriptionResult result;
    result.text = std::to_string(request.sampleCount) + " samples";
    reply.result = result;
    return replies->encode(reply);
}

Bytes diarizationHandshake(const Bytes& primary) {
    const auto request = decodeWireRecord<DiarizationWorkerHandshakeRequest>(primary);
    DiarizationWorkerHandshakeReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = generationID;
    reply.processIdentifier = processIdentifier;
    reply.model = DiarizationWorkerModelIdentity::pinned();
    reply.state = DiarizationWorkerState::ready;
    if (handshakeVariant() == "failure")
        reply.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::modelUnavailable,
                                                 DiarizationWorkerFailurePhase::protocolHandshake,
                                                 DiarizationWorkerRetryDisposition::doNotRetry, "test"};
    breakBinding(reply);
    return replies->encode(reply);
}

// Every session request starts with these two fields.
struct SessionRequestHead {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;

    static constexpr auto fields() {
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &SessionRequestHead::envelope),
                               field("session", &SessionRequestHead::session));
    }
};

DiarizationWorkerSessionReply sessionReply(const Bytes& primary, DiarizationWorkerState state) {
    const auto head = decodeWireRecord<SessionRequestHead>(primary);
    DiarizationWorkerSessionReply reply;
    reply.requestID = head.envelope.requestID;
    reply.clientInstanceID = head.envelope.clientInstanceID;
    reply.connectionBindingID = head.envelope.connectionBindingID;
    reply.workerGenerationID = generationID;
    reply.processIdentifier = processIdentifier;
    reply.session = head.session;
    reply.state = state;
    return reply;
}

Bytes diarizationOperation(VelnorModelWorkerOperation operation, const Bytes& primary,
                           const std::optional<Bytes>& secondary) {
    using Op = VelnorModelWorkerOperation;
    using State = DiarizationWorkerState;
    switch (operation) {
        case Op::diarizationHandshake:
            return diarizationHandshake(primary);
        case Op::diarizationBegin: {
            if (decodeWireRecord<DiarizationWorkerBeginSessionRequest>(primary).timelineOffsetSeconds < 0) std::abort();
            return replies->encode(sessionReply(primary, State::acceptingAudio));
        }
        case Op::diarizationAppend: {
            if (!secondary) throw VelnorModelWorkerTransportError::invalidProtocol();
            const auto request = decodeWireRecord<DiarizationWorkerAppendPCMRequest>(primary);
            auto reply = sessionReply(primary, State::acceptingAudio);
            if (secondary->size() != uint64_t{request.sampleCount} * 4 ||
                platform::crypto::sha256Hex(*secondary) != request.pcmDigestSHA256) {
                reply.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::pcmDigestMismatch,
                                                         DiarizationWorkerFailurePhase::audioValidation,
                                                         DiarizationWorkerRetryDisposition::doNotRetry, "test"};
            } else {
                DiarizationWorkerCoverage coverage;
                coverage.acceptedSampleCount = request.sampleStart + request.sampleCount;
                coverage.nextSequenceNumber = request.sequenceNumber + 1;
                reply.coverage = coverage;
            }
            return replies->encode(reply);
        }
        case Op::diarizationFinalize:
            return replies->encode(sessionReply(primary, State::finalized));
        case Op::diarizationConfidencePage: {
            const auto request = decodeWireRecord<DiarizationWorkerConfidencePageRequest>(primary);
            auto reply = sessionReply(primary, State::finalized);
            DiarizationWorkerConfidencePage page;
            page.frameStart = request.frameStart;
            page.frameCount = request.frameCount;
            page.littleEndianScores.assign(size_t{request.frameCount} * kDiarizationLaneCount * 4, 0);
            reply.confidencePage = page;
            return replies->encode(reply);
        }
        case Op::diarizationReset:
            return replies->encode(sessionReply(primary, State::ready));
        case Op::diarizationAbort:
            return replies->encode(sessionReply(primary, State::aborted));
        default:
            throw VelnorModelWorkerTransportError::invalidProtocol();
    }
}

Bytes parakeetOperation(VelnorModelWorkerOperation operation, const Bytes& primary) {
    using Op = VelnorModelWorkerOperation;
    switch (operation) {
        case Op::parakeetHandshake:
            return parakeetHandshake(primary);
        case Op::parakeetWarmLease:
            return parakeetWarmLease(primary);
        case Op::parakeetTranscribe:
            return parakeetTranscribe(primary);
        case Op::parakeetVocabulary:
            return primary;
        default:
            throw VelnorModelWorkerTransportError::invalidProtocol();
    }
}

}  // namespace

int main(int argc, char** argv) {
    enterDisposableWorkerProcess(argc, argv);

    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    const VelnorModelWorkerKind kind = self.find("Diarization") != std::string::npos
                                           ? VelnorModelWorkerKind::diarization
                                           : VelnorModelWorkerKind::parakeet;
    generationID = UUID::random();
    processIdentifier = ::getpid();
    VelnorModelWorkerReplyPath replyPath;
    replies = &replyPath;

    auto handler = [kind](VelnorModelWorkerOperation operation, const Bytes& primary,
                          const std::optional<Bytes>& secondary) -> Bytes {
        return kind == VelnorModelWorkerKind::diarization ? diarizationOperation(operation, primary, secondary)
                                                          : parakeetOperation(operation, primary);
    };
    VelnorModelWorkerChildServer server(
        kind, generationID, processIdentifier, handler,
        platform::log::Logger(std::string(platform::log::kModelWorkerSubsystem), rawValue(kind) + "-child"));
    server.run();
}
