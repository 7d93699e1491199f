#pragma once

// A scripted stand-in for the transcription service: every connection the
// client opens is recorded with its callbacks and the calls it received. A
// call is answered by the script or left waiting for the test, which can
// also fire the connection's interruption, invalidation and proxy errors.
// The client runs on virtual time: sleeps end only when the test advances
// the clock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/testing.h"
#include "speech/records/wire_coding.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "tests/speech/support/virtual_time.h"

namespace velnor::parakeettest {

using Bytes = ParakeetWireBytes;
using platform::async::CancellationToken;

struct Call {
    std::string selector;
    Bytes request;
    ParakeetWorkerRemoteProxy::ReplyBlock reply;
    ParakeetWorkerConnectionTransport::ProxyErrorHandler proxyError;
};

class FakeConnection;
// Answers a call now (bytes), or leaves it waiting (none).
using Script = std::function<std::optional<Bytes>(FakeConnection&, const Call&)>;

class FakeConnection : public ParakeetWorkerConnectionTransport {
public:
    FakeConnection(ParakeetWorkerConnectionCallbacks callbacks, Script script)
        : callbacks_(std::move(callbacks)), script_(std::move(script)) {}

    std::shared_ptr<ParakeetWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) override;
    void invalidate() override { ++invalidations; }

    void interrupt() { callbacks_.interrupted(); }
    void invalidated() { callbacks_.invalidated(); }
    void receive(Call call) {
        calls.push_back(call);
        if (!script_) return;
        if (auto answer = script_(*this, calls.back())) call.reply(std::move(*answer));
    }
    std::vector<const Call*> callsOf(const std::string& selector) const {
        std::vector<const Call*> found;
        for (const auto& c : calls)
            if (c.selector == selector) found.push_back(&c);
        return found;
    }

    UUID generation = UUID::random();
    int32_t processIdentifier = 4242;
    std::optional<VelnorModelWorkerExitReport> exitReport;  // handed over by the next handshake reply
    std::vector<Call> calls;
    int invalidations = 0;
    bool refuseProxy = false;

private:
    ParakeetWorkerConnectionCallbacks callbacks_;
    Script script_;
};

class FakeProxy : public ParakeetWorkerRemoteProxy {
public:
    FakeProxy(FakeConnection& connection, ParakeetWorkerConnectionTransport::ProxyErrorHandler onError)
        : connection_(connection), onError_(std::move(onError)) {}
    void handshake(Bytes r, ReplyBlock b) override { call("handshake:withReply:", std::move(r), std::move(b)); }
    void updateWarmLease(Bytes r, ReplyBlock b) override {
        call("updateWarmLease:withReply:", std::move(r), std::move(b));
    }
    void transcribe(Bytes r, ReplyBlock b) override { call("transcribe:withReply:", std::move(r), std::move(b)); }
    void correctVocabulary(Bytes r, ReplyBlock b) override {
        call("correctVocabulary:withReply:", std::move(r), std::move(b));
    }
    void retire(Bytes r) override { call("retire:", std::move(r), nullptr); }

private:
    void call(std::string selector, Bytes request, ReplyBlock reply) {
        connection_.receive(Call{std::move(selector), std::move(request), std::move(reply), onError_});
    }
    FakeConnection& connection_;
    ParakeetWorkerConnectionTransport::ProxyErrorHandler onError_;
};

inline std::shared_ptr<ParakeetWorkerRemoteProxy> FakeConnection::remoteProxy(ProxyErrorHandler errorHandler) {
    if (refuseProxy) return nullptr;
    return std::make_shared<FakeProxy>(*this, std::move(errorHandler));
}

inline ParakeetWorkerHandshakeReply handshakeReply(const FakeConnection& connection, const Bytes& requestBytes) {
    const auto request = decodeWireRecord<ParakeetWorkerHandshakeRequest>(requestBytes);
    ParakeetWorkerHandshakeReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = connection.generation;
    reply.processIdentifier = connection.processIdentifier;
    reply.state = ParakeetWorkerState::cold;
    reply.supervisorExitReport = connection.exitReport;
    return reply;
}

inline ParakeetWorkerWarmLeaseReply leaseReply(const FakeConnection& connection, const Bytes& requestBytes,
                                               ParakeetWorkerState state, int64_t leases) {
    const auto request = decodeWireRecord<ParakeetWorkerWarmLeaseRequest>(requestBytes);
    ParakeetWorkerWarmLeaseReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = connection.generation;
    reply.processIdentifier = connection.processIdentifier;
    reply.leaseID = request.leaseID;
    reply.action = request.action;
    reply.state = state;
    reply.activeWarmLeaseCount = leases;
    return reply;
}

