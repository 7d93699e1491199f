#include "speech/transcription_service/transcription_worker_lease_coordinator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"
#include "speech/transcription_service/transcription_service.h"
#include "tests/speech/admission/running.h"

namespace {

using namespace velnor;
using platform::async::CancellationToken;
using platform::foundation::ManualClock;
using platform::foundation::UUID;
using velnor::test::Running;
using velnor::test::settle;
using velnor::test::Unit;
using Owner = TranscriptionWorkerLeaseOwner;
using Memory = TranscriptionComputeHeadroom::MemoryPressureState;

// Records every call; the warm-lease acquisition can be held open.
class FakeService final : public TranscriptionWarmLeaseService {
public:
    std::vector<std::string> calls;
    std::optional<platform::async::Promise<void>> holdAcquire;
    std::optional<bool> coldState = true;

    QCoro::Task<void> prewarm(bool background, CancellationToken) override {
        calls.push_back(background ? "prewarm background" : "prewarm");
        co_return;
    }
    QCoro::Task<void> acquireWarmLease() override {
        calls.push_back("acquire");
        if (holdAcquire) co_await *holdAcquire;
    }
    QCoro::Task<void> releaseWarmLease() override {
        calls.push_back("release");
        co_return;
    }
    QCoro::Task<void> setVocabularyResourcesWanted(bool wanted) override {
        calls.push_back(wanted ? "vocabulary on" : "vocabulary off");
        co_return;
    }
    std::optional<bool> confirmedColdState() const override { return coldState; }
};

struct Fixture {
    FakeService service;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<TranscriptionWorkerLeaseCoordinator> coordinator;
    RecordingASRPrewarmConditions conditions{true, true, true};

    Fixture() {
        TranscriptionWorkerLeaseCoordinator::Configuration c;
        c.service = &service;
        c.recordingPrewarmDelay = 60;
        c.sleep = [clock = clock](double seconds, CancellationToken token) {
            return platform::async::sleepFor(std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                                             token, clock);
        };
        c.now = [clock = clock] { return std::chrono::duration<double>(clock->monotonic()).count(); };
        c.headroom = [] {
            TranscriptionComputeHeadroom::Snapshot s;
            s.memoryPressureState = Memory::normal;
            s.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
            return s;
        };
        coordinator = std::make_unique<TranscriptionWorkerLeaseCoordinator>(std::move(c));
    }
    void advance(double seconds) {
        clock->advance(std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        settle();
    }
    Running<Unit> acquire(Owner owner, bool vocabulary = false) {
        return Running<Unit>([this, owner, vocabulary](CancellationToken) -> QCoro::Task<Unit> {
            co_await coordinator->acquire(owner, vocabulary);
            co_return Unit{};
        });
    }
    void release(Owner owner) {
        Running<Unit>([this, owner](CancellationToken) -> QCoro::Task<Unit> {
            co_await coordinator->release(owner);
            co_return Unit{};
        });
        settle();
    }
    TranscriptionWorkerLeaseCoordinator::Conditions conditionsFunction() {
        return [this]() -> QCoro::Task<RecordingASRPrewarmConditions> { co_return conditions; };
    }
};

TEST(TranscriptionWorkerLeaseCoordinator, OwnerFormsAreCanonical) {
    const UUID id = *UUID::fromString("0b5e6a0c-1d2e-4f30-8a4b-5c6d7e8f9a0b");
    EXPECT_EQ(Owner::recordingPrewarm(id).rawValue, "recording-prewarm:0B5E6A0C-1D2E-4F30-8A4B-5C6D7E8F9A0B");
    EXPECT_EQ(Owner::rangeExecution("job", id).rawValue, "range-execution:job:0B5E6A0C-1D2E-4F30-8A4B-5C6D7E8F9A0B");
    EXPECT_EQ(Owner::finalTranscription(id, id).rawValue.rfind("final-transcription:0B5E", 0), 0u);
}

TEST(TranscriptionWorkerLeaseCoordinator, CountsHoldsAndTakesOneLeaseForAllOwners) {
    Fixture f;
    const Owner a{"recording:A"}, b{"range-execution:B"};
    f.acquire(a);
    f.acquire(a);
    f.acquire(b);
    settle();
    EXPECT_EQ(f.coordinator->retainCount(a), 2);
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"acquire"}));
    f.release(a);
    f.release(b);
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"acquire"}));
    f.release(a);
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"acquire", "release"}));
    f.release(a);  // never acquired any more: nothing
    EXPECT_EQ(f.service.calls.size(), 2u);
}

