// Reads a finalised attempt's confidence scores: the finalize reply carries
// only a descriptor with the SHA-256 of every score; the pages are asked for
// in frame order, each checked against its request, and the assembler
// proves the whole matrix against the digest.

#include "speech/diarization/diarization_worker_client_p.h"
#include "speech/records/diarization_confidence.h"

namespace velnor {

namespace {

using ClientError = DiarizationWorkerClientError;
using State = DiarizationWorkerClient::State;

constexpr const char* kIncompleteDescriptor = "Finalize did not return a complete native confidence descriptor.";
constexpr const char* kInvalidPage = "The worker returned an invalid confidence page.";
constexpr const char* kIntegrity = "The native confidence timeline was incomplete or failed integrity validation.";

}  // namespace

QCoro::Task<DiarizationWorkerResult> State::readConfidenceTimeline(
    std::shared_ptr<State> self, ConnectionRecord record, Identity identity,
    DiarizationWorkerSessionReply finalizeReply, uint64_t authoritativeSampleCount, double timelineOffsetSeconds,
    platform::async::CancellationToken token) {
    if (!finalizeReply.confidenceDescriptor || !finalizeReply.coverage)
        throw ClientError::invalidOutput(kIncompleteDescriptor);
    const DiarizationWorkerCoverage coverage = *finalizeReply.coverage;

    std::optional<DiarizationWorkerConfidenceAssembler> assembler;
    try {
        assembler.emplace(*finalizeReply.confidenceDescriptor, coverage, authoritativeSampleCount,
                          timelineOffsetSeconds);
    } catch (const DiarizationWorkerConfidencePagingError&) {
        throw ClientError::invalidOutput(kIntegrity);
    }

    while (const auto range = assembler->nextPageRange()) {
        token.throwIfCancelled();
        DiarizationWorkerConfidencePageRequest request;
        request.envelope = DiarizationWorkerRequestEnvelope::make(self->clientInstanceID, record.connectionBindingID,
                                                                  record.workerGenerationID);
        request.session = identity;
        request.frameStart = range->frameStart;
        request.frameCount = range->frameCount;
        auto sent = sendSessionRequest(self, request, Operation::confidencePage, identity, std::nullopt, record,
                                       invokeFor(Operation::confidencePage), token);
        const DiarizationWorkerSessionReply reply = co_await sent;

        const auto& page = reply.confidencePage;
        if (reply.state != DiarizationWorkerState::finalized || reply.result || reply.coverage != coverage || !page ||
            page->frameStart != request.frameStart || page->frameCount != request.frameCount)
            throw ClientError::invalidOutput(kInvalidPage);
        try {
            assembler->acceptPage(*page);
        } catch (const DiarizationWorkerConfidencePagingError&) {
            throw ClientError::invalidOutput(kIntegrity);
        }
    }
    try {
        co_return assembler->complete();
    } catch (const DiarizationWorkerConfidencePagingError&) {
        throw ClientError::invalidOutput(kIntegrity);
    }
}

}  // namespace velnor
