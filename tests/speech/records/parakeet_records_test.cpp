#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/crypto/sha256.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/pcm.h"
#include "speech/records/wire_coding.h"
#include "tests/speech/records/record_test_support.h"

namespace velnor {
namespace {

using platform::coding::DecodingError;
using platform::foundation::Date;
using platform::foundation::PlatformError;
using test::expectMatchesFixture;
using test::expectRefusals;
using test::fixedUUID;
using test::integer;
using test::PlistValue;
using test::RefusalCase;
using test::text;
using Kind = DecodingError::Kind;

const UUID kRequest = fixedUUID("11111111-1111-4111-8111-111111111111");
const UUID kClient = fixedUUID("22222222-2222-4222-8222-222222222222");
const UUID kBinding = fixedUUID("33333333-3333-4333-8333-333333333333");
const UUID kGeneration = fixedUUID("44444444-4444-4444-8444-444444444444");
const UUID kLease = fixedUUID("55555555-5555-4555-8555-555555555555");
const UUID kAttempt = fixedUUID("66666666-6666-4666-8666-666666666666");
const UUID kController = fixedUUID("77777777-7777-4777-8777-777777777777");
const UUID kEvent = fixedUUID("88888888-8888-4888-8888-888888888888");

VelnorModelWorkerResourceUsage fixedUsage() {
    VelnorModelWorkerResourceReport report;
    report.sequence = 3;
    report.began = 100.5;
    report.ended = 101.5;
    report.sampledAt = 101.25;
    report.samples = 2;
    report.footprint = 300000000;
    report.peakFootprint = 310000000;
    report.cpu = 0.75;
    report.peakCPU = 1.5;
    return {report};
}

ParakeetWorkerHandshakeRequest fixedHandshakeRequest() { return {kParakeetWorkerProtocolVersion, kRequest, kClient, kBinding}; }

ParakeetWorkerHandshakeReply fixedHandshakeReply() {
    ParakeetWorkerHandshakeReply reply;
    reply.requestID = kRequest;
    reply.clientInstanceID = kClient;
    reply.connectionBindingID = kBinding;
    reply.workerGenerationID = kGeneration;
    reply.processIdentifier = 4242;
    reply.state = ParakeetWorkerState::ready;
    reply.activeWarmLeaseCount = 1;
    VelnorModelWorkerExitReport exit;
    exit.schemaVersion = 1;
    exit.eventID = kEvent;
    exit.occurredAt = Date(756000000);
    exit.workerKind = VelnorModelWorkerKind::parakeet;
    exit.operation = VelnorModelWorkerOperation::parakeetTranscribe;
    exit.reason = VelnorModelWorkerExitReason::childExited;
    exit.killSignalSent = false;
    exit.reapConfirmed = true;
    exit.terminationKind = VelnorModelWorkerTerminationKind::exited;
    exit.terminationStatus = 123;
    exit.workerGenerationID = fixedUUID("99999999-9999-4999-8999-999999999999");
    reply.supervisorExitReport = exit;
    reply.resourceUsage = fixedUsage();
    return reply;
}

ParakeetWorkerDeadlinePolicy fixedDeadlines() { return {30, 120}; }

ParakeetWorkerWarmLeaseRequest fixedWarmLeaseRequest() {
    ParakeetWorkerWarmLeaseRequest request;
    request.backgroundPreparation = true;
    request.requestID = kRequest;
    request.clientInstanceID = kClient;
    request.connectionBindingID = kBinding;
    request.expectedWorkerGenerationID = kGeneration;
    request.leaseID = kLease;
    request.action = ParakeetWorkerLeaseAction::acquire;
    request.prewarmModel = true;
    request.retainVocabularyModel = false;
    request.deadlines = fixedDeadlines();
    return request;
}

ParakeetWorkerFailure fixedFailure() {
    return {ParakeetWorkerFailureCode::modelLoadFailed, ParakeetWorkerFailurePhase::modelLoad,
            ParakeetWorkerRetryDisposition::retryAfterConfirmedWorkerRestart, "The transcription model could not be loaded.",
            ParakeetWorkerUnderlyingError{ParakeetWorkerUnderlyingErrorDomain::posix, 28}};
}

ParakeetWorkerWarmLeaseReply fixedWarmLeaseReply() {
    ParakeetWorkerWarmLeaseReply reply;
    reply.requestID = kRequest;
    reply.clientInstanceID = kClient;
    reply.connectionBindingID = kBinding;
    reply.workerGenerationID = kGeneration;
    reply.processIdentifier = 4242;
    reply.leaseID = kLease;
    reply.action = ParakeetWorkerLeaseAction::acquire;
    reply.state = ParakeetWorkerState::failed;
    reply.activeWarmLeaseCount = 0;
    reply.telemetry = {0.25, 1.5, std::nullopt, 1.875, false};
    reply.failure = fixedFailure();
    reply.resourceUsage = VelnorModelWorkerResourceUsage{};  // a window without a report
    return reply;
}

ParakeetWorkerRetirementRequest fixedRetirementRequest() {
    return {kParakeetWorkerProtocolVersion, kRequest, kClient, kBinding, kGeneration};
}

std::vector<float> fixedSamples() { return {0.0f, 0.5f, -0.25f, 1.0f}; }

ParakeetWorkerTranscriptionRequest fixedTranscriptionRequest() {
    ParakeetWorkerTranscriptionRequest request;
    request.requestID = kRequest;
    request.clientInstanceID = kClient;
    request.connectionBindingID = kBinding;
    request.jobID = "job-1";
    request.attemptID = kAttempt;
    request.controllerGenerationID = kController;
    request.expectedWorkerGenerationID = kGeneration;
    request.profileID = "parakeet-ultra-v3";
    request.profileDigest = "profile-digest";
    request.audioData = littleEndianFloat32Bytes(fixedSamples());
    request.sampleCount = 4;
    request.inputDigestSHA256 = platform::crypto::sha256Hex(request.audioData);
    request.deadlines = fixedDeadlines();
    return request;
}

ParakeetWorkerTranscriptionReply fixedTranscriptionReply() {
    const auto request = fixedTranscriptionRequest();
    ParakeetWorkerTranscriptionReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.jobID = request.jobID;
    reply.attemptID = request.attemptID;
    reply.controllerGenerationID = request.controllerGenerationID;
    reply.workerGenerationID = kGeneration;
    reply.profileID = request.profileID;
    reply.profileDigest = request.profileDigest;
    reply.modelID = request.modelID;
    reply.inputDigestSHA256 = request.inputDigestSHA256;
    reply.processIdentifier = 4242;
    reply.state = ParakeetWorkerState::ready;
    ParakeetWorkerTranscriptionResult result;
    result.text = "hello there";
    result.confidence = 0.875;
    result.audioDurationSeconds = 0.25;
    result.modelReportedProcessingSeconds = 0.125;
    result.tokenTimings = {{17, "\u2581hello", 0.0, 0.08, 0.9375, 2, ParakeetWorkerTokenEndSource::predictedDuration},
                           {23, "\u2581there", 0.08, 0.16, 0.8125, std::nullopt, std::nullopt}};
    reply.result = result;
    reply.telemetry = {0.0, std::nullopt, 0.5, 0.625, true};
    reply.resourceUsage = fixedUsage();
    return reply;
}

ParakeetWorkerFaultInjection fixedFaultInjection() {
    return {ParakeetWorkerFaultInjection::Phase::prediction, ParakeetWorkerFaultInjection::Behaviour::delay, 0};
}

template <class R>
void expectGoldenRoundTrip(const std::string& name, const R& record) {
    const auto bytes = encodeWireRecord(record);
    expectMatchesFixture(name, bytes);
    EXPECT_EQ(decodeWireRecord<R>(test::readFixture(name)), record) << name;
}

TEST(ParakeetWireRecords, EncodeToTheirGoldenBinaryPropertyLists) {
    expectGoldenRoundTrip("parakeet_handshake_request", fixedHandshakeRequest());
    expectGoldenRoundTrip("parakeet_handshake_reply", fixedHandshakeReply());
    expectGoldenRoundTrip("parakeet_warm_lease_request", fixedWarmLeaseRequest());
    expectGoldenRoundTrip("parakeet_warm_lease_reply", fixedWarmLeaseReply());
    expectGoldenRoundTrip("parakeet_retirement_request", fixedRetirementRequest());
    expectGoldenRoundTrip("parakeet_transcription_request", fixedTranscriptionRequest());
    expectGoldenRoundTrip("parakeet_transcription_reply", fixedTranscriptionReply());
    expectGoldenRoundTrip("parakeet_fault_injection", fixedFaultInjection());
}

TEST(ParakeetWireRecords, AbsentOptionalsLeaveNoKeyAndUnknownKeysAreIgnored) {
    auto request = fixedWarmLeaseRequest();
    request.backgroundPreparation.reset();
    PlistValue root = test::plist::toPlist(request);
    EXPECT_EQ(root.find("backgroundPreparation"), nullptr);
    EXPECT_EQ(root.find("faultInjection"), nullptr);

    root.get_if<PlistValue::Dictionary>()->insert_or_assign("somethingNew", PlistValue("ignored"));
    EXPECT_EQ(test::plist::fromPlist<ParakeetWorkerWarmLeaseRequest>(root), request);

    request.backgroundPreparation = false;
    const auto decoded = decodeWireRecord<ParakeetWorkerWarmLeaseRequest>(encodeWireRecord(request));
    ASSERT_TRUE(decoded.backgroundPreparation.has_value());
    EXPECT_FALSE(*decoded.backgroundPreparation);
}

TEST(ParakeetWireRecords, LowerCaseIdentitiesReadAsTheUpperCaseOnes) {
    const auto bytes = test::editedBytes(fixedHandshakeRequest(),
                                         {"clientInstanceID", PlistValue(kClient.lowercaseString())});
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerHandshakeRequest>(bytes), fixedHandshakeRequest());
}

TEST(ParakeetWireRecords, ReceiversNotDecodersJudgeTheProtocolVersion) {
    // Another version decodes so the child can answer unsupportedProtocolVersion.
    const auto bytes = test::editedBytes(fixedHandshakeRequest(), {"protocolVersion", integer(4)});
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerHandshakeRequest>(bytes).protocolVersion, 4u);
}

