// The diarization child's runtime, facade, watchdog, resource monitor and
// model checks in one process, over a scripted engine whose output frames
// and scores are planned.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>

#include "platform/crypto/sha256.h"
#include "speech/records/wire_coding.h"
#include "workers/child/diarization_engine.h"
#include "workers/child/diarization_hard_watchdog.h"
#include "workers/child/diarization_pcm.h"
#include "workers/child/diarization_resource_monitor.h"
#include "workers/child/diarization_worker_runtime.h"
#include "workers/child/diarization_worker_service.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using platform::foundation::ManualClock;
using platform::foundation::UUID;
using Code = DiarizationWorkerFailureCode;
using State = DiarizationWorkerState;
using Thermal = DiarizationWorkerThermalState;

// Frames as the streaming diarizer gives them: one per 160 samples while
// streaming, the centred tail at the end. Lane 0 speaks in the first half,
// lane 1 in the second.
class ScriptedEngine final : public DiarizationWorkerInferenceEngine {
public:
    struct Log {
        int resets = 0;
        int appends = 0;
        int finishes = 0;
        bool failAppend = false;
        bool failFinish = false;
        int64_t frameSkew = 0;   // added to the final frame count
        float badScore = 0.5f;   // written into frame 0 lane 7
    };
    explicit ScriptedEngine(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    void reset() override {
        ++log_->resets;
        samples_ = 0;
    }
    uint64_t append(const std::vector<float>& samples) override {
        ++log_->appends;
        if (log_->failAppend) throw std::runtime_error("engine");
        samples_ += samples.size();
        return samples_ / 160;
    }
    Finished finish() override {
        ++log_->finishes;
        if (log_->failFinish) throw std::runtime_error("engine");
        Finished finished;
        finished.frameCount = uint64_t(int64_t(*centeredFrameCount(samples_)) + log_->frameSkew);
        finished.scores = plannedScores(finished.frameCount);
        if (!finished.scores.empty()) finished.scores[7] = log_->badScore;
        return finished;
    }
    static std::vector<float> plannedScores(uint64_t frames) {
        std::vector<float> scores(frames * 8, 0.0f);
        for (uint64_t f = 0; f < frames; ++f) scores[f * 8 + (f < frames / 2 ? 0 : 1)] = 0.9f;
        return scores;
    }

private:
    std::shared_ptr<Log> log_;
    uint64_t samples_ = 0;
};

// Records what the watchdog is asked and can report a deadline as missed.
class RecordingWatchdog final : public DiarizationWorkerWatchdog {
public:
    UUID arm(const UUID&, double total, double noProgress) override {
        std::lock_guard lock(mu);
        armed.push_back({total, noProgress});
        return UUID::random();
    }
    void startNoProgress(const UUID&) override {}
    void progress(const UUID&, int64_t completed, int64_t total) override {
        std::lock_guard lock(mu);
        progressRecords.push_back({completed, total});
    }
    bool disarm(const UUID&) override { return !missNextDeadline.exchange(false); }
    void terminateImmediately(DiarizationWorkerWatchdogPhase phase, const UUID&) override {
        std::lock_guard lock(mu);
        terminations.push_back(exitStatus(phase));
    }
    std::mutex mu;
    std::vector<std::pair<double, double>> armed;
    std::vector<std::pair<int64_t, int64_t>> progressRecords;
    std::vector<int> terminations;
    std::atomic<bool> missNextDeadline{false};
};

DiarizationWorkerProcessResourceSnapshot calmSample() { return {200 << 20, 180u << 20, Thermal::nominal, 1}; }

struct Fixture {
    std::shared_ptr<ScriptedEngine::Log> engineLog = std::make_shared<ScriptedEngine::Log>();
    std::shared_ptr<RecordingWatchdog> watchdog = std::make_shared<RecordingWatchdog>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::function<DiarizationWorkerProcessResourceSnapshot()> sample = calmSample;
    int factoryCalls = 0;
    std::function<void()> factoryFault;
    std::shared_ptr<DiarizationWorkerRuntime> runtime;

    UUID client = UUID::random();
    UUID binding = UUID::random();
    DiarizationWorkerSessionIdentity session{UUID::random(), UUID::random(), UUID::random()};
    uint64_t nextSequence = 0;
    uint64_t nextSample = 0;

