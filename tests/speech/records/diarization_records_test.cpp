#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "speech/records/diarization_records.h"
#include "speech/records/pcm.h"
#include "speech/records/wire_coding.h"
#include "tests/speech/records/record_test_support.h"

namespace velnor {
namespace {

using platform::coding::DecodingError;
using platform::foundation::Date;
using test::expectMatchesFixture;
using test::expectRefusals;
using test::fixedUUID;
using test::integer;
using test::PlistValue;
using test::text;
using Kind = DecodingError::Kind;

const UUID kRequest = fixedUUID("ABCDEF01-2345-4678-89AB-CDEF01234567");
const UUID kClient = fixedUUID("22222222-2222-4222-8222-222222222222");
const UUID kBinding = fixedUUID("33333333-3333-4333-8333-333333333333");
const UUID kGeneration = fixedUUID("44444444-4444-4444-8444-444444444444");
const UUID kSession = fixedUUID("5E55105E-5555-4555-8555-555555555555");
const UUID kAttempt = fixedUUID("66666666-6666-4666-8666-666666666666");
const UUID kController = fixedUUID("77777777-7777-4777-8777-777777777777");
const UUID kReplacement = fixedUUID("88888888-8888-4888-8888-888888888888");
const UUID kEvent = fixedUUID("99999999-9999-4999-8999-999999999999");

DiarizationWorkerRequestEnvelope fixedEnvelope() {
    return {kDiarizationWorkerProtocolVersion, kRequest, kClient, kBinding, kGeneration};
}
DiarizationWorkerSessionIdentity fixedSession() { return {kSession, kAttempt, kController}; }
DiarizationWorkerHandshakeRequest fixedHandshakeRequest() {
    return {kDiarizationWorkerProtocolVersion, kRequest, kClient, kBinding};
}

VelnorModelWorkerExitReport fixedExitReport() {
    VelnorModelWorkerExitReport report;
    report.schemaVersion = 1;
    report.eventID = kEvent;
    report.occurredAt = Date(756000000);
    report.workerKind = VelnorModelWorkerKind::diarization;
    report.operation = VelnorModelWorkerOperation::diarizationAppend;
    report.reason = VelnorModelWorkerExitReason::requestedRetirement;
    report.killSignalSent = true;
    report.reapConfirmed = true;
    report.terminationKind = VelnorModelWorkerTerminationKind::signalled;
    report.terminationStatus = 9;
    report.workerGenerationID = kGeneration;
    return report;
}

DiarizationWorkerHandshakeReply fixedHandshakeReply() {
    DiarizationWorkerHandshakeReply reply;
    reply.requestID = kRequest;
    reply.clientInstanceID = kClient;
    reply.connectionBindingID = kBinding;
    reply.workerGenerationID = kGeneration;
    reply.processIdentifier = 5151;
    reply.model = DiarizationWorkerModelIdentity::pinned();
    reply.state = DiarizationWorkerState::cold;
    reply.supervisorExitReport = fixedExitReport();
    reply.supportsConfirmedRetirement = true;
    VelnorModelWorkerResourceReport window;
    window.sequence = 1;
    window.began = 10;
    window.ended = 10.5;
    window.samples = 0;
    reply.resourceUsage = VelnorModelWorkerResourceUsage{window};
    return reply;
}

DiarizationWorkerTelemetry fixedTelemetry() {
    return {2.5, 4.25, 0.75, 12.0, 734003200, 812646400, DiarizationWorkerThermalState::fair};
}

DiarizationWorkerCoverage finalCoverage(uint64_t samples) {
    DiarizationWorkerCoverage coverage;
    coverage.acceptedSampleCount = samples;
    coverage.nextSequenceNumber = 1;
    coverage.centeredMelFrameCount = *centeredFrameCount(samples);
    coverage.finalizedOutputFrameCount = coverage.centeredMelFrameCount;
    return coverage;
}

DiarizationWorkerSessionReply replyFrame() {
    DiarizationWorkerSessionReply reply;
    reply.requestID = kRequest;
    reply.clientInstanceID = kClient;
    reply.connectionBindingID = kBinding;
    reply.workerGenerationID = kGeneration;
    reply.processIdentifier = 5151;
    reply.session = fixedSession();
    reply.telemetry = fixedTelemetry();
    return reply;
}

DiarizationWorkerSessionReply fixedFinalizeReply() {
    auto reply = replyFrame();
    reply.state = DiarizationWorkerState::finalized;
    reply.coverage = finalCoverage(160);
    DiarizationWorkerConfidenceDescriptor descriptor;
    descriptor.model = DiarizationWorkerModelIdentity::pinned();
    descriptor.laneIDs = diarizationLaneIdentifiers();
    descriptor.timelineOffsetSeconds = 30;
    descriptor.frameCount = 2;
    descriptor.scoresSHA256 = "313bc52b9cc6be460b48c75c785203b699a3d6ec9369e7e329c49b56ae24d26f";
    reply.confidenceDescriptor = descriptor;
    return reply;
}

DiarizationWorkerSessionReply fixedPageReply() {
    auto reply = replyFrame();
    reply.state = DiarizationWorkerState::finalized;
    reply.coverage = finalCoverage(160);
    reply.confidencePage = DiarizationWorkerConfidencePage{0, 2, littleEndianFloat32Bytes(std::vector<float>(16, 0.25f))};
    return reply;
}

DiarizationWorkerSessionReply fixedFailureReply() {
    auto reply = replyFrame();
    reply.state = DiarizationWorkerState::failed;
    reply.telemetry = {std::nullopt, 0, std::nullopt, 0.5, 1024, std::nullopt, DiarizationWorkerThermalState::unknown};
    reply.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::pcmDigestMismatch,
                                             DiarizationWorkerFailurePhase::audioValidation,
                                             DiarizationWorkerRetryDisposition::resetAndReplay,
                                             "The repeated PCM chunk does not match its prior delivery."};
    return reply;
}

DiarizationWorkerResult fixedResult() {
    DiarizationWorkerResult result;
    result.model = DiarizationWorkerModelIdentity::pinned();
    result.coverage = finalCoverage(160);
    result.speakerConfidenceTimeline = {diarizationLaneIdentifiers(), 0.01, 30, 2, std::vector<float>(16, 0.25f)};
    result.speakerConfidenceTimeline.scores[0] = 0.75f;
    DiarizationWorkerSegment segment{"nemotron3_lane_0", 0, 0, 2, 30, 30.01, 0.75};
    result.activeLanes = {{"nemotron3_lane_0", 0, 2, 0.01, 30, 0.75, 0.75, {segment}}};
    return result;
}

template <class R>
void expectGoldenRoundTrip(const std::string& name, const R& record) {
    expectMatchesFixture(name, encodeWireRecord(record));
    EXPECT_EQ(decodeWireRecord<R>(test::readFixture(name)), record) << name;
}

TEST(DiarizationWireRecords, EncodeToTheirGoldenBinaryPropertyLists) {
    expectGoldenRoundTrip("diarization_handshake_request", fixedHandshakeRequest());
    expectGoldenRoundTrip("diarization_handshake_reply", fixedHandshakeReply());
    expectGoldenRoundTrip("diarization_handshake_deferral",
                          DiarizationWorkerHandshakeDeferral{fixedHandshakeRequest()});
    const DiarizationWorkerRetirementRequest retirement{kDiarizationWorkerProtocolVersion, kRequest, kClient, kBinding,
                                                        kGeneration};
    expectGoldenRoundTrip("diarization_retirement_request", retirement);
    expectGoldenRoundTrip("diarization_retirement_reply", DiarizationWorkerRetirementReply{retirement, fixedExitReport()});
    expectGoldenRoundTrip("diarization_begin_request",
                          DiarizationWorkerBeginSessionRequest{fixedEnvelope(), fixedSession(), 30,
                                                               DiarizationWorkerConfiguration::pinned(),
                                                               DiarizationWorkerSafeguardPolicy::pinned()});
    const auto append = makeDiarizationAppend(fixedEnvelope(), fixedSession(), 0, 0,
                                              std::vector<float>{0.0f, 0.5f, -0.25f, 1.0f});
    ASSERT_TRUE(append);
    expectGoldenRoundTrip("diarization_append_request", append->request);
    expectGoldenRoundTrip("diarization_finalize_request",
                          DiarizationWorkerFinalizeSessionRequest{fixedEnvelope(), fixedSession(), 160});
    expectGoldenRoundTrip("diarization_reset_request",
                          DiarizationWorkerResetSessionRequest{fixedEnvelope(), fixedSession(), kReplacement});
    expectGoldenRoundTrip("diarization_abort_request",
                          DiarizationWorkerAbortSessionRequest{fixedEnvelope(), fixedSession()});
    expectGoldenRoundTrip("diarization_page_request",
                          DiarizationWorkerConfidencePageRequest{fixedEnvelope(), fixedSession(), 32768, 32768});
    expectGoldenRoundTrip("diarization_finalize_reply", fixedFinalizeReply());
    expectGoldenRoundTrip("diarization_page_reply", fixedPageReply());
    expectGoldenRoundTrip("diarization_failure_reply", fixedFailureReply());
    expectGoldenRoundTrip("diarization_result", fixedResult());
}

TEST(DiarizationWireRecords, AppendCarriesTheDigestOfItsLittleEndianBuffer) {
    const auto append = makeDiarizationAppend(fixedEnvelope(), fixedSession(), 7, 1000,
                                              std::vector<float>{0.0f, 0.5f, -0.25f, 1.0f});
    ASSERT_TRUE(append);
    EXPECT_EQ(append->pcm, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x3f, 0, 0, 0x80, 0xbe, 0, 0, 0x80, 0x3f}));
    EXPECT_EQ(append->request.pcmDigestSHA256, "41fe708e19a72f6171e6d309cf274ae8985157f799803a5fed79685a2028e678");
    EXPECT_EQ(append->request.sampleCount, 4u);
    EXPECT_EQ(append->request.sequenceNumber, 7u);
    EXPECT_EQ(append->request.sampleStart, 1000u);
}

