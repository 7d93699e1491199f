// The client against the real diarization service program: with a test
// child that answers the protocol, and with the install tree the build lays
// out, whose shipped child serves the handshake.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/async/testing.h"
#include "platform/xpc/service_directory.h"
#include "platform/xpc/xpc_error.h"
#include "speech/records/wire_coding.h"
#include "tests/speech/diarization/fake_diarization_service.h"
#include "tests/speech/diarization/running.h"
#include "tests/support/test_env.h"
#include "workers/supervisor/exit_report.h"

namespace velnor::diarizationtest {
namespace {

namespace fs = std::filesystem;
using ClientError = DiarizationWorkerClientError;
using Record = DiarizationWorkerClient::ConnectionRecord;
using State = DiarizationWorkerClient::State;
using Operation = DiarizationRecoveryOperation;
using platform::async::test::runToCompletion;

// Private application folders for one test; the service and its child
// inherit them.
fs::path privateFolders(const char* prefix) {
    const fs::path root = velnor::test::makeTempDir(prefix);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root;
}

// Waits, at most 20 seconds, until no process serves the name.
bool serviceEnded(const std::string& name) {
    for (int i = 0; i < 400; ++i) {
        if (!platform::xpc::ServiceDirectory::runningProcess(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A client on a clock that never moves: no timer of its own fires during
// these tests, so every outcome comes from the processes.
std::shared_ptr<DiarizationWorkerClient> clientOf(DiarizationWorkerConnectionFactory factory,
                                                  std::shared_ptr<RecordingTelemetry> telemetry) {
    const speechtest::VirtualTime virtualTime;
    DiarizationWorkerClient::Dependencies dependencies;
    dependencies.connectionFactory = std::move(factory);
    dependencies.sleep = virtualTime.sleep();
    dependencies.now = virtualTime.now();
    dependencies.telemetry = std::move(telemetry);
    return DiarizationWorkerClient::create(std::move(dependencies));
}

TEST(DiarizationWorkerRealService, BindsAGenerationAndHandlesTheChildsRefusalAndItsCrash) {
    const fs::path root = privateFolders("diarization-service");
    const fs::path helpers = root / "install/libexec/velnor/helpers";
    fs::create_directories(helpers);
    fs::copy_file(VELNOR_SERVICE_TEST_CHILD_PATH, helpers / "VelnorDiarizationModelWorker");
    ::setenv("VELNOR_INSTALL_ROOT", (root / "install").c_str(), 1);
    ::unsetenv("VELNOR_SERVICE_TEST_HANDSHAKE");
    static int runs = 0;
    const std::string name = "tarnwick.Velnor.Test.DiarizationClient." + std::to_string(++runs);
    platform::xpc::ServiceDirectory::registerService(name, VELNOR_DIARIZATION_SERVICE_PATH);

    auto telemetry = std::make_shared<RecordingTelemetry>();
    auto client = clientOf(
        [name](DiarizationWorkerConnectionCallbacks callbacks) {
            return makeDiarizationXPCConnection(std::move(callbacks), name);
        },
        telemetry);
    auto self = client->state();

    const Record record = runToCompletion(client->connectedRecord(15));
    EXPECT_FALSE(record.workerGenerationID.isNil());
    EXPECT_GT(record.processIdentifier, 0);
    EXPECT_TRUE(record.supportsConfirmedRetirement);
    EXPECT_FALSE(record.previousExitReport);

    // The child refuses an append whose samples do not match their digest.
    const auto session = DiarizationWorkerSessionIdentity{UUID::random(), UUID::random(), UUID::random()};
    const std::vector<float> samples{0.1f, 0.2f, 0.3f};
    auto append = makeDiarizationAppend(DiarizationWorkerRequestEnvelope::make(
                                            self->clientInstanceID, record.connectionBindingID, record.workerGenerationID),
                                        session, 0, 0, samples);
    ASSERT_TRUE(append);
    append->request.pcmDigestSHA256 = std::string(64, '0');
    try {
        runToCompletion(State::sendSessionRequest(self, append->request, Operation::append, session, std::nullopt,
                                                  record, State::invokeFor(Operation::append, append->pcm), {}));
        ADD_FAILURE() << "the refusal was taken for an answer";
    } catch (const ClientError& error) {
        ASSERT_EQ(error.kind(), ClientError::Kind::workerFailure) << error.what();
        EXPECT_EQ(error.failure()->code, DiarizationWorkerFailureCode::pcmDigestMismatch);
        ASSERT_TRUE(error.telemetry());
        EXPECT_EQ(error.telemetry()->workerGenerationID, record.workerGenerationID);
        EXPECT_EQ(error.telemetry()->processIdentifier, record.processIdentifier);
    }
    EXPECT_EQ(self->lifecycle.state, State::Lifecycle::Case::ready);

    // A begin that makes the child crash: the service ends and the request
    // fails as an exit of that generation, which is quarantined.
    DiarizationWorkerBeginSessionRequest begin;
    begin.envelope = DiarizationWorkerRequestEnvelope::make(self->clientInstanceID, record.connectionBindingID,
                                                            record.workerGenerationID);
    begin.session = session;
    begin.timelineOffsetSeconds = -1;
    begin.configuration = DiarizationWorkerConfiguration::pinned();
    begin.safeguards = DiarizationWorkerSafeguardPolicy::pinned();
    try {
        runToCompletion(State::sendSessionRequest(self, begin, Operation::begin, session, std::nullopt, record,
                                                  State::invokeFor(Operation::begin), {}));
        ADD_FAILURE() << "the crash was taken for an answer";
    } catch (const ClientError& error) {
        EXPECT_EQ(error, ClientError::workerExited(record.workerGenerationID)) << error.what();
    }
    platform::async::test::drainEvents();
    EXPECT_EQ(self->lifecycle.state, State::Lifecycle::Case::idle);
    EXPECT_FALSE(self->connectionRecord);
    ASSERT_FALSE(self->quarantinedConnections.empty());
    EXPECT_EQ(self->quarantinedConnections[0].second.generationID, record.workerGenerationID);
    EXPECT_EQ(self->quarantinedConnections[0].second.operation, Operation::begin);

    // The next connection starts a fresh service whose handshake hands over
    // the crashed generation's exit report. (A connection made while the
    // crashed service is still ending would reach it and fail as an exit.)
    ASSERT_TRUE(serviceEnded(name));
    const Record next = runToCompletion(client->connectedRecord(15));
    EXPECT_NE(next.workerGenerationID, record.workerGenerationID);
    ASSERT_TRUE(next.previousExitReport);
    EXPECT_EQ(next.previousExitReport->workerGenerationID, record.workerGenerationID);
    EXPECT_EQ(next.previousExitReport->reason, VelnorModelWorkerExitReason::childExited);
    EXPECT_EQ(next.previousExitReport->terminationStatus, SIGABRT);
    ASSERT_EQ(telemetry->exitReports.size(), 1u);
    EXPECT_EQ(telemetry->exitReports[0].workerGenerationID, record.workerGenerationID);

    next.connection->invalidate();
    platform::async::test::drainEvents();
}

TEST(DiarizationWorkerRealService, ReleasingTheLastReferenceToAConnectionInvalidatesIt) {
    privateFolders("diarization-box");
    ::setenv("VELNOR_INSTALL_ROOT", VELNOR_BUNDLE_DIR, 1);
    static int runs = 0;
    const std::string name = "tarnwick.Velnor.Test.DiarizationBox." + std::to_string(++runs);
    platform::xpc::ServiceDirectory::registerService(name, VELNOR_DIARIZATION_SERVICE_PATH);
    auto invalidated = std::make_shared<std::atomic<int>>(0);
    auto interrupted = std::make_shared<std::atomic<int>>(0);
    auto box = makeDiarizationXPCConnection({[interrupted] { ++*interrupted; }, [invalidated] { ++*invalidated; }},
                                            name);
    ASSERT_TRUE(box->remoteProxy(nullptr));
    box.reset();
    for (int i = 0; i < 400 && invalidated->load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(invalidated->load(), 1);
    EXPECT_EQ(interrupted->load(), 0);
}

TEST(DiarizationWorkerRealService, TheShippedChildAnswersTheHandshakeAndItsGenerationIsAdopted) {
    // A service of an earlier run still ending would take the connection.
    ASSERT_TRUE(serviceEnded("tarnwick.Velnor.DiarizationWorker"));
    privateFolders("diarization-bundle");
    ::setenv("VELNOR_INSTALL_ROOT", VELNOR_BUNDLE_DIR, 1);
    auto telemetry = std::make_shared<RecordingTelemetry>();
    // The production connection: the service is found in the install tree.
    auto client = clientOf(DiarizationWorkerClient::defaultDependencies().connectionFactory, telemetry);
    auto self = client->state();

    const Record record = runToCompletion(client->connectedRecord(15));
    EXPECT_NE(record.workerGenerationID, UUID());
    EXPECT_GT(record.processIdentifier, 0);
    platform::async::test::drainEvents();
    EXPECT_TRUE(self->quarantinedConnections.empty());
    record.connection->invalidate();
}

}  // namespace
}  // namespace velnor::diarizationtest