TEST(ParakeetWireRecords, StrictDecodingRefusesMalformedRequests) {
    expectRefusals(fixedTranscriptionRequest(),
                   {
                       {"deadlines missing", {"deadlines", std::nullopt}, Kind::keyNotFound},
                       {"encoding not the one raw value", {"encoding", text("float32BigEndian")}, Kind::unknownRawValue},
                       {"protocol version negative", {"protocolVersion", integer(-1)}, Kind::valueOutOfRange},
                       {"protocol version above 32 bits", {"protocolVersion", integer(4294967296)}, Kind::valueOutOfRange},
                       {"audio as an array", {"audioData", PlistValue(PlistValue::Array{})}, Kind::typeMismatch},
                       {"sample count as text", {"sampleCount", text("4")}, Kind::typeMismatch},
                       {"malformed UUID", {"attemptID", text("66666666-6666-4666-8666")}, Kind::dataCorrupted},
                       {"job missing", {"jobID", std::nullopt}, Kind::keyNotFound},
                       {"deadline as text", {"deadlines.loadHardTimeoutSeconds", text("30")}, Kind::typeMismatch},
                       {"fault injection phase unknown",
                        {"faultInjection",
                         PlistValue(PlistValue::Dictionary{{"phase", text("decode")},
                                                           {"behaviour", text("delay")},
                                                           {"delayMilliseconds", integer(0)}})},
                        Kind::unknownRawValue},
                       {"fault injection delay negative",
                        {"faultInjection",
                         PlistValue(PlistValue::Dictionary{{"phase", text("prediction")},
                                                           {"behaviour", text("delay")},
                                                           {"delayMilliseconds", integer(-5)}})},
                        Kind::valueOutOfRange},
                   });
    expectRefusals(fixedWarmLeaseRequest(),
                   {
                       {"action unknown", {"action", text("renew")}, Kind::unknownRawValue},
                       {"lease missing", {"leaseID", std::nullopt}, Kind::keyNotFound},
                       {"background preparation as integer", {"backgroundPreparation", integer(1)}, Kind::typeMismatch},
                   });
    expectRefusals(fixedHandshakeRequest(),
                   {
                       {"request missing", {"requestID", std::nullopt}, Kind::keyNotFound},
                       {"protocol version as real", {"protocolVersion", PlistValue(5.0)}, Kind::typeMismatch},
                       {"protocol version above 32 bits", {"protocolVersion", integer(1LL << 32)},
                        Kind::valueOutOfRange},
                       {"binding malformed", {"connectionBindingID", text("33333333-3333")}, Kind::dataCorrupted},
                   });
    expectRefusals(fixedRetirementRequest(),
                   {
                       {"expected generation missing", {"expectedWorkerGenerationID", std::nullopt}, Kind::keyNotFound},
                       {"binding as integer", {"connectionBindingID", integer(3)}, Kind::typeMismatch},
                   });
}

