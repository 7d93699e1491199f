#pragma once

// A scripted diarization worker behind the fake service: it keeps one
// session per connection, checks every append the way the real child does
// (sequence, sample start, digest of the side buffer), keeps the samples it
// accepted, and on finalise serves a known score matrix in pages. The test
// can make it stop answering, spoil one reply, or retire with or without a
// confirmed reply.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/crypto/sha256.h"
#include "speech/records/pcm.h"
#include "tests/speech/diarization/fake_diarization_service.h"
#include "tests/speech/diarization/running.h"

namespace velnor::diarizationtest {

// The worker side of one connection.
struct WorkerSession {
    DiarizationWorkerSessionIdentity identity;
    double offset = 0;
    uint64_t nextSequence = 0;
    std::vector<float> samples;  // every sample accepted, in order
    bool finalized = false;
    std::vector<uint8_t> scores;  // the finalized score matrix, little-endian
    uint64_t frames = 0;
};

struct FakeWorkerBehaviour {
    bool silent = false;                  // leaves every call but the handshake waiting
    bool confirmRetirement = true;        // answers "retireWithConfirmation:withReply:"
    bool supportsConfirmedRetirement = true;  // announced in the handshake
    bool interruptOnRetire = false;       // "retire:" ends the connection
    std::function<void(DiarizationWorkerSessionReply&, const Call&)> spoil;  // applied to session replies
    std::function<void(VelnorModelWorkerExitReport&)> spoilRetirementReport;
    std::function<bool(const DiarizationWorkerHandshakeRequest&)> refuseHandshake;  // defers the handshake

    std::map<const FakeConnection*, WorkerSession> sessions;
    std::vector<float> everyAcceptedSample;  // across attempts of all connections

    // Lane 0 speaks in the first half, lane 1 in the second; the rest stay
    // low.
    static float score(uint64_t frame, uint64_t frames, int lane) {
        const bool firstHalf = frame < frames / 2;
        if (lane == 0) return firstHalf ? 0.9f : 0.1f;
        if (lane == 1) return firstHalf ? 0.05f : 0.8f;
        return 0.0f;
    }
};

inline VelnorModelWorkerExitReport reapedExitReport(const UUID& generation) {
    VelnorModelWorkerExitReport report;
    report.eventID = UUID::random();
    report.workerKind = VelnorModelWorkerKind::diarization;
    report.reason = VelnorModelWorkerExitReason::requestedRetirement;
    report.reapConfirmed = true;
    report.terminationKind = VelnorModelWorkerTerminationKind::exited;
    report.terminationStatus = 0;
    report.workerGenerationID = generation;
    return report;
}

inline DiarizationWorkerCoverage coverageOf(uint64_t accepted, uint64_t sequence) {
    const uint64_t frames = *centeredFrameCount(accepted);
    return {accepted, sequence, frames, frames, 0, kDiarizationFrameDurationSeconds};
}

inline Script fakeWorker(std::shared_ptr<FakeWorkerBehaviour> b) {
    return [b](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
        if (call.selector == "handshake:withReply:") {
            const auto request = decodeWireRecord<DiarizationWorkerHandshakeRequest>(call.request);
            if (b->refuseHandshake && b->refuseHandshake(request))
                return encodeWireRecord(DiarizationWorkerHandshakeDeferral{request});
            auto reply = handshakeReply(c, call.request);
            reply.supportsConfirmedRetirement = b->supportsConfirmedRetirement;
            return encodeWireRecord(reply);
        }
        if (b->silent) return std::nullopt;
        if (call.selector == "retire:") {
            if (b->interruptOnRetire) c.interrupt();
            return std::nullopt;
        }
        if (call.selector == "retireWithConfirmation:withReply:") {
            if (!b->confirmRetirement) return std::nullopt;
            DiarizationWorkerRetirementReply reply{decodeWireRecord<DiarizationWorkerRetirementRequest>(call.request),
                                                   reapedExitReport(c.generation)};
            if (b->spoilRetirementReport) b->spoilRetirementReport(reply.report);
            return encodeWireRecord(reply);
        }

        WorkerSession& session = b->sessions[&c];
        auto reply = sessionReply(c, call.request, DiarizationWorkerState::acceptingAudio);
        if (call.selector == "beginSession:withReply:") {
            const auto request = decodeWireRecord<DiarizationWorkerBeginSessionRequest>(call.request);
            session = WorkerSession{};
            session.identity = request.session;
            session.offset = request.timelineOffsetSeconds;
            reply.coverage = coverageOf(0, 0);
        } else if (call.selector == "appendPCM:pcmFloat32LittleEndian:withReply:") {
            const auto request = decodeWireRecord<DiarizationWorkerAppendPCMRequest>(call.request);
            const bool inOrder = request.sequenceNumber == session.nextSequence &&
                                 request.sampleStart == session.samples.size() && call.pcm &&
                                 call.pcm->size() == size_t(request.sampleCount) * 4 &&
                                 platform::crypto::sha256Hex(*call.pcm) == request.pcmDigestSHA256;
            if (!inOrder) {
                reply.state = DiarizationWorkerState::failed;
                reply.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::appendSequenceMismatch,
                                                         DiarizationWorkerFailurePhase::audioValidation,
                                                         DiarizationWorkerRetryDisposition::resetAndReplay,
                                                         "The PCM sequence is discontinuous; reset and replay are required."};
            } else {
                for (size_t i = 0; i < call.pcm->size(); i += 4) {
                    session.samples.push_back(littleEndianFloat32(call.pcm->data() + i));
                    b->everyAcceptedSample.push_back(session.samples.back());
                }
                session.nextSequence += 1;
                reply.coverage = coverageOf(session.samples.size(), session.nextSequence);
            }
        } else if (call.selector == "resetSession:withReply:") {
            const auto request = decodeWireRecord<DiarizationWorkerResetSessionRequest>(call.request);
            const double offset = session.offset;
            session = WorkerSession{};
            session.identity = {request.session.sessionID, request.replacementAttemptID,
                                request.session.controllerGenerationID};
            session.offset = offset;
            reply.session = session.identity;
            reply.coverage = coverageOf(0, 0);
        } else if (call.selector == "abortSession:withReply:") {
            reply.state = DiarizationWorkerState::aborted;
            session = WorkerSession{};
        } else if (call.selector == "finalizeSession:withReply:") {
            session.finalized = true;
            session.frames = *centeredFrameCount(session.samples.size());
            std::vector<float> values;
            for (uint64_t f = 0; f < session.frames; ++f)
                for (int lane = 0; lane < kDiarizationLaneCount; ++lane)
                    values.push_back(FakeWorkerBehaviour::score(f, session.frames, lane));
            session.scores = littleEndianFloat32Bytes(values);
            reply.state = DiarizationWorkerState::finalized;
            reply.coverage = coverageOf(session.samples.size(), session.nextSequence);
            reply.confidenceDescriptor =
                DiarizationWorkerConfidenceDescriptor{DiarizationWorkerModelIdentity::pinned(),
                                                      diarizationLaneIdentifiers(),
                                                      kDiarizationFrameDurationSeconds,
                                                      session.offset,
                                                      session.frames,
                                                      platform::crypto::sha256Hex(session.scores)};
            reply.telemetry.sessionWorkerSeconds = 4;
            reply.telemetry.finalizationSeconds = 0.5;
        } else if (call.selector == "readConfidencePage:withReply:") {
            const auto request = decodeWireRecord<DiarizationWorkerConfidencePageRequest>(call.request);
            const size_t row = kDiarizationLaneCount * 4;
            reply.state = DiarizationWorkerState::finalized;
            reply.coverage = coverageOf(session.samples.size(), session.nextSequence);
            reply.confidencePage = DiarizationWorkerConfidencePage{
                request.frameStart, request.frameCount,
                std::vector<uint8_t>(session.scores.begin() + request.frameStart * row,
                                     session.scores.begin() + (request.frameStart + request.frameCount) * row)};
        }
        if (b->spoil) b->spoil(reply, call);
        return encodeWireRecord(reply);
    };
}

