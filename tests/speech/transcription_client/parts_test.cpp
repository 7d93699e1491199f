// The parts of the transcription client that keep no state: errors and their
// messages, the input check and reply fences, the memory-exit proof, resource
// report plausibility, token timings to words and result assembly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "speech/transcription_client/parakeet_reply_fence.h"
#include "speech/transcription_client/parakeet_worker_client_error.h"
#include "speech/transcription_client/token_timings.h"
#include "speech/transcription_client/transcript_assembly.h"
#include "speech/transcription_client/worker_resource_plausibility.h"

namespace velnor {
namespace {

using ClientError = ParakeetWorkerClientError;
using Code = ParakeetWorkerFailureCode;
using Phase = ParakeetWorkerFailurePhase;
using Diagnostics = ParakeetWorkerFailureDiagnostics;
using Span = SilenceCompactionMap::Span;
using Token = ParakeetWorkerTokenTiming;
using EndSource = ParakeetWorkerTokenEndSource;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------------ errors

TEST(ParakeetWorkerClientErrors, MessagesOfEveryCase) {
    const UUID generation = UUID::random();
    const ParakeetWorkerFailure failure{Code::memoryLimitExceeded, Phase::prediction,
                                        ParakeetWorkerRetryDisposition::doNotRetry, "it broke", std::nullopt};
    const std::string exited = "The Parakeet transcription worker exited before completing the request.";
    const std::string unconfirmed =
        "Transcription stopped making progress and Velnor could not confirm that the model worker exited. Your "
        "recording and completed transcript work are safe. Quit and reopen Velnor to resume.";
    struct Case {
        ClientError error;
        std::string message;
        bool memory;
    };
    const std::vector<Case> cases{
        {ClientError::invalidCanonicalAudio("The sample buffer is empty."),
         "The Parakeet worker received invalid canonical audio. The sample buffer is empty.", false},
        {ClientError::protocolViolation(""), "The Parakeet worker returned an invalid response. ", false},
        {ClientError::serviceUnavailable("x"), "The Parakeet transcription worker is unavailable. x", false},
        {ClientError::workerExited(generation, Diagnostics{Code::hardDeadlineExceeded, Phase::prediction, {}}), exited,
         false},
        {ClientError::workerExited(std::nullopt), exited, false},
        {ClientError::workerExited(generation, Diagnostics{Code::memoryLimitExceeded, Phase::workerLifecycle, {}}),
         "Velnor stopped the transcription worker because it exceeded its memory safety limit. Your recording and "
         "completed transcript work are safe. Retry when more memory is available.",
         true},
        {ClientError::workerExited(std::nullopt, Diagnostics{Code::memorySamplingUnavailable, Phase::workerLifecycle, {}}),
         "Velnor stopped the transcription worker because its memory use could not be monitored safely. Your "
         "recording and completed transcript work are safe. Retry transcription later.",
         true},
        {ClientError::terminationUnconfirmed(generation, Diagnostics{Code::memoryLimitExceeded, Phase::workerLifecycle, {}}),
         unconfirmed, false},
        {ClientError::workerFailure(failure), "The Parakeet transcription worker failed during prediction: it broke",
         false},
        {ClientError::workerFailure({Code::modelLoadFailed, Phase::modelLoad,
                                     ParakeetWorkerRetryDisposition::doNotRetry, "", std::nullopt}),
         "The Parakeet transcription worker failed during modelLoad: ", false},
        {ClientError::inferenceAdmissionClosed(),
         "Local transcription is paused because a previous model operation may still be running. Quit and reopen "
         "Velnor to resume safely.",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.isMemoryFailure(), c.memory) << c.message;
    }
}

TEST(ParakeetWorkerClientErrors, DiagnosticsEquality) {
    const Diagnostics plain{Code::predictionFailed, Phase::prediction, std::nullopt};
    Diagnostics withUnderlying = plain;
    withUnderlying.underlyingError = ParakeetWorkerUnderlyingError{ParakeetWorkerUnderlyingErrorDomain::posix, 12};
    EXPECT_EQ(plain, (Diagnostics{Code::predictionFailed, Phase::prediction, std::nullopt}));
    EXPECT_NE(plain, withUnderlying);
}

// ------------------------------------------------------------- input check

std::string payloadError(std::vector<float> samples, double rate) {
    try {
        parakeet_fence::canonicalAudioPayload(samples, rate);
    } catch (const ClientError& e) {
        EXPECT_EQ(e.kind(), ClientError::Kind::invalidCanonicalAudio);
        return e.detail();
    }
    return "";
}

TEST(CanonicalAudioPayload, ChecksInOrder) {
    const std::string empty = "The sample buffer is empty.";
    const std::string tooLong = "The sample buffer exceeds the worker's bounded input limit.";
    const std::string rate = "Expected 16000 Hz mono audio.";
    const std::string nonFinite = "The sample buffer contains a non-finite value.";
    EXPECT_EQ(payloadError({}, kNaN), empty);
    EXPECT_EQ(payloadError(std::vector<float>(9600001, 0.f), 44100), tooLong);
    EXPECT_EQ(payloadError(std::vector<float>(9600000, 0.f), 16000), "");
    for (double r : {16000.009, 15999.991}) EXPECT_EQ(payloadError({0.1f}, r), "") << r;
    for (double r : {16000.01, 15999.99, 44100.0, kNaN, kInf}) EXPECT_EQ(payloadError({0.1f}, r), rate) << r;
    EXPECT_EQ(payloadError({-0.0f, std::numeric_limits<float>::denorm_min()}, 16000), "");
    EXPECT_EQ(payloadError({0.f, 0.f, std::numeric_limits<float>::quiet_NaN()}, 16000), nonFinite);
    EXPECT_EQ(payloadError({-std::numeric_limits<float>::infinity(), 0.f}, 16000), nonFinite);
}

TEST(CanonicalAudioPayload, BytesAndDigest) {
    const std::vector<float> samples{0.5f, -1.0f, 0.25f};
    const auto payload = parakeet_fence::canonicalAudioPayload(samples, 16000);
    ASSERT_EQ(payload.audioData.size(), 12u);
    const std::vector<uint8_t> first{0x00, 0x00, 0x00, 0x3F};  // 0.5f little-endian
    EXPECT_TRUE(std::equal(first.begin(), first.end(), payload.audioData.begin()));
    EXPECT_EQ(payload.inputDigestSHA256, platform::crypto::sha256Hex(payload.audioData));
    EXPECT_EQ(payload.inputDigestSHA256.size(), 64u);
    auto flipped = samples;
    uint32_t bits = 0;
    std::memcpy(&bits, &flipped[1], 4);
    bits ^= 1;
    std::memcpy(&flipped[1], &bits, 4);
    EXPECT_NE(parakeet_fence::canonicalAudioPayload(flipped, 16000).inputDigestSHA256, payload.inputDigestSHA256);
}

// ------------------------------------------------------------------ fences

ParakeetWorkerTranscriptionRequest transcriptionRequest() {
    ParakeetWorkerTranscriptionRequest r;
    r.requestID = UUID::random();
    r.clientInstanceID = UUID::random();
    r.connectionBindingID = UUID::random();
    r.jobID = "job";
    r.attemptID = UUID::random();
    r.controllerGenerationID = UUID::random();
    r.expectedWorkerGenerationID = UUID::random();
    r.profileID = "profile";
    r.profileDigest = "pdigest";
    r.inputDigestSHA256 = "abc";
    return r;
}

ParakeetWorkerTranscriptionReply replyTo(const ParakeetWorkerTranscriptionRequest& r) {
    ParakeetWorkerTranscriptionReply reply;
    reply.requestID = r.requestID;
    reply.clientInstanceID = r.clientInstanceID;
    reply.connectionBindingID = r.connectionBindingID;
    reply.jobID = r.jobID;
    reply.attemptID = r.attemptID;
    reply.controllerGenerationID = r.controllerGenerationID;
    reply.workerGenerationID = r.expectedWorkerGenerationID;
    reply.profileID = r.profileID;
    reply.profileDigest = r.profileDigest;
    reply.modelID = r.modelID;
    reply.inputDigestSHA256 = r.inputDigestSHA256;
    reply.processIdentifier = 77;
    reply.result = ParakeetWorkerTranscriptionResult{"hello", 0.9, 1.0, 0.1, {}};
    return reply;
}

template <class F>
ClientError thrown(F&& f) {
    try {
        f();
    } catch (const ClientError& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return ClientError::inferenceAdmissionClosed();
}

TEST(TranscriptionReplyFence, EveryFencedFieldAndTheResultRules) {
    const auto request = transcriptionRequest();
    using Edit = std::function<void(ParakeetWorkerTranscriptionReply&)>;
    const std::vector<std::pair<const char*, Edit>> edits{
        {"protocol 4", [](auto& r) { r.protocolVersion = 4; }},
        {"request", [](auto& r) { r.requestID = UUID::random(); }},
        {"client", [](auto& r) { r.clientInstanceID = UUID::random(); }},
        {"binding", [](auto& r) { r.connectionBindingID = UUID::random(); }},
        {"job", [](auto& r) { r.jobID = "other"; }},
        {"attempt", [](auto& r) { r.attemptID = UUID::random(); }},
        {"controller", [](auto& r) { r.controllerGenerationID = UUID::random(); }},
        {"generation", [](auto& r) { r.workerGenerationID = UUID::random(); }},
        {"profile", [](auto& r) { r.profileID = "p2"; }},
        {"profile digest", [](auto& r) { r.profileDigest = "d2"; }},
        {"model", [](auto& r) { r.modelID = "m2"; }},
        {"input digest", [](auto& r) { r.inputDigestSHA256 = "ABC"; }},
    };
    for (const auto& [name, edit] : edits) {
        auto reply = replyTo(request);
        edit(reply);
        EXPECT_EQ(thrown([&] { parakeet_fence::validatedTranscriptionResult(reply, request); }).detail(),
                  "One or more reply fencing identities did not match the request.")
            << name;
    }
    auto both = replyTo(request);
    both.failure = ParakeetWorkerFailure{};
    EXPECT_EQ(thrown([&] { parakeet_fence::validatedTranscriptionResult(both, request); }).detail(),
              "The worker returned both a result and a failure.");
    auto neither = replyTo(request);
    neither.result.reset();
    EXPECT_EQ(thrown([&] { parakeet_fence::validatedTranscriptionResult(neither, request); }).detail(),
              "The worker returned neither a result nor a failure.");
    auto failed = neither;
    failed.failure = ParakeetWorkerFailure{Code::predictionFailed, Phase::prediction,
                                           ParakeetWorkerRetryDisposition::doNotRetry, "m", std::nullopt};
    const auto failure = thrown([&] { parakeet_fence::validatedTranscriptionResult(failed, request); });
    EXPECT_EQ(failure.kind(), ClientError::Kind::workerFailure);
    EXPECT_EQ(failure.failure(), failed.failure);

    // State and process are not fenced.
    auto odd = replyTo(request);
    odd.state = ParakeetWorkerState::failed;
    odd.processIdentifier = 1;
    const auto validated = parakeet_fence::validatedTranscriptionResult(odd, request);
    EXPECT_EQ(validated.processIdentifier, 1);
    EXPECT_EQ(validated.result.text, "hello");
}

TEST(VocabularyReplyFence, IdentityAndProposalRules) {
    ParakeetWorkerVocabularyRequest request;
    request.audio = transcriptionRequest();
    request.words = {{"a", 0, 0.1}, {"b", 0.1, 0.2}};
    request.sourceWordsDigest = ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(request.words);
    request.policyDigest = ParakeetWorkerVocabularyRequest::currentPolicyDigest();
    ParakeetWorkerVocabularyReply good;
    good.identity = request.identity();
    good.workerGenerationID = request.audio.expectedWorkerGenerationID;
    good.proposals = std::vector<VocabularyCorrectionProposal>{};
    EXPECT_TRUE(parakeet_fence::validatedVocabularyProposals(good, request).empty());

    auto otherPolicy = good;
    otherPolicy.identity.policyDigest = "x";
    auto otherGeneration = good;
    otherGeneration.workerGenerationID = UUID::random();
    for (const auto* reply : {&otherPolicy, &otherGeneration})
        EXPECT_EQ(thrown([&] { parakeet_fence::validatedVocabularyProposals(*reply, request); }).detail(),
                  "Vocabulary reply identities did not match the request.");
    auto both = good;
    both.failure = ParakeetWorkerFailure{};
    EXPECT_EQ(thrown([&] { parakeet_fence::validatedVocabularyProposals(both, request); }).detail(),
              "Vocabulary reply contained both results and failure.");
    auto neither = good;
    neither.proposals.reset();
    auto overlapping = good;
    overlapping.proposals = std::vector<VocabularyCorrectionProposal>{{0, 2, "x"}, {1, 2, "y"}};
    for (const auto* reply : {&neither, &overlapping})
        EXPECT_EQ(thrown([&] { parakeet_fence::validatedVocabularyProposals(*reply, request); }).detail(),
                  "Vocabulary reply contained invalid replacement spans.");
}

TEST(HandshakeAndLeaseFences, Table) {
    const UUID client = UUID::random();
    const ParakeetWorkerHandshakeRequest request{5, UUID::random(), client, UUID::random()};
    ParakeetWorkerHandshakeReply good;
    good.requestID = request.requestID;
    good.clientInstanceID = client;
    good.connectionBindingID = request.connectionBindingID;
    good.workerGenerationID = UUID::random();
    good.processIdentifier = 10;
    EXPECT_TRUE(parakeet_fence::handshakeReplyPasses(good, request, client));
    using Edit = std::function<void(ParakeetWorkerHandshakeReply&)>;
    for (const auto& edit : std::vector<Edit>{
             [](auto& r) { r.protocolVersion = 4; }, [](auto& r) { r.requestID = UUID::random(); },
             [](auto& r) { r.clientInstanceID = UUID::random(); }, [](auto& r) { r.connectionBindingID = UUID::random(); },
             [](auto& r) { r.serviceIdentifier = "tarnwick.Velnor.DiarizationWorker"; },
             [](auto& r) { r.workerGenerationID = kParakeetWorkerUnsetIdentity; },
             [](auto& r) { r.processIdentifier = 0; }}) {
        auto reply = good;
        edit(reply);
        EXPECT_FALSE(parakeet_fence::handshakeReplyPasses(reply, request, client));
    }

    ParakeetWorkerWarmLeaseRequest lease;
    lease.requestID = UUID::random();
    lease.leaseID = UUID::random();
    const UUID binding = UUID::random(), generation = UUID::random();
    ParakeetWorkerWarmLeaseReply leaseReply;
    leaseReply.requestID = lease.requestID;
    leaseReply.clientInstanceID = client;
    leaseReply.connectionBindingID = binding;
    leaseReply.workerGenerationID = generation;
    leaseReply.processIdentifier = 10;
    leaseReply.leaseID = lease.leaseID;
    EXPECT_TRUE(parakeet_fence::warmLeaseReplyPasses(leaseReply, lease, client, binding, generation, 10));
    auto released = leaseReply;
    released.action = ParakeetWorkerLeaseAction::release;
    EXPECT_FALSE(parakeet_fence::warmLeaseReplyPasses(released, lease, client, binding, generation, 10));
    EXPECT_FALSE(parakeet_fence::warmLeaseReplyPasses(leaseReply, lease, client, binding, generation, 11));
}

TEST(MemoryExitProof, Conditions) {
    const UUID generation = UUID::random();
    VelnorModelWorkerExitReport proof;
    proof.workerGenerationID = generation;
    proof.reason = VelnorModelWorkerExitReason::childExited;
    proof.reapConfirmed = true;
    proof.terminationKind = VelnorModelWorkerTerminationKind::exited;
    proof.terminationStatus = 123;
    EXPECT_EQ(parakeet_fence::memoryFailureCode(proof, generation), Code::memoryLimitExceeded);
    auto sampling = proof;
    sampling.terminationStatus = 122;
    EXPECT_EQ(parakeet_fence::memoryFailureCode(sampling, generation), Code::memorySamplingUnavailable);
    EXPECT_EQ(parakeet_fence::memoryFailureCode(proof, std::nullopt), std::nullopt);
    using Edit = std::function<void(VelnorModelWorkerExitReport&)>;
    for (const auto& edit : std::vector<Edit>{
             [](auto& r) { r.reason = VelnorModelWorkerExitReason::requestTimeout; },
             [](auto& r) { r.terminationKind = VelnorModelWorkerTerminationKind::signalled; },
             [](auto& r) { r.reapConfirmed = false; }, [](auto& r) { r.schemaVersion = 2; },
             [](auto& r) { r.workerGenerationID = UUID::random(); },
             [](auto& r) { r.workerKind = VelnorModelWorkerKind::diarization; },
             [](auto& r) { r.terminationStatus = 1; }, [](auto& r) { r.terminationStatus.reset(); }}) {
        auto report = proof;
        edit(report);
        EXPECT_EQ(parakeet_fence::memoryFailureCode(report, generation), std::nullopt);
    }
}

TEST(ExecutionIdentity, EqualityAndHashCoverEveryField) {
    ParakeetTranscriptionExecutionIdentity base;
    base.jobID = "job";
    base.attemptID = UUID::random();
    base.controllerGenerationID = UUID::random();
    base.profileID = "p";
    base.profileDigest = "d";
    auto same = base;
    EXPECT_EQ(same, base);
    EXPECT_EQ(std::hash<ParakeetTranscriptionExecutionIdentity>{}(same), base.hashValue());
    using Edit = std::function<void(ParakeetTranscriptionExecutionIdentity&)>;
    for (const auto& edit : std::vector<Edit>{
             [](auto& i) { i.jobID = "other"; }, [](auto& i) { i.attemptID = UUID::random(); },
             [](auto& i) { i.controllerGenerationID = UUID::random(); },
             [](auto& i) { i.capturePrioritySessionID = UUID::random(); }, [](auto& i) { i.profileID = "q"; },
             [](auto& i) { i.profileDigest = "e"; }, [](auto& i) { i.modelID = "m"; },
             [](auto& i) { i.silenceCompactionPolicy = SilenceCompactionPolicy::sixSecondsV1; }}) {
        auto changed = base;
        edit(changed);
        EXPECT_NE(changed, base);
        EXPECT_NE(changed.hashValue(), base.hashValue());
    }
}

// ------------------------------------------------------------ plausibility

TEST(ResourceReportPlausibility, Table) {
    VelnorModelWorkerResourceReport sampled;
    sampled.sequence = 1;
    sampled.began = 99990;
    sampled.ended = 100000;
    sampled.sampledAt = 99995;
    sampled.samples = 3;
    sampled.footprint = 100;
    sampled.peakFootprint = 200;
    sampled.cpu = 1;
    sampled.peakCPU = 2;
    VelnorModelWorkerResourceReport empty;
    empty.sequence = 1;
    empty.began = 99990;
    empty.ended = 100000;
    using Edit = std::function<void(VelnorModelWorkerResourceReport&)>;
    struct Case {
        const char* name;
        const VelnorModelWorkerResourceReport* base;
        Edit edit;
        bool plausible;
    };
    const double now = 100000;
    const std::vector<Case> cases{
        {"sampled window", &sampled, [](auto&) {}, true},
        {"empty window", &empty, [](auto&) {}, true},
        {"sequence 0", &sampled, [](auto& r) { r.sequence = 0; }, false},
        {"window of a day", &empty, [](auto& r) { r.began = 0; r.ended = 86400; }, true},
        {"window a millisecond longer", &empty, [](auto& r) { r.began = 0; r.ended = 86400.001; }, false},
        {"began after ended", &empty, [](auto& r) { r.began = 100000.5; }, false},
        {"ends one second after now", &empty, [](auto& r) { r.ended = 100001; }, true},
        {"ends later", &empty, [](auto& r) { r.ended = 100001.01; }, false},
        {"negative began", &empty, [](auto& r) { r.began = -1; r.ended = 0; }, false},
        {"samples without peak footprint", &empty, [](auto& r) { r.samples = 1; }, false},
        {"peak footprint without samples", &sampled, [](auto& r) { r.samples = 0; }, false},
        {"peak footprint without sampledAt", &sampled, [](auto& r) { r.sampledAt.reset(); }, false},
        {"footprint equal to peak", &sampled, [](auto& r) { r.footprint = 200; }, true},
        {"footprint above peak", &sampled, [](auto& r) { r.footprint = 201; }, false},
        {"peak of 128 GiB", &sampled, [](auto& r) { r.peakFootprint = 137438953472ULL; }, true},
        {"peak above 128 GiB", &sampled, [](auto& r) { r.peakFootprint = 137438953473ULL; }, false},
        {"cpu 1024", &sampled, [](auto& r) { r.cpu = 1024; r.peakCPU = 1024; }, true},
        {"cpu above 1024", &sampled, [](auto& r) { r.peakCPU = 1024.5; }, false},
        {"negative cpu", &sampled, [](auto& r) { r.cpu = -0.1; }, false},
        {"infinite cpu", &sampled, [](auto& r) { r.cpu = kInf; }, false},
        {"nan cpu", &sampled, [](auto& r) { r.peakCPU = kNaN; }, false},
        {"cpu above peak", &sampled, [](auto& r) { r.cpu = 3; }, false},
        {"a million samples", &sampled, [](auto& r) { r.samples = 1000000; }, true},
        {"a million and one", &sampled, [](auto& r) { r.samples = 1000001; }, false},
        {"negative count", &sampled, [](auto& r) { r.samples = -1; }, false},
        {"sampledAt outside", &sampled, [](auto& r) { r.sampledAt = 100000.5; }, false},
        {"peak cpu without sampledAt", &empty, [](auto& r) { r.peakCPU = 1; }, false},
    };
    for (const auto& c : cases) {
        auto report = *c.base;
        c.edit(report);
        EXPECT_EQ(isPlausibleResourceReport(report, now), c.plausible) << c.name;
    }
}

// ---------------------------------------------------------- token timings

Token token(std::string text, double start, double end, std::optional<EndSource> source = std::nullopt,
            std::optional<int64_t> raw = std::nullopt) {
    return Token{1, std::move(text), start, end, 0.5, raw, source};
}

const char* compactionKind(const std::function<void()>& f) {
    try {
        f();
    } catch (const SilenceCompactionError& e) {
        return e.kind() == SilenceCompactionError::Kind::invalidMap ? "invalidMap" : "unresolved";
    }
    return "none";
}

// Two kept stretches: source [0, 1 s) and [3 s, 4 s), compacted back to back.
const std::vector<Span> kTwoStretches{{0, 16000, 0}, {48000, 64000, 16000}};

TEST(RemapTokenTimings, IdentityShortcutsAndInvalidMaps) {
    const std::vector<Token> tokens{token("\u2581hi", 0.1, 0.2)};
    EXPECT_EQ(remapTokenTimingsToSource(tokens, 32000, {{0, 32000, 0}}), tokens);
    EXPECT_EQ(remapTokenTimingsToSource(tokens, 0, {}), tokens);
    EXPECT_TRUE(remapTokenTimingsToSource({}, 32000, {}).empty());
    EXPECT_STREQ(compactionKind([&] { remapTokenTimingsToSource(tokens, 32000, {}); }), "unresolved");
    EXPECT_STREQ(compactionKind([&] { remapTokenTimingsToSource(tokens, 32000, {{0, 16000, 5}}); }), "invalidMap");
    EXPECT_STREQ(compactionKind([&] { remapTokenTimingsToSource({token("a", kNaN, 1)}, 64000, kTwoStretches); }),
                 "invalidMap");
}

TEST(RemapTokenTimings, MapsThroughStretchesAndSeams) {
    // Compacted 1.5 s lies in the second stretch: source 3.5 s.
    auto mapped = remapTokenTimingsToSource({token("\u2581a", 1.5, 1.6), token("\u2581b", 0.5, 0.4)}, 64000,
                                            kTwoStretches);
    EXPECT_DOUBLE_EQ(mapped[0].startTimeSeconds, 3.5);
    EXPECT_DOUBLE_EQ(mapped[0].endTimeSeconds, 3.6);
    EXPECT_DOUBLE_EQ(mapped[1].startTimeSeconds, 0.5);  // an end before its start takes the start
    EXPECT_DOUBLE_EQ(mapped[1].endTimeSeconds, 0.5);
    // On the seam: a start belongs to the later stretch, an end to the earlier one.
    mapped = remapTokenTimingsToSource({token("\u2581x", 0.9, 1.0), token("\u2581y", 1.0, 1.1)}, 64000, kTwoStretches);
    EXPECT_DOUBLE_EQ(mapped[0].endTimeSeconds, 1.0);
    EXPECT_DOUBLE_EQ(mapped[1].startTimeSeconds, 3.0);
}

TEST(RemapTokenTimings, OverrunAtTheEndOfAStretch) {
    const auto overrun = [](std::optional<EndSource> source, std::optional<int64_t> raw) {
        return std::vector<Token>{token("\u2581word", 0.95, 1.2, source, raw)};
    };
    const auto mapped = remapTokenTimingsToSource(overrun(EndSource::nextTokenStart, std::nullopt), 64000, kTwoStretches);
    EXPECT_DOUBLE_EQ(mapped[0].startTimeSeconds, 0.95);
    EXPECT_DOUBLE_EQ(mapped[0].endTimeSeconds, 1.0);  // min(end of stretch, start + 0.08)
    EXPECT_EQ(mapped[0].endTimeSource, EndSource::nextTokenStart);
    EXPECT_NO_THROW(remapTokenTimingsToSource(overrun(EndSource::nextTokenStart, 0), 64000, kTwoStretches));
    EXPECT_STREQ(compactionKind([&] {
                     remapTokenTimingsToSource(overrun(EndSource::predictedDuration, std::nullopt), 64000, kTwoStretches);
                 }),
                 "unresolved");
    EXPECT_STREQ(
        compactionKind([&] { remapTokenTimingsToSource(overrun(EndSource::nextTokenStart, 2), 64000, kTwoStretches); }),
        "unresolved");
    // Short of the stretch's end the 0.08 s cap holds.
    const auto capped =
        remapTokenTimingsToSource({token("\u2581w", 0.5, 1.5, EndSource::nextTokenStart)}, 64000, kTwoStretches);
    EXPECT_NEAR(capped[0].endTimeSeconds, 0.58, 1e-12);
}

TEST(RemapTokenTimings, WordsAcrossStretchesAndPinnedPunctuation) {
    // Letters of one word that start in two stretches.
    EXPECT_STREQ(compactionKind([&] {
                     remapTokenTimingsToSource({token("\u2581to", 0.8, 0.9), token("day", 1.2, 1.3)}, 64000,
                                               kTwoStretches);
                 }),
                 "unresolved");
    // Punctuation in the other stretch sits on the end of the preceding letters.
    auto mapped =
        remapTokenTimingsToSource({token("\u2581ok", 0.8, 0.9), token(",", 1.2, 1.25), token("<blank>", 1.3, 1.4)},
                                  64000, kTwoStretches);
    EXPECT_DOUBLE_EQ(mapped[1].startTimeSeconds, 0.9);
    EXPECT_DOUBLE_EQ(mapped[1].endTimeSeconds, 0.9);
    EXPECT_DOUBLE_EQ(mapped[2].startTimeSeconds, 3.3);  // belongs to no word: plain mapping
    // ... or on the start of the first letters when it comes first.
    mapped = remapTokenTimingsToSource({token("\u2581\"", 0.5, 0.6), token("ok", 1.2, 1.3)}, 64000, kTwoStretches);
    EXPECT_DOUBLE_EQ(mapped[0].startTimeSeconds, 3.2);
    EXPECT_DOUBLE_EQ(mapped[0].endTimeSeconds, 3.2);
    // A word of punctuation alone: one stretch is fine, two are not.
    EXPECT_NO_THROW(remapTokenTimingsToSource({token("\u2581...", 0.1, 0.2)}, 64000, kTwoStretches));
    EXPECT_STREQ(compactionKind([&] {
                     remapTokenTimingsToSource({token("\u2581-", 0.9, 0.95), token("-", 1.1, 1.2)}, 64000, kTwoStretches);
                 }),
                 "unresolved");
    // A line break opens a word in the remapping.
    EXPECT_NO_THROW(remapTokenTimingsToSource({token("\u2581to", 0.8, 0.9), token("\nday", 1.2, 1.3)}, 64000,
                                              kTwoStretches));
}

TEST(WordTimings, GroupsSubWordTokens) {
    const auto words = wordTimingsFromTokenTimings({token("\u2581he", 0, 0.1), token("llo", 0.1, 0.2),
                                                    token("\u2581", 0.2, 0.3), token("wor", 0.3, 0.4),
                                                    token("<pad>", 0.4, 0.45), token("ld", 0.4, 0.5)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (ParakeetWordTiming{"hello", 0, 0.2}));
    EXPECT_EQ(words[1], (ParakeetWordTiming{"world", 0.3, 0.5}));
    EXPECT_EQ(wordTimingsFromTokenTimings({token(" a", 0, 1), token(" ", 1, 2)}),
              (std::vector<ParakeetWordTiming>{{"a", 0, 1}}));
    EXPECT_TRUE(wordTimingsFromTokenTimings({token("<blank>", 0, 1), token("<blank>", 1, 2)}).empty());
    // Only the marker and a space open a word here, not a line break.
    EXPECT_EQ(wordTimingsFromTokenTimings({token("\u2581a", 0, 1), token("\nb", 1, 2)}).size(), 1u);
}

// ---------------------------------------------------------------- assembly

ParakeetWorkerValidatedResult resultOf(std::string text, std::vector<Token> tokens, double duration = 4) {
    ParakeetWorkerValidatedResult r;
    r.result.text = std::move(text);
    r.result.tokenTimings = std::move(tokens);
    r.result.audioDurationSeconds = duration;
    return r;
}

class DiscardingEnergy : public MicrophoneEnergySource {
public:
    struct Check : MicrophoneEnergyCheck {
        std::vector<std::pair<double, double>> quiet;
        bool keepsSegment(const TranscriptSegment& s, DiscardedRanges& discarded) override {
            for (const auto& q : quiet)
                if (s.startTimeSeconds == q.first) {
                    discarded.emplace_back(s.startTimeSeconds, s.endTimeSeconds.value_or(s.startTimeSeconds));
                    return false;
                }
            return true;
        }
    };
    std::unique_ptr<MicrophoneEnergyCheck> open(const TranscriptionChunkInput&) override {
        ++opened;
        auto check = std::make_unique<Check>();
        check->quiet = quiet;
        return check;
    }
    std::vector<std::pair<double, double>> quiet;
    int opened = 0;
};

const TranscriptionChunkInput kMemoryInput = TranscriptionAudioSamples{std::vector<float>(16000, 0.1f), 16000, {}};

AssembledTranscript assemble(const ParakeetWorkerValidatedResult& r, const SilenceCompactionMap& map,
                             MicrophoneEnergySource& energy, AudioTrackKind track = AudioTrackKind::system,
                             const TranscriptionChunkInput& input = kMemoryInput) {
    return assembleTranscript(r, map, input, 64000, 16000, TranscriptSpeaker::therapist, track,
                              TranscriptionRangeMicEnergyPolicy::enabled, energy);
}

TEST(TranscriptAssembly, TextWithoutTokens) {
    MicrophoneEnergySource none;
    auto out = assemble(resultOf(" hello there ", {}), {}, none);
    ASSERT_EQ(out.segments.size(), 1u);
    EXPECT_EQ(out.segments[0].text, "hello there");
    EXPECT_EQ(out.segments[0].endTimeSeconds, 4.0);
    EXPECT_TRUE(out.tokens.empty());
    EXPECT_EQ(assemble(resultOf("x", {}, 0), {}, none).segments[0].endTimeSeconds, std::nullopt);
    EXPECT_TRUE(assemble(resultOf(" \n", {}), {}, none).segments.empty());
    SilenceCompactionMap compacted{64000, kTwoStretches};
    EXPECT_STREQ(compactionKind([&] { assemble(resultOf("hello", {}), compacted, none); }), "unresolved");
}

TEST(TranscriptAssembly, TokensAndSegmentBreaks) {
    MicrophoneEnergySource none;
    auto out = assemble(resultOf("", {token("\u2581a", 2.0, 1.5), token("\u2581b", -0.5, 3)}), {}, none);
    EXPECT_EQ(out.tokens[0].startTimeSeconds, 2.0);
    EXPECT_EQ(out.tokens[0].durationSeconds, 0);
    EXPECT_EQ(out.tokens[0].endTimeSeconds, 2.0);
    EXPECT_EQ(out.tokens[1].startTimeSeconds, 0);
    EXPECT_EQ(out.tokens[1].endTimeSeconds, 3);
    EXPECT_EQ(out.tokens[1].confidence, static_cast<double>(0.5f));

    const auto words = [](std::vector<std::string> texts, double gapAfterFirst) {
        std::vector<ParakeetWordTiming> w;
        double t = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i == 1) t += gapAfterFirst;
            w.push_back({texts[i], t, t + 0.1});
            t += 0.1;
        }
        return w;
    };
    const auto segmentCount = [](const std::vector<ParakeetWordTiming>& w) {
        return buildSegments(w, "", 10, TranscriptSpeaker::client, AudioTrackKind::mic).size();
    };
    EXPECT_EQ(segmentCount(words({"a", "b"}, 1.25)), 2u);
    EXPECT_EQ(segmentCount(words({"a", "b"}, 1.24)), 1u);
    std::vector<std::string> eight{"1", "2", "3", "4", "5", "6", "7", "end.", "next"};
    EXPECT_EQ(segmentCount(words(eight, 0)), 2u);
    std::vector<std::string> seven{"1", "2", "3", "4", "5", "6", "end.", "8", "9"};
    EXPECT_EQ(segmentCount(words(seven, 0)), 1u);
    std::vector<std::string> many(37, "w");
    const auto split = buildSegments(words(many, 0), "", 10, TranscriptSpeaker::client, AudioTrackKind::mic);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[1].text, "w");
    EXPECT_EQ(split[0].speaker, TranscriptSpeaker::client);
}

TEST(TranscriptAssembly, LowEnergyMicrophoneSegments) {
    DiscardingEnergy energy;
    energy.quiet = {{3.0, 5.0}};
    // Segments [0, 1], [3, 5] and [6.5, 7]; the middle one is quiet, and with
    // it every token whose midpoint lies in [3, 5], its edge included.
    auto r = resultOf("", {token("\u2581keep", 0, 1), token("\u2581quiet", 3.0, 3.0), token("\u2581edge", 3.5, 5.0),
                           token("\u2581after", 6.5, 7.0)});
    auto out = assemble(r, {}, energy, AudioTrackKind::mic);
    ASSERT_EQ(out.segments.size(), 2u);
    EXPECT_EQ(out.segments[0].text, "keep");
    EXPECT_EQ(out.segments[1].text, "after");
    ASSERT_EQ(out.tokens.size(), 2u);
    EXPECT_EQ(out.tokens[0].text, "\u2581keep");
    EXPECT_EQ(out.tokens[1].text, "\u2581after");

    // Never checked: system track, disabled policy, empty memory input.
    energy.opened = 0;
    assemble(r, {}, energy, AudioTrackKind::system);
    assembleTranscript(r, {}, kMemoryInput, 64000, 16000, TranscriptSpeaker::therapist, AudioTrackKind::mic,
                       TranscriptionRangeMicEnergyPolicy::disabled, energy);
    assemble(r, {}, energy, AudioTrackKind::mic, TranscriptionAudioSamples{{}, 16000, {}});
    assemble(r, {}, energy, AudioTrackKind::mic, TranscriptionAudioSamples{{0.1f}, 0, {}});
    EXPECT_EQ(energy.opened, 0);
}

}  // namespace
}  // namespace velnor