TEST(DiarizationWireRecords, AppendRefusesChunksOutsideTheLimits) {
    struct Case {
        const char* name;
        uint64_t sampleStart;
        size_t count;
        float value;
        bool built;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"largest chunk", 0, kDiarizationMaximumChunkSamples, 0.1f, true},
        {"one sample too many", 0, kDiarizationMaximumChunkSamples + 1, 0.1f, false},
        {"no samples", 0, 0, 0.1f, false},
        {"ends exactly at eight hours", kDiarizationMaximumAttemptSamples - 10, 10, 0.1f, true},
        {"ends one sample past eight hours", kDiarizationMaximumAttemptSamples - 9, 10, 0.1f, false},
        {"start beyond the attempt", std::numeric_limits<uint64_t>::max() - 2, 10, 0.1f, false},
        {"non-finite sample", 0, 3, nan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples(c.count, c.value);
        EXPECT_EQ(makeDiarizationAppend(fixedEnvelope(), fixedSession(), 0, c.sampleStart, samples).has_value(),
                  c.built);
    }
}

TEST(DiarizationWireRecords, StrictDecodingRefusesMalformedRecords) {
    expectRefusals(fixedHandshakeReply(),
                   {
                       {"state in camel case", {"state", text("acceptingAudio")}, Kind::unknownRawValue},
                       {"model missing", {"model", std::nullopt}, Kind::keyNotFound},
                       {"model revision as integer", {"model.repositoryRevision", integer(7)}, Kind::typeMismatch},
                       {"process identifier above 32 bits", {"processIdentifier", integer(1LL << 31)},
                        Kind::valueOutOfRange},
                       {"protocol version negative", {"protocolVersion", integer(-4)}, Kind::valueOutOfRange},
                       {"confirmed retirement as text", {"supportsConfirmedRetirement", text("true")},
                        Kind::typeMismatch},
                       {"exit report without kill flag", {"supervisorExitReport.killSignalSent", std::nullopt},
                        Kind::keyNotFound},
                   });
    expectRefusals(DiarizationWorkerHandshakeDeferral{fixedHandshakeRequest()},
                   {
                       {"reason unknown", {"reason", text("supervisorRetiring")}, Kind::unknownRawValue},
                       {"request without binding", {"request.connectionBindingID", std::nullopt}, Kind::keyNotFound},
                   });
    expectRefusals(DiarizationWorkerBeginSessionRequest{fixedEnvelope(), fixedSession(), 0,
                                                        DiarizationWorkerConfiguration::pinned(),
                                                        DiarizationWorkerSafeguardPolicy::pinned()},
                   {
                       {"compute policy unknown", {"configuration.computePolicy", text("cpuOnly")},
                        Kind::unknownRawValue},
                       {"encoding by case name", {"configuration.pcmEncoding", text("float32LittleEndian")},
                        Kind::unknownRawValue},
                       {"channel count above 16 bits", {"configuration.channelCount", integer(65536)},
                        Kind::valueOutOfRange},
                       {"thermal limit unknown", {"safeguards.maximumThermalState", text("hot")},
                        Kind::unknownRawValue},
                       {"footprint negative", {"safeguards.maximumPhysicalFootprintBytes", integer(-1)},
                        Kind::valueOutOfRange},
                       {"envelope missing", {"envelope", std::nullopt}, Kind::keyNotFound},
                       {"expected generation malformed", {"envelope.expectedWorkerGenerationID", text("44")},
                        Kind::dataCorrupted},
                   });
    expectRefusals(makeDiarizationAppend(fixedEnvelope(), fixedSession(), 0, 0, std::vector<float>{0.5f})->request,
                   {
                       {"sample count above 32 bits", {"sampleCount", integer(1LL << 32)}, Kind::valueOutOfRange},
                       {"sequence number negative", {"sequenceNumber", integer(-1)}, Kind::valueOutOfRange},
                       {"digest missing", {"pcmDigestSHA256", std::nullopt}, Kind::keyNotFound},
                       {"session attempt missing", {"session.attemptID", std::nullopt}, Kind::keyNotFound},
                   });
    expectRefusals(fixedFinalizeReply(),
                   {
                       {"telemetry missing", {"telemetry", std::nullopt}, Kind::keyNotFound},
                       {"thermal state unknown", {"telemetry.worstThermalState", text("warm")}, Kind::unknownRawValue},
                       {"coverage count negative", {"coverage.acceptedSampleCount", integer(-160)},
                        Kind::valueOutOfRange},
                       {"descriptor frame count as real", {"confidenceDescriptor.frameCount", PlistValue(2.0)},
                        Kind::typeMismatch},
                       {"lane identifiers as text", {"confidenceDescriptor.laneIDs", text("nemotron3_lane_0")},
                        Kind::typeMismatch},
                       {"state unknown", {"state", text("done")}, Kind::unknownRawValue},
                   });
    expectRefusals(fixedFailureReply(),
                   {
                       {"failure code unknown", {"failure.code", text("diskFull")}, Kind::unknownRawValue},
                       {"failure phase unknown", {"failure.phase", text("teardown")}, Kind::unknownRawValue},
                       {"disposition unknown", {"failure.retryDisposition", text("retryLater")},
                        Kind::unknownRawValue},
                   });
    expectRefusals(fixedPageReply(),
                   {
                       {"page frame count above 32 bits", {"confidencePage.frameCount", integer(1LL << 32)},
                        Kind::valueOutOfRange},
                       {"page scores as array", {"confidencePage.littleEndianScores", PlistValue(PlistValue::Array{})},
                        Kind::typeMismatch},
                   });
    expectRefusals(DiarizationWorkerRetirementReply{{kDiarizationWorkerProtocolVersion, kRequest, kClient, kBinding,
                                                     kGeneration},
                                                    fixedExitReport()},
                   {
                       {"report missing", {"report", std::nullopt}, Kind::keyNotFound},
                       {"termination kind unknown", {"report.terminationKind", text("crashed")}, Kind::unknownRawValue},
                   });
    expectRefusals(fixedResult(),
                   {
                       {"lane index above 16 bits", {"activeLanes", PlistValue(PlistValue::Array{PlistValue(
                                                                        PlistValue::Dictionary{
                                                                            {"laneID", text("x")},
                                                                            {"laneIndex", integer(65536)},
                                                                            {"activeFrameCount", integer(1)},
                                                                            {"coalescedSpeechDurationSeconds",
                                                                             PlistValue(0.2)},
                                                                            {"firstSpeechSeconds", PlistValue(0.0)},
                                                                            {"meanActiveProbability", PlistValue(0.9)},
                                                                            {"maximumProbability", PlistValue(0.9)},
                                                                            {"segments",
                                                                             PlistValue(PlistValue::Array{})}})})},
                        Kind::valueOutOfRange},
                       {"active lanes missing", {"activeLanes", std::nullopt}, Kind::keyNotFound},
                       {"score as text", {"speakerConfidenceTimeline.scores", PlistValue(PlistValue::Array{text("1")})},
                        Kind::typeMismatch},
                   });
}

