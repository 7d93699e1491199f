// The transcription child's runtime, watchdog and request facade in one
// process, over engines whose behaviour each test plans, on virtual time.

#include <gtest/gtest.h>

#include "tests/support/test_time.h"
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crypto/sha256.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "speech/records/wire_coding.h"
#include "speechkit/asr/asr_result.h"
#include "workers/child/memory_monitor.h"
#include "workers/child/parakeet_engine.h"
#include "workers/child/parakeet_hard_deadline_watchdog.h"
#include "workers/child/parakeet_worker_runtime.h"
#include "workers/child/parakeet_worker_service.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {
namespace {

using platform::foundation::ManualClock;
using platform::foundation::UUID;
using Code = ParakeetWorkerFailureCode;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + velnor::test::scaled(15s);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// What the planned engines do, shared with the test.
struct Plan {
    std::atomic<int> loads{0};
    std::atomic<int> releases{0};
    std::atomic<int> predictions{0};
    std::function<void()> onLoad;       // may throw or advance the clock
    std::function<void()> onPredict;    // may throw or advance the clock
};

class PlannedEngine final : public ParakeetWorkerInferenceEngine {
public:
    explicit PlannedEngine(std::shared_ptr<Plan> plan) : plan_(std::move(plan)) {}
    ParakeetWorkerTranscriptionResult transcribe(const std::vector<float>& samples) override {
        ++plan_->predictions;
        if (plan_->onPredict) plan_->onPredict();
        ParakeetWorkerTranscriptionResult r;
        r.text = "samples " + std::to_string(samples.size());
        r.audioDurationSeconds = static_cast<double>(samples.size()) / 16000;
        return r;
    }
    void release() override { ++plan_->releases; }

private:
    std::shared_ptr<Plan> plan_;
};

// The vocabulary engine's plan: what correct returns, or throws.
struct VocabularyPlan {
    std::atomic<int> loads{0};
    std::atomic<int> corrections{0};
    std::atomic<int> alive{0};
    std::function<void()> onLoad;
    std::function<std::vector<VocabularyCorrectionProposal>(const std::vector<VocabularySourceWord>&)> onCorrect;
};

class PlannedVocabularyEngine final : public ParakeetVocabularyInferenceEngine {
public:
    explicit PlannedVocabularyEngine(std::shared_ptr<VocabularyPlan> plan) : plan_(std::move(plan)) { ++plan_->alive; }
    ~PlannedVocabularyEngine() override { --plan_->alive; }
    std::vector<VocabularyCorrectionProposal> correct(const std::vector<float>&,
                                                      const std::vector<VocabularySourceWord>& words) override {
        ++plan_->corrections;
        return plan_->onCorrect ? plan_->onCorrect(words) : std::vector<VocabularyCorrectionProposal>{};
    }

private:
    std::shared_ptr<VocabularyPlan> plan_;
};

struct Client {
    UUID clientInstanceID = UUID::random();
    UUID connectionBindingID = UUID::random();
};

std::vector<uint8_t> bytesOf(const std::vector<float>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        watchdog_ = ParakeetWorkerHardDeadlineWatchdog::make([this](int32_t s) { statuses_.push_back(s); }, clock_);
        ParakeetWorkerRuntime::Dependencies d;
        d.processIdentifier = 4242;
        d.engineFactory = [plan = plan_]() -> std::unique_ptr<ParakeetWorkerInferenceEngine> {
            ++plan->loads;
            if (plan->onLoad) plan->onLoad();
            return std::make_unique<PlannedEngine>(plan);
        };
        d.vocabularyFactory = [plan = vocabularyPlan_]() -> std::unique_ptr<ParakeetVocabularyInferenceEngine> {
            ++plan->loads;
            if (plan->onLoad) plan->onLoad();
            return std::make_unique<PlannedVocabularyEngine>(plan);
        };
        d.watchdog = watchdog_;
        d.keepAlive = keepAlive_;
        d.clock = clock_;
        runtime_ = std::make_shared<ParakeetWorkerRuntime>(std::move(d));
    }

    ParakeetWorkerVocabularyRequest vocabulary(const Client& c, std::vector<VocabularySourceWord> words,
                                               size_t samples = 32000) const {
        ParakeetWorkerVocabularyRequest r;
        r.audio = transcription(c, samples);
        r.words = std::move(words);
        r.sourceWordsDigest = ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(r.words);
        r.policyDigest = ParakeetWorkerVocabularyRequest::currentPolicyDigest();
        return r;
    }

    ParakeetWorkerHandshakeReply bind(const Client& c, uint32_t version = 5) {
        return runtime_->handshake({version, UUID::random(), c.clientInstanceID, c.connectionBindingID});
    }
    ParakeetWorkerTranscriptionRequest transcription(const Client& c, size_t samples = 16000) const {
        ParakeetWorkerTranscriptionRequest r;
        r.requestID = UUID::random();
        r.clientInstanceID = c.clientInstanceID;
        r.connectionBindingID = c.connectionBindingID;
        r.expectedWorkerGenerationID = runtime_->generationID();
        r.jobID = "job";
        r.attemptID = UUID::random();
        r.profileID = "profile";
        r.profileDigest = "digest";
        r.sampleCount = static_cast<int64_t>(samples);
        r.audioData = bytesOf(std::vector<float>(samples, 0.25f));
        r.inputDigestSHA256 = platform::crypto::sha256Hex(r.audioData);
        r.deadlines = {30, 60};
        return r;
    }
    ParakeetWorkerWarmLeaseRequest lease(const Client& c, const UUID& leaseID, ParakeetWorkerLeaseAction action,
                                         bool prewarm = false) const {
        ParakeetWorkerWarmLeaseRequest r;
        r.requestID = UUID::random();
        r.clientInstanceID = c.clientInstanceID;
        r.connectionBindingID = c.connectionBindingID;
        r.expectedWorkerGenerationID = runtime_->generationID();
        r.leaseID = leaseID;
        r.action = action;
        r.prewarmModel = prewarm;
        r.deadlines = {30, 60};
        return r;
    }

