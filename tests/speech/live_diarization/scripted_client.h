#pragma once

// A diarization worker client for the controller tests: it records every
// request, accepts appends as a worker would, and answers finalize with a
// result that counts exactly what it accepted. Tests change its answers.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/continuation.h"
#include "speech/diarization/live/session_diarization_client.h"
#include "speech/records/diarization_records.h"

namespace velnor::livetest {

class ScriptedClient final : public SessionDiarizationClient {
public:
    std::vector<std::string> calls;  // "begin", "append", "finalize", "reset", "abort", "retire", "recover"
    std::vector<SessionDiarizationBeginRequest> begins;
    std::vector<SessionDiarizationAppendRequest> appends;
    std::vector<SessionDiarizationFinalizeRequest> finalizes;
    std::vector<SessionDiarizationResetRequest> resets;
    std::vector<SessionDiarizationAbortRequest> aborts;
    std::map<UUID, uint64_t> accepted;  // per attempt

    std::optional<platform::async::Promise<void>> finalizeGate;  // finalize answers once it is resolved
    std::optional<platform::async::Promise<void>> abortGate;     // abort answers once it is resolved
    std::optional<platform::async::Promise<void>> appendGate;    // the next append answers once it is resolved
    int64_t acknowledgementSkew = 0;  // added to the accepted count the worker reports
    std::function<std::exception_ptr(const std::string& call)> failure;  // a failure to throw for a call, or null
    SessionDiarizationWorkerRetirementOutcome retirement = SessionDiarizationWorkerRetirementOutcome::retired;
    DiarizationWorkerRecoveryResult recovery = DiarizationWorkerRecoveryResult::of(DiarizationWorkerRecoveryResult::Case::unrecoverable);

    int count(const std::string& call) const { return int(std::count(calls.begin(), calls.end(), call)); }

    QCoro::Task<void> begin(SessionDiarizationBeginRequest request) override {
        note("begin");
        begins.push_back(request);
        accepted[request.attemptID] = 0;
        co_return;
    }
    QCoro::Task<AppendAcknowledgement> append(SessionDiarizationAppendRequest request) override {
        note("append");
        appends.push_back(request);
        if (appendGate) {
            auto gate = *appendGate;
            appendGate.reset();
            co_await gate;
        }
        uint64_t& total = accepted[request.attemptID];
        total += request.samples.size();
        co_return AppendAcknowledgement{uint64_t(int64_t(total) + acknowledgementSkew), 0, 0};
    }
    QCoro::Task<SessionDiarizationFinalResult> finalize(SessionDiarizationFinalizeRequest request) override {
        note("finalize");
        if (finalizeGate) {
            auto gate = *finalizeGate;
            co_await gate;
        }
        finalizes.push_back(request);
        SessionDiarizationFinalResult r;
        r.sessionID = request.sessionID;
        r.attemptID = request.attemptID;
        r.modelID = "nvidia-nemotron-3-diarization";
        r.modelProfileID = "nemotron3-fast128-v2-kmeans6-coreml-v1";
        r.inputSampleCount = accepted[request.attemptID];
        r.outputFrameDurationSeconds = 0.01;
        r.speakerConfidenceTimeline.speakerIDs = diarizationLaneIdentifiers();
        r.speakerConfidenceTimeline.frameDurationSeconds = 0.01;
        co_return r;
    }
    QCoro::Task<void> reset(SessionDiarizationResetRequest request) override {
        note("reset");
        resets.push_back(request);
        accepted[request.replacementAttemptID] = 0;
        co_return;
    }
    QCoro::Task<void> abortSession(SessionDiarizationAbortRequest request) override {
        note("abort");
        aborts.push_back(request);
        if (abortGate) {
            auto gate = *abortGate;
            co_await gate;
        }
        co_return;
    }
    QCoro::Task<SessionDiarizationWorkerRetirementOutcome> retireWorker(
        SessionDiarizationWorkerRetirementRequest) override {
        note("retire");
        co_return retirement;
    }
    QCoro::Task<DiarizationWorkerRecoveryResult> recoverWorker(std::exception_ptr) override {
        calls.push_back("recover");
        co_return recovery;
    }
    QCoro::Task<std::optional<DiarizationWorkerRecoveryDiagnostic>> recoveryDiagnostic(
        DiarizationWorkerSessionIdentity) override {
        co_return std::nullopt;
    }

private:
    void note(const std::string& call) {
        calls.push_back(call);
        if (failure)
            if (auto error = failure(call)) std::rethrow_exception(error);
    }
};

}  // namespace velnor::livetest