TEST(DiarizationWireRecords, StrictDecodingRefusesMalformedHandshakeRetirementAndSessionRequests) {
    expectRefusals(fixedHandshakeRequest(),
                   {
                       {"binding missing", {"connectionBindingID", std::nullopt}, Kind::keyNotFound},
                       {"protocol version as text", {"protocolVersion", text("4")}, Kind::typeMismatch},
                       {"protocol version above 32 bits", {"protocolVersion", integer(1LL << 32)},
                        Kind::valueOutOfRange},
                       {"client malformed", {"clientInstanceID", text("22222222")}, Kind::dataCorrupted},
                   });
    expectRefusals(DiarizationWorkerRetirementRequest{kDiarizationWorkerProtocolVersion, kRequest, kClient, kBinding,
                                                      kGeneration},
                   {
                       {"expected generation missing", {"expectedWorkerGenerationID", std::nullopt},
                        Kind::keyNotFound},
                       {"protocol version negative", {"protocolVersion", integer(-1)}, Kind::valueOutOfRange},
                       {"request as integer", {"requestID", integer(1)}, Kind::typeMismatch},
                   });
    expectRefusals(DiarizationWorkerFinalizeSessionRequest{fixedEnvelope(), fixedSession(), 160},
                   {
                       {"sample count missing", {"authoritativeSampleCount", std::nullopt}, Kind::keyNotFound},
                       {"sample count negative", {"authoritativeSampleCount", integer(-160)}, Kind::valueOutOfRange},
                       {"sample count as real", {"authoritativeSampleCount", PlistValue(160.0)}, Kind::typeMismatch},
                       {"envelope version above 32 bits", {"envelope.protocolVersion", integer(1LL << 32)},
                        Kind::valueOutOfRange},
                   });
    expectRefusals(DiarizationWorkerConfidencePageRequest{fixedEnvelope(), fixedSession(), 0, 2},
                   {
                       {"frame count above 32 bits", {"frameCount", integer(1LL << 32)}, Kind::valueOutOfRange},
                       {"frame start negative", {"frameStart", integer(-1)}, Kind::valueOutOfRange},
                       {"frame start missing", {"frameStart", std::nullopt}, Kind::keyNotFound},
                       {"session as array", {"session", PlistValue(PlistValue::Array{})}, Kind::typeMismatch},
                   });
    expectRefusals(DiarizationWorkerResetSessionRequest{fixedEnvelope(), fixedSession(), kReplacement},
                   {
                       {"replacement missing", {"replacementAttemptID", std::nullopt}, Kind::keyNotFound},
                       {"replacement malformed", {"replacementAttemptID", text("not-a-uuid")}, Kind::dataCorrupted},
                       {"controller generation missing", {"session.controllerGenerationID", std::nullopt},
                        Kind::keyNotFound},
                   });
    expectRefusals(DiarizationWorkerAbortSessionRequest{fixedEnvelope(), fixedSession()},
                   {
                       {"session missing", {"session", std::nullopt}, Kind::keyNotFound},
                       {"envelope request as data", {"envelope.requestID", PlistValue(std::vector<uint8_t>{1, 2})},
                        Kind::typeMismatch},
                   });
}