    struct CountingKeepAlive : ParakeetWorkerKeepAliveControlling {
        std::atomic<int> activations{0}, deactivations{0};
        void activate() override { ++activations; }
        void deactivate() override { ++deactivations; }
    };

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<Plan> plan_ = std::make_shared<Plan>();
    std::shared_ptr<VocabularyPlan> vocabularyPlan_ = std::make_shared<VocabularyPlan>();
    std::shared_ptr<CountingKeepAlive> keepAlive_ = std::make_shared<CountingKeepAlive>();
    std::vector<int32_t> statuses_;
    std::shared_ptr<ParakeetWorkerHardDeadlineWatchdog> watchdog_;
    std::shared_ptr<ParakeetWorkerRuntime> runtime_;
};

TEST_F(RuntimeTest, HandshakeBindsAndRefuses) {
    const Client a, b;
    const auto old = bind(a, 4);
    EXPECT_EQ(old.protocolVersion, 5u);
    ASSERT_TRUE(old.failure);
    EXPECT_EQ(old.failure->code, Code::unsupportedProtocolVersion);
    EXPECT_EQ(old.failure->phase, ParakeetWorkerFailurePhase::protocolHandshake);
    // Nothing was bound: a transcription on that binding is refused.
    auto refused = runtime_->transcribe(transcription(a));
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->message, "The worker connection binding is no longer active.");

    const auto first = bind(a);
    EXPECT_FALSE(first.failure);
    EXPECT_EQ(first.workerGenerationID, runtime_->generationID());
    EXPECT_EQ(first.processIdentifier, 4242);
    EXPECT_EQ(first.serviceIdentifier, "tarnwick.Velnor.ParakeetWorker");
    EXPECT_EQ(first.state, ParakeetWorkerState::cold);
    EXPECT_FALSE(bind(a).failure);  // again on the same binding
    Client intruder = b;
    intruder.connectionBindingID = a.connectionBindingID;
    const auto other = bind(intruder);
    ASSERT_TRUE(other.failure);
    EXPECT_EQ(other.failure->message, "The connection binding belongs to another client.");
}

TEST_F(RuntimeTest, CommonValidationInOrder) {
    const Client c;
    bind(c);
    struct Case {
        const char* name;
        std::function<void(ParakeetWorkerTranscriptionRequest&)> change;
        Code code;
        const char* message;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"old protocol wins over a bad deadline",
         [](auto& r) {
             r.protocolVersion = 4;
             r.deadlines.loadHardTimeoutSeconds = 0;
         },
         Code::unsupportedProtocolVersion, "The app and transcription worker use incompatible protocols."},
        {"unbound pair", [](auto& r) { r.clientInstanceID = UUID::random(); }, Code::clientIdentityMismatch,
         "The worker connection binding is no longer active."},
        {"other generation", [](auto& r) { r.expectedWorkerGenerationID = UUID::random(); },
         Code::workerGenerationMismatch, "The reply belongs to a different worker generation."},
        {"deadline too short", [](auto& r) { r.deadlines.loadHardTimeoutSeconds = 0.049; }, Code::invalidDeadline,
         "The transcription deadline is outside the supported range."},
        {"deadline too long", [](auto& r) { r.deadlines.predictionHardTimeoutSeconds = 900.001; },
         Code::invalidDeadline, "The transcription deadline is outside the supported range."},
        {"deadline not a number", [nan](auto& r) { r.deadlines.predictionHardTimeoutSeconds = nan; },
         Code::invalidDeadline, "The transcription deadline is outside the supported range."},
        {"fault injection", [](auto& r) { r.faultInjection = ParakeetWorkerFaultInjection{}; },
         Code::faultInjectionDisabled, "Fault injection is disabled in this worker build."},
        {"blank job", [](auto& r) { r.jobID = "   "; }, Code::invalidMessage,
         "The transcription request is missing durable identities."},
        {"model with a trailing space", [](auto& r) { r.modelID = "parakeet-ultra "; }, Code::unsupportedModel,
         "The transcription request names an unsupported model."},
        {"48 kHz", [](auto& r) { r.sampleRateHz = 48000; }, Code::invalidAudioFormat,
         "The worker accepts bounded 16 kHz mono Float32 audio only."},
        {"stereo", [](auto& r) { r.channelCount = 2; }, Code::invalidAudioFormat,
         "The worker accepts bounded 16 kHz mono Float32 audio only."},
        {"too many samples", [](auto& r) { r.sampleCount = 9600001; }, Code::invalidAudioFormat,
         "The worker accepts bounded 16 kHz mono Float32 audio only."},
        {"digest", [](auto& r) { r.inputDigestSHA256 = std::string(64, '0'); }, Code::inputDigestMismatch,
         "The transcription audio did not match its durable input identity."},
        {"not a number sample",
         [nan](auto& r) {
             const float bad = static_cast<float>(nan);
             std::memcpy(r.audioData.data() + 400, &bad, 4);
             r.inputDigestSHA256 = platform::crypto::sha256Hex(r.audioData);
         },
         Code::invalidAudioFormat, "The transcription audio contains invalid samples."},
    };
    for (const auto& c2 : cases) {
        auto request = transcription(c);
        c2.change(request);
        const auto reply = runtime_->transcribe(request);
        ASSERT_TRUE(reply.failure) << c2.name;
        EXPECT_EQ(reply.failure->code, c2.code) << c2.name;
        EXPECT_EQ(reply.failure->message, c2.message) << c2.name;
        EXPECT_FALSE(reply.failure->underlyingError) << c2.name;
        EXPECT_FALSE(reply.result) << c2.name;
        EXPECT_EQ(reply.requestID, request.requestID);
        EXPECT_EQ(reply.jobID, request.jobID);
    }
    EXPECT_FALSE(runtime_->isPoisoned());
    EXPECT_EQ(plan_->loads, 0);

    // Upper-case digests are fine; deadlines at both ends are allowed.
    auto upper = transcription(c);
    for (auto& ch : upper.inputDigestSHA256) ch = static_cast<char>(std::toupper(ch));
    upper.deadlines = {0.05, 900};
    const auto ok = runtime_->transcribe(upper);
    EXPECT_FALSE(ok.failure);
    ASSERT_TRUE(ok.result);
    EXPECT_EQ(ok.result->text, "samples 16000");
}