inline ParakeetWorkerTranscriptionReply transcriptionReply(const FakeConnection& connection, const Bytes& requestBytes) {
    const auto request = decodeWireRecord<ParakeetWorkerTranscriptionRequest>(requestBytes);
    ParakeetWorkerTranscriptionReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.jobID = request.jobID;
    reply.attemptID = request.attemptID;
    reply.controllerGenerationID = request.controllerGenerationID;
    reply.workerGenerationID = connection.generation;
    reply.profileID = request.profileID;
    reply.profileDigest = request.profileDigest;
    reply.modelID = request.modelID;
    reply.inputDigestSHA256 = request.inputDigestSHA256;
    reply.processIdentifier = connection.processIdentifier;
    reply.state = ParakeetWorkerState::ready;
    reply.result = ParakeetWorkerTranscriptionResult{"hello", 0.9, 1.0, 0.1, {}};
    return reply;
}

inline ParakeetWorkerVocabularyReply vocabularyReply(const FakeConnection& connection, const Bytes& requestBytes) {
    const auto request = decodeWireRecord<ParakeetWorkerVocabularyRequest>(requestBytes);
    ParakeetWorkerVocabularyReply reply;
    reply.identity = request.identity();
    reply.workerGenerationID = connection.generation;
    reply.processIdentifier = connection.processIdentifier;
    reply.proposals = std::vector<VocabularyCorrectionProposal>{};
    return reply;
}

// Handshakes and lease requests answered well (leases: ready with one
// lease, releases: cold with none); everything else waits for the test.
inline std::optional<Bytes> answerHandshakesAndLeases(FakeConnection& connection, const Call& call) {
    if (call.selector == "handshake:withReply:") return encodeWireRecord(handshakeReply(connection, call.request));
    if (call.selector == "updateWarmLease:withReply:") {
        const auto request = decodeWireRecord<ParakeetWorkerWarmLeaseRequest>(call.request);
        const bool release = request.action == ParakeetWorkerLeaseAction::release;
        return encodeWireRecord(leaseReply(connection, call.request,
                                           release ? ParakeetWorkerState::cold : ParakeetWorkerState::ready,
                                           release ? 0 : 1));
    }
    return std::nullopt;
}

class RecordingTelemetry : public ParakeetWorkerTelemetrySink {
public:
    bool isEnabled() const override { return true; }
    void noteWorkerGeneration(const std::optional<UUID>& generation) override { generations.push_back(generation); }
    void recordWorkerEvent(const VelnorModelWorkerResourceUsage& usage, const UUID& generation) override {
        workerEvents.emplace_back(usage, generation);
    }
    uint64_t beginOperation(Activity activity) override {
        began.push_back(activity);
        return began.size();
    }
    void finishOperation(uint64_t operation) override { finished.push_back(operation); }
    void recordWorkerLifecycleEvent(const std::string& event) override { lifecycleEvents.push_back(event); }
    void recordExitReport(const VelnorModelWorkerExitReport& report) override { exitReports.push_back(report); }

    std::vector<std::optional<UUID>> generations;
    std::vector<std::pair<VelnorModelWorkerResourceUsage, UUID>> workerEvents;
    std::vector<Activity> began;
    std::vector<uint64_t> finished;
    std::vector<std::string> lifecycleEvents;
    std::vector<VelnorModelWorkerExitReport> exitReports;
};

// A client whose connections go to fake connections, on a manual clock.
class FakeService {
public:
    explicit FakeService(Script script = answerHandshakesAndLeases) : script_(std::move(script)) {
        ParakeetWorkerClient::Dependencies dependencies;
        dependencies.connectionFactory = [this](ParakeetWorkerConnectionCallbacks callbacks) {
            auto connection = std::make_shared<FakeConnection>(std::move(callbacks), script_);
            if (nextExitReport) connection->exitReport = std::exchange(nextExitReport, std::nullopt);
            connections.push_back(connection);
            return connection;
        };
        dependencies.sleep = time_.sleep();
        dependencies.now = time_.now();
        dependencies.readExitReport = [this] { return reportOnDisk; };
        dependencies.telemetry = telemetry;
        client = ParakeetWorkerClient::create(std::move(dependencies));
    }

    ParakeetWorkerClient::State& state() { return *client->state(); }
    FakeConnection& last() { return *connections.back(); }
    void advance(double seconds) { time_.advance(seconds); }
    void setScript(Script script) { script_ = std::move(script); }

    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    std::optional<VelnorModelWorkerExitReport> reportOnDisk;
    std::optional<VelnorModelWorkerExitReport> nextExitReport;  // for the next connection's handshake
    std::shared_ptr<ParakeetWorkerClient> client;

private:
    Script script_;
    speechtest::VirtualTime time_;
};

}  // namespace velnor::parakeettest