    Fixture() {
        DiarizationWorkerRuntime::Dependencies d;
        d.processIdentifier = 4242;
        d.engineFactory = [this](const DiarizationWorkerConfiguration&) -> std::unique_ptr<DiarizationWorkerInferenceEngine> {
            ++factoryCalls;
            if (factoryFault) factoryFault();
            return std::make_unique<ScriptedEngine>(engineLog);
        };
        d.watchdog = watchdog;
        d.resourceSampler = [this] { return sample(); };
        d.clock = clock;
        runtime = std::make_shared<DiarizationWorkerRuntime>(std::move(d));
    }
    DiarizationWorkerRequestEnvelope envelope() const {
        return DiarizationWorkerRequestEnvelope::make(client, binding, runtime->generationID());
    }
    DiarizationWorkerHandshakeReply handshake(uint32_t version = 4) {
        return runtime->handshake({version, UUID::random(), client, binding});
    }
    DiarizationWorkerBeginSessionRequest beginRequest() const {
        DiarizationWorkerBeginSessionRequest r;
        r.envelope = envelope();
        r.session = session;
        r.timelineOffsetSeconds = 12.5;
        r.configuration = DiarizationWorkerConfiguration::pinned();
        r.safeguards = DiarizationWorkerSafeguardPolicy::pinned();
        return r;
    }
    DiarizationWorkerSessionReply begin() { return runtime->beginSession(beginRequest()); }
    DiarizationWorkerSessionReply append(std::size_t count, float value = 0.25f) {
        std::vector<float> samples(count, value);
        auto made = makeDiarizationAppend(envelope(), session, nextSequence, nextSample, samples);
        auto reply = runtime->appendPCM(made->request, made->pcm);
        if (!reply.failure) {
            ++nextSequence;
            nextSample += count;
        }
        return reply;
    }
    DiarizationWorkerSessionReply finalize(uint64_t count) {
        return runtime->finalizeSession({envelope(), session, count});
    }
    DiarizationWorkerSessionReply page(uint64_t start, uint32_t count) {
        return runtime->readConfidencePage({envelope(), session, start, count});
    }
};

std::vector<float> pageScores(const DiarizationWorkerConfidencePage& page) {
    std::vector<float> out(page.littleEndianScores.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const uint8_t* b = page.littleEndianScores.data() + 4 * i;
        out[i] = std::bit_cast<float>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }
    return out;
}

void expectFailure(const DiarizationWorkerSessionReply& reply, Code code, const std::string& message) {
    ASSERT_TRUE(reply.failure.has_value()) << message;
    EXPECT_EQ(reply.failure->code, code) << message;
    EXPECT_EQ(reply.failure->message, message);
}

// ------------------------------------------------------------------ runtime

TEST(DiarizationRuntime, BindsConnectionsAndFencesEverySessionRequest) {
    Fixture f;
    const auto fresh = f.runtime->snapshot();
    EXPECT_EQ(fresh.state, State::cold);
    EXPECT_FALSE(fresh.isModelLoaded);
    EXPECT_FALSE(fresh.activeSession);

    for (uint32_t version : {3u, 5u}) {
        const auto refused = f.handshake(version);
        ASSERT_TRUE(refused.failure);
        EXPECT_EQ(refused.failure->code, Code::unsupportedProtocolVersion);
    }
    // Never handshaken: refused even with the right generation, no coverage, empty telemetry.
    const auto unbound = f.begin();
    expectFailure(unbound, Code::clientIdentityMismatch, "The worker connection is not bound to this client.");
    EXPECT_FALSE(unbound.coverage);
    EXPECT_EQ(unbound.telemetry.worstThermalState, Thermal::unknown);

    EXPECT_FALSE(f.handshake().failure);
    EXPECT_FALSE(f.handshake().failure);
    const auto other = f.runtime->handshake({4, UUID::random(), UUID::random(), f.binding});
    ASSERT_TRUE(other.failure);
    EXPECT_EQ(other.failure->message, "The connection binding belongs to another client.");
    EXPECT_EQ(other.model, DiarizationWorkerModelIdentity::pinned());

    auto wrongGeneration = f.beginRequest();
    wrongGeneration.envelope.expectedWorkerGenerationID = UUID::random();
    const auto stale = f.runtime->beginSession(wrongGeneration);
    expectFailure(stale, Code::workerGenerationMismatch, "The request targets another worker generation.");
    EXPECT_EQ(stale.failure->retryDisposition, DiarizationWorkerRetryDisposition::retryAfterConfirmedWorkerRestart);
    EXPECT_EQ(f.factoryCalls, 0);
}

TEST(DiarizationRuntime, BeginRefusesWhatIsNotPinnedAndWhatTheMachineCannotBear) {
    struct Case {
        const char* name;
        std::function<void(DiarizationWorkerBeginSessionRequest&)> change;
        std::function<DiarizationWorkerProcessResourceSnapshot()> sample;
        Code code;
        const char* message;
    };
    const std::vector<Case> cases{
        {"lanes", [](auto& r) { r.configuration.acousticLaneCount = 7; }, calmSample, Code::invalidConfiguration,
         "The session does not use Velnor's pinned Nemotron profile."},
        {"threshold", [](auto& r) { r.configuration.speechActivityThreshold = 0.6; }, calmSample,
         Code::invalidConfiguration, "The session does not use Velnor's pinned Nemotron profile."},
        {"safeguards", [](auto& r) { r.safeguards.totalHardTimeoutSeconds = 181; }, calmSample,
         Code::invalidSafeguards, "The diarization safeguards are outside supported bounds."},
        {"offset", [](auto& r) { r.timelineOffsetSeconds = -0.5; }, calmSample, Code::invalidConfiguration,
         "The diarization timeline offset is invalid."},
        {"nan offset", [](auto& r) { r.timelineOffsetSeconds = std::nan(""); }, calmSample,
         Code::invalidConfiguration, "The diarization timeline offset is invalid."},
        {"serious", [](auto&) {}, [] { auto s = calmSample(); s.thermalState = Thermal::serious; return s; },
         Code::thermalHeadroomUnavailable, "The machine is too thermally constrained to begin diarization."},
        {"unknown heat", [](auto&) {}, [] { auto s = calmSample(); s.thermalState = Thermal::unknown; return s; },
         Code::thermalHeadroomUnavailable, "The machine is too thermally constrained to begin diarization."},
        {"pressure", [](auto&) {}, [] { auto s = calmSample(); s.memoryPressureLevel = 4; return s; },
         Code::memoryLimitExceeded, "The worker does not have sufficient memory headroom."},
        {"resident stands in", [](auto&) {},
         [] { return DiarizationWorkerProcessResourceSnapshot{1342177281, std::nullopt, Thermal::nominal, 1}; },
         Code::memoryLimitExceeded, "The worker does not have sufficient memory headroom."},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.handshake();
        f.sample = c.sample;
        auto request = f.beginRequest();
        c.change(request);
        const auto reply = f.runtime->beginSession(request);
        SCOPED_TRACE(c.name);
        expectFailure(reply, c.code, c.message);
        EXPECT_EQ(reply.state, State::cold);
        EXPECT_EQ(f.factoryCalls, 0);
    }
}

TEST(DiarizationRuntime, DiarizesASessionAndServesItsConfidencePagesInOrder) {
    Fixture f;
    f.handshake();
    const auto begun = f.begin();
    ASSERT_FALSE(begun.failure) << begun.failure->message;
    EXPECT_EQ(begun.state, State::acceptingAudio);
    EXPECT_EQ(begun.coverage->acceptedSampleCount, 0u);
    EXPECT_TRUE(begun.telemetry.modelLoadSeconds.has_value());
    EXPECT_EQ(f.watchdog->armed.front(), (std::pair<double, double>{180, 30}));

    for (int chunk = 0; chunk < 4; ++chunk) ASSERT_FALSE(f.append(4000).failure);
    EXPECT_EQ(f.watchdog->progressRecords.back(), (std::pair<int64_t, int64_t>{4000, 4000}));
    const auto finalized = f.finalize(16000);
    ASSERT_FALSE(finalized.failure) << finalized.failure->message;
    EXPECT_EQ(finalized.state, State::finalized);
    ASSERT_TRUE(finalized.confidenceDescriptor);
    const auto& descriptor = *finalized.confidenceDescriptor;
    EXPECT_EQ(descriptor.frameCount, 101u);
    EXPECT_EQ(descriptor.laneIDs.front(), "nemotron3_lane_0");
    EXPECT_DOUBLE_EQ(descriptor.timelineOffsetSeconds, 12.5);
    EXPECT_EQ(finalized.coverage->finalizedOutputFrameCount, 101u);
    EXPECT_FALSE(finalized.result);

    // The first page starts at 0; an out-of-order or overlapping page is refused.
    expectFailure(f.page(50, 10), Code::invalidMessage, "The confidence page range is invalid or discontinuous.");
    std::vector<float> all;
    for (auto [start, count] : {std::pair<uint64_t, uint32_t>{0, 60}, {60, 41}}) {
        const auto reply = f.page(start, count);
        ASSERT_FALSE(reply.failure) << reply.failure->message;
        const auto scores = pageScores(*reply.confidencePage);
        all.insert(all.end(), scores.begin(), scores.end());
        // Frames past those delivered, not starting where the reading stands.
        if (start == 0)
            expectFailure(f.page(70, 10), Code::invalidMessage, "The confidence page range is invalid or discontinuous.");
    }
    auto expected = ScriptedEngine::plannedScores(101);
    expected[7] = 0.5f;
    EXPECT_EQ(all, expected);
    std::vector<uint8_t> bytes;
    for (float s : expected)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(std::bit_cast<uint32_t>(s) >> shift));
    EXPECT_EQ(descriptor.scoresSHA256, platform::crypto::sha256Hex(bytes));
    EXPECT_FALSE(f.page(10, 20).failure);  // read again
    expectFailure(f.page(90, 20), Code::invalidMessage, "The confidence page range is invalid or discontinuous.");
    expectFailure(f.page(0, 0), Code::invalidMessage, "The confidence page range is invalid or discontinuous.");