TEST_F(RuntimeTest, WithoutLeasesEveryTranscriptionLoadsAndReleases) {
    const Client c;
    bind(c);
    for (int i = 1; i <= 2; ++i) {
        const auto reply = runtime_->transcribe(transcription(c));
        ASSERT_FALSE(reply.failure);
        EXPECT_FALSE(reply.telemetry.workerWasAlreadyWarm);
        EXPECT_TRUE(reply.telemetry.modelLoadSeconds);
        EXPECT_TRUE(reply.telemetry.predictionSeconds);
        EXPECT_EQ(reply.state, ParakeetWorkerState::cold);
        EXPECT_EQ(plan_->loads, i);
        EXPECT_EQ(plan_->releases, i);
    }
}

TEST_F(RuntimeTest, WarmLeasesKeepTheModel) {
    const Client c, other;
    bind(c);
    bind(other);
    const UUID first = UUID::random(), second = UUID::random();
    auto acquired = runtime_->updateWarmLease(lease(c, first, ParakeetWorkerLeaseAction::acquire, true));
    ASSERT_FALSE(acquired.failure);
    EXPECT_EQ(acquired.state, ParakeetWorkerState::ready);
    EXPECT_TRUE(acquired.telemetry.modelLoadSeconds);
    EXPECT_EQ(runtime_->updateWarmLease(lease(c, first, ParakeetWorkerLeaseAction::acquire)).activeWarmLeaseCount, 1);
    EXPECT_EQ(runtime_->updateWarmLease(lease(c, second, ParakeetWorkerLeaseAction::acquire)).activeWarmLeaseCount, 2);
    EXPECT_EQ(keepAlive_->activations, 1);

    // Another owner cannot touch the lease.
    const auto stolen = runtime_->updateWarmLease(lease(other, first, ParakeetWorkerLeaseAction::release));
    ASSERT_TRUE(stolen.failure);
    EXPECT_EQ(stolen.failure->message, "The warm lease belongs to a different client.");
    EXPECT_EQ(stolen.activeWarmLeaseCount, 2);

    const auto warmRun = runtime_->transcribe(transcription(c));
    EXPECT_TRUE(warmRun.telemetry.workerWasAlreadyWarm);
    EXPECT_FALSE(warmRun.telemetry.modelLoadSeconds);
    EXPECT_EQ(warmRun.state, ParakeetWorkerState::ready);

    runtime_->updateWarmLease(lease(c, first, ParakeetWorkerLeaseAction::release));
    EXPECT_TRUE(runtime_->transcribe(transcription(c)).telemetry.workerWasAlreadyWarm);
    // Releasing a lease nobody holds changes nothing while others are held.
    EXPECT_EQ(runtime_->updateWarmLease(lease(c, UUID::random(), ParakeetWorkerLeaseAction::release))
                  .activeWarmLeaseCount,
              1);
    EXPECT_EQ(plan_->loads, 1);

    const auto last = runtime_->updateWarmLease(lease(c, second, ParakeetWorkerLeaseAction::release));
    EXPECT_EQ(last.state, ParakeetWorkerState::cold);
    EXPECT_EQ(last.activeWarmLeaseCount, 0);
    EXPECT_EQ(plan_->releases, 1);
    EXPECT_EQ(keepAlive_->deactivations, 1);
    EXPECT_FALSE(runtime_->transcribe(transcription(c)).telemetry.workerWasAlreadyWarm);
    EXPECT_EQ(plan_->loads, 2);

    // A lease request may not carry a prediction deadline out of range either.
    auto badDeadline = lease(c, UUID::random(), ParakeetWorkerLeaseAction::acquire);
    badDeadline.deadlines.predictionHardTimeoutSeconds = 1000;
    EXPECT_EQ(runtime_->updateWarmLease(badDeadline).failure->code, Code::invalidDeadline);
}