TEST(DiarizationWireRecords, ReceiversNotDecodersJudgeTheProtocolVersion) {
    // Another version decodes, so the service can answer it with empty bytes
    // and the child with unsupportedProtocolVersion.
    for (int64_t version : {3, 5}) {
        const auto bytes = test::editedBytes(fixedHandshakeRequest(), {"protocolVersion", integer(version)});
        EXPECT_EQ(decodeWireRecord<DiarizationWorkerHandshakeRequest>(bytes).protocolVersion, version);
    }
}

TEST(DiarizationWireRecords, OptionalFieldsOfRepliesMayBeMissing) {
    auto reply = fixedHandshakeReply();
    reply.supervisorExitReport.reset();
    reply.supportsConfirmedRetirement.reset();
    reply.resourceUsage.reset();
    const auto bytes = encodeWireRecord(reply);
    const PlistValue root = PlistValue::fromBinary(bytes);
    for (const char* key : {"supervisorExitReport", "supportsConfirmedRetirement", "resourceUsage", "failure"})
        EXPECT_EQ(root.find(key), nullptr) << key;
    EXPECT_EQ(decodeWireRecord<DiarizationWorkerHandshakeReply>(bytes), reply);

    // Silence: no active lanes is an empty array, never a missing key.
    auto result = fixedResult();
    result.activeLanes.clear();
    const PlistValue encoded = test::plist::toPlist(result);
    ASSERT_NE(encoded.find("activeLanes"), nullptr);
    EXPECT_EQ(decodeWireRecord<DiarizationWorkerResult>(encodeWireRecord(result)), result);
}