TEST(ParakeetWireRecords, StrictDecodingRefusesMalformedReplies) {
    expectRefusals(fixedHandshakeReply(),
                   {
                       {"state unknown", {"state", text("warm")}, Kind::unknownRawValue},
                       {"process identifier above 32 bits", {"processIdentifier", integer(2147483648)},
                        Kind::valueOutOfRange},
                       {"service identifier missing", {"serviceIdentifier", std::nullopt}, Kind::keyNotFound},
                       {"exit report reason unknown", {"supervisorExitReport.reason", text("crashed")},
                        Kind::unknownRawValue},
                   });
    expectRefusals(fixedWarmLeaseReply(),
                   {
                       {"telemetry missing", {"telemetry", std::nullopt}, Kind::keyNotFound},
                       {"failure code unknown", {"failure.code", text("outOfCheese")}, Kind::unknownRawValue},
                       {"failure phase unknown", {"failure.phase", text("teardown")}, Kind::unknownRawValue},
                       {"failure message missing", {"failure.message", std::nullopt}, Kind::keyNotFound},
                       {"retry disposition unknown", {"failure.retryDisposition", text("retry")}, Kind::unknownRawValue},
                       {"underlying domain unknown", {"failure.underlyingError.domain", text("mach")},
                        Kind::unknownRawValue},
                       {"underlying code off the allow-list", {"failure.underlyingError.code", integer(108)},
                        Kind::dataCorrupted},
                   });
    expectRefusals(fixedTranscriptionReply(),
                   {
                       {"token text missing",
                        {"result",
                         PlistValue(PlistValue::Dictionary{
                             {"text", text("x")},
                             {"confidence", PlistValue(0.5)},
                             {"audioDurationSeconds", PlistValue(1.0)},
                             {"modelReportedProcessingSeconds", PlistValue(0.1)},
                             {"tokenTimings", PlistValue(PlistValue::Array{PlistValue(PlistValue::Dictionary{
                                                  {"tokenID", integer(1)},
                                                  {"startTimeSeconds", PlistValue(0.0)},
                                                  {"endTimeSeconds", PlistValue(0.1)},
                                                  {"confidence", PlistValue(0.5)}})})}})},
                        Kind::keyNotFound},
                       {"end source unknown",
                        {"result.tokenTimings", PlistValue(PlistValue::Array{PlistValue(PlistValue::Dictionary{
                                                    {"tokenID", integer(1)},
                                                    {"text", text("a")},
                                                    {"startTimeSeconds", PlistValue(0.0)},
                                                    {"endTimeSeconds", PlistValue(0.1)},
                                                    {"confidence", PlistValue(0.5)},
                                                    {"endTimeSource", text("lastFrame")}})})},
                        Kind::unknownRawValue},
                       {"result text as array", {"result.text", PlistValue(PlistValue::Array{})}, Kind::typeMismatch},
                       {"telemetry warm flag as text", {"telemetry.workerWasAlreadyWarm", text("yes")},
                        Kind::typeMismatch},
                   });
}