TEST_F(RuntimeTest, FailuresPoisonTheGeneration) {
    const Client c;
    bind(c);
    struct Case {
        const char* name;
        std::function<void()> onLoad, onPredict;
        Code code;
        ParakeetWorkerFailurePhase phase;
        ParakeetWorkerRetryDisposition retry;
        std::optional<ParakeetWorkerUnderlyingError> underlying;
        std::string message;
    };
    using Retry = ParakeetWorkerRetryDisposition;
    using Phase = ParakeetWorkerFailurePhase;
    const std::vector<Case> cases = {
        {"model files missing",
         [] { throw ParakeetWorkerModelLoaderError(ParakeetWorkerModelLoaderError::Kind::modelDirectoryUnavailable); },
         nullptr, Code::modelUnavailable, Phase::modelLoad, Retry::doNotRetry, std::nullopt,
         "The bundled transcription model is unavailable."},
        {"model files missing, named",
         [] {
             throw ParakeetWorkerModelLoaderError(ParakeetWorkerModelLoaderError::Kind::modelDirectoryUnavailable,
                                                  "\"Encoder.mlmodelc\" is missing from /m.");
         },
         nullptr, Code::modelUnavailable, Phase::modelLoad, Retry::doNotRetry, std::nullopt,
         "The bundled transcription model is unavailable. \"Encoder.mlmodelc\" is missing from /m."},
        {"model load error", [] { throw platform::foundation::PlatformError::posix(EIO, "read"); }, nullptr,
         Code::modelLoadFailed, Phase::modelLoad, Retry::retryAfterConfirmedWorkerRestart,
         ParakeetWorkerUnderlyingError{ParakeetWorkerUnderlyingErrorDomain::posix, EIO},
         "The bundled transcription model could not be loaded."},
        {"prediction error", nullptr, [] { throw std::runtime_error("boom"); }, Code::predictionFailed,
         Phase::prediction, Retry::retryAfterConfirmedWorkerRestart, std::nullopt, ""},
    };
    for (const auto& c2 : cases) {
        SetUp();  // a fresh generation per case
        bind(c);
        plan_->onLoad = c2.onLoad;
        plan_->onPredict = c2.onPredict;
        const auto reply = runtime_->transcribe(transcription(c));
        ASSERT_TRUE(reply.failure) << c2.name;
        EXPECT_EQ(reply.failure->code, c2.code) << c2.name;
        EXPECT_EQ(reply.failure->phase, c2.phase) << c2.name;
        EXPECT_EQ(reply.failure->retryDisposition, c2.retry) << c2.name;
        EXPECT_EQ(reply.failure->underlyingError, c2.underlying) << c2.name;
        if (!c2.message.empty()) EXPECT_EQ(reply.failure->message, c2.message) << c2.name;
        EXPECT_EQ(reply.state, ParakeetWorkerState::failed) << c2.name;
        EXPECT_TRUE(reply.telemetry.modelLoadSeconds) << c2.name;

        // Poisoned: later work is refused after its input checks, handshakes still answer.
        plan_->onLoad = nullptr;
        plan_->onPredict = nullptr;
        auto bad = transcription(c);
        bad.channelCount = 2;
        EXPECT_EQ(runtime_->transcribe(bad).failure->code, Code::invalidAudioFormat) << c2.name;
        const auto next = runtime_->transcribe(transcription(c));
        ASSERT_TRUE(next.failure);
        EXPECT_EQ(next.failure->message, "The failed transcription worker must be restarted.") << c2.name;
        EXPECT_EQ(bind(c).state, ParakeetWorkerState::failed);
        // A prewarm is refused and its new lease is not kept.
        const auto prewarm = runtime_->updateWarmLease(lease(c, UUID::random(), ParakeetWorkerLeaseAction::acquire, true));
        EXPECT_EQ(prewarm.failure->message, "The failed transcription worker must be restarted.");
        EXPECT_EQ(prewarm.activeWarmLeaseCount, 0);
        // A plain lease still works.
        EXPECT_FALSE(runtime_->updateWarmLease(lease(c, UUID::random(), ParakeetWorkerLeaseAction::acquire)).failure);
    }
}

TEST_F(RuntimeTest, OverrunDeadlinesEndTheProcessAndFailTheReply) {
    const Client c;
    bind(c);
    // The load overruns: the timer fires while the factory still runs.
    plan_->onLoad = [this] {
        clock_->advance(31s);
        ASSERT_TRUE(eventually([this] { return !statuses_.empty(); }));
    };
    const auto load = runtime_->transcribe(transcription(c));
    ASSERT_EQ(statuses_, (std::vector<int32_t>{124}));
    ASSERT_TRUE(load.failure);
    EXPECT_EQ(load.failure->code, Code::hardDeadlineExceeded);
    EXPECT_EQ(load.failure->phase, ParakeetWorkerFailurePhase::modelLoad);
    EXPECT_EQ(load.failure->message, "The transcription worker exceeded its model-loading deadline.");
    EXPECT_TRUE(runtime_->isPoisoned());

    SetUp();
    statuses_.clear();
    bind(c);
    plan_->onLoad = nullptr;
    plan_->onPredict = [this] {
        clock_->advance(61s);
        ASSERT_TRUE(eventually([this] { return !statuses_.empty(); }));
    };
    const auto prediction = runtime_->transcribe(transcription(c));
    ASSERT_EQ(statuses_, (std::vector<int32_t>{125}));
    EXPECT_EQ(prediction.failure->code, Code::hardDeadlineExceeded);
    EXPECT_EQ(prediction.failure->message, "The transcription worker exceeded its prediction deadline.");
    EXPECT_EQ(prediction.state, ParakeetWorkerState::failed);

    // A load that finishes in time never ends anything.
    SetUp();
    statuses_.clear();
    bind(c);
    plan_->onPredict = nullptr;
    plan_->onLoad = [this] { clock_->advance(29s); };
    EXPECT_FALSE(runtime_->transcribe(transcription(c)).failure);
    clock_->advance(100s);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(statuses_.empty());
}