TEST(TranscriptionWorkerLeaseCoordinator, AnAcquireBeforeTheReleaseRunsKeepsTheLease) {
    Fixture f;
    const Owner a{"recording:A"}, b{"recording:B"};
    f.acquire(a);
    settle();
    Running<Unit> releasing([&](CancellationToken) -> QCoro::Task<Unit> {
        co_await f.coordinator->release(a);
        co_return Unit{};
    });
    f.acquire(b);  // before the release task has run past its yield
    settle();
    EXPECT_TRUE(releasing.done());
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"acquire", "acquire"}));
    EXPECT_TRUE(f.coordinator->hasOwners());
}

TEST(TranscriptionWorkerLeaseCoordinator, AnAcquireInBetweenLeavesOnlyTheNewestReleaseToRelease) {
    Fixture f;
    const Owner a{"recording:A"}, b{"recording:B"};
    f.acquire(a);
    settle();
    Running<Unit> first([&](CancellationToken) -> QCoro::Task<Unit> {
        co_await f.coordinator->release(a);
        co_return Unit{};
    });
    f.acquire(b);
    Running<Unit> second([&](CancellationToken) -> QCoro::Task<Unit> {
        co_await f.coordinator->release(b);
        co_return Unit{};
    });
    settle();
    EXPECT_TRUE(first.done() && second.done());
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"acquire", "acquire", "release"}));
}

TEST(TranscriptionWorkerLeaseCoordinator, LaterAcquirersJoinTheAcquisitionInFlight) {
    Fixture f;
    f.service.holdAcquire.emplace();
    auto first = f.acquire({"recording:A"});
    auto second = f.acquire({"recording:B"});
    settle();
    EXPECT_FALSE(first.done() || second.done());
    EXPECT_EQ(f.service.calls.size(), 1u);
    f.service.holdAcquire->continuation().resume();
    settle();
    EXPECT_TRUE(first.done() && second.done());
}

TEST(TranscriptionWorkerLeaseCoordinator, VocabularyGateHoldsFifteenSecondsAfterPressure) {
    Fixture f;
    auto snapshot = [](Memory memory) {
        TranscriptionComputeHeadroom::Snapshot s;
        s.memoryPressureState = memory;
        return s;
    };
    auto gate = [&](Memory memory, double now) {
        Running<bool> r([&, memory, now](CancellationToken) { return f.coordinator->updateVocabularyResources(snapshot(memory), now); });
        settle();
        return *r.value();
    };
    struct Step { Memory memory; double now; bool allowed; };
    const std::vector<Step> steps{{Memory::warning, 0, false}, {Memory::normal, 0, false}, {Memory::normal, 10, false},
                                  {Memory::normal, 15, true},  {Memory::urgent, 20, false}, {Memory::normal, 21, false},
                                  {Memory::unknown, 30, false}, {Memory::normal, 31, false}, {Memory::normal, 45, false},
                                  {Memory::normal, 46, true},   {Memory::unknown, 50, true}};
    for (const Step& s : steps) EXPECT_EQ(gate(s.memory, s.now), s.allowed) << s.now;
}

TEST(TranscriptionWorkerLeaseCoordinator, LastVocabularyOwnerTurnsResourcesOff) {
    Fixture f;
    f.acquire({"range-execution:V"}, true);
    f.acquire({"recording:plain"});
    settle();
    EXPECT_TRUE(f.coordinator->vocabularyResourcesWanted());
    f.release({"range-execution:V"});
    EXPECT_FALSE(f.coordinator->vocabularyResourcesWanted());
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"vocabulary on", "acquire", "vocabulary off"}));
}

TEST(TranscriptionWorkerLeaseCoordinator, ARecordingShorterThanTheDelayLoadsNothing) {
    Fixture f;
    const UUID id = UUID::random();
    f.coordinator->beginRecordingPrewarm(UUID::random(), id, f.conditionsFunction());
    f.advance(59);
    f.coordinator->endRecordingPrewarm(id, true);
    settle();
    EXPECT_FALSE(f.coordinator->currentRecordingPrewarm());
    f.advance(10);
    EXPECT_TRUE(f.service.calls.empty());
}

