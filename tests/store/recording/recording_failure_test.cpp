// A running capture that fails: reports of another capture are dropped,
// otherwise the session ends as failed with what was recorded kept.

#include "capture/recording/recording_segments.h"
#include "store/recording/recording_failure.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

class CaptureFailure : public RecordingFixture {
protected:
    UUID recordingSession() {
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
        EXPECT_TRUE(driver->isRecording());
        clock->advance(std::chrono::seconds(3));
        return id;
    }
    RecordingCoordinatorFailure report(std::string message = "The microphone disappeared.") const {
        return RecordingCoordinatorFailure{std::move(message), driver->generation.value_or(UUID()), std::nullopt};
    }
    void handle(RecordingCoordinatorFailure failure) {
        platform::async::test::runToCompletion(handleRecordingCoordinatorFailure(*store, std::move(failure)));
    }
    size_t stops() const { return size_t(std::count(driver->steps.begin(), driver->steps.end(), "stop")); }
    void expectSettled() {
        EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
        EXPECT_TRUE(store->recordingControl().captureShutdownRequestedSessionIDs.empty());
        EXPECT_TRUE(store->recordingControl().activeRecordingFailureSessionIDs.empty());
    }
};

TEST_F(CaptureFailure, AFailedCaptureEndsTheSessionKeepingItsAudio) {
    const UUID id = recordingSession();
    const auto recorded = trackFiles(id);
    handle(report());

    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(stops(), 1u);
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "transcription_failed");
    EXPECT_EQ(session->transcriptionErrorMessage, "The microphone disappeared.");
    EXPECT_EQ(session->durationSeconds, 3);
    EXPECT_TRUE(session->endedAt.has_value());
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].endedAt.has_value());
    EXPECT_EQ(trackFiles(id), recorded);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Failed");
    EXPECT_EQ(store->activeErrorAlert()->message, "The microphone disappeared.");
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{id, store->activeErrorAlert()->id}));
    ASSERT_TRUE(sent(sessionEvents->events, "transcription_failed"));
    EXPECT_EQ(sessionEvents->events.back().second,
              (AnalyticsProperties{{"failure_stage", "capture_integrity"},
                                   {"error_category", "other"},
                                   {"session_mode", "in_person"}}));
    EXPECT_TRUE(std::count(speech->calls.begin(), speech->calls.end(), "cancel:discard"));
}

TEST_F(CaptureFailure, WriteProblemsNameTheUnreadableAudio) {
    const UUID id = recordingSession();
    auto stop = usableStop();
    stop.microphoneWriteDiagnostics.droppedWriteBufferCount = 2;
    driver->stopMetadata = stop;
    handle(report());
    const auto message = storedSession(id)->transcriptionErrorMessage.value_or("");
    EXPECT_EQ(message.rfind("Velnor could not save readable session audio", 0), 0u) << message;
    EXPECT_EQ(sessionEvents->events.back().second.at("error_category"), "audio_unavailable");
    EXPECT_EQ(sessionEvents->events.back().second.count("audio_failure_reason"), 1u);
}

// Reports that do not describe the running capture change nothing.
TEST_F(CaptureFailure, ReportsOfAnotherCaptureAreDropped) {
    struct Case {
        const char* name;
        std::function<void(SessionStore&, RecordingCoordinatorFailure&, const UUID&)> arrange;
    };
    const std::vector<Case> cases = {
        {"an earlier capture generation",
         [](SessionStore&, RecordingCoordinatorFailure& failure, const UUID&) {
             failure.captureGeneration = UUID::random();
         }},
        {"a stop in progress",
         [](SessionStore& store, RecordingCoordinatorFailure&, const UUID& id) {
             store.recordingControl().stoppingSessionID = id;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = recordingSession();
        auto failure = report();
        c.arrange(*store, failure, id);
        handle(failure);
        EXPECT_TRUE(driver->isRecording());
        EXPECT_EQ(storedSession(id)->stateRaw, "recording");
        EXPECT_FALSE(store->activeErrorAlert().has_value());
        store->recordingControl().stoppingSessionID.reset();
        platform::async::test::runToCompletion(store->recording().stopSession(id));
    }
}

TEST_F(CaptureFailure, TwoReportsFailTheSessionOnce) {
    const UUID id = recordingSession();
    auto held = driver->holdStop = hold();
    auto first = handleRecordingCoordinatorFailure(*store, report());
    runUntil([&] { return stops() == 1; }, "the driver stop");
    auto second = handleRecordingCoordinatorFailure(*store, report());
    release(held);
    platform::async::test::waitFor(first);
    platform::async::test::waitFor(second);
    EXPECT_EQ(stops(), 1u);
    EXPECT_EQ(storedSession(id)->stateRaw, "transcription_failed");
    EXPECT_EQ(std::count_if(sessionEvents->events.begin(), sessionEvents->events.end(),
                            [](const auto& e) { return e.first == "transcription_failed"; }),
              1);
    expectSettled();
}

TEST_F(CaptureFailure, AStallIsAFailureOfItsCaptureThatRestartsIt) {
    const UUID id = recordingSession();
    MicrophoneCaptureInterruption stall;
    platform::async::test::runToCompletion(handleMicrophoneCaptureStall(*store, stall));
    EXPECT_TRUE(driver->isRecording()) << "a stall without a capture generation is ignored";
    EXPECT_EQ(stops(), 0u);

    const auto stalled = driver->generation;
    stall.captureGeneration = stalled;
    platform::async::test::runToCompletion(handleMicrophoneCaptureStall(*store, stall));
    EXPECT_EQ(stops(), 1u);
    EXPECT_TRUE(driver->isRecording());
    EXPECT_NE(driver->generation, stalled);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

TEST_F(CaptureFailure, AFormatChangeOfAnEarlierCaptureIsIgnored) {
    const UUID id = recordingSession();
    MicrophoneRouteRecoveryRequest request;
    request.captureGeneration = UUID::random();
    platform::async::test::runToCompletion(handleMicrophoneRouteRecoveryRequest(*store, request));
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(stops(), 0u);
    request.captureGeneration = *driver->generation;
    platform::async::test::runToCompletion(handleMicrophoneRouteRecoveryRequest(*store, request));
    EXPECT_EQ(stops(), 1u) << "the capture of the changed format is restarted";
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

}  // namespace
}  // namespace velnor::test

namespace velnor::test {
namespace {

TEST_F(CaptureFailure, TheDriversReportsReachTheStore) {
    const UUID id = recordingSession();
    driver->handlerSet.recordingDidFail(report("The input device was removed."));
    EXPECT_TRUE(driver->isRecording()) << "the driver's callback returns at once";
    runUntil([&] { return !store->activeSessionCaptureTransition() && !driver->isRecording() &&
                          storedSession(id)->stateRaw == "transcription_failed"; },
             "the failed session");
    EXPECT_EQ(storedSession(id)->transcriptionErrorMessage, "The input device was removed.");
}

}  // namespace
}  // namespace velnor::test
