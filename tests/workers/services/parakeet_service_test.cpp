// The transcription service program as a real service process, relaying to
// a test child.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "speech/records/parakeet_records.h"
#include "tests/workers/services/service_harness.h"

extern char** environ;

namespace velnor::servicetest {
namespace {

namespace sel = parakeet_selector;

struct Client {
    UUID clientInstanceID = UUID::random();
    UUID connectionBindingID = UUID::random();

    ParakeetWorkerHandshakeRequest handshake() const {
        return {kParakeetWorkerProtocolVersion, UUID::random(), clientInstanceID, connectionBindingID};
    }
    ParakeetWorkerRetirementRequest retirement(const UUID& generation, uint32_t version = 5) const {
        return {version, UUID::random(), clientInstanceID, connectionBindingID, generation};
    }
    ParakeetWorkerTranscriptionRequest transcription(const std::string& jobID) const {
        ParakeetWorkerTranscriptionRequest r;
        r.requestID = UUID::random();
        r.clientInstanceID = clientInstanceID;
        r.connectionBindingID = connectionBindingID;
        r.jobID = jobID;
        r.attemptID = UUID::random();
        r.sampleCount = 3;
        r.audioData.assign(12, 0);
        r.deadlines = {60, 120};
        return r;
    }
};

ParakeetWorkerHandshakeReply handshake(XPCConnection& connection, const Client& client) {
    const auto request = client.handshake();
    auto reply = decodeReply<ParakeetWorkerHandshakeReply>(call(connection, sel::handshake, encodeWireRecord(request)));
    EXPECT_EQ(reply.requestID, request.requestID);
    return reply;
}

VelnorModelWorkerExitReport reportOf(VelnorModelWorkerKind kind, VelnorModelWorkerExitReason reason) {
    VelnorModelWorkerExitReport report;
    report.eventID = UUID::random();
    report.occurredAt = platform::foundation::Date(700000000);
    report.workerKind = kind;
    report.reason = reason;
    report.terminationKind = VelnorModelWorkerTerminationKind::exited;
    report.terminationStatus = 0;
    return report;
}

TEST(ParakeetWorkerService, RelaysEveryOperationAndRetiresTheBoundChildWithStatusZero) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH);
    auto connection = service.connect();
    const Client client;

    const auto bound = handshake(*connection, client);
    EXPECT_EQ(bound.clientInstanceID, client.clientInstanceID);
    EXPECT_EQ(bound.connectionBindingID, client.connectionBindingID);
    EXPECT_FALSE(bound.workerGenerationID.isNil());
    EXPECT_FALSE(bound.supervisorExitReport.has_value());

    ParakeetWorkerWarmLeaseRequest lease;
    lease.requestID = UUID::random();
    lease.clientInstanceID = client.clientInstanceID;
    lease.connectionBindingID = client.connectionBindingID;
    lease.leaseID = UUID::random();
    lease.prewarmModel = true;
    lease.deadlines = {30, 30};
    const auto leaseReply =
        decodeReply<ParakeetWorkerWarmLeaseReply>(call(*connection, sel::updateWarmLease, encodeWireRecord(lease)));
    EXPECT_EQ(leaseReply.leaseID, lease.leaseID);
    EXPECT_EQ(leaseReply.activeWarmLeaseCount, 1);
    EXPECT_EQ(leaseReply.workerGenerationID, bound.workerGenerationID);

    const auto transcription = client.transcription("job-1");
    const auto transcribed = decodeReply<ParakeetWorkerTranscriptionReply>(
        call(*connection, sel::transcribe, encodeWireRecord(transcription)));
    EXPECT_EQ(transcribed.jobID, "job-1");
    ASSERT_TRUE(transcribed.result.has_value());
    EXPECT_EQ(transcribed.result->text, "3 samples");

    // Every reply record comes with the child's resource window since its
    // previous reply, numbered from 1, and the service relays it.
    for (const auto& [usage, sequence] :
         {std::pair{bound.resourceUsage, 1u}, {leaseReply.resourceUsage, 2u}, {transcribed.resourceUsage, 3u}}) {
        ASSERT_TRUE(usage.has_value() && usage->report.has_value()) << sequence;
        EXPECT_EQ(usage->report->sequence, sequence);
        EXPECT_LE(usage->report->began, usage->report->ended);
    }
    EXPECT_EQ(leaseReply.resourceUsage->report->began, bound.resourceUsage->report->ended);

    // The service never reads past the audio request; the child gets the bytes as sent.
    const Bytes vocabulary = encodeWireRecord(transcription);
    const auto corrected = call(*connection, sel::correctVocabulary, vocabulary);
    ASSERT_TRUE(corrected.ok());
    EXPECT_EQ(*corrected.reply, vocabulary);

    connection->sendOneWay(
        {std::string(sel::retire), encodeWireRecord(client.retirement(bound.workerGenerationID)), std::nullopt});
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
    const auto report = service.store(VelnorModelWorkerKind::parakeet).read();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason, VelnorModelWorkerExitReason::requestedRetirement);
    EXPECT_EQ(report->workerGenerationID, bound.workerGenerationID);
}