inline DiarizationWorkerClientError clientErrorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DiarizationWorkerClientError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a client error: " << e.what();
    }
    return DiarizationWorkerClientError::invalidAudio("not a client error");
}

inline std::vector<float> ramp(size_t count, float start) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = start + float(i % 1000) / 4000.0f;
    return samples;
}

// A client and a scripted worker with one session request ready.
struct SessionRun {
    std::shared_ptr<FakeWorkerBehaviour> worker = std::make_shared<FakeWorkerBehaviour>();
    FakeService service{fakeWorker(worker)};
    SessionDiarizationBeginRequest begin{UUID::random(), UUID::random(), UUID::random(), 2.5};
    uint64_t accepted = 0;
    uint64_t sequence = 0;

    DiarizationWorkerSessionIdentity identity() const { return {begin.sessionID, begin.attemptID, begin.controllerGenerationID}; }
    DiarizationWorkerClient::State& state() { return service.state(); }

    DiarizationWorkerCoverage start() { return Running<DiarizationWorkerCoverage>(service.client->beginSession(begin)).get(); }
    SessionDiarizationAppendRequest appendRequest(std::vector<float> samples) const {
        return {begin.sessionID, begin.attemptID, begin.controllerGenerationID, sequence, accepted, std::move(samples)};
    }
    DiarizationWorkerCoverage append(std::vector<float> samples) {
        const size_t n = samples.size();
        DiarizationWorkerCoverage coverage = Running<DiarizationWorkerCoverage>(service.client->append(appendRequest(std::move(samples)))).get();
        accepted += n;
        sequence += 1;
        return coverage;
    }
    SessionDiarizationFinalizeRequest finalizeRequest(uint64_t count) const {
        return {begin.sessionID, begin.attemptID, begin.controllerGenerationID, count};
    }
    SessionDiarizationFinalResult finalize() {
        return Running<SessionDiarizationFinalResult>(service.client->finalizeSession(finalizeRequest(accepted))).get();
    }
    size_t callsOf(const std::string& selector) const {
        size_t n = 0;
        for (const auto& connection : service.connections)
            for (const auto& call : connection->calls) n += call.selector == selector;
        return n;
    }
    size_t totalCalls() const {
        size_t n = 0;
        for (const auto& connection : service.connections) n += connection->calls.size();
        return n;
    }
};

}  // namespace velnor::diarizationtest