TEST(TranscriptionWorkerLeaseCoordinator, PrewarmIsAdoptedByTheFinalTranscriptionWithoutDroppingTheLease) {
    Fixture f;
    const UUID session = UUID::random(), id = UUID::random();
    f.coordinator->beginRecordingPrewarm(session, id, f.conditionsFunction());
    f.advance(60);
    EXPECT_TRUE(f.coordinator->recordingPrewarmHasLoad());
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"acquire", "prewarm background"}));
    EXPECT_EQ(f.coordinator->retainCount(Owner::recordingPrewarm(id)), 1);
    f.coordinator->endRecordingPrewarm(id, true);
    f.advance(5);
    EXPECT_EQ(f.coordinator->currentRecordingPrewarm(), id) << "waiting for a hand-off";

    const Owner final = Owner::finalTranscription(session, UUID::random());
    Running<Unit> finalising([&](CancellationToken token) -> QCoro::Task<Unit> {
        auto handoff = co_await f.coordinator->acquire(final, false, std::nullopt, true);
        if (handoff) co_await handoff->wait(token);
        co_return Unit{};
    });
    settle();
    ASSERT_TRUE(finalising.done());
    EXPECT_FALSE(f.coordinator->currentRecordingPrewarm());
    EXPECT_EQ(f.coordinator->retainCount(Owner::recordingPrewarm(id)), 0);
    EXPECT_EQ(f.coordinator->retainCount(final), 1);
    EXPECT_EQ(f.service.calls, (std::vector<std::string>{"acquire", "prewarm background"})) << "the lease never dropped";
    f.release(final);
    EXPECT_EQ(f.service.calls.back(), "release");
}

TEST(TranscriptionWorkerLeaseCoordinator, UnclaimedHandoffEndsAfterItsWindow) {
    Fixture f;
    const UUID id = UUID::random();
    f.coordinator->beginRecordingPrewarm(UUID::random(), id, f.conditionsFunction());
    f.advance(60);
    f.coordinator->endRecordingPrewarm(id, true);
    for (int i = 0; i < 119; ++i) f.advance(1);
    EXPECT_EQ(f.coordinator->currentRecordingPrewarm(), id);
    f.advance(1);
    f.advance(1);
    EXPECT_FALSE(f.coordinator->currentRecordingPrewarm());
    EXPECT_FALSE(f.coordinator->hasOwners());
    EXPECT_EQ(f.service.calls.back(), "release");
}

TEST(TranscriptionWorkerLeaseCoordinator, PrewarmNeverStartsWhileAnOwnerIsCountedAndEndsWhenUnfit) {
    Fixture f;
    f.acquire({"recording:other"});
    const UUID id = UUID::random();
    f.coordinator->beginRecordingPrewarm(UUID::random(), id, f.conditionsFunction());
    f.advance(65);
    EXPECT_FALSE(f.coordinator->recordingPrewarmHasLoad());
    f.release({"recording:other"});
    f.advance(1);
    EXPECT_TRUE(f.coordinator->recordingPrewarmHasLoad());
    f.conditions.canRetain = false;  // memory pressure left normal
    f.advance(1);
    EXPECT_FALSE(f.coordinator->currentRecordingPrewarm());
    EXPECT_FALSE(f.coordinator->hasOwners());
    EXPECT_EQ(f.service.calls.back(), "release");
}

TEST(TranscriptionWorkerLeaseCoordinator, OffloadStatusAndIdleRelease) {
    Fixture f;
    auto status = [&] {
        Running<ParakeetModelOffloadStatus> r([&](CancellationToken) { return f.coordinator->modelOffloadStatus(); });
        settle();
        return *r.value();
    };
    EXPECT_EQ(status(), ParakeetModelOffloadStatus::modelUnloaded);
    f.service.coldState = false;
    EXPECT_EQ(status(), ParakeetModelOffloadStatus::workerAbsent);
    f.service.coldState.reset();
    EXPECT_EQ(status(), ParakeetModelOffloadStatus::unconfirmed);
    f.service.coldState = true;
    f.acquire({"recording:A"});
    settle();
    EXPECT_EQ(status(), ParakeetModelOffloadStatus::unconfirmed);
    Running<bool> busy([&](CancellationToken) { return f.coordinator->releaseIdleWarmLease(); });
    settle();
    EXPECT_FALSE(*busy.value());
    f.release({"recording:A"});
    Running<bool> idle([&](CancellationToken) { return f.coordinator->releaseIdleWarmLease(); });
    settle();
    EXPECT_TRUE(*idle.value());
}

}  // namespace

