// The dictation level meter, the end of a capture after a problem and the
// clearing of the active dictation.

#include "capture/driver/capture_health_telemetry.h"
#include "store/dictation_meter_state.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

using CaptureSupport = DictationFixture;

TEST(DictationMeterLevelSmoothing, Steps) {
    struct Case {
        double previous, level, expected;
    };
    const Case cases[] = {
        {0, 0.01, 0},             // silence stays at zero
        {0.015, 0.0, 0},          // at the floor, silence is zero at once
        {0, 1.5, 0.45},           // above one aims at one
        {0, 0.5, 0.225},          // rising: 0.45
        {0.5, 0.1, 0.44},         // falling: 0.15
        {0.016, 0.0, 0},          // a result below the floor is zero
        {0.2, 0.001, 0.17},       // below the floor aims at zero
    };
    for (const auto& c : cases) EXPECT_NEAR(dictationMeterLevelSmoothing(c.previous, c.level), c.expected, 1e-9);
}

TEST_F(CaptureSupport, TheMicrophoneIsPreparedAndTheToolbarPreviewLetsGoOnlyForAnAuthoritativeStart) {
    struct Case {
        std::string name;
        RecordingCapturePipeline pipeline;
        bool authoritative;
        bool permitted;
        bool microphonePresent;
        std::string outcome;  // "true", "false" or the error text
        int reconciliations;
    };
    const Case cases[] = {
        {"ready", RecordingCapturePipeline::legacy, true, true, true, "true", 1},
        {"authority lost", RecordingCapturePipeline::legacy, false, true, true, "false", 0},
        {"permission denied", RecordingCapturePipeline::legacy, true, false, true,
         "Microphone access is required before a session can start.", 0},
        {"no microphone", RecordingCapturePipeline::legacy, true, true, false, "No microphone is currently available.",
         0},
        {"system-managed skips the availability check", RecordingCapturePipeline::appleManagedPCM, true, true, false,
         "true", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID sessionID = seedSession("complete");
        auto token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::captureStartup, sessionID);
        ASSERT_TRUE(token);
        permissions->microphoneRefusal =
            c.permitted ? nullptr
                        : std::make_exception_ptr(capture::RecordingStartError(
                              capture::RecordingStartError::Kind::microphonePermissionDenied));
        permissions->microphonePresent = c.microphonePresent;
        factory->meters->reconciliations = 0;
        std::string outcome;
        try {
            auto ready = area().prepareDictationMicrophone(sessionID, c.authoritative ? *token : UUID::random(),
                                                           c.pipeline);
            outcome = platform::async::test::waitFor(ready) ? "true" : "false";
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(factory->meters->reconciliations, c.reconciliations);
        store->recording().endCaptureTransition(*token);
    }
}

TEST_F(CaptureSupport, TheMeterMovesOnlyWhileListening) {
    auto& meter = store->dictationMeterState();
    store->handleDictationLevel(1.0);
    EXPECT_EQ(meter.level(), 0);
    EXPECT_NEAR(store->dictation().smoothedDictationLevel, 0.45, 1e-9);

    showListening(UUID::random(), UUID::random());
    store->handleDictationLevel(1.5);
    EXPECT_NEAR(meter.level(), 0.45 + 0.45 * 0.55, 1e-9);
    for (int i = 0; i < 60; ++i) store->handleDictationLevel(0.001);
    EXPECT_EQ(meter.level(), 0);
}

TEST_F(CaptureSupport, AWriteFailureWhileListeningFailsTheDictationWithoutAlert) {
    const UUID sessionID = seedSession("complete");
    auto d = seedDictation(sessionID, {.state = "capturing"});
    showListening(sessionID, d.id);
    store->dictationSleepPreventer().beginActivity();
    store->dictation().sessionDictationSleepObserver = std::make_shared<int>(1);

    factory->dictation->writeFailure(RecordingCaptureFailure{});
    factory->dictation->formatChange();  // the second problem finds the status moved on
    runUntil([&] { return area().tasksFinished(); }, "the failure");

    auto stored = storedDictation(sessionID);
    EXPECT_EQ(stored->stateRaw, "failed");
    EXPECT_EQ(stored->failureMessage, "Velnor could not continue saving dictation audio.");
    EXPECT_FALSE(stored->audioIntegrityFailureMessage.has_value());
    EXPECT_FALSE(store->dictationSleepPreventer().isActive());
    EXPECT_EQ(transcription->calls, std::vector<std::string>{"cancel:keep"});
    EXPECT_FALSE(store->dictation().activeSessionDictationID.has_value());
    EXPECT_FALSE(store->dictation().sessionDictationSleepObserver);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    EXPECT_EQ(count(sessionEvents->events, "transcription_failed"), 1);
}

TEST_F(CaptureSupport, AProblemAfterTheUserStoppedChangesNothing) {
    const UUID sessionID = seedSession("complete");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    store->dictation().activeSessionDictationID = d.id;
    store->setTranscriptDictation({sessionID, ContextDictationStatus::transcribing, 0});
    run(area().failSessionDictationCapture("The microphone changed during dictation."));
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "transcribing");
    EXPECT_EQ(store->transcriptDictation().status, ContextDictationStatus::transcribing);
    EXPECT_TRUE(transcription->calls.empty());
}

