// The diarization service program as a real service process, relaying to a
// test child.

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "speech/records/diarization_records.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::servicetest {
namespace {

namespace sel = diarization_selector;

struct Client {
    UUID clientInstanceID = UUID::random();
    UUID connectionBindingID = UUID::random();
    UUID generation;
    DiarizationWorkerSessionIdentity session{UUID::random(), UUID::random(), UUID::random()};

    DiarizationWorkerHandshakeRequest handshake(uint32_t version = kDiarizationWorkerProtocolVersion) const {
        return {version, UUID::random(), clientInstanceID, connectionBindingID};
    }
    DiarizationWorkerRequestEnvelope envelope() const {
        return DiarizationWorkerRequestEnvelope::make(clientInstanceID, connectionBindingID, generation);
    }
    DiarizationWorkerRetirementRequest retirement() const {
        return {kDiarizationWorkerProtocolVersion, UUID::random(), clientInstanceID, connectionBindingID, generation};
    }
    Bytes begin(double timelineOffsetSeconds = 0) const {
        DiarizationWorkerBeginSessionRequest r;
        r.envelope = envelope();
        r.session = session;
        r.timelineOffsetSeconds = timelineOffsetSeconds;
        r.configuration = DiarizationWorkerConfiguration::pinned();
        r.safeguards = DiarizationWorkerSafeguardPolicy::pinned();
        return encodeWireRecord(r);
    }
};

DiarizationWorkerHandshakeReply handshake(XPCConnection& connection, Client& client) {
    const auto request = client.handshake();
    auto reply =
        decodeReply<DiarizationWorkerHandshakeReply>(call(connection, sel::handshake, encodeWireRecord(request)));
    EXPECT_EQ(reply.requestID, request.requestID);
    EXPECT_EQ(reply.supportsConfirmedRetirement, true);
    client.generation = reply.workerGenerationID;
    return reply;
}

DiarizationWorkerSessionReply session(XPCConnection& connection, std::string_view selector, const Bytes& request,
                                      std::optional<Bytes> samples = std::nullopt) {
    return decodeReply<DiarizationWorkerSessionReply>(call(connection, selector, request, std::move(samples)));
}

TEST(DiarizationWorkerService, RelaysEverySessionOperationAndConfirmsRetirementWithTheReport) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
    auto connection = service.connect();
    Client client;
    const auto bound = handshake(*connection, client);
    EXPECT_FALSE(bound.workerGenerationID.isNil());
    EXPECT_FALSE(bound.supervisorExitReport.has_value());

    const auto begun = session(*connection, sel::beginSession, client.begin());
    EXPECT_EQ(begun.state, DiarizationWorkerState::acceptingAudio);
    EXPECT_EQ(begun.session, client.session);
    EXPECT_EQ(begun.workerGenerationID, client.generation);

    const std::vector<float> samples{0.25f, -0.5f, 1.0f, 0.0f, -1.0f};
    auto append = makeDiarizationAppend(client.envelope(), client.session, 0, 0, samples);
    ASSERT_TRUE(append.has_value());
    const auto appended = session(*connection, sel::appendPCM, encodeWireRecord(append->request), append->pcm);
    EXPECT_FALSE(appended.failure.has_value()) << "the samples did not arrive as sent";
    ASSERT_TRUE(appended.coverage.has_value());
    EXPECT_EQ(appended.coverage->acceptedSampleCount, samples.size());

    const auto finalized = session(
        *connection, sel::finalizeSession,
        encodeWireRecord(DiarizationWorkerFinalizeSessionRequest{client.envelope(), client.session, samples.size()}));
    EXPECT_EQ(finalized.state, DiarizationWorkerState::finalized);

    const auto paged =
        session(*connection, sel::readConfidencePage,
                encodeWireRecord(DiarizationWorkerConfidencePageRequest{client.envelope(), client.session, 0, 2}));
    ASSERT_TRUE(paged.confidencePage.has_value());
    EXPECT_EQ(paged.confidencePage->frameCount, 2u);

    const auto reset = session(
        *connection, sel::resetSession,
        encodeWireRecord(DiarizationWorkerResetSessionRequest{client.envelope(), client.session, UUID::random()}));
    EXPECT_EQ(reset.state, DiarizationWorkerState::ready);
    const auto aborted =
        session(*connection, sel::abortSession,
                encodeWireRecord(DiarizationWorkerAbortSessionRequest{client.envelope(), client.session}));
    EXPECT_EQ(aborted.state, DiarizationWorkerState::aborted);