    // A repeated finalisation answers from the kept result without the engine.
    const auto again = f.finalize(16000);
    EXPECT_EQ(again.confidenceDescriptor, finalized.confidenceDescriptor);
    EXPECT_EQ(f.engineLog->finishes, 1);
    expectFailure(f.finalize(16001), Code::authoritativeSampleCountMismatch,
                  "A finalized session cannot be reopened with another sample count.");

    // A later begin reuses the engine (reset, not rebuilt).
    f.session = {UUID::random(), UUID::random(), UUID::random()};
    ASSERT_FALSE(f.begin().failure);
    EXPECT_EQ(f.factoryCalls, 1);
    EXPECT_EQ(f.engineLog->resets, 1);
}

TEST(DiarizationRuntime, AppendAcknowledgesARepeatAndFailsOnEveryBrokenChunk) {
    Fixture f;
    f.handshake();
    f.begin();
    ASSERT_FALSE(f.append(1600).failure);
    // The last chunk again, byte for byte: acknowledged, no engine call.
    std::vector<float> samples(1600, 0.25f);
    auto repeat = makeDiarizationAppend(f.envelope(), f.session, 0, 0, samples);
    const auto acknowledged = f.runtime->appendPCM(repeat->request, repeat->pcm);
    EXPECT_FALSE(acknowledged.failure);
    EXPECT_EQ(acknowledged.coverage->acceptedSampleCount, 1600u);
    EXPECT_EQ(f.engineLog->appends, 1);

    struct Case {
        const char* name;
        std::function<void(DiarizationWorkerAppendPCMRequest&, std::vector<uint8_t>&)> change;
        Code code;
        const char* message;
    };
    const std::vector<Case> cases{
        {"repeat, other bytes", [](auto& r, auto& pcm) {
             auto first = makeDiarizationAppend(r.envelope, r.session, 0, 0, std::vector<float>(1600, 0.25f));
             r = first->request;
             pcm = first->pcm;
             pcm[0] ^= 1;
         },
         Code::pcmDigestMismatch, "The repeated PCM chunk does not match its prior delivery."},
        {"malformed digest", [](auto& r, auto&) { r.pcmDigestSHA256.pop_back(); }, Code::invalidPCM,
         "The PCM chunk digest is malformed."},
        {"sequence gap", [](auto& r, auto&) { r.sequenceNumber = 2; }, Code::appendSequenceMismatch,
         "The PCM sequence is discontinuous; reset and replay are required."},
        {"sample gap", [](auto& r, auto&) { r.sampleStart = 1601; }, Code::appendSampleStartMismatch,
         "The PCM sample range is discontinuous; reset and replay are required."},
        {"short payload", [](auto&, auto& pcm) { pcm.pop_back(); }, Code::invalidPCM,
         "The PCM chunk dimensions are invalid or exceed worker bounds."},
        {"digest differs", [](auto&, auto& pcm) { pcm[4] ^= 1; }, Code::pcmDigestMismatch,
         "The PCM chunk does not match its declared digest."},
        {"nan", [](auto& r, auto& pcm) {
             const uint32_t nan = 0x7fc00000u;
             for (int i = 0; i < 4; ++i) pcm[4 + i] = uint8_t(nan >> (8 * i));
             r.pcmDigestSHA256 = platform::crypto::sha256Hex(pcm);
         }, Code::invalidPCM, "The PCM payload contains an invalid sample."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture g;
        g.handshake();
        g.begin();
        ASSERT_FALSE(g.append(1600).failure);
        auto made = makeDiarizationAppend(g.envelope(), g.session, 1, 1600, std::vector<float>(800, 0.5f));
        // Uppercase digests are accepted: they are lowercased first.
        for (char& ch : made->request.pcmDigestSHA256) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        c.change(made->request, made->pcm);
        const auto reply = g.runtime->appendPCM(made->request, made->pcm);
        expectFailure(reply, c.code, c.message);
        EXPECT_EQ(reply.state, State::failed);
        const auto after = g.append(800);
        expectFailure(after, Code::sessionIdentityMismatch, "The diarization session is not accepting audio.");
        EXPECT_EQ(after.failure->retryDisposition, DiarizationWorkerRetryDisposition::resetAndReplay);
    }
}

TEST(DiarizationRuntime, FinalisationChecksLengthAndExactCoverage) {
    struct Case {
        const char* name;
        int64_t frameSkew;
        float badScore;
        bool failFinish;
        uint64_t length;
        Code code;
        const char* message;
    };
    const std::vector<Case> cases{
        {"zero length", 0, 0.5f, false, 0, Code::authoritativeSampleCountMismatch,
         "The authoritative recording length does not match accepted PCM coverage."},
        {"other length", 0, 0.5f, false, 15999, Code::authoritativeSampleCountMismatch,
         "The authoritative recording length does not match accepted PCM coverage."},
        {"one frame short", -1, 0.5f, false, 16000, Code::outputCoverageMismatch,
         "The finalized Nemotron output failed exact coverage validation."},
        {"one frame more", 1, 0.5f, false, 16000, Code::outputCoverageMismatch,
         "The finalized Nemotron output failed exact coverage validation."},
        {"score above one", 0, 1.0000001f, false, 16000, Code::outputCoverageMismatch,
         "The finalized Nemotron output failed exact coverage validation."},
        {"negative score", 0, -0.5f, false, 16000, Code::outputCoverageMismatch,
         "The finalized Nemotron output failed exact coverage validation."},
        {"engine error", 0, 0.5f, true, 16000, Code::processingFailed, "Nemotron could not finalize the session tail."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.engineLog->frameSkew = c.frameSkew;
        f.engineLog->badScore = c.badScore;
        f.engineLog->failFinish = c.failFinish;
        f.handshake();
        f.begin();
        ASSERT_FALSE(f.append(16000).failure);
        const auto reply = f.finalize(c.length);
        expectFailure(reply, c.code, c.message);
        EXPECT_EQ(reply.state, State::failed);
    }
    for (float edge : {1.0f, -0.0f}) {
        Fixture f;
        f.engineLog->badScore = edge;
        f.handshake();
        f.begin();
        f.append(16000);
        EXPECT_FALSE(f.finalize(16000).failure);
    }
}

TEST(DiarizationRuntime, ResetReplacesTheAttemptAndAbortDropsTheSession) {
    Fixture f;
    f.handshake();
    f.begin();
    f.append(1600);
    f.append(10);  // overlapping sample start fails the session
    auto bad = makeDiarizationAppend(f.envelope(), f.session, 5, 0, std::vector<float>(10, 0.1f));
    EXPECT_EQ(f.runtime->appendPCM(bad->request, bad->pcm).state, State::failed);

    const DiarizationWorkerSessionIdentity old = f.session;
    expectFailure(f.runtime->resetSession({f.envelope(), f.session, f.session.attemptID}),
                  Code::sessionIdentityMismatch, "The diarization session cannot be reset.");
    const UUID replacement = UUID::random();
    const auto reset = f.runtime->resetSession({f.envelope(), f.session, replacement});
    ASSERT_FALSE(reset.failure) << reset.failure->message;
    EXPECT_EQ(reset.state, State::acceptingAudio);
    EXPECT_EQ(reset.session->attemptID, replacement);
    EXPECT_EQ(reset.coverage->acceptedSampleCount, 0u);
    // The old attempt is no longer served.
    expectFailure(f.runtime->abortSession({f.envelope(), old}), Code::sessionIdentityMismatch,
                  "The request does not identify the active diarization attempt.");

    f.session.attemptID = replacement;
    f.nextSequence = 0;
    f.nextSample = 0;
    ASSERT_FALSE(f.append(16000).failure);
    ASSERT_FALSE(f.finalize(16000).failure);
    const auto aborted = f.runtime->abortSession({f.envelope(), f.session});
    ASSERT_FALSE(aborted.failure);
    EXPECT_EQ(aborted.state, State::aborted);
    EXPECT_EQ(aborted.coverage->finalizedOutputFrameCount, 101u);
    expectFailure(f.page(0, 1), Code::sessionIdentityMismatch, "No finalized result matches this attempt.");
    f.session = {UUID::random(), UUID::random(), UUID::random()};
    EXPECT_FALSE(f.begin().failure);
}

// A finalised attempt that is then reset is gone: finalising it again is
// refused instead of answered with its old result.
TEST(DiarizationRuntime, AResetAfterFinalisationRetiresTheOldAttemptsResult) {
    Fixture f;
    f.handshake();
    f.begin();
    ASSERT_FALSE(f.append(16000).failure);
    const auto first = f.finalize(16000);
    ASSERT_FALSE(first.failure);
    ASSERT_TRUE(first.confidenceDescriptor.has_value());
    ASSERT_FALSE(f.finalize(16000).failure) << "a repeat before the reset is answered from the result";

    const DiarizationWorkerSessionIdentity old = f.session;
    const UUID replacement = UUID::random();
    const auto reset = f.runtime->resetSession({f.envelope(), f.session, replacement});
    ASSERT_FALSE(reset.failure) << reset.failure->message;
    const auto again = f.finalize(16000);
    expectFailure(again, Code::sessionIdentityMismatch, "The request does not identify the active diarization attempt.");
    EXPECT_FALSE(again.confidenceDescriptor.has_value());
    expectFailure(f.page(0, 1), Code::sessionIdentityMismatch, "No finalized result matches this attempt.");

    f.session.attemptID = replacement;
    f.nextSequence = 0;
    f.nextSample = 0;
    ASSERT_FALSE(f.append(8000).failure);
    const auto second = f.finalize(8000);
    ASSERT_FALSE(second.failure);
    EXPECT_EQ(second.session->attemptID, replacement);
    EXPECT_NE(second.confidenceDescriptor->frameCount, first.confidenceDescriptor->frameCount);
    (void)old;
}

TEST(DiarizationRuntime, DeadlinesAndLoaderErrorsFailTheOperation) {
    {
        Fixture f;
        f.factoryFault = [] { throw DiarizationWorkerLoaderError(DiarizationWorkerLoaderError::Kind::modelUnavailable); };
        f.handshake();
        const auto reply = f.begin();
        expectFailure(reply, Code::modelUnavailable, "The bundled Nemotron model is unavailable or incompatible.");
        EXPECT_EQ(reply.state, State::failed);
    }
    {
        // The loader's detail follows the fixed sentence.
        Fixture f;
        f.factoryFault = [] {
            throw DiarizationWorkerLoaderError(DiarizationWorkerLoaderError::Kind::incompatibleModelConfiguration,
                                               "The file \"model.pt\" is missing from /m.");
        };
        f.handshake();
        expectFailure(f.begin(), Code::modelUnavailable,
                      "The bundled Nemotron model is unavailable or incompatible. The file \"model.pt\" is missing "
                      "from /m.");
    }
    {
        Fixture f;
        f.factoryFault = [] { throw std::runtime_error("torch"); };
        f.handshake();
        expectFailure(f.begin(), Code::modelLoadFailed, "The Nemotron model could not be loaded.");
    }
    {
        Fixture f;
        f.handshake();
        f.watchdog->missNextDeadline = true;
        expectFailure(f.begin(), Code::hardDeadlineExceeded,
                      "The diarization worker exceeded its model preparation deadline.");
        EXPECT_TRUE(f.runtime->snapshot().isModelLoaded);
    }
    {
        Fixture f;
        f.handshake();
        f.begin();
        f.watchdog->missNextDeadline = true;
        expectFailure(f.append(160), Code::hardDeadlineExceeded, "Nemotron exceeded the append processing deadline.");
    }
    {
        Fixture f;
        f.engineLog->failAppend = true;
        f.handshake();
        f.begin();
        expectFailure(f.append(160), Code::processingFailed, "Nemotron could not process the canonical PCM chunk.");
    }
}

TEST(DiarizationRuntime, AResourceBreachDuringASessionEndsTheProcessThroughTheWatchdog) {
    Fixture f;
    f.handshake();
    ASSERT_FALSE(f.begin().failure);
    f.sample = [] { auto s = calmSample(); s.physicalFootprintBytes = 1342177281; return s; };
    f.clock->advance(std::chrono::milliseconds(250));
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(f.watchdog->mu);
            if (!f.watchdog->terminations.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(f.watchdog->mu);
    ASSERT_FALSE(f.watchdog->terminations.empty());
    EXPECT_EQ(f.watchdog->terminations.front(), 132);
}

// ------------------------------------------------------------------ service

struct ServiceFixture : Fixture {
    VelnorDiarizationModelWorkerService service{runtime};

    Bytes call(VelnorModelWorkerOperation operation, const Bytes& request, std::optional<Bytes> pcm = std::nullopt) {
        return diarizationFrameHandler(service, operation, request, pcm);
    }
};

TEST(DiarizationService, BindsOneClientAndStampsEveryReplyWithConsecutiveResourceWindows) {
    ServiceFixture f;
    using Op = VelnorModelWorkerOperation;
    // Before any handshake, session requests are refused by the service.
    auto early = decodeWireRecord<DiarizationWorkerSessionReply>(
        f.call(Op::diarizationBegin, encodeWireRecord(f.beginRequest())));
    expectFailure(early, Code::clientIdentityMismatch, "The worker connection has not completed its handshake.");
    EXPECT_EQ(early.session, f.session);

    // Undecodable bytes: zero identifiers.
    auto junk = decodeWireRecord<DiarizationWorkerHandshakeReply>(f.call(Op::diarizationHandshake, Bytes{}));
    EXPECT_EQ(junk.failure->message, "The worker received an invalid handshake.");
    EXPECT_EQ(junk.requestID, UUID());
    auto junkSession = decodeWireRecord<DiarizationWorkerSessionReply>(f.call(Op::diarizationFinalize, Bytes{1, 2}));
    EXPECT_EQ(junkSession.failure->message, "The worker received an invalid request.");

    // A version-3 handshake binds nothing.
    f.call(Op::diarizationHandshake, encodeWireRecord(DiarizationWorkerHandshakeRequest{3, UUID::random(), UUID::random(), UUID::random()}));
    auto first = decodeWireRecord<DiarizationWorkerHandshakeReply>(
        f.call(Op::diarizationHandshake, encodeWireRecord(DiarizationWorkerHandshakeRequest{4, UUID::random(), f.client, f.binding})));
    EXPECT_FALSE(first.failure);
    auto foreign = decodeWireRecord<DiarizationWorkerHandshakeReply>(f.call(
        Op::diarizationHandshake, encodeWireRecord(DiarizationWorkerHandshakeRequest{4, UUID::random(), f.client, UUID::random()})));
    EXPECT_EQ(foreign.failure->message, "This worker connection is already bound to another client.");

    auto begun = decodeWireRecord<DiarizationWorkerSessionReply>(
        f.call(Op::diarizationBegin, encodeWireRecord(f.beginRequest())));
    ASSERT_FALSE(begun.failure);
    ASSERT_TRUE(foreign.resourceUsage && foreign.resourceUsage->report && begun.resourceUsage && begun.resourceUsage->report);
    EXPECT_EQ(begun.resourceUsage->report->sequence, foreign.resourceUsage->report->sequence + 1);
    EXPECT_EQ(begun.resourceUsage->report->began, foreign.resourceUsage->report->ended);

    std::vector<float> samples(3200, 0.1f);
    auto made = makeDiarizationAppend(f.envelope(), f.session, 0, 0, samples);
    auto appended = decodeWireRecord<DiarizationWorkerSessionReply>(
        f.call(Op::diarizationAppend, encodeWireRecord(made->request), made->pcm));
    EXPECT_FALSE(appended.failure);
    EXPECT_EQ(appended.coverage->acceptedSampleCount, 3200u);
    // A zero-length sample buffer is present, and reaches the runtime.
    auto empty = decodeWireRecord<DiarizationWorkerSessionReply>(
        f.call(Op::diarizationAppend, encodeWireRecord(made->request), Bytes{}));
    EXPECT_TRUE(empty.failure);
}

TEST(DiarizationService, FrameHandlerRefusesAppendsWithoutSamplesAndForeignOperations) {
    ServiceFixture f;
    EXPECT_THROW(f.call(VelnorModelWorkerOperation::diarizationAppend, Bytes{}), VelnorModelWorkerTransportError);
    EXPECT_THROW(f.call(VelnorModelWorkerOperation::parakeetTranscribe, Bytes{}), VelnorModelWorkerTransportError);
}

TEST(DiarizationService, OnlyAFencedRetirementTerminates) {
    ServiceFixture f;
    const DiarizationWorkerRetirementRequest fenced{4, UUID::random(), f.client, f.binding, f.runtime->generationID()};
    f.service.retire(encodeWireRecord(fenced));  // nobody bound yet
    f.service.retire(Bytes{9});
    EXPECT_TRUE(f.watchdog->terminations.empty());
    f.call(VelnorModelWorkerOperation::diarizationHandshake,
           encodeWireRecord(DiarizationWorkerHandshakeRequest{4, UUID::random(), f.client, f.binding}));
    auto wrongGeneration = fenced;
    wrongGeneration.expectedWorkerGenerationID = UUID::random();
    f.service.retire(encodeWireRecord(wrongGeneration));
    EXPECT_TRUE(f.watchdog->terminations.empty());
    f.service.retire(encodeWireRecord(fenced));
    EXPECT_EQ(f.watchdog->terminations, std::vector<int>{134});
}

// ----------------------------------------------------------------- watchdog

struct WatchdogFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> statuses;
    std::shared_ptr<DiarizationWorkerHardWatchdog> watchdog = DiarizationWorkerHardWatchdog::make(
        [this](int32_t status) {
            std::lock_guard lock(mu);
            statuses.push_back(status);
            cv.notify_all();
        },
        clock);

    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(seconds)));
    }
    std::optional<int> awaitStatus() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return !statuses.empty(); });
        if (statuses.empty()) return std::nullopt;
        return statuses.front();
    }
    std::size_t count() {
        // Lets timer work queued by an advance run before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(mu);
        return statuses.size();
    }
};