TEST(ParakeetWireRecords, TranscriptionReplyWithBothOrNeitherOutcomeStillDecodes) {
    auto both = fixedTranscriptionReply();
    both.failure = fixedFailure();
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerTranscriptionReply>(encodeWireRecord(both)), both);
    auto neither = fixedTranscriptionReply();
    neither.result.reset();
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerTranscriptionReply>(encodeWireRecord(neither)), neither);
}

TEST(ParakeetWireRecords, MalformedResourceUsageReadsAsAWindowWithoutReport) {
    const auto bytes = test::editedBytes(fixedTranscriptionReply(), {"resourceUsage.sequence", text("three")});
    const auto reply = decodeWireRecord<ParakeetWorkerTranscriptionReply>(bytes);
    ASSERT_TRUE(reply.resourceUsage.has_value());
    EXPECT_FALSE(reply.resourceUsage->report.has_value());
}

TEST(ParakeetWireRecords, EmptyBufferIsUndecodable) {
    EXPECT_THROW(decodeWireRecord<ParakeetWorkerHandshakeReply>({}), DecodingError);
}

// ---------------------------------------------------------------- failures

TEST(ParakeetWorkerUnderlyingError, AllowListsHoldExactlyTheListedCodes) {
    using D = ParakeetWorkerUnderlyingErrorDomain;
    struct Case {
        D domain;
        int64_t code;
        bool allowed;
    };
    const Case cases[] = {
        {D::posix, 1, true},     {D::posix, 107, true},   {D::posix, 0, false},     {D::posix, 108, false},
        {D::posix, -1, false},   {D::coreML, 0, true},    {D::coreML, 2, false},    {D::coreML, 11, true},
        {D::coreML, 12, false},  {D::cocoa, 4, true},     {D::cocoa, 515, false},   {D::cocoa, 4866, true},
        {D::cocoa, 255, true},   {D::cocoa, 3, false},    {D::cocoa, 4867, false},  {D::cocoa, 641, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValueOf(c.domain)) + " " + std::to_string(c.code));
        EXPECT_EQ(ParakeetWorkerUnderlyingError::allowlisted(c.domain, c.code).has_value(), c.allowed);
    }
    int cocoa = 0, coreML = 0;
    for (int64_t code = -10; code < 10000; ++code) {
        cocoa += ParakeetWorkerUnderlyingError::allowlisted(D::cocoa, code).has_value();
        coreML += ParakeetWorkerUnderlyingError::allowlisted(D::coreML, code).has_value();
    }
    EXPECT_EQ(cocoa, 22);
    EXPECT_EQ(coreML, 11);
}