    // Each reply record carries the child's resource window since its previous reply.
    uint64_t sequence = 0;
    for (const auto* usage : {&bound.resourceUsage, &begun.resourceUsage, &appended.resourceUsage,
                              &finalized.resourceUsage, &paged.resourceUsage, &reset.resourceUsage,
                              &aborted.resourceUsage}) {
        ASSERT_TRUE(usage->has_value() && (*usage)->report.has_value()) << sequence;
        EXPECT_EQ((*usage)->report->sequence, ++sequence);
    }

    const auto retirement = client.retirement();
    const auto confirmed = decodeReply<DiarizationWorkerRetirementReply>(
        call(*connection, sel::retireWithConfirmation, encodeWireRecord(retirement)));
    EXPECT_EQ(confirmed.request, retirement);
    EXPECT_EQ(confirmed.report.reason, VelnorModelWorkerExitReason::requestedRetirement);
    EXPECT_EQ(confirmed.report.workerKind, VelnorModelWorkerKind::diarization);
    EXPECT_EQ(confirmed.report.workerGenerationID, client.generation);

    // The service waits for the client to go before its delayed exit.
    connection->invalidate();
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
}

TEST(DiarizationWorkerService, DefersTheHandshakeOfAConnectionThatDoesNotOwnTheWorker) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
    auto owner = service.connect();
    auto other = service.connect();
    Client ownerClient;
    Client otherClient;
    handshake(*owner, ownerClient);

    const auto request = otherClient.handshake();
    const auto answer = call(*other, sel::handshake, encodeWireRecord(request));
    ASSERT_TRUE(answer.ok());
    const auto decoded = decodeDiarizationHandshakeAnswer(*answer.reply);
    ASSERT_TRUE(std::holds_alternative<DiarizationWorkerHandshakeDeferral>(decoded));
    const auto& deferral = std::get<DiarizationWorkerHandshakeDeferral>(decoded);
    EXPECT_EQ(deferral.request, request);
    EXPECT_EQ(deferral.serviceIdentifier, "tarnwick.Velnor.DiarizationWorker");
    EXPECT_EQ(deferral.reason, DiarizationWorkerHandshakeDeferral::Reason::supervisorBusy);

    // Nothing of the other connection reaches the child.
    const auto refused = call(*other, sel::beginSession, otherClient.begin(-1));
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused.reply->empty());

    // Its going away changes nothing; the owner's does.
    other->invalidate();
    EXPECT_EQ(session(*owner, sel::beginSession, ownerClient.begin()).state, DiarizationWorkerState::acceptingAudio);
    EXPECT_TRUE(service.exitStatuses().empty());
    owner->invalidate();
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
    const auto report = service.store(VelnorModelWorkerKind::diarization).read();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason, VelnorModelWorkerExitReason::connectionInvalidated);
}

TEST(DiarizationWorkerService, AHandshakeOfAnotherProtocolVersionGetsEmptyBytesAndClaimsNothing) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
    auto first = service.connect();
    auto second = service.connect();
    Client firstClient;
    Client secondClient;
    for (uint32_t version : {3u, 5u}) {
        const auto result = call(*first, sel::handshake, encodeWireRecord(firstClient.handshake(version)));
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result.reply->empty()) << version;
    }
    const auto undecodable = call(*first, sel::handshake, Bytes{'x'});
    ASSERT_TRUE(undecodable.ok());
    EXPECT_TRUE(undecodable.reply->empty());

    // The second connection can still become the owner.
    handshake(*second, secondClient);
    const auto deferred = call(*first, sel::handshake, encodeWireRecord(firstClient.handshake()));
    ASSERT_TRUE(deferred.ok());
    EXPECT_TRUE(
        std::holds_alternative<DiarizationWorkerHandshakeDeferral>(decodeDiarizationHandshakeAnswer(*deferred.reply)));
}

TEST(DiarizationWorkerService, AChildCrashEndsTheServiceWith70AndTheNextHandshakeHandsOverItsReport) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
    // A transcription report in the other file is never touched.
    service.store(VelnorModelWorkerKind::parakeet).persist(VelnorModelWorkerExitReport{});
    auto connection = service.connect();
    Client client;
    const auto crashed = handshake(*connection, client);

    const auto failed = call(*connection, sel::beginSession, client.begin(-1));
    EXPECT_TRUE(xpctest::hasError(failed, platform::xpc::XPCErrorCode::connectionInterrupted));
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{70});
    const auto stored = service.store(VelnorModelWorkerKind::diarization).read();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->reason, VelnorModelWorkerExitReason::childExited);
    EXPECT_EQ(stored->operation, VelnorModelWorkerOperation::diarizationBegin);
    EXPECT_EQ(stored->terminationStatus, SIGABRT);
    EXPECT_EQ(stored->workerGenerationID, crashed.workerGenerationID);

    const auto next = handshake(*connection, client);
    ASSERT_TRUE(next.supervisorExitReport.has_value());
    expectSameReport(*next.supervisorExitReport, *stored);
    EXPECT_TRUE(
        xpctest::eventually([&] { return !fs::exists(service.reportPath(VelnorModelWorkerKind::diarization)); }));
    EXPECT_FALSE(handshake(*connection, client).supervisorExitReport.has_value());
    EXPECT_TRUE(fs::exists(service.reportPath(VelnorModelWorkerKind::parakeet)));
}