#include "speech/transcription_service/xpc_transcription_service.h"

namespace {

TEST(XPCParakeetTranscriptionService, PredictionDeadlineFollowsTheUncompactedDuration) {
    struct Case { int64_t samples; double rate; double deadline; };
    for (const Case& c : std::vector<Case>{{160000, 16000, 60}, {3840000, 16000, 120}, {14400000, 16000, 360},
                                           {16000, 0, 60}, {0, 16000, 60}}) {
        EXPECT_EQ(velnor::XPCParakeetTranscriptionService::predictionDeadline(c.samples, c.rate), c.deadline) << c.samples;
    }
}

}  // namespace

#include "platform/audio/audio_file.h"
#include "speech/durable/audio_canonicalizer.h"
#include "tests/support/test_env.h"

namespace {

std::string writeSilence(const std::string& name, double rate, int64_t frames) {
    const std::string path = velnor::test::makeTempDir("whole-file") + "/" + name;
    auto writer = platform::audio::CAFFileWriter::create(path, rate, 1);
    std::vector<int16_t> block(8000, 0);
    for (int64_t left = frames; left > 0; left -= static_cast<int64_t>(block.size()))
        writer->write(block.data(), static_cast<uint32_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size()))));
    writer->close();
    return path;
}

TEST(XPCParakeetTranscriptionService, WholeFileLimitsAndEmptyFiles) {
    using Service = velnor::XPCParakeetTranscriptionService;
    // Exactly 600 s at 8 kHz is accepted and comes back at the canonical rate.
    auto samples = Service::readWholeFile(writeSilence("ten-minutes.caf", 8000, 600 * 8000));
    EXPECT_EQ(samples.sampleRate, 16000);
    EXPECT_NEAR(static_cast<double>(samples.samples.size()), 600.0 * 16000, 16);
    try {
        Service::readWholeFile(writeSilence("too-long.caf", 8000, 600 * 8000 + 80));
        ADD_FAILURE() << "a file over ten minutes must be refused";
    } catch (const velnor::ParakeetWholeFileInputError& e) {
        EXPECT_EQ(e.maximumDurationSeconds(), 600);
        EXPECT_STREQ(e.what(), "This recording is too long for a single transcription request. A single request supports up "
                               "to 10 minutes. Record a shorter dictation and try again.");
    }
    try {
        Service::readWholeFile(writeSilence("empty.caf", 16000, 0));
        ADD_FAILURE() << "an empty file must be refused";
    } catch (const velnor::TranscriptionServiceError& e) {
        EXPECT_EQ(e.message(), "The recorded audio file could not be found.");
    }
}

}  // namespace

#include "platform/async/testing.h"
#include "speech/durable/silence_compaction.h"

namespace {

TEST(XPCParakeetTranscriptionService, RequestsThatNeverReachTheWorker) {
    // No client, admission or permit: neither may be touched.
    velnor::XPCParakeetTranscriptionService service({});
    velnor::ParakeetTranscriptionExecutionIdentity identity;
    auto empty = platform::async::test::runToCompletion(
        service.transcribe(velnor::TranscriptionAudioSamples{{}, 16000, std::nullopt}, velnor::TranscriptSpeaker::therapist,
                           velnor::AudioTrackKind::mic, true, velnor::TranscriptionRangeMicEnergyPolicy::disabled, identity));
    EXPECT_TRUE(empty.segments.empty() && empty.tokens.empty());

    identity.silenceCompactionPolicy = velnor::SilenceCompactionPolicy::sixSecondsV1;

    try {
        platform::async::test::runToCompletion(service.transcribe(
            velnor::TranscriptionAudioSamples{std::vector<float>(48000, 0.1f), 48000, std::nullopt}, velnor::TranscriptSpeaker::therapist,
            velnor::AudioTrackKind::mic, true, velnor::TranscriptionRangeMicEnergyPolicy::disabled, identity));
        ADD_FAILURE() << "compaction needs 16 kHz audio";
    } catch (const velnor::SilenceCompactionError& e) {
        EXPECT_EQ(e.kind(), velnor::SilenceCompactionError::Kind::invalidAudio);
    }
}

}  // namespace