const std::vector<VocabularySourceWord> kTwoWords{{"she", 0.0, 0.5}, {"certraline", 0.6, 1.5}};

TEST_F(RuntimeTest, VocabularyCorrectionReturnsTheEngineProposalsAndReleasesWithoutALease) {
    const Client c;
    bind(c);
    vocabularyPlan_->onCorrect = [](const auto&) {
        return std::vector<VocabularyCorrectionProposal>{{1, 2, "sertraline"}};
    };
    const auto request = vocabulary(c, kTwoWords);
    const auto reply = runtime_->correctVocabulary(request);
    ASSERT_FALSE(reply.failure) << reply.failure->message;
    EXPECT_EQ(reply.identity, request.identity());
    EXPECT_EQ(reply.workerGenerationID, runtime_->generationID());
    EXPECT_EQ(reply.processIdentifier, 4242);
    EXPECT_EQ(reply.proposals, (std::vector<VocabularyCorrectionProposal>{{1, 2, "sertraline"}}));
    EXPECT_TRUE(reply.telemetry.modelLoadSeconds);
    EXPECT_TRUE(reply.telemetry.predictionSeconds);
    EXPECT_FALSE(reply.telemetry.workerWasAlreadyWarm);
    // No lease: the engine went with the reply, and the Parakeet model was never loaded.
    EXPECT_EQ(vocabularyPlan_->alive, 0);
    EXPECT_EQ(plan_->loads, 0);
    EXPECT_EQ(runtime_->state(), ParakeetWorkerState::cold);

    // A lease that retains the vocabulary model keeps the engine between corrections.
    const UUID leaseID = UUID::random();
    auto retain = lease(c, leaseID, ParakeetWorkerLeaseAction::acquire);
    retain.retainVocabularyModel = true;
    ASSERT_FALSE(runtime_->updateWarmLease(retain).failure);
    EXPECT_FALSE(runtime_->correctVocabulary(vocabulary(c, kTwoWords)).failure);
    const auto warm = runtime_->correctVocabulary(vocabulary(c, kTwoWords));
    EXPECT_TRUE(warm.telemetry.workerWasAlreadyWarm);
    EXPECT_FALSE(warm.telemetry.modelLoadSeconds);
    EXPECT_EQ(vocabularyPlan_->loads, 2);
    EXPECT_EQ(vocabularyPlan_->alive, 1);
    ASSERT_FALSE(runtime_->updateWarmLease(lease(c, leaseID, ParakeetWorkerLeaseAction::release)).failure);
    EXPECT_EQ(vocabularyPlan_->alive, 0);

    // An empty word list needs no model at all.
    const auto empty = runtime_->correctVocabulary(vocabulary(c, {}));
    ASSERT_FALSE(empty.failure);
    EXPECT_TRUE(empty.proposals && empty.proposals->empty());
    EXPECT_FALSE(empty.telemetry.modelLoadSeconds);
    EXPECT_FALSE(empty.telemetry.workerWasAlreadyWarm);
    EXPECT_EQ(vocabularyPlan_->loads, 2);
}

