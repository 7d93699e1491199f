#pragma once

// A scripted stand-in for the diarization service: each connection the
// client makes is recorded with its callbacks and every call it received.
// A call is answered by the connection's script (or left waiting for the
// test); the test can fire the connection's interruption, invalidation and
// proxy errors. The client runs on virtual time: sleeps end only when the
// test advances the clock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/testing.h"
#include "speech/diarization/diarization_worker_client_p.h"
#include "speech/records/wire_coding.h"
#include "tests/speech/support/virtual_time.h"

namespace velnor::diarizationtest {

using Bytes = DiarizationWireBytes;
using platform::async::CancellationToken;

struct Call {
    std::string selector;
    Bytes request;
    std::optional<Bytes> pcm;
    DiarizationWorkerRemoteProxy::ReplyBlock reply;
    DiarizationWorkerConnectionTransport::ProxyErrorHandler proxyError;
};

// Every session request begins with these two fields.
struct SessionRequestHead {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;

    static constexpr auto fields() {
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &SessionRequestHead::envelope),
                               field("session", &SessionRequestHead::session));
    }
};

class FakeConnection;

// Answers a call now (bytes), or leaves it waiting (none).
using Script = std::function<std::optional<Bytes>(FakeConnection&, const Call&)>;

class FakeConnection : public DiarizationWorkerConnectionTransport {
public:
    FakeConnection(DiarizationWorkerConnectionCallbacks callbacks, Script script)
        : callbacks_(std::move(callbacks)), script_(std::move(script)) {}

    std::shared_ptr<DiarizationWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) override;
    void invalidate() override { ++invalidations; }

    void interrupt() { callbacks_.interrupted(); }
    void invalidated() { callbacks_.invalidated(); }
    void receive(Call call) {
        calls.push_back(call);
        if (!script_) return;
        if (auto answer = script_(*this, calls.back())) call.reply(std::move(*answer));
    }
    // Answers the last call that has not been answered by the script.
    void answerLast(Bytes bytes) { calls.back().reply(std::move(bytes)); }

    UUID generation = UUID::random();
    int32_t processIdentifier = 4242;
    std::vector<Call> calls;
    int invalidations = 0;
    bool refuseProxy = false;

private:
    DiarizationWorkerConnectionCallbacks callbacks_;
    Script script_;
};

class FakeProxy : public DiarizationWorkerRemoteProxy {
public:
    FakeProxy(FakeConnection& connection, DiarizationWorkerConnectionTransport::ProxyErrorHandler onError)
        : connection_(connection), onError_(std::move(onError)) {}
    void handshake(Bytes r, ReplyBlock b) override { call("handshake:withReply:", std::move(r), {}, std::move(b)); }
    void beginSession(Bytes r, ReplyBlock b) override { call("beginSession:withReply:", std::move(r), {}, std::move(b)); }
    void appendPCM(Bytes r, Bytes pcm, ReplyBlock b) override {
        call("appendPCM:pcmFloat32LittleEndian:withReply:", std::move(r), std::move(pcm), std::move(b));
    }
    void finalizeSession(Bytes r, ReplyBlock b) override {
        call("finalizeSession:withReply:", std::move(r), {}, std::move(b));
    }
    void readConfidencePage(Bytes r, ReplyBlock b) override {
        call("readConfidencePage:withReply:", std::move(r), {}, std::move(b));
    }
    void resetSession(Bytes r, ReplyBlock b) override { call("resetSession:withReply:", std::move(r), {}, std::move(b)); }
    void abortSession(Bytes r, ReplyBlock b) override { call("abortSession:withReply:", std::move(r), {}, std::move(b)); }
    void retire(Bytes r) override { call("retire:", std::move(r), {}, nullptr); }
    void retireWithConfirmation(Bytes r, ReplyBlock b) override {
        call("retireWithConfirmation:withReply:", std::move(r), {}, std::move(b));
    }

private:
    void call(std::string selector, Bytes request, std::optional<Bytes> pcm, ReplyBlock reply) {
        connection_.receive(Call{std::move(selector), std::move(request), std::move(pcm), std::move(reply), onError_});
    }
    FakeConnection& connection_;
    DiarizationWorkerConnectionTransport::ProxyErrorHandler onError_;
};