// The application dies with its connection open and a request in the
// child. The service still ends through its supervisor's end of the
// generation, so the child is reaped and the report is on disk when the next
// service process answers its first handshake.
TEST(ParakeetWorkerService, AClientKilledMidRequestLeavesItsReportForTheNextHandshake) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH);
    const std::string marker = velnor::test::makeTempDir("killed-client") + "/in-child";
    ::setenv("VELNOR_SERVICE_TEST_MARKER", marker.c_str(), 1);

    const std::string program = VELNOR_SERVICE_TEST_CLIENT_PATH;
    std::vector<std::string> args{program, service.serviceName(), service.launcherProgram().string(), "hang"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t client = -1;
    ASSERT_EQ(::posix_spawn(&client, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    const bool inChild = xpctest::eventually([&] { return fs::exists(marker); });
    ::kill(client, SIGKILL);
    int status = 0;
    while (::waitpid(client, &status, 0) < 0 && errno == EINTR) {
    }
    ::unsetenv("VELNOR_SERVICE_TEST_MARKER");
    ASSERT_TRUE(inChild) << "the request never reached the child";

    ASSERT_TRUE(service.waitForExits(1));
    const auto stored = service.store(VelnorModelWorkerKind::parakeet).read();
    ASSERT_TRUE(stored.has_value()) << "the service ended without its exit report";
    EXPECT_EQ(stored->reason, VelnorModelWorkerExitReason::connectionInvalidated);
    EXPECT_TRUE(stored->reapConfirmed);
    EXPECT_EQ(stored->terminationKind, VelnorModelWorkerTerminationKind::signalled);
    EXPECT_EQ(stored->terminationStatus, SIGKILL);

    auto connection = service.connect();
    const auto next = handshake(*connection, Client());
    ASSERT_TRUE(next.supervisorExitReport.has_value());
    expectSameReport(*next.supervisorExitReport, *stored);
}

TEST(ParakeetWorkerService, ServesOnlyTheFirstConnectionOfItsProcess) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH);
    auto first = service.connect();
    const Client client;
    handshake(*first, client);

    auto second = service.connect();
    const auto refused = call(*second, sel::handshake, encodeWireRecord(Client().handshake()));
    EXPECT_TRUE(xpctest::hasError(refused, platform::xpc::XPCErrorCode::connectionInvalid));

    const auto still = decodeReply<ParakeetWorkerTranscriptionReply>(
        call(*first, sel::transcribe, encodeWireRecord(client.transcription("after"))));
    EXPECT_EQ(still.jobID, "after");
    EXPECT_TRUE(service.exitStatuses().empty());
}

TEST(ParakeetWorkerService, AChildCrashEndsTheServiceWith70AndTheNextHandshakeHandsOverItsReport) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH);
    auto connection = service.connect();
    const Client client;
    const auto crashed = handshake(*connection, client);

    const auto failed = call(*connection, sel::transcribe, encodeWireRecord(client.transcription("crash")));
    EXPECT_TRUE(xpctest::hasError(failed, platform::xpc::XPCErrorCode::connectionInterrupted));
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{70});
    const auto stored = service.store(VelnorModelWorkerKind::parakeet).read();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->reason, VelnorModelWorkerExitReason::childExited);
    EXPECT_EQ(stored->operation, VelnorModelWorkerOperation::parakeetTranscribe);
    EXPECT_EQ(stored->terminationKind, VelnorModelWorkerTerminationKind::signalled);
    EXPECT_EQ(stored->terminationStatus, SIGABRT);
    EXPECT_EQ(stored->workerGenerationID, crashed.workerGenerationID);

    // The interrupted connection reaches a fresh service process.
    const auto next = handshake(*connection, client);
    EXPECT_NE(next.workerGenerationID, crashed.workerGenerationID);
    ASSERT_TRUE(next.supervisorExitReport.has_value());
    expectSameReport(*next.supervisorExitReport, *stored);
    // Acknowledged once the reply carrying it had been handed to the connection.
    EXPECT_TRUE(xpctest::eventually([&] { return !fs::exists(service.reportPath(VelnorModelWorkerKind::parakeet)); }));

    EXPECT_FALSE(handshake(*connection, client).supervisorExitReport.has_value());
}

TEST(ParakeetWorkerService, AttachesOnlyAStoredTranscriptionReportOfSchemaVersionOne) {
    struct Case {
        const char* name;
        VelnorModelWorkerKind kind;
        uint32_t schemaVersion;
        bool attached;
    };
    const Case cases[] = {
        {"diarization report", VelnorModelWorkerKind::diarization, 1, false},
        {"other schema version", VelnorModelWorkerKind::parakeet, 2, false},
        {"transcription report", VelnorModelWorkerKind::parakeet, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH);
        auto report = reportOf(c.kind, VelnorModelWorkerExitReason::requestTimeout);
        report.schemaVersion = c.schemaVersion;
        service.store(VelnorModelWorkerKind::parakeet).persist(report);
        const fs::path file = service.reportPath(VelnorModelWorkerKind::parakeet);
        ASSERT_TRUE(fs::exists(file));

        auto connection = service.connect();
        const auto reply = handshake(*connection, Client());
        EXPECT_EQ(reply.supervisorExitReport.has_value(), c.attached);
        if (c.attached) {
            expectSameReport(*reply.supervisorExitReport, report);
            EXPECT_TRUE(xpctest::eventually([&] { return !fs::exists(file); }));
        } else {
            EXPECT_TRUE(fs::exists(file));
        }
    }
}