TEST(DiarizationWorkerService, ConfirmedRetirementNeedsTheBoundChild) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
    auto connection = service.connect();
    Client client;
    auto confirm = [&](const Bytes& request) {
        const auto result = call(*connection, sel::retireWithConfirmation, request);
        return result.ok() && result.reply->empty();
    };
    EXPECT_TRUE(confirm(encodeWireRecord(client.retirement())));  // nothing bound yet
    handshake(*connection, client);
    auto wrongVersion = client.retirement();
    wrongVersion.protocolVersion = 5;
    EXPECT_TRUE(confirm(encodeWireRecord(wrongVersion)));
    auto otherGeneration = client.retirement();
    otherGeneration.expectedWorkerGenerationID = UUID::random();
    EXPECT_TRUE(confirm(encodeWireRecord(otherGeneration)));
    EXPECT_TRUE(confirm(Bytes{'x'}));

    EXPECT_EQ(session(*connection, sel::beginSession, client.begin()).state, DiarizationWorkerState::acceptingAudio);
    EXPECT_TRUE(service.exitStatuses().empty());
}

TEST(DiarizationWorkerService, ARepeatedHandshakeOfTheOwnerClaimsAgainAndReplacesTheBoundChild) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
    auto connection = service.connect();
    Client first;
    handshake(*connection, first);
    Client second;
    second.clientInstanceID = first.clientInstanceID;
    handshake(*connection, second);  // not deferred: the owner claims again

    const auto stale = call(*connection, sel::retireWithConfirmation, encodeWireRecord(first.retirement()));
    ASSERT_TRUE(stale.ok());
    EXPECT_TRUE(stale.reply->empty());

    const auto retirement = second.retirement();
    const auto confirmed = decodeReply<DiarizationWorkerRetirementReply>(
        call(*connection, sel::retireWithConfirmation, encodeWireRecord(retirement)));
    EXPECT_EQ(confirmed.request, retirement);
    connection->invalidate();
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
}

TEST(DiarizationWorkerService, OneWayRetirementEndsOnlyTheBoundChildsGeneration) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
    auto connection = service.connect();
    Client client;
    auto retire = [&](const Bytes& bytes) { connection->sendOneWay({std::string(sel::retire), bytes, std::nullopt}); };

    retire(encodeWireRecord(client.retirement()));  // before any handshake
    handshake(*connection, client);
    auto wrongVersion = client.retirement();
    wrongVersion.protocolVersion = 5;
    retire(encodeWireRecord(wrongVersion));
    auto otherGeneration = client.retirement();
    otherGeneration.expectedWorkerGenerationID = UUID::random();
    retire(encodeWireRecord(otherGeneration));
    Client stranger;
    stranger.generation = client.generation;
    retire(encodeWireRecord(stranger.retirement()));
    retire(Bytes{'x'});

    // Calls are served in order, so this one comes after every retirement above.
    EXPECT_EQ(session(*connection, sel::beginSession, client.begin()).state, DiarizationWorkerState::acceptingAudio);
    EXPECT_TRUE(service.exitStatuses().empty());

    retire(encodeWireRecord(client.retirement()));
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
    const auto report = service.store(VelnorModelWorkerKind::diarization).read();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason, VelnorModelWorkerExitReason::requestedRetirement);
    EXPECT_EQ(report->workerGenerationID, client.generation);
}

TEST(DiarizationWorkerService, AHandshakeReplyThatFailsTheBindingCheckEndsTheGenerationAsAProtocolViolation) {
    const char* variants[] = {"zero-generation", "foreign-generation", "other-process", "other-request", "failure"};
    for (const std::string variant : variants) {
        SCOPED_TRACE(variant);
        ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, variant);
        auto connection = service.connect();
        Client client;
        const auto result = call(*connection, sel::handshake, encodeWireRecord(client.handshake()));
        // The empty reply and the end of the process race; either is the answer.
        if (result.ok()) {
            EXPECT_TRUE(result.reply->empty());
        }
        ASSERT_TRUE(service.waitForExits(1));
        EXPECT_EQ(service.exitStatuses(), std::vector<int>{0});
        const auto report = service.store(VelnorModelWorkerKind::diarization).read();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->reason, VelnorModelWorkerExitReason::protocolViolation);
        EXPECT_EQ(report->operation, VelnorModelWorkerOperation::diarizationHandshake);
    }
}

