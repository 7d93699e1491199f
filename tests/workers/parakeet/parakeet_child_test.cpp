// The real transcription service and the real transcription child over tiny
// TorchScript models shipped in a private install tree: long audio through
// frames, warm leases, and the ends of a generation (hard deadlines, memory
// limit) with their exit statuses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/crypto/sha256.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/vocabulary_records.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/speechkit/vocabulary/ctc_model_fixture.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"
#include "tests/support/test_time.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::servicetest {
namespace {

namespace sel = parakeet_selector;
using sondrel::test::PlannedToken;

using ModelVariant = sondrel::test::ShippedModels;
using sondrel::test::plannedRecording;

// Hard deadlines that must not expire in these tests: generous, scaled, and
// within the records' bound.
double generousSeconds(double base) {
    return std::min(velnor::test::scaledSeconds(base), kParakeetWorkerMaximumDeadlineSeconds);
}
ParakeetWorkerDeadlinePolicy generousDeadlines() { return {generousSeconds(60), generousSeconds(150)}; }

fs::path writeShippedModels(ModelVariant variant) {
    return sondrel::test::writeShippedParakeetModels(std::getenv("VELNOR_INSTALL_ROOT"), variant);
}

struct Client {
    UUID clientInstanceID = UUID::random();
    UUID connectionBindingID = UUID::random();
    UUID generation;

    ParakeetWorkerHandshakeReply handshake(XPCConnection& connection) {
        const ParakeetWorkerHandshakeRequest request{5, UUID::random(), clientInstanceID, connectionBindingID};
        auto reply =
            decodeReply<ParakeetWorkerHandshakeReply>(call(connection, sel::handshake, encodeWireRecord(request)));
        generation = reply.workerGenerationID;
        return reply;
    }
    ParakeetWorkerWarmLeaseRequest lease(const UUID& leaseID, ParakeetWorkerLeaseAction action, bool prewarm,
                                         std::optional<double> loadDeadline = std::nullopt) const {
        ParakeetWorkerWarmLeaseRequest r;
        r.requestID = UUID::random();
        r.clientInstanceID = clientInstanceID;
        r.connectionBindingID = connectionBindingID;
        r.expectedWorkerGenerationID = generation;
        r.leaseID = leaseID;
        r.action = action;
        r.prewarmModel = prewarm;
        r.deadlines = {loadDeadline.value_or(generousSeconds(60)), generousSeconds(60)};
        return r;
    }
    ParakeetWorkerTranscriptionRequest transcription(const std::vector<float>& samples,
                                                     ParakeetWorkerDeadlinePolicy deadlines = generousDeadlines()) const {
        ParakeetWorkerTranscriptionRequest r;
        r.requestID = UUID::random();
        r.clientInstanceID = clientInstanceID;
        r.connectionBindingID = connectionBindingID;
        r.expectedWorkerGenerationID = generation;
        r.jobID = "session-range-1";
        r.attemptID = UUID::random();
        r.controllerGenerationID = UUID::random();
        r.profileID = "parakeet-ultra-default";
        r.profileDigest = "profile-digest";
        r.sampleCount = static_cast<int64_t>(samples.size());
        r.audioData.resize(samples.size() * 4);
        std::memcpy(r.audioData.data(), samples.data(), r.audioData.size());
        r.inputDigestSHA256 = platform::crypto::sha256Hex(r.audioData);
        r.deadlines = deadlines;
        return r;
    }
};

std::string expectedText(const std::vector<PlannedToken>& plan) { return sondrel::test::plannedText(plan); }

TEST(ParakeetChildProgram, TranscribesTenMinutesAcrossChunkSeamsAndKeepsTheModelWarmUnderALease) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    writeShippedModels(ModelVariant::working);
    auto connection = service.connect();
    Client client;
    const auto bound = client.handshake(*connection);
    ASSERT_FALSE(bound.failure);
    EXPECT_EQ(bound.state, ParakeetWorkerState::cold);
    ASSERT_TRUE(bound.resourceUsage && bound.resourceUsage->report);

    // A word every 23 frames over 10 minutes (7500 frames): every seam's
    // 25-frame overlap holds at least one token, decoded by both chunks.
    std::vector<PlannedToken> plan;
    for (int frame = 3; frame < 7499; frame += 23) plan.push_back({frame, 1 + (frame / 23) % 10, 1});
    const auto audio = plannedRecording(plan, 9600000);

    const UUID leaseID = UUID::random();
    const auto lease = decodeReply<ParakeetWorkerWarmLeaseReply>(call(
        *connection, sel::updateWarmLease,
        encodeWireRecord(client.lease(leaseID, ParakeetWorkerLeaseAction::acquire, true))));
    ASSERT_FALSE(lease.failure) << lease.failure->message;
    EXPECT_EQ(lease.state, ParakeetWorkerState::ready);
    EXPECT_TRUE(lease.telemetry.modelLoadSeconds);
    EXPECT_EQ(lease.activeWarmLeaseCount, 1);