TEST(DiarizationWireRecords, UnreadableResourceUsageReadsAsAWindowWithoutReport) {
    const auto bytes = test::editedBytes(fixedHandshakeReply(), {"resourceUsage", integer(5)});
    const auto reply = decodeWireRecord<DiarizationWorkerHandshakeReply>(bytes);
    ASSERT_TRUE(reply.resourceUsage.has_value());
    EXPECT_FALSE(reply.resourceUsage->report.has_value());
}

TEST(DiarizationWireRecords, LowerCaseIdentitiesReadAsTheUpperCaseOnes) {
    const auto bytes = test::editedBytes(
        DiarizationWorkerAbortSessionRequest{fixedEnvelope(), fixedSession()},
        {"session.sessionID", PlistValue(kSession.lowercaseString())});
    EXPECT_EQ(decodeWireRecord<DiarizationWorkerAbortSessionRequest>(bytes).session, fixedSession());
    const PlistValue root = PlistValue::fromBinary(encodeWireRecord(fixedEnvelope()));
    EXPECT_EQ(*root.find("requestID")->get_if<std::string>(), "ABCDEF01-2345-4678-89AB-CDEF01234567");
}

TEST(DiarizationWireRecords, EveryFailureRawValueSurvivesARoundTrip) {
    EXPECT_EQ(allCases<DiarizationWorkerFailureCode>().size(), 29u);
    EXPECT_EQ(allCases<DiarizationWorkerFailurePhase>().size(), 9u);
    EXPECT_EQ(allCases<DiarizationWorkerRetryDisposition>().size(), 3u);
    for (auto code : allCases<DiarizationWorkerFailureCode>())
        for (auto phase : allCases<DiarizationWorkerFailurePhase>())
            for (auto disposition : allCases<DiarizationWorkerRetryDisposition>()) {
                const DiarizationWorkerFailure failure{code, phase, disposition, "A sentence."};
                ASSERT_EQ(decodeWireRecord<DiarizationWorkerFailure>(encodeWireRecord(failure)), failure)
                    << rawValueOf(code);
            }
    for (auto state : allCases<DiarizationWorkerState>()) {
        auto reply = fixedFailureReply();
        reply.state = state;
        ASSERT_EQ(decodeWireRecord<DiarizationWorkerSessionReply>(encodeWireRecord(reply)).state, state);
    }
}