TEST_F(CaptureSupport, SleepEndsTheDictationAndDoesNothingOnceTheStoreIsGone) {
    const UUID sessionID = seedSession("complete");
    auto d = seedDictation(sessionID, {.state = "capturing"});
    showListening(sessionID, d.id);
    area().handleSystemSleepDuringDictation();
    runUntil([&] { return area().tasksFinished(); }, "the failure");
    EXPECT_EQ(storedDictation(sessionID)->failureMessage, "The Mac went to sleep during dictation.");
}

TEST_F(CaptureSupport, ASleepNoticeAfterTheStoreWasReleasedDoesNothing) {
    const UUID sessionID = seedSession("complete");
    auto d = seedDictation(sessionID, {.state = "capturing"});
    showListening(sessionID, d.id);
    area().handleSystemSleepDuringDictation();
    store.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "capturing");
    EXPECT_TRUE(transcription->calls.empty());
}

TEST_F(CaptureSupport, ADeviceChangeSamplesTheRoutesOfEveryRunningCaptureWithAHealthRecord) {
    std::vector<std::shared_ptr<capture::CaptureHealthTelemetry>> sampled;
    customize = [base = customize, &sampled](SessionStoreDependencies& d) {
        base(d);
        d.requestCaptureRouteSample = [&sampled](const std::shared_ptr<capture::CaptureHealthTelemetry>& record) {
            sampled.push_back(record);
        };
    };
    store = makeStore(container);
    auto health = [] {
        return std::make_shared<capture::CaptureHealthTelemetry>(AnalyticsProperties{}, true, false, [] { return 0.0; });
    };
    struct Case {
        std::string name;
        bool sessionRecords, systemManagedDictation;
    };
    const Case cases[] = {
        {"nothing running", false, false},
        {"a legacy dictation has no record", false, false},
        {"a system-managed dictation", false, true},
        {"a recording and a system-managed dictation", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sampled.clear();
        driver->captureHealth = c.sessionRecords ? health() : nullptr;
        factory->dictation->captureHealth = c.systemManagedDictation ? health() : nullptr;
        factory->observer->onChange();
        std::vector<std::shared_ptr<capture::CaptureHealthTelemetry>> expected;
        if (driver->captureHealth) expected.push_back(driver->captureHealth);
        if (factory->dictation->captureHealth) expected.push_back(factory->dictation->captureHealth);
        EXPECT_EQ(sampled, expected);
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

TEST_F(CaptureSupport, ClearingKeepsASessionPrewarmAndIsHarmlessTwice) {
    const UUID sessionID = UUID::random();
    store->dictation().recordingPrewarmCapture = RecordingPrewarmCapture{UUID::random(), sessionID,
                                                                         RecordingPrewarmSource::session()};
    showListening(sessionID, UUID::random());
    store->dictationMeterState().setLevel(0.5);
    area().clearActiveDictationState();
    area().clearActiveDictationState();
    EXPECT_TRUE(store->dictation().recordingPrewarmCapture.has_value());
    EXPECT_EQ(store->transcriptDictation(), ContextDictationPresentation{});
    EXPECT_EQ(store->dictationMeterState().level(), 0);

    store->dictation().recordingPrewarmCapture = RecordingPrewarmCapture{
        UUID::random(), sessionID, RecordingPrewarmSource::dictation(UUID::random())};
    area().clearActiveDictationState();
    EXPECT_FALSE(store->dictation().recordingPrewarmCapture.has_value());
}

}  // namespace
}  // namespace velnor::test