TEST(DiarizationWorkerService, AttachesOnlyAStoredDiarizationReportOfSchemaVersionOne) {
    struct Case {
        const char* name;
        VelnorModelWorkerKind kind;
        uint32_t schemaVersion;
        bool attached;
    };
    const Case cases[] = {
        {"transcription report", VelnorModelWorkerKind::parakeet, 1, false},
        {"other schema version", VelnorModelWorkerKind::diarization, 2, false},
        {"diarization report", VelnorModelWorkerKind::diarization, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH);
        VelnorModelWorkerExitReport report;
        report.schemaVersion = c.schemaVersion;
        report.eventID = UUID::random();
        report.occurredAt = platform::foundation::Date(700000000);
        report.workerKind = c.kind;
        report.reason = VelnorModelWorkerExitReason::requestTimeout;
        service.store(VelnorModelWorkerKind::diarization).persist(report);
        const fs::path file = service.reportPath(VelnorModelWorkerKind::diarization);
        ASSERT_TRUE(fs::exists(file));

        auto connection = service.connect();
        Client client;
        // The helper also checks that confirmed retirement is offered either way.
        const auto reply = handshake(*connection, client);
        EXPECT_EQ(reply.supervisorExitReport.has_value(), c.attached);
        if (c.attached) {
            expectSameReport(*reply.supervisorExitReport, report);
            EXPECT_TRUE(xpctest::eventually([&] { return !fs::exists(file); }));
        } else {
            EXPECT_TRUE(fs::exists(file));
        }
    }
}

// The shipped child serves the handshake; with no model in the install tree
// a begin answers that the model is unavailable, and the generation lives on.
TEST(DiarizationWorkerService, TheShippedChildBindsItsClientAndReportsAMissingModel) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_CHILD_PATH);
    auto connection = service.connect();
    Client client;
    const auto reply = handshake(*connection, client);
    EXPECT_FALSE(reply.failure);
    EXPECT_EQ(reply.model, DiarizationWorkerModelIdentity::pinned());
    EXPECT_EQ(reply.state, DiarizationWorkerState::cold);
    const auto begun = session(*connection, sel::beginSession, client.begin());
    ASSERT_TRUE(begun.failure);
    EXPECT_EQ(begun.failure->code, DiarizationWorkerFailureCode::modelUnavailable);
    // The fixed sentence, then the file that is missing and the folder looked in.
    const fs::path folder =
        fs::path(std::getenv("VELNOR_INSTALL_ROOT")) / "share/velnor/NemotronDiarizationModels/nemotron3";
    EXPECT_EQ(begun.failure->message,
              "The bundled Nemotron model is unavailable or incompatible. The file "
              "\"Nemotron3Diarizer_fast128.mlmodelc/description.json\" is missing from " +
                  folder.lexically_normal().string() + ".");
    EXPECT_EQ(begun.state, DiarizationWorkerState::failed);
    EXPECT_TRUE(begun.resourceUsage.has_value());
    EXPECT_FALSE(handshake(*connection, client).failure);  // the same generation still serves
    EXPECT_TRUE(service.exitStatuses().empty());
}

// Under a lowered memory ceiling the session's monitor ends the child at its
// first sample with 132, and the next handshake carries the report.
TEST(DiarizationWorkerService, TheShippedChildEndsWithTheMemoryStatusWhenItsSessionBreachesTheCeiling) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_CHILD_PATH);
    ::setenv("VELNOR_TEST_RUN", "1", 1);
    ::setenv("VELNOR_TEST_DIARIZATION_MEMORY_LIMIT_BYTES", "1", 1);
    auto connection = service.connect();
    Client client;
    EXPECT_FALSE(handshake(*connection, client).failure);
    ::unsetenv("VELNOR_TEST_DIARIZATION_MEMORY_LIMIT_BYTES");
    const auto result = call(*connection, sel::beginSession, client.begin());
    EXPECT_FALSE(result.ok());
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{70});
    const auto report = service.store(VelnorModelWorkerKind::diarization).read();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->operation, VelnorModelWorkerOperation::diarizationBegin);
    EXPECT_EQ(report->terminationStatus, 132);
}

}  // namespace
}  // namespace velnor::servicetest