// ------------------------------------------------------ handshake answers

TEST(DiarizationHandshakeAnswer, DeferralsAndRepliesAreToldApart) {
    const auto request = fixedHandshakeRequest();
    const auto deferral = decodeDiarizationHandshakeAnswer(
        encodeWireRecord(DiarizationWorkerHandshakeDeferral{request}));
    ASSERT_TRUE(std::holds_alternative<DiarizationWorkerHandshakeDeferral>(deferral));
    EXPECT_TRUE(std::get<DiarizationWorkerHandshakeDeferral>(deferral).isExpectedDeferral(request));

    const auto reply = decodeDiarizationHandshakeAnswer(encodeWireRecord(fixedHandshakeReply()));
    ASSERT_TRUE(std::holds_alternative<DiarizationWorkerHandshakeReply>(reply));
    EXPECT_EQ(std::get<DiarizationWorkerHandshakeReply>(reply), fixedHandshakeReply());

    EXPECT_THROW(decodeDiarizationHandshakeAnswer({}), DecodingError);
    EXPECT_THROW(decodeDiarizationHandshakeAnswer(encodeWireRecord(request)), DecodingError);
}

TEST(DiarizationHandshakeAnswer, DeferralOfAnotherRequestIsNotTheExpectedOne) {
    const auto sent = fixedHandshakeRequest();
    struct Case {
        const char* name;
        std::function<void(DiarizationWorkerHandshakeDeferral&)> edit;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"echo of the request", [](auto&) {}, true},
        {"another request", [](auto& d) { d.request.requestID = kEvent; }, false},
        {"another binding", [](auto& d) { d.request.connectionBindingID = kEvent; }, false},
        {"another service", [](auto& d) { d.serviceIdentifier = "tarnwick.Velnor.ParakeetWorker"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizationWorkerHandshakeDeferral deferral{sent};
        c.edit(deferral);
        EXPECT_EQ(deferral.isExpectedDeferral(sent), c.expected);
    }
}

// ------------------------------------------------- configuration, safeguards

TEST(DiarizationPinnedProfile, OnlyTheExactConfigurationAndSafeguardsArePinned) {
    const auto pinned = DiarizationWorkerConfiguration::pinned();
    EXPECT_EQ(pinned.model.modelID, "nvidia-nemotron-3-diarization");
    EXPECT_EQ(pinned.model.profileID, "nemotron3-fast128-v2-kmeans6-coreml-v1");
    EXPECT_EQ(pinned.model.artifactRelativePath, "Nemotron3Diarizer_fast128.mlmodelc");
    EXPECT_EQ(pinned.model.repositoryRevision.size(), 40u);
    EXPECT_EQ(pinned.model.manifestSHA256.size(), 64u);
    struct Case {
        const char* name;
        std::function<void(DiarizationWorkerConfiguration&)> edit;
    };
    const std::vector<Case> configurations = {
        {"threshold 0.55", [](auto& c) { c.speechActivityThreshold = 0.55; }},
        {"four lanes", [](auto& c) { c.acousticLaneCount = 4; }},
        {"all compute units", [](auto& c) { c.computePolicy = DiarizationWorkerComputePolicy::all; }},
        {"digest in upper case",
         [](auto& c) {
             for (char& ch : c.model.manifestSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }},
    };
    for (const auto& c : configurations) {
        SCOPED_TRACE(c.name);
        auto configuration = pinned;
        c.edit(configuration);
        EXPECT_NE(configuration, pinned);
    }
    const auto safeguards = DiarizationWorkerSafeguardPolicy::pinned();
    EXPECT_EQ(safeguards, (DiarizationWorkerSafeguardPolicy{180, 30, 1342177280, DiarizationWorkerThermalState::fair, 0.25}));
    for (uint64_t bytes : {uint64_t{1342177279}, uint64_t{1073741824}}) {
        auto other = safeguards;
        other.maximumPhysicalFootprintBytes = bytes;
        EXPECT_NE(other, safeguards);
    }
    EXPECT_EQ(rawValueOf(DiarizationWorkerThermalState::serious), "serious");
    EXPECT_EQ(rawValueOf(DiarizationWorkerPCMEncoding::float32LittleEndian), "float32_le");
}

TEST(DiarizationLaneIdentifiers, AreTheEightNumberedLanes) {
    EXPECT_EQ(diarizationLaneIdentifiers(),
              (std::vector<std::string>{"nemotron3_lane_0", "nemotron3_lane_1", "nemotron3_lane_2", "nemotron3_lane_3",
                                        "nemotron3_lane_4", "nemotron3_lane_5", "nemotron3_lane_6",
                                        "nemotron3_lane_7"}));
}

// --------------------------------------------------- coverage and telemetry

TEST(DiarizationCoverage, CentredFrameCountFollowsTheFormula) {
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 1}, {47, 1}, {48, 2}, {160, 2}, {208, 3}, {16000, 101}};
    for (auto [samples, frames] : cases) EXPECT_EQ(centeredFrameCount(samples), frames) << samples;
    EXPECT_EQ(centeredFrameCount(std::numeric_limits<uint64_t>::max()), std::nullopt);
    EXPECT_EQ(centeredFrameCount(std::numeric_limits<uint64_t>::max() - 112),
              (std::numeric_limits<uint64_t>::max()) / 160 + 1);
}