TEST(DiarizationWatchdog, TotalDeadlineHoldsWhileProgressKeepsTheWindowOpen) {
    WatchdogFixture w;
    const UUID op = w.watchdog->arm(UUID::random(), 180, 30);
    w.watchdog->startNoProgress(op);
    for (int i = 1; i <= 8; ++i) {
        w.advance(20);
        w.watchdog->progress(op, i, 100);
    }
    EXPECT_EQ(w.count(), 0u);
    w.advance(20);
    EXPECT_EQ(w.awaitStatus(), 130);
    EXPECT_FALSE(w.watchdog->disarm(op));
    EXPECT_TRUE(w.watchdog->disarm(op));
}

TEST(DiarizationWatchdog, NoProgressWindowStartsOnlyWhenAskedAndARepeatDoesNotExtendIt) {
    {
        WatchdogFixture w;
        const UUID op = w.watchdog->arm(UUID::random(), 180, 30);
        w.advance(100);  // no window without startNoProgress
        EXPECT_EQ(w.count(), 0u);
        w.watchdog->progress(op, 2, 4);
        w.advance(25);
        w.watchdog->progress(op, 2, 4);
        w.advance(5.5);
        EXPECT_EQ(w.awaitStatus(), 131);
    }
    {
        WatchdogFixture w;
        const UUID op = w.watchdog->arm(UUID::random(), 180, 30);
        w.watchdog->startNoProgress(op);
        w.watchdog->progress(op, -1, 4);
        w.watchdog->progress(op, 5, 4);
        w.watchdog->progress(op, 4, 4);  // complete: the window stops
        w.watchdog->progress(op, 1, 4);
        w.advance(100);
        EXPECT_EQ(w.count(), 0u);
        EXPECT_TRUE(w.watchdog->disarm(op));
        w.advance(200);
        EXPECT_EQ(w.count(), 0u);
    }
}