TEST_F(RuntimeTest, VocabularyContractRefusalsDoNotPoison) {
    const Client c;
    bind(c);
    auto upperDigest = vocabulary(c, kTwoWords);
    for (auto& ch : upperDigest.sourceWordsDigest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto wrongPolicy = vocabulary(c, kTwoWords);
    wrongPolicy.policyDigest = std::string(64, 'a');
    std::vector<VocabularySourceWord> many(2049, VocabularySourceWord{"w", 0.0, 0.1});
    const struct {
        const char* name;
        ParakeetWorkerVocabularyRequest request;
        bool refused;
    } rows[] = {
        {"upper-case words digest", upperDigest, true},
        {"other policy", wrongPolicy, true},
        {"91 s exactly", vocabulary(c, kTwoWords, 1456000), false},
        {"one sample more", vocabulary(c, kTwoWords, 1456001), true},
        {"end within 0.05 s of the audio", vocabulary(c, {{"w", 0.0, 2.05}}), false},
        {"end beyond it", vocabulary(c, {{"w", 0.0, 2.06}}), true},
        {"2049 words", vocabulary(c, many), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto reply = runtime_->correctVocabulary(r.request);
        ASSERT_EQ(reply.failure.has_value(), r.refused);
        if (r.refused) {
            EXPECT_EQ(reply.failure->code, Code::invalidMessage);
            EXPECT_EQ(reply.failure->phase, ParakeetWorkerFailurePhase::requestValidation);
            EXPECT_EQ(reply.failure->retryDisposition, ParakeetWorkerRetryDisposition::doNotRetry);
            EXPECT_EQ(reply.failure->message, "Vocabulary correction input did not match its processing contract.");
            EXPECT_FALSE(reply.proposals);
        }
    }
    EXPECT_FALSE(runtime_->isPoisoned());
    // The common validation comes first, and a refused identity keeps the request's own version.
    auto old = vocabulary(c, kTwoWords);
    old.audio.protocolVersion = 4;
    const auto refused = runtime_->correctVocabulary(old);
    EXPECT_EQ(refused.failure->code, Code::unsupportedProtocolVersion);
    EXPECT_EQ(refused.identity.protocolVersion, 4u);
}

TEST_F(RuntimeTest, VocabularyLoadAndPredictionFailuresPoison) {
    const Client c;
    const struct {
        const char* name;
        std::function<void(VocabularyPlan&)> plan;
        Code code;
        const char* message;
    } rows[] = {
        {"factory throws", [](VocabularyPlan& p) { p.onLoad = [] { throw ParakeetVocabularyModelError(ParakeetVocabularyModelError::Kind::invalidVocabulary); }; },
         Code::modelLoadFailed, "The vocabulary correction model could not be loaded."},
        {"correct throws", [](VocabularyPlan& p) { p.onCorrect = [](const auto&) -> std::vector<VocabularyCorrectionProposal> { throw std::runtime_error("x"); }; },
         Code::predictionFailed, "Vocabulary correction could not complete this audio range."},
        {"proposal of five words", [](VocabularyPlan& p) { p.onCorrect = [](const auto&) { return std::vector<VocabularyCorrectionProposal>{{0, 5, "term"}}; }; },
         Code::predictionFailed, "Vocabulary correction could not complete this audio range."},
        {"two proposals share a word", [](VocabularyPlan& p) { p.onCorrect = [](const auto&) { return std::vector<VocabularyCorrectionProposal>{{0, 2, "a"}, {1, 2, "b"}}; }; },
         Code::predictionFailed, "Vocabulary correction could not complete this audio range."},
    };
    const std::vector<VocabularySourceWord> words{{"a", 0.0, 0.1}, {"b", 0.2, 0.3}, {"c", 0.4, 0.5}, {"d", 0.6, 0.7},
                                                  {"e", 0.8, 0.9}, {"f", 1.0, 1.1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vocabularyPlan_ = std::make_shared<VocabularyPlan>();
        SetUp();
        bind(c);
        r.plan(*vocabularyPlan_);
        const auto reply = runtime_->correctVocabulary(vocabulary(c, words));
        ASSERT_TRUE(reply.failure);
        EXPECT_EQ(reply.failure->code, r.code);
        EXPECT_EQ(reply.failure->message, r.message);
        EXPECT_EQ(reply.failure->retryDisposition, ParakeetWorkerRetryDisposition::retryAfterConfirmedWorkerRestart);
        EXPECT_FALSE(reply.proposals);
        EXPECT_TRUE(runtime_->isPoisoned());
        EXPECT_EQ(runtime_->state(), ParakeetWorkerState::failed);
        // A poisoned worker refuses the next correction with the contract failure.
        const auto after = runtime_->correctVocabulary(vocabulary(c, words));
        EXPECT_EQ(after.failure->code, Code::invalidMessage);
    }
}

TEST_F(RuntimeTest, VocabularyDeadlineOverrunIsAPredictionFailure) {
    const Client c;
    bind(c);
    vocabularyPlan_->onCorrect = [this](const auto&) {
        clock_->advance(61s);
        EXPECT_TRUE(eventually([this] { return !statuses_.empty(); }));
        return std::vector<VocabularyCorrectionProposal>{};
    };
    const auto reply = runtime_->correctVocabulary(vocabulary(c, kTwoWords));
    EXPECT_EQ(statuses_, (std::vector<int32_t>{125}));
    ASSERT_TRUE(reply.failure);
    EXPECT_EQ(reply.failure->code, Code::predictionFailed);
    EXPECT_TRUE(runtime_->isPoisoned());
}

TEST_F(RuntimeTest, RetirementIsFenced) {
    const Client c;
    bind(c);
    ParakeetWorkerRetirementRequest r{5, UUID::random(), c.clientInstanceID, c.connectionBindingID, UUID::random()};
    runtime_->retire(r);  // another generation: only logged
    r.protocolVersion = 4;
    r.expectedWorkerGenerationID = runtime_->generationID();
    runtime_->retire(r);
    EXPECT_TRUE(statuses_.empty());
    r.protocolVersion = 5;
    runtime_->retire(r);
    EXPECT_EQ(statuses_, (std::vector<int32_t>{126}));
}

TEST(ParakeetWatchdogTest, TokensAndExpiry) {
    auto clock = std::make_shared<ManualClock>();
    std::vector<int32_t> statuses;
    std::mutex mu;
    auto watchdog = ParakeetWorkerHardDeadlineWatchdog::make(
        [&](int32_t s) {
            std::lock_guard lock(mu);
            statuses.push_back(s);
        },
        clock);
    auto count = [&] {
        std::lock_guard lock(mu);
        return statuses.size();
    };
    const UUID request = UUID::random();
    EXPECT_TRUE(watchdog->disarm({UUID::random()}));  // never armed

    const auto early = watchdog->arm(ParakeetWorkerWatchdogPhase::modelLoad, request, 1.0);
    EXPECT_TRUE(watchdog->disarm(early));
    clock->advance(5s);
    const auto fires = watchdog->arm(ParakeetWorkerWatchdogPhase::prediction, request, 0.05);
    EXPECT_FALSE(early == fires);
    clock->advance(49ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(), 0u);
    clock->advance(2ms);
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    EXPECT_EQ(statuses[0], 125);
    EXPECT_FALSE(watchdog->disarm(fires));
    EXPECT_TRUE(watchdog->disarm(fires));  // forgotten after one answer

    // Immediate termination leaves an armed deadline alone.
    const auto armed = watchdog->arm(ParakeetWorkerWatchdogPhase::modelLoad, request, 10);
    watchdog->terminateImmediately(ParakeetWorkerWatchdogPhase::retirement, request);
    EXPECT_EQ(statuses[1], 126);
    clock->advance(11s);
    ASSERT_TRUE(eventually([&] { return count() == 3; }));
    EXPECT_EQ(statuses[2], 124);
    EXPECT_FALSE(watchdog->disarm(armed));
}

TEST(ParakeetMemoryLimitTest, ViolationsEndTheProcessWithTheirStatus) {
    // The child program's violation handler, in a forked process that does
    // nothing else before it.
    for (const auto& [violation, status] : {std::pair{VelnorModelWorkerMemoryViolation::samplingUnavailable, 122},
                                            std::pair{VelnorModelWorkerMemoryViolation::limitExceeded, 123}}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) exitForMemoryViolation(violation);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), status);
    }
}