    for (int round = 0; round < 2; ++round) {
        const auto request = client.transcription(audio);
        const auto reply =
            decodeReply<ParakeetWorkerTranscriptionReply>(call(*connection, sel::transcribe, encodeWireRecord(request)));
        ASSERT_FALSE(reply.failure) << reply.failure->message;
        ASSERT_TRUE(reply.result);
        EXPECT_EQ(reply.requestID, request.requestID);
        EXPECT_EQ(reply.jobID, request.jobID);
        EXPECT_EQ(reply.workerGenerationID, bound.workerGenerationID);
        EXPECT_EQ(reply.result->text, expectedText(plan));
        ASSERT_EQ(reply.result->tokenTimings.size(), plan.size());
        for (size_t i = 0; i < plan.size(); ++i)
            ASSERT_NEAR(reply.result->tokenTimings[i].startTimeSeconds, (plan[i].frame - 1) * 0.08, 1e-6) << i;
        EXPECT_DOUBLE_EQ(reply.result->audioDurationSeconds, 600.0);
        // The lease kept the model loaded: no load, and it stays ready.
        EXPECT_TRUE(reply.telemetry.workerWasAlreadyWarm);
        EXPECT_FALSE(reply.telemetry.modelLoadSeconds);
        EXPECT_TRUE(reply.telemetry.predictionSeconds);
        EXPECT_EQ(reply.state, ParakeetWorkerState::ready);
        ASSERT_TRUE(reply.resourceUsage && reply.resourceUsage->report);
    }

    const auto released = decodeReply<ParakeetWorkerWarmLeaseReply>(call(
        *connection, sel::updateWarmLease,
        encodeWireRecord(client.lease(leaseID, ParakeetWorkerLeaseAction::release, false))));
    EXPECT_EQ(released.state, ParakeetWorkerState::cold);
    EXPECT_EQ(released.activeWarmLeaseCount, 0);

    // Without a lease the model is loaded for the range and released after it.
    const auto cold = decodeReply<ParakeetWorkerTranscriptionReply>(call(
        *connection, sel::transcribe, encodeWireRecord(client.transcription(plannedRecording({{4, 3, 1}}, 32000)))));
    ASSERT_FALSE(cold.failure);
    EXPECT_EQ(cold.result->text, "world");
    EXPECT_FALSE(cold.telemetry.workerWasAlreadyWarm);
    EXPECT_TRUE(cold.telemetry.modelLoadSeconds);
    EXPECT_EQ(cold.state, ParakeetWorkerState::cold);

    // Refusals leave the generation serving.
    auto bad = client.transcription(std::vector<float>(100, 0.0f));
    bad.inputDigestSHA256 = std::string(64, 'a');
    const auto refused = decodeReply<ParakeetWorkerTranscriptionReply>(call(*connection, sel::transcribe, encodeWireRecord(bad)));
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->code, ParakeetWorkerFailureCode::inputDigestMismatch);
    EXPECT_EQ(client.handshake(*connection).workerGenerationID, bound.workerGenerationID);
    EXPECT_TRUE(service.exitStatuses().empty());
}

struct GenerationEnd {
    const char* name;
    ModelVariant variant;
    bool lowMemoryLimit;
    int status;
};

class ParakeetChildEnds : public ::testing::TestWithParam<GenerationEnd> {};

TEST_P(ParakeetChildEnds, EndTheChildWithTheirStatusAndTheNextHandshakeReportsIt) {
    const GenerationEnd& c = GetParam();
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    writeShippedModels(c.variant);
    if (c.lowMemoryLimit) ::setenv("VELNOR_TEST_PARAKEET_MEMORY_LIMIT_BYTES", "1", 1);
    auto connection = service.connect();
    Client client;
    if (c.lowMemoryLimit) {
        // The child ends at its first memory sample, before any request.
        const auto result = call(*connection, sel::handshake,
                                 encodeWireRecord(ParakeetWorkerHandshakeRequest{5, UUID::random(),
                                                                                 client.clientInstanceID,
                                                                                 client.connectionBindingID}));
        EXPECT_FALSE(result.ok());
        ::unsetenv("VELNOR_TEST_PARAKEET_MEMORY_LIMIT_BYTES");
    } else {
        ASSERT_FALSE(client.handshake(*connection).failure);
        const auto result =
            c.variant == ModelVariant::loadBlocksForever
                ? call(*connection, sel::updateWarmLease,
                       encodeWireRecord(client.lease(UUID::random(), ParakeetWorkerLeaseAction::acquire, true, 0.2)))
                : call(*connection, sel::transcribe,
                       encodeWireRecord(client.transcription(std::vector<float>(48000, 0.0f), {generousSeconds(60), 0.2})));
        EXPECT_FALSE(result.ok());
    }
    ASSERT_TRUE(service.waitForExits(1));
    EXPECT_EQ(service.exitStatuses(), std::vector<int>{70});
    const auto report = service.store(VelnorModelWorkerKind::parakeet).read();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason, VelnorModelWorkerExitReason::childExited);
    EXPECT_EQ(report->terminationKind, VelnorModelWorkerTerminationKind::exited);
    EXPECT_EQ(report->terminationStatus, c.status);

    Client next;
    const auto fresh = next.handshake(*connection);
    ASSERT_TRUE(fresh.supervisorExitReport.has_value());
    EXPECT_EQ(fresh.supervisorExitReport->terminationStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ParakeetChildEnds,
                         ::testing::Values(GenerationEnd{"modelLoadDeadline", ModelVariant::loadBlocksForever, false, 124},
                                           GenerationEnd{"predictionDeadline", ModelVariant::predictionNeverEnds, false, 125},
                                           GenerationEnd{"memoryLimit", ModelVariant::working, true, 123}),
                         [](const auto& info) { return std::string(info.param.name); });