TEST(ParakeetWorkerService, AHandshakeReplyThatFailsTheBindingCheckEndsTheGenerationAsAProtocolViolation) {
    const char* variants[] = {"zero-generation", "foreign-generation", "other-process", "other-request",
                              "failure",         "undecodable request"};
    for (const std::string variant : variants) {
        SCOPED_TRACE(variant);
        ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, variant);
        auto connection = service.connect();
        const Bytes request =
            variant == "undecodable request" ? Bytes{'n', 'o', 't'} : encodeWireRecord(Client().handshake());
        const auto result = call(*connection, sel::handshake, request);
        // The empty reply and the end of the process race; either is the answer.
        if (result.ok()) {
            EXPECT_TRUE(result.reply->empty());
        }
        ASSERT_TRUE(service.waitForExits(1));
        EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
        const auto report = service.store(VelnorModelWorkerKind::parakeet).read();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->reason, VelnorModelWorkerExitReason::protocolViolation);
        EXPECT_EQ(report->operation, VelnorModelWorkerOperation::parakeetHandshake);
    }
}

TEST(ParakeetWorkerService, IgnoresRetirementsThatDoNotMatchTheBoundChild) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH);
    auto connection = service.connect();
    const Client client;
    auto retire = [&](const Bytes& bytes) { connection->sendOneWay({std::string(sel::retire), bytes, std::nullopt}); };

    retire(encodeWireRecord(client.retirement(UUID::random())));  // before any handshake
    const auto bound = handshake(*connection, client);
    retire(encodeWireRecord(client.retirement(bound.workerGenerationID, 4)));
    retire(encodeWireRecord(client.retirement(UUID::random())));
    retire(encodeWireRecord(Client().retirement(bound.workerGenerationID)));
    retire(Bytes{'x'});

    // Calls are served in order, so this one comes after every retirement above.
    const auto alive = decodeReply<ParakeetWorkerTranscriptionReply>(
        call(*connection, sel::transcribe, encodeWireRecord(client.transcription("alive"))));
    EXPECT_EQ(alive.workerGenerationID, bound.workerGenerationID);
    EXPECT_TRUE(service.exitStatuses().empty());

    retire(encodeWireRecord(client.retirement(bound.workerGenerationID)));
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
}

TEST(ParakeetWorkerService, ClosingTheConnectionEndsTheGenerationEvenBeforeAChildStarted) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH);
    auto connection = service.connect();
    ASSERT_TRUE(xpctest::eventually([&] { return connection->processIdentifier() != 0; }));
    connection->invalidate();
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
    const auto report = service.store(VelnorModelWorkerKind::parakeet).read();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason, VelnorModelWorkerExitReason::connectionInvalidated);
    EXPECT_EQ(report->terminationKind, VelnorModelWorkerTerminationKind::notStarted);

    auto next = service.connect();
    const auto reply = handshake(*next, Client());
    ASSERT_TRUE(reply.supervisorExitReport.has_value());
    EXPECT_EQ(reply.supervisorExitReport->reason, VelnorModelWorkerExitReason::connectionInvalidated);
}

TEST(ParakeetWorkerService, TheShippedChildAnswersTheHandshakeWithItsOwnGeneration) {
    // Without shipped models the handshake still binds; transcription and
    // its model files are covered by the child program's own tests.
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    auto connection = service.connect();
    const Client client;
    const auto reply = handshake(*connection, client);
    EXPECT_FALSE(reply.failure.has_value());
    EXPECT_FALSE(reply.workerGenerationID.isNil());
    EXPECT_EQ(reply.state, ParakeetWorkerState::cold);
    EXPECT_TRUE(service.exitStatuses().empty());
}

TEST(WorkerServicePrograms, EndAtOnceWithStatus70WhenTheirSupervisorCannotBeCreated) {
    for (const fs::path program : {VELNOR_PARAKEET_SERVICE_PATH, VELNOR_DIARIZATION_SERVICE_PATH}) {
        SCOPED_TRACE(program.filename().string());
        // A copy outside any install tree has no helpers folder to spawn from.
        const fs::path loose = fs::path(velnor::test::makeTempDir("loose")) / program.filename();
        fs::copy_file(program, loose);
        ServiceHarness service(loose.string());
        ::unsetenv("VELNOR_INSTALL_ROOT");

        auto connection = service.connect();
        EXPECT_FALSE(call(*connection, "handshake:withReply:", Bytes{'x'}).ok());
        ASSERT_TRUE(service.waitForExits(1));
        EXPECT_EQ(service.exitStatuses(), std::vector<int>{70});
    }
}

}  // namespace
}  // namespace velnor::servicetest