TEST(ParakeetGateTest, WaitersProceedInArrivalOrder) {
    ParakeetWorkerSerialOperationGate gate;
    gate.acquire();
    std::vector<int> order;
    std::mutex mu;
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        // Each waiter queues before the next starts.
        threads.emplace_back([&, i] {
            ++started;
            gate.acquire();
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            gate.release();
        });
        ASSERT_TRUE(eventually([&] { return started == i + 1; }));
        std::this_thread::sleep_for(20ms);
    }
    gate.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(gate.isHeld());
}

TEST(ParakeetModelFilesTest, DirectoryAndTokenTable) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("velnor-parakeet-files-" + UUID::random().uuidString());
    fs::create_directories(dir);
    for (const char* name : {"Preprocessor", "Encoder", "Decoder"}) fs::create_directory(dir / (std::string(name) + ".mlmodelc"));
    std::ofstream(dir / "JointDecisionv3.mlmodelc") << "a file, not a folder";
    EXPECT_FALSE(ParakeetWorkerModelLoader::isModelDirectoryComplete(dir));
    fs::remove(dir / "JointDecisionv3.mlmodelc");
    fs::create_directory(dir / "JointDecisionv3.mlmodelc");
    EXPECT_FALSE(ParakeetWorkerModelLoader::isModelDirectoryComplete(dir));

    auto table = [](std::vector<std::string> keys) {
        std::string json = "{";
        for (size_t i = 0; i < keys.size(); ++i) json += (i ? "," : "") + ("\"" + keys[i] + "\":\"t\"");
        return json + "}";
    };
    std::vector<std::string> full;
    for (int i = 0; i < 8192; ++i) full.push_back(std::to_string(i));
    auto write = [&](const std::string& json) { std::ofstream(dir / "parakeet_v3_vocab.json") << json; };
    write(table(full));
    EXPECT_TRUE(ParakeetWorkerModelLoader::isModelDirectoryComplete(dir));
    EXPECT_EQ(ParakeetWorkerModelLoader::loadVocabulary(dir).size(), 8192u);

    using Kind = ParakeetWorkerModelLoaderError::Kind;
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"one missing", [](auto& k) { k.pop_back(); }, false},
        {"8192", [](auto& k) { k.back() = "8192"; }, false},
        {"-1", [](auto& k) { k.back() = "-1"; }, false},
        {"+12 is 12", [](auto& k) { k[12] = "+12"; }, true},
        {"-0 is 0", [](auto& k) { k[0] = "-0"; }, true},
        {"012 beside 12", [](auto& k) { k.back() = "012"; }, false},
        {"empty key", [](auto& k) { k.back() = ""; }, false},
        {"overflow", [](auto& k) { k.back() = "99999999999999999999"; }, false},
        {"junk", [](auto& k) { k.back() = "12a"; }, false},
    };
    for (const auto& c : cases) {
        auto keys = full;
        c.change(keys);
        write(table(keys));
        if (c.valid) {
            EXPECT_EQ(ParakeetWorkerModelLoader::loadVocabulary(dir).size(), 8192u) << c.name;
        } else {
            try {
                ParakeetWorkerModelLoader::loadVocabulary(dir);
                ADD_FAILURE() << c.name;
            } catch (const ParakeetWorkerModelLoaderError& e) {
                EXPECT_EQ(e.kind(), Kind::invalidVocabulary) << c.name;
            }
        }
    }
    write("{\"0\": 5}");
    EXPECT_THROW(
        {
            try {
                ParakeetWorkerModelLoader::loadVocabulary(dir);
            } catch (const ParakeetWorkerModelLoaderError&) {
                FAIL() << "a value that is not text is a decoding error";
            }
        },
        std::exception);
    fs::remove_all(dir);
}