inline std::shared_ptr<DiarizationWorkerRemoteProxy> FakeConnection::remoteProxy(ProxyErrorHandler errorHandler) {
    if (refuseProxy) return nullptr;
    return std::make_shared<FakeProxy>(*this, std::move(errorHandler));
}

// The good handshake reply of a connection to a request.
inline DiarizationWorkerHandshakeReply handshakeReply(const FakeConnection& connection, const Bytes& requestBytes) {
    const auto request = decodeWireRecord<DiarizationWorkerHandshakeRequest>(requestBytes);
    DiarizationWorkerHandshakeReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = connection.generation;
    reply.processIdentifier = connection.processIdentifier;
    reply.model = DiarizationWorkerModelIdentity::pinned();
    reply.state = DiarizationWorkerState::ready;
    return reply;
}

// A session reply that answers the request correctly, in the given state.
inline DiarizationWorkerSessionReply sessionReply(const FakeConnection& connection, const Bytes& requestBytes,
                                                  DiarizationWorkerState state) {
    const auto head = decodeWireRecord<SessionRequestHead>(requestBytes);
    DiarizationWorkerSessionReply reply;
    reply.requestID = head.envelope.requestID;
    reply.clientInstanceID = head.envelope.clientInstanceID;
    reply.connectionBindingID = head.envelope.connectionBindingID;
    reply.workerGenerationID = connection.generation;
    reply.processIdentifier = connection.processIdentifier;
    reply.session = head.session;
    reply.state = state;
    return reply;
}

// Answers every handshake well and leaves every other call waiting.
inline std::optional<Bytes> answerHandshakes(FakeConnection& connection, const Call& call) {
    if (call.selector != "handshake:withReply:") return std::nullopt;
    return encodeWireRecord(handshakeReply(connection, call.request));
}

// Records what the client reported.
class RecordingTelemetry : public DiarizationWorkerTelemetrySink {
public:
    void noteWorkerGeneration(const std::optional<UUID>& generation) override { generations.push_back(generation); }
    void recordWorkerEvent(const VelnorModelWorkerResourceUsage& usage, const UUID& generation) override {
        workerEvents.emplace_back(usage, generation);
    }
    void recordWorkerLifecycleEvent(const std::string& event) override { lifecycleEvents.push_back(event); }
    void recordExitReport(const VelnorModelWorkerExitReport& report) override { exitReports.push_back(report); }
    void beginOperation(const std::string& activity) override { operations.push_back("begin " + activity); }
    void endOperation(const std::string& activity, double) override { operations.push_back("end " + activity); }

    std::vector<std::optional<UUID>> generations;
    std::vector<std::pair<VelnorModelWorkerResourceUsage, UUID>> workerEvents;
    std::vector<std::string> lifecycleEvents;
    std::vector<VelnorModelWorkerExitReport> exitReports;
    std::vector<std::string> operations;
};

// A client whose connections go to fake connections, on a manual clock.
class FakeService {
public:
    explicit FakeService(Script script = answerHandshakes) : script_(std::move(script)) {
        DiarizationWorkerClient::Dependencies dependencies;
        dependencies.connectionFactory = [this](DiarizationWorkerConnectionCallbacks callbacks) {
            auto connection = std::make_shared<FakeConnection>(std::move(callbacks), script_);
            connections.push_back(connection);
            return connection;
        };
        dependencies.sleep = time_.sleep();
        dependencies.now = time_.now();
        dependencies.telemetry = telemetry;
        dependencies.readExitReport = [this] { return exitReport; };
        client = DiarizationWorkerClient::create(std::move(dependencies));
    }

    DiarizationWorkerClient::State& state() { return *client->state(); }
    FakeConnection& last() { return *connections.back(); }
    void advance(double seconds) { time_.advance(seconds); }
    void setScript(Script script) { script_ = std::move(script); }

    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    // What the supervisor's exit report file holds, as the client reads it.
    std::optional<VelnorModelWorkerExitReport> exitReport;
    std::shared_ptr<DiarizationWorkerClient> client;

private:
    speechtest::VirtualTime time_;
    Script script_;
};

}  // namespace velnor::diarizationtest