// The vocabulary data of the install tree: the shipped specialist vocabulary
// and tiny CTC models whose log-probabilities spell what the audio "says"
// (0.1 s frames, one character class per frame).
void writeVocabularyResources() {
    const fs::path resources = fs::path(std::getenv("VELNOR_INSTALL_ROOT")) / "share/velnor";
    fs::create_directories(resources);
    fs::copy_file(VELNOR_SPECIALIST_VOCABULARY, resources / "SpecialistVocabulary-v2.json",
                  fs::copy_options::overwrite_existing);
    const fs::path models = resources / "CoreMLVocabularyModels";
    sondrel::test::writeCtcModels(models, 1025);
    sondrel::test::writeCtcVocabulary(models, 1024);
    sondrel::test::writeCharacterTokenizer(models);
}

std::vector<float> audioSayingAt(const std::string& word, int64_t frame, int64_t frames) {
    std::vector<int64_t> classes(static_cast<size_t>(frames), 1024);
    classes[static_cast<size_t>(frame++)] = 1;
    for (char c : word) classes[static_cast<size_t>(frame++)] = sondrel::test::tokenId(c);
    return sondrel::test::classSamples(classes, frames * sondrel::test::kSamplesPerFrame, 1024);
}

TEST(ParakeetChildProgram, CorrectsVocabularyThroughTheRealChild) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    writeVocabularyResources();
    auto connection = service.connect();
    Client client;
    const auto bound = client.handshake(*connection);
    ASSERT_FALSE(bound.failure);

    auto vocabularyRequest = [&](const std::vector<VocabularySourceWord>& words) {
        ParakeetWorkerVocabularyRequest r;
        r.audio = client.transcription(audioSayingAt("sertraline", 12, 30));
        r.words = words;
        r.sourceWordsDigest = ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(words);
        r.policyDigest = ParakeetWorkerVocabularyRequest::currentPolicyDigest();
        return r;
    };
    const std::vector<VocabularySourceWord> words{{"she", 0.0, 0.4}, {"takes", 0.5, 1.1}, {"certraline", 1.2, 2.3}};
    const auto request = vocabularyRequest(words);
    const auto reply =
        decodeReply<ParakeetWorkerVocabularyReply>(call(*connection, sel::correctVocabulary, encodeWireRecord(request)));
    ASSERT_FALSE(reply.failure) << reply.failure->message;
    EXPECT_EQ(reply.identity, request.identity());
    EXPECT_EQ(reply.workerGenerationID, bound.workerGenerationID);
    ASSERT_TRUE(reply.proposals);
    EXPECT_EQ(*reply.proposals, (std::vector<VocabularyCorrectionProposal>{{2, 3, "sertraline"}}));
    EXPECT_TRUE(reply.telemetry.modelLoadSeconds);
    EXPECT_TRUE(reply.telemetry.predictionSeconds);
    EXPECT_FALSE(reply.telemetry.workerWasAlreadyWarm);
    ASSERT_TRUE(reply.resourceUsage && reply.resourceUsage->report);

    // A request outside the contract is refused and leaves the generation serving.
    auto wrongPolicy = vocabularyRequest(words);
    wrongPolicy.policyDigest = std::string(64, '0');
    const auto refused = decodeReply<ParakeetWorkerVocabularyReply>(
        call(*connection, sel::correctVocabulary, encodeWireRecord(wrongPolicy)));
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->code, ParakeetWorkerFailureCode::invalidMessage);
    EXPECT_EQ(refused.failure->message, "Vocabulary correction input did not match its processing contract.");
    EXPECT_FALSE(refused.proposals);

    // Words already right: no proposals, and the model is loaded again (no lease kept it).
    const auto kept = decodeReply<ParakeetWorkerVocabularyReply>(call(
        *connection, sel::correctVocabulary,
        encodeWireRecord(vocabularyRequest({{"she", 0.0, 0.4}, {"takes", 0.5, 1.1}, {"sertraline", 1.2, 2.3}}))));
    ASSERT_FALSE(kept.failure) << kept.failure->message;
    EXPECT_TRUE(kept.proposals && kept.proposals->empty());
    EXPECT_TRUE(kept.telemetry.modelLoadSeconds);
    EXPECT_EQ(client.handshake(*connection).workerGenerationID, bound.workerGenerationID);
    EXPECT_TRUE(service.exitStatuses().empty());
}

}  // namespace
}  // namespace velnor::servicetest