TEST(ParakeetEngineTest, ResultMapping) {
    sondrel::ASRResult result;
    result.text = "hi";
    result.confidence = 0.5f;
    result.duration = std::nan("");
    result.processingTime = -1;
    EXPECT_TRUE(makeWorkerTranscriptionResult(result).tokenTimings.empty());
    result.tokenTimings = std::vector<sondrel::TokenTiming>{};
    sondrel::TokenTiming a("\u2581hi", 7, -0.02, 0.01, 0.9f);
    a.rawDurationFrames = 2;
    a.endTimeSource = sondrel::TokenTimingEndSource::nextTokenStart;
    sondrel::TokenTiming b("x", 8, 0.5, 0.4, 0.25f);
    result.tokenTimings->push_back(a);
    result.tokenTimings->push_back(b);
    const auto mapped = makeWorkerTranscriptionResult(result);
    EXPECT_EQ(mapped.text, "hi");
    EXPECT_DOUBLE_EQ(mapped.confidence, 0.5);
    EXPECT_EQ(mapped.audioDurationSeconds, 0);
    EXPECT_EQ(mapped.modelReportedProcessingSeconds, 0);
    ASSERT_EQ(mapped.tokenTimings.size(), 2u);
    EXPECT_EQ(mapped.tokenTimings[0].text, "\u2581hi");
    EXPECT_EQ(mapped.tokenTimings[0].startTimeSeconds, 0);
    EXPECT_DOUBLE_EQ(mapped.tokenTimings[0].endTimeSeconds, 0.01);
    EXPECT_EQ(mapped.tokenTimings[0].rawDurationFrames, 2);
    EXPECT_EQ(mapped.tokenTimings[0].endTimeSource, ParakeetWorkerTokenEndSource::nextTokenStart);
    EXPECT_DOUBLE_EQ(mapped.tokenTimings[1].endTimeSeconds, 0.5);
    EXPECT_FALSE(mapped.tokenTimings[1].endTimeSource);

    // A resources folder without the model folder: nothing loads, and the
    // error names the first missing bundle and the folder looked in.
    const auto factory = makeParakeetEngineFactory([] { return std::filesystem::temp_directory_path(); });
    try {
        factory();
        FAIL();
    } catch (const ParakeetWorkerModelLoaderError& e) {
        EXPECT_EQ(e.kind(), ParakeetWorkerModelLoaderError::Kind::modelDirectoryUnavailable);
        EXPECT_EQ(e.detail(), "\"Preprocessor.mlmodelc\", \"Encoder.mlmodelc\", \"Decoder.mlmodelc\", "
                              "\"JointDecisionv3.mlmodelc\" and \"parakeet_v3_vocab.json\" are missing from " +
                                  (std::filesystem::temp_directory_path() / "CoreMLParakeetModels/parakeet-ultra").string() +
                                  ".");
    }
    EXPECT_THROW(makeParakeetEngineFactory([] { return std::nullopt; })(), ParakeetWorkerModelLoaderError);
}

TEST_F(RuntimeTest, FacadeBindsOnePairAndAnswersOnce) {
    auto runtime = runtime_;
    auto service = std::make_unique<VelnorParakeetModelWorkerService>(runtime);
    const Client c, other;
    auto call = [&](VelnorModelWorkerOperation op, const Bytes& bytes) {
        return parakeetFrameHandler(*service, op, bytes, std::nullopt);
    };
    using Op = VelnorModelWorkerOperation;
    // Before any handshake: refused with the zero-identity replies where undecodable.
    auto t1 = decodeWireRecord<ParakeetWorkerTranscriptionReply>(call(Op::parakeetTranscribe, {1, 2, 3}));
    EXPECT_EQ(t1.failure->message, "The transcription worker received an invalid audio request.");
    EXPECT_TRUE(t1.requestID.isNil());
    EXPECT_EQ(t1.modelID, "");
    EXPECT_EQ(t1.workerGenerationID, runtime->generationID());
    ASSERT_TRUE(t1.resourceUsage);
    auto w2 = decodeWireRecord<ParakeetWorkerWarmLeaseReply>(call(
        Op::parakeetWarmLease, encodeWireRecord(lease(c, UUID::random(), ParakeetWorkerLeaseAction::acquire))));
    EXPECT_EQ(w2.failure->message, "The worker connection has not completed its handshake.");
    auto h1 = decodeWireRecord<ParakeetWorkerHandshakeReply>(call(Op::parakeetHandshake, {}));
    EXPECT_EQ(h1.failure->message, "The transcription worker received an invalid handshake.");

    // A v4 handshake binds nothing; the first v5 one binds its pair for good.
    ParakeetWorkerHandshakeRequest hs{4, UUID::random(), other.clientInstanceID, other.connectionBindingID};
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerHandshakeReply>(call(Op::parakeetHandshake, encodeWireRecord(hs)))
                  .failure->code,
              Code::unsupportedProtocolVersion);
    hs = {5, UUID::random(), c.clientInstanceID, c.connectionBindingID};
    EXPECT_FALSE(decodeWireRecord<ParakeetWorkerHandshakeReply>(call(Op::parakeetHandshake, encodeWireRecord(hs))).failure);
    hs = {5, UUID::random(), c.clientInstanceID, UUID::random()};
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerHandshakeReply>(call(Op::parakeetHandshake, encodeWireRecord(hs)))
                  .failure->message,
              "This worker connection is already bound to another client.");

    const auto t = decodeWireRecord<ParakeetWorkerTranscriptionReply>(
        call(Op::parakeetTranscribe, encodeWireRecord(transcription(c))));
    ASSERT_FALSE(t.failure);
    EXPECT_EQ(t.result->text, "samples 16000");
    // Consecutive replies carry consecutive resource windows.
    const auto again = decodeWireRecord<ParakeetWorkerTranscriptionReply>(
        call(Op::parakeetTranscribe, encodeWireRecord(transcription(c))));
    ASSERT_TRUE(t.resourceUsage && t.resourceUsage->report && again.resourceUsage && again.resourceUsage->report);
    EXPECT_EQ(again.resourceUsage->report->sequence, t.resourceUsage->report->sequence + 1);
    EXPECT_DOUBLE_EQ(again.resourceUsage->report->began, t.resourceUsage->report->ended);

    // Vocabulary correction is not available: zero bytes, never a result.
    EXPECT_TRUE(call(Op::parakeetVocabulary, {1, 2}).empty());
    // Diarization operations are not served.
    EXPECT_THROW(call(Op::diarizationBegin, {}), VelnorModelWorkerTransportError);
    EXPECT_THROW(call(Op::hello, {}), VelnorModelWorkerTransportError);

    BlockingDataReply holder;
    holder.deliver({1});
    holder.deliver({2});
    EXPECT_EQ(holder.wait(), (Bytes{1}));
    service.reset();
}

}  // namespace
}  // namespace velnor