TEST(ParakeetWorkerUnderlyingError, FailureWithCodeOffTheListFailsToDecodeAsAWhole) {
    ParakeetWorkerFailure failure = fixedFailure();
    failure.underlyingError = ParakeetWorkerUnderlyingError{ParakeetWorkerUnderlyingErrorDomain::coreML, 2};
    const auto bytes = encodeWireRecord(failure);  // encoding does not check
    try {
        (void)decodeWireRecord<ParakeetWorkerFailure>(bytes);
        ADD_FAILURE() << "decoded a code off the allow-list";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
        EXPECT_EQ(e.detail(), "The underlying error code is not allowlisted for its domain.");
        EXPECT_EQ(e.codingPath(), "underlyingError.code");
    }
    failure.underlyingError.reset();
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerFailure>(encodeWireRecord(failure)), failure);
}

std::shared_ptr<const PlatformError> chain(std::vector<std::pair<const char*, long long>> links) {
    std::shared_ptr<const PlatformError> below;
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        below = std::make_shared<PlatformError>(it->first, it->second, "", std::map<std::string, std::string>{}, below);
    return below;
}

TEST(ParakeetWorkerUnderlyingError, DerivedTakesTheFirstAllowListedPairWithinFourErrors) {
    using D = ParakeetWorkerUnderlyingErrorDomain;
    using platform::foundation::kCocoaErrorDomain;
    using platform::foundation::kCoreMLErrorDomain;
    using platform::foundation::kPOSIXErrorDomain;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, long long>> chain;
        std::optional<ParakeetWorkerUnderlyingError> expected;
    };
    const std::vector<Case> cases = {
        {"cocoa 515 over posix 28", {{kCocoaErrorDomain, 515}, {kPOSIXErrorDomain, 28}}, {{D::posix, 28}}},
        {"posix 28 over cocoa 4", {{kPOSIXErrorDomain, 28}, {kCocoaErrorDomain, 4}}, {{D::posix, 28}}},
        {"known code in the fourth error",
         {{kCoreMLErrorDomain, 2}, {kCoreMLErrorDomain, 2}, {kCoreMLErrorDomain, 2}, {kCoreMLErrorDomain, 1}},
         {{D::coreML, 1}}},
        {"known code only in the fifth error",
         {{kCoreMLErrorDomain, 2}, {kCoreMLErrorDomain, 2}, {kCoreMLErrorDomain, 2}, {kCoreMLErrorDomain, 2},
          {kCoreMLErrorDomain, 1}},
         std::nullopt},
        {"unknown domain over known code", {{"crypto", 1}, {kCocoaErrorDomain, 4866}}, {{D::cocoa, 4866}}},
        {"nothing known", {{"crypto", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParakeetWorkerUnderlyingError::derived(*chain(c.chain)), c.expected);
    }
}

TEST(ParakeetWorkerFailureRecords, EveryRawValueSurvivesARoundTrip) {
    for (auto code : allCases<ParakeetWorkerFailureCode>())
        for (auto phase : allCases<ParakeetWorkerFailurePhase>())
            for (auto disposition : allCases<ParakeetWorkerRetryDisposition>()) {
                const ParakeetWorkerFailure failure{code, phase, disposition, "A sentence.", std::nullopt};
                ASSERT_EQ(decodeWireRecord<ParakeetWorkerFailure>(encodeWireRecord(failure)), failure)
                    << rawValueOf(code) << " " << rawValueOf(phase) << " " << rawValueOf(disposition);
            }
    EXPECT_EQ(allCases<ParakeetWorkerFailureCode>().size(), 16u);
    EXPECT_EQ(rawValueOf(ParakeetWorkerUnderlyingErrorDomain::coreML), "core_ml");
}

// ------------------------------------------------------ request input checks

TEST(ParakeetTranscriptionInput, ChecksRunInOrderAndNameTheFirstFailure) {
    using Code = ParakeetWorkerFailureCode;
    struct Case {
        const char* name;
        std::function<void(ParakeetWorkerTranscriptionRequest&)> edit;
        std::optional<Code> expected;
    };
    const auto redigest = [](ParakeetWorkerTranscriptionRequest& r) {
        r.inputDigestSHA256 = platform::crypto::sha256Hex(r.audioData);
    };
    const auto withSamples = [&](std::vector<float> samples) {
        return [=](ParakeetWorkerTranscriptionRequest& r) {
            r.audioData = littleEndianFloat32Bytes(samples);
            r.sampleCount = static_cast<int64_t>(samples.size());
            redigest(r);
        };
    };
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, std::nullopt},
        {"blank job", [](auto& r) { r.jobID = " \n\t"; }, Code::invalidMessage},
        {"job of no-break spaces", [](auto& r) { r.jobID = "\u00a0\u2028"; }, Code::invalidMessage},
        {"blank profile digest", [](auto& r) { r.profileDigest = ""; }, Code::invalidMessage},
        {"blank profile before a wrong model", [](auto& r) { r.profileID = " "; r.modelID = "other"; },
         Code::invalidMessage},
        {"other model", [](auto& r) { r.modelID = "parakeet-tdt"; }, Code::unsupportedModel},
        {"44.1 kHz", [](auto& r) { r.sampleRateHz = 44100; }, Code::invalidAudioFormat},
        {"stereo", [](auto& r) { r.channelCount = 2; }, Code::invalidAudioFormat},
        {"no samples", [&](auto& r) { r.sampleCount = 0; r.audioData.clear(); redigest(r); }, Code::invalidAudioFormat},
        {"one byte too many", [&](auto& r) { r.audioData.push_back(0); redigest(r); }, Code::invalidAudioFormat},
        {"count above the bound",
         [](auto& r) { r.sampleCount = kParakeetWorkerMaximumSampleCount + 1; },
         Code::invalidAudioFormat},
        {"digest of other audio", [](auto& r) { r.inputDigestSHA256 = platform::crypto::sha256Hex("x"); },
         Code::inputDigestMismatch},
        {"digest in upper case",
         [](auto& r) {
             for (char& c : r.inputDigestSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         std::nullopt},
        {"NaN sample", withSamples({0.5f, std::numeric_limits<float>::quiet_NaN()}), Code::invalidAudioFormat},
        {"infinite sample", withSamples({-std::numeric_limits<float>::infinity()}), Code::invalidAudioFormat},
        {"largest finite samples", withSamples({std::numeric_limits<float>::max(), -0.0f}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = fixedTranscriptionRequest();
        c.edit(request);
        EXPECT_EQ(transcriptionInputViolation(request), c.expected);
    }
}

TEST(ParakeetTranscriptionInput, SampleCountBoundIsInclusive) {
    auto request = fixedTranscriptionRequest();
    request.audioData.assign(static_cast<size_t>(kParakeetWorkerMaximumSampleCount) * 4, 0);
    request.sampleCount = kParakeetWorkerMaximumSampleCount;
    request.inputDigestSHA256 = platform::crypto::sha256Hex(request.audioData);
    EXPECT_EQ(transcriptionInputViolation(request), std::nullopt);
}

TEST(ParakeetDeadlinePolicy, BoundsAreInclusiveAndFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double load, prediction;
        bool ok;
    };
    const Case cases[] = {{0.05, 900, true}, {900, 0.05, true}, {0.049, 30, false}, {30, 900.001, false},
                          {inf, 30, false},  {30, nan, false},  {-1, 30, false},    {30, 120, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.load) + " " + std::to_string(c.prediction));
        EXPECT_EQ((ParakeetWorkerDeadlinePolicy{c.load, c.prediction}.isWithinBounds()), c.ok);
    }
}

}  // namespace
}  // namespace velnor