TEST(DiarizationCoverage, CoverageRule) {
    struct Case {
        const char* name;
        uint64_t samples, centred, finalized, tentative;
        double duration;
        bool ok;
    };
    const Case cases[] = {
        {"empty", 0, 0, 0, 0, 0.01, true},
        {"empty with a tentative frame", 0, 0, 0, 1, 0.01, false},
        {"empty with a centred frame", 0, 1, 0, 0, 0.01, false},
        {"48 samples, 2 frames", 48, 2, 0, 0, 0.01, true},
        {"48 samples, 1 frame", 48, 1, 0, 0, 0.01, false},
        {"finalized and tentative up to the centred count", 16000, 101, 101, 101, 0.01, true},
        {"finalized above the centred count", 16000, 101, 102, 0, 0.01, false},
        {"tentative above the centred count", 16000, 101, 0, 102, 0.01, false},
        {"eight hours", 460800000, 2880001, 2880001, 0, 0.01, true},
        {"one sample past eight hours", 460800001, 2880001, 0, 0, 0.01, false},
        {"frame duration off by a hair", 160, 2, 2, 0, 0.0100000001, false},
        {"empty with another frame duration", 0, 0, 0, 0, 0.02, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiarizationWorkerCoverage coverage{c.samples, 3, c.centred, c.finalized, c.tentative, c.duration};
        EXPECT_EQ(coverage.obeysCoverageRule(), c.ok);
    }
}

TEST(DiarizationTelemetry, TelemetryRule) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<double> load;
        double inference;
        std::optional<double> finalization;
        double session;
        bool ok;
    };
    const Case cases[] = {
        {"no load, no finalization", std::nullopt, 0, std::nullopt, 0, true},
        {"all present", 1.5, 2, 0.5, 3, true},
        {"negative zero passes", -0.0, -0.0, -0.0, -0.0, true},
        {"negative session time", std::nullopt, 0, std::nullopt, -0.5, false},
        {"infinite inference", std::nullopt, inf, std::nullopt, 0, false},
        {"NaN finalization", std::nullopt, 0, nan, 0, false},
        {"negative load", -1, 0, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiarizationWorkerTelemetry telemetry{c.load, c.inference, c.finalization, c.session, 0, std::nullopt,
                                                   DiarizationWorkerThermalState::nominal};
        EXPECT_EQ(telemetry.obeysTelemetryRule(), c.ok);
    }
}

}  // namespace
}  // namespace velnor