TEST(DiarizationWatchdog, ImmediateTerminationsUseTheirOwnStatuses) {
    const std::vector<std::pair<DiarizationWorkerWatchdogPhase, int>> table{
        {DiarizationWorkerWatchdogPhase::memory, 132},
        {DiarizationWorkerWatchdogPhase::thermal, 133},
        {DiarizationWorkerWatchdogPhase::retirement, 134},
        {DiarizationWorkerWatchdogPhase::systemMemoryPressure, 135},
        {DiarizationWorkerWatchdogPhase::memorySampleUnavailable, 136},
    };
    for (const auto& [phase, status] : table) {
        WatchdogFixture w;
        const UUID op = w.watchdog->arm(UUID::random(), 180, 30);
        w.watchdog->terminateImmediately(phase, UUID::random());
        EXPECT_EQ(w.awaitStatus(), status);
        EXPECT_TRUE(w.watchdog->disarm(op));  // the armed operation was left alone
    }
}

// ---------------------------------------------------------- resource monitor

TEST(DiarizationResourceMonitor, RaisesTheFirstBreachOnlyAndKeepsThePeaks) {
    using Snap = DiarizationWorkerProcessResourceSnapshot;
    using V = DiarizationWorkerResourceViolation;
    struct Case {
        const char* name;
        Thermal limit;
        std::vector<Snap> samples;
        std::optional<V> expected;
    };
    const uint64_t limit = 1342177280;
    const std::vector<Case> cases{
        {"at the limit", Thermal::fair, {{1, limit, Thermal::nominal, 1}}, std::nullopt},
        {"one byte over", Thermal::fair, {{1, limit + 1, Thermal::nominal, 1}}, V::memory},
        {"resident stands in", Thermal::fair, {{limit + 1, std::nullopt, Thermal::nominal, 1}}, V::memory},
        {"memory before pressure", Thermal::fair, {{1, limit + 1, Thermal::nominal, 4}}, V::memory},
        {"pressure 2", Thermal::fair, {{1, 10, Thermal::nominal, 2}}, std::nullopt},
        {"readable sample resets the count", Thermal::fair,
         {{0, std::nullopt, Thermal::nominal, 1}, {0, std::nullopt, Thermal::nominal, 1}, {5, std::nullopt, Thermal::nominal, 1},
          {0, std::nullopt, Thermal::nominal, 1}, {0, std::nullopt, Thermal::nominal, 1}},
         std::nullopt},
        {"three unavailable", Thermal::fair,
         {{0, std::nullopt, Thermal::nominal, 1}, {0, std::nullopt, Thermal::nominal, 1}, {0, std::nullopt, Thermal::nominal, 1}},
         V::memorySampleUnavailable},
        {"pressure before unavailable", Thermal::fair,
         {{0, std::nullopt, Thermal::nominal, 1}, {0, std::nullopt, Thermal::nominal, 1}, {0, std::nullopt, Thermal::nominal, 4}},
         V::systemMemoryPressure},
        {"fair passes", Thermal::fair, {{1, 10, Thermal::fair, 1}}, std::nullopt},
        {"serious breaches", Thermal::fair, {{1, 10, Thermal::serious, 1}}, V::thermal},
        {"no limit", Thermal::critical, {{1, 10, Thermal::critical, 1}}, std::nullopt},
        {"unknown always breaches", Thermal::critical, {{1, 10, Thermal::unknown, 1}}, V::thermal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = DiarizationWorkerSafeguardPolicy::pinned();
        policy.maximumThermalState = c.limit;
        std::size_t next = 0;
        std::vector<V> raised;
        auto monitor = DiarizationWorkerResourceMonitor::make(
            policy, [&] { return c.samples[std::min(next++, c.samples.size() - 1)]; },
            [&](V v) { raised.push_back(v); }, std::make_shared<ManualClock>());
        monitor->start();  // the first sample is taken before start returns
        while (next < c.samples.size()) monitor->evaluate(1);
        if (c.expected) monitor->evaluate(1);  // a later breach is not reported again
        monitor->stop();
        if (c.expected) {
            EXPECT_EQ(raised, std::vector<V>{*c.expected});
        } else {
            EXPECT_TRUE(raised.empty());
        }
    }
}

TEST(DiarizationResourceMonitor, WorstThermalStateAndStoppedSummaries) {
    auto run = [](std::vector<Thermal> states) {
        std::size_t next = 0;
        auto monitor = DiarizationWorkerResourceMonitor::make(
            DiarizationWorkerSafeguardPolicy{180, 30, 1342177280, Thermal::critical, 0.25},
            [&] { return DiarizationWorkerProcessResourceSnapshot{1, 2, states[next++], 1}; }, [](auto) {},
            std::make_shared<ManualClock>());
        monitor->start();
        while (next < states.size()) monitor->evaluate(1);
        return monitor->stop();
    };
    EXPECT_EQ(run({Thermal::nominal, Thermal::unknown, Thermal::nominal}).worstThermalState, Thermal::nominal);
    EXPECT_EQ(run({Thermal::fair, Thermal::unknown}).worstThermalState, Thermal::fair);
    auto idle = DiarizationWorkerResourceMonitor::make(DiarizationWorkerSafeguardPolicy::pinned(), calmSample,
                                                       [](auto) {}, std::make_shared<ManualClock>());
    const auto summary = idle->stop();
    EXPECT_EQ(summary.peakResidentBytes, 0u);
    EXPECT_FALSE(summary.peakPhysicalFootprintBytes);
    EXPECT_EQ(summary.worstThermalState, Thermal::unknown);
    // This machine's own sample: readable memory and a known thermal state.
    const auto sample = sampleProcessResources();
    EXPECT_GT(sample.residentBytes, 0u);
    EXPECT_NE(sample.thermalState, Thermal::unknown);
    EXPECT_TRUE(sample.memoryPressureLevel.has_value());
}

// -------------------------------------------------------- PCM and model checks

TEST(DiarizationPCM, DecodesExactFiniteLittleEndianPayloads) {
    auto bytesOf = [](std::vector<float> samples) {
        std::vector<uint8_t> out;
        for (float s : samples)
            for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(std::bit_cast<uint32_t>(s) >> shift));
        return out;
    };
    const float subnormal = std::numeric_limits<float>::denorm_min();
    const auto decoded = decodeFloat32PCM(bytesOf({-0.0f, subnormal, 3.5f}), 3);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(std::bit_cast<uint32_t>(decoded[0]), 0x80000000u);
    EXPECT_EQ(decoded[1], subnormal);
    EXPECT_EQ(decoded[2], 3.5f);

    auto message = [](std::vector<uint8_t> payload, int64_t count) -> std::string {
        try {
            decodeFloat32PCM(payload, count);
        } catch (const DiarizationWorkerRuntimeFailure& failure) {
            EXPECT_EQ(failure.failure.code, Code::invalidPCM);
            EXPECT_EQ(failure.failure.retryDisposition, DiarizationWorkerRetryDisposition::resetAndReplay);
            return failure.failure.message;
        }
        return "";
    };
    const std::string byteCount = "The PCM payload has an invalid byte count.";
    EXPECT_EQ(message({}, 0), byteCount);
    EXPECT_EQ(message(std::vector<uint8_t>(9), 2), byteCount);
    EXPECT_EQ(message(std::vector<uint8_t>(8), 1), byteCount);
    EXPECT_EQ(message(bytesOf({0.5f, std::numeric_limits<float>::infinity()}), 2),
              "The PCM payload contains a non-finite sample.");
    EXPECT_EQ(message(bytesOf({-std::numeric_limits<float>::quiet_NaN()}), 1),
              "The PCM payload contains a non-finite sample.");

    EXPECT_TRUE(isLowercaseSHA256Hex(std::string(64, '0')));
    for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "0x" + std::string(62, 'a'),
                            std::string(63, 'a') + "A", std::string(63, 'a') + " ", std::string()})
        EXPECT_FALSE(isLowercaseSHA256Hex(bad)) << bad;
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct ModelFolder {
    fs::path root = fs::temp_directory_path() / ("velnor-nemotron-" + UUID::random().uuidString());
    fs::path folder = diarizationShippedModelFolder(root);
    std::map<std::string, std::string> digests;

    ModelFolder() {
        for (const auto& [relative, unused] : nemotron_model_validation::expectedSHA256()) {
            const std::string content = "fixture " + relative;
            writeFile(folder / relative, content);
            digests[relative] = platform::crypto::sha256Hex(content);
        }
    }
    ~ModelFolder() { fs::remove_all(root); }
};

TEST(DiarizationModelFiles, ExactlyTheShippedFilesPassAndAnyTamperingIsRefused) {
    struct Case {
        const char* name;
        std::function<void(ModelFolder&)> tamper;
        bool refused;
    };
    const std::string weights = "Nemotron3Diarizer_fast128.mlmodelc/model.pt";
    const std::vector<Case> cases{
        {"untouched", [](ModelFolder&) {}, false},
        {"empty directory", [](ModelFolder& m) { fs::create_directories(m.folder / "notes/empty"); }, false},
        {"extra file", [](ModelFolder& m) { writeFile(m.folder / "README.txt", "stray"); }, true},
        {"missing file", [&](ModelFolder& m) { fs::remove(m.folder / weights); }, true},
        {"changed file", [&](ModelFolder& m) { writeFile(m.folder / weights, "other weights"); }, true},
        {"linked file", [&](ModelFolder& m) {
             const fs::path target = m.root / "real.bin";
             fs::rename(m.folder / weights, target);
             fs::create_symlink(target, m.folder / weights);
         }, true},
        {"uppercase digest", [&](ModelFolder& m) {
             for (char& c : m.digests[weights]) c = char(std::toupper(static_cast<unsigned char>(c)));
         }, true},
        {"fifo", [](ModelFolder& m) { ::mkfifo((m.folder / "pipe").c_str(), 0600); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFolder model;
        c.tamper(model);
        if (c.refused) {
            try {
                nemotron_model_validation::validateShippedFiles(model.folder, model.digests);
                ADD_FAILURE() << "accepted";
            } catch (const DiarizationWorkerLoaderError& error) {
                EXPECT_EQ(error.kind(), DiarizationWorkerLoaderError::Kind::incompatibleModelConfiguration);
            }
        } else {
            EXPECT_NO_THROW(nemotron_model_validation::validateShippedFiles(model.folder, model.digests));
        }
    }
    // The folder itself as a link is refused too.
    ModelFolder model;
    const fs::path link = model.root / "linked-folder";
    fs::create_directory_symlink(model.folder, link);
    EXPECT_THROW(nemotron_model_validation::validateShippedFiles(link, model.digests), DiarizationWorkerLoaderError);
}

TEST(DiarizationModelFiles, TheFactoryRefusesOtherConfigurationsAndIncompleteModels) {
    ModelFolder model;
    int built = 0;
    DiarizationWorkerModelLoaderOptions options;
    options.resourceDirectory = [&] { return std::optional(model.root); };
    options.expectedSHA256 = model.digests;
    options.builder = [&](const fs::path& folder) -> std::unique_ptr<DiarizationWorkerInferenceEngine> {
        EXPECT_EQ(folder, model.folder);
        ++built;
        return std::make_unique<ScriptedEngine>(std::make_shared<ScriptedEngine::Log>());
    };
    const auto factory = makeDiarizationEngineFactory(options);
    EXPECT_NE(factory(DiarizationWorkerConfiguration::pinned()), nullptr);
    EXPECT_EQ(built, 1);

    auto other = DiarizationWorkerConfiguration::pinned();
    other.computePolicy = DiarizationWorkerComputePolicy::all;
    try {
        factory(other);
        ADD_FAILURE();
    } catch (const DiarizationWorkerLoaderError& e) {
        EXPECT_EQ(e.kind(), DiarizationWorkerLoaderError::Kind::incompatibleModelConfiguration);
    }
    fs::remove(model.folder / "Nemotron3Diarizer_fast128.mlmodelc/model.pt");
    EXPECT_FALSE(hasCompleteCompiledModel(model.folder / "Nemotron3Diarizer_fast128.mlmodelc"));
    try {
        factory(DiarizationWorkerConfiguration::pinned());
        ADD_FAILURE();
    } catch (const DiarizationWorkerLoaderError& e) {
        EXPECT_EQ(e.kind(), DiarizationWorkerLoaderError::Kind::modelUnavailable);
    }
    EXPECT_FALSE(hasCompleteCompiledModel(model.root / "absent"));
    options.resourceDirectory = [] { return std::optional<fs::path>(); };
    EXPECT_THROW(makeDiarizationEngineFactory(options)(DiarizationWorkerConfiguration::pinned()),
                 DiarizationWorkerLoaderError);
}

}  // namespace
}  // namespace velnor
