// Starting and stopping a session dictation through the store, with the
// dictation driver and local transcription as doubles.

#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

// The session-prep settlement each capture start performs, logged.
class SessionPrepSettlements : public SessionPrepArea {
public:
    std::vector<std::pair<UUID, bool>> settled;
    std::exception_ptr error;
    void saveSessionPrepOutcome(SessionRecord& session, bool captureBegins) override {
        settled.emplace_back(session.id, captureBegins);
        if (error) std::rethrow_exception(error);
    }
};

class DictationStartStop : public DictationFixture {
protected:
    void SetUp() override {
        areas.sessionPrep = prep;
        DictationFixture::SetUp();
    }
    std::shared_ptr<SessionPrepSettlements> prep = std::make_shared<SessionPrepSettlements>();

    FakeDictationDriver& dictationDriver() { return *factory->dictation; }

    void start(const UUID& sessionID) { run(area().startSessionDictation(sessionID)); }
    void stop(const UUID& sessionID) { run(area().stopSessionDictation(sessionID)); }

    bool idle() const {
        return store->transcriptDictation() == ContextDictationPresentation{} &&
               !store->dictation().activeSessionDictationID && !store->recording().gate().activeTransition;
    }
};

TEST_F(DictationStartStop, ADictationRecordsThenIsTranscribedIntoTheSession) {
    const UUID sessionID = seedSession("complete");
    start(sessionID);

    auto record = storedDictation(sessionID);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->stateRaw, "capturing");
    EXPECT_EQ(record->previousSessionStateRaw, "complete");
    EXPECT_EQ(store->transcriptDictation(),
              (ContextDictationPresentation{sessionID, ContextDictationStatus::listening, 0}));
    EXPECT_EQ(store->selectedSessionID(), sessionID);
    EXPECT_EQ(store->selectedTab(), DetailTab::transcript);
    EXPECT_EQ(sessionEvents->diagnosticLedgerRemovals, std::vector<UUID>{sessionID});
    EXPECT_TRUE(std::filesystem::is_directory(dictationFolder(*record)));
    EXPECT_EQ(store->dictation().transcriptDictationAudioPath, dictationFolder(*record) + "/microphone.caf");
    EXPECT_EQ(dictationDriver().captureCalls, (std::vector<std::string>{"start", "verify"}));
    EXPECT_TRUE(store->dictationSleepPreventer().isActive());
    EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
    EXPECT_TRUE(store->hasActiveCaptureWork());
    EXPECT_EQ(last(telemetry->events, "dictation_capture_startup_result")->at("dictation_startup_outcome"), "ready");
    EXPECT_EQ(last(sessionEvents->events, "recording_started")->at("capture_profile"), "microphone_only");
    EXPECT_EQ(transcription->calls, std::vector<std::string>{"begin"});

    dictationDriver().committedSeconds = 75.4;
    stop(sessionID);
    EXPECT_EQ(dictationDriver().captureCalls.back(), "stop");
    EXPECT_FALSE(store->dictationSleepPreventer().isActive());
    EXPECT_EQ(last(sessionEvents->events, "recording_stopped")->at("duration_bucket"), "1_5m");
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(*record));
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "processing_note");
    EXPECT_TRUE(idle());
    EXPECT_FALSE(store->hasActiveCaptureWork());
}

TEST_F(DictationStartStop, AStartReportsItsAttemptAndItsStartUpAndSettlesTheSessionPrep) {
    const UUID sessionID = seedSession("complete");
    start(sessionID);

    ASSERT_FALSE(telemetry->events.empty());
    EXPECT_EQ(telemetry->events.front().first, "recording_capture_attempted");
    const auto& attempt = telemetry->events.front().second;
    EXPECT_EQ(attempt.at("session_mode"), "dictated");
    EXPECT_EQ(attempt.at("capture_pipeline"), "legacy");
    EXPECT_NE(attempt.at("session_correlation_id"), sessionID.uuidString()) << "pseudonymous";
    const auto* startup = last(telemetry->events, "recording_capture_startup_result");
    ASSERT_NE(startup, nullptr);
    EXPECT_EQ(startup->at("ch_start_outcome"), "ready");
    EXPECT_EQ(startup->at("ch_start_operation"), "dictation");
    EXPECT_EQ(count(telemetry->events, "recording_capture_startup_result"), 1);
    // The driver had the diagnostics for the start only.
    EXPECT_EQ(dictationDriver().startupDiagnostics, nullptr);
    EXPECT_EQ(dictationDriver().startupDiagnosticsSets, 2);
    EXPECT_EQ(prep->settled, (std::vector<std::pair<UUID, bool>>{{sessionID, true}}));
    stop(sessionID);
}

TEST_F(DictationStartStop, FailedStartsReportTheirStartUpOnce) {
    auto expectOneStartUp = [&](const std::string& outcome, const std::string& reason) {
        EXPECT_EQ(count(telemetry->events, "recording_capture_attempted"), 1);
        ASSERT_EQ(count(telemetry->events, "recording_capture_startup_result"), 1);
        const auto& p = *last(telemetry->events, "recording_capture_startup_result");
        EXPECT_EQ(p.at("ch_start_outcome"), outcome);
        EXPECT_EQ(p.at("ch_start_reason"), reason);
        EXPECT_EQ(dictationDriver().startupDiagnostics, nullptr);
        EXPECT_TRUE(idle());
        telemetry->events.clear();
    };
    {
        SCOPED_TRACE("no frames");
        dictationDriver().verification = {DictationFrameVerification::Outcome::noFrames, std::nullopt};
        start(seedSession("complete"));
        expectOneStartUp("failed", "unknown");
        dictationDriver().verification = {DictationFrameVerification::Outcome::stable, std::nullopt};
    }
    {
        SCOPED_TRACE("too little storage");
        capacity = 10;
        start(seedSession("complete"));
        expectOneStartUp("failed", "storage_unavailable");
        capacity = 5'000'000'000;
    }
    {
        SCOPED_TRACE("superseded by quitting");
        dictationDriver().holdStart = hold();
        auto starting = area().startSessionDictation(seedSession("complete"));
        runUntil([&] { return !dictationDriver().captureCalls.empty(); }, "the recorder start");
        store->recording().requestApplicationTermination();
        release(dictationDriver().holdStart);
        platform::async::test::waitFor(starting);
        expectOneStartUp("cancelled", "cancelled");
    }
}

TEST_F(DictationStartStop, ASessionPrepThatCannotBeSettledFailsTheStartBeforeTheMicrophoneOpens) {
    const UUID sessionID = seedSession("complete");
    prep->error = std::make_exception_ptr(Error("The session prep could not be saved."));
    start(sessionID);
    EXPECT_EQ(storedDictation(sessionID), nullptr) << "the record is rolled back with the settlement";
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_TRUE(dictationDriver().captureCalls.empty());
    EXPECT_EQ(store->transientErrorMessage(), "The session prep could not be saved.");
    EXPECT_TRUE(idle());
}

TEST_F(DictationStartStop, RefusalsWhileOtherCaptureWorkOrASavedDictationExists) {
    const UUID sessionID = seedSession("complete");
    store->setTranscriptDictation({UUID::random(), ContextDictationStatus::listening, 0});
    start(sessionID);
    EXPECT_TRUE(dictationDriver().captureCalls.empty());
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    store->setTranscriptDictation({});

    store->dictation().processingDictations[sessionID] = UUID::random();
    start(sessionID);
    EXPECT_EQ(store->transientErrorMessage(),
              "This session’s saved dictation is still processing. You can record another session meanwhile.");
    store->dictation().processingDictations.clear();

    seedDictation(sessionID, {.state = "expired"});
    start(sessionID);
    EXPECT_EQ(store->transientErrorMessage(), "Recover or discard the saved dictation before starting another one.");
    EXPECT_TRUE(dictationDriver().captureCalls.empty());
}

TEST_F(DictationStartStop, FreeStorageThreshold) {
    struct Case {
        std::optional<int64_t> capacity;
        bool starts;
    };
    for (const auto& c : {Case{999'999'999, false}, Case{1'000'000'000, true}, Case{std::nullopt, true}}) {
        SCOPED_TRACE(c.capacity.value_or(-1));
        const UUID sessionID = seedSession("complete");
        capacity = c.capacity;
        start(sessionID);
        EXPECT_EQ(store->transcriptDictation().status == ContextDictationStatus::listening, c.starts);
        EXPECT_EQ(storedDictation(sessionID) != nullptr, c.starts);
        if (c.starts) stop(sessionID);
        EXPECT_TRUE(idle());
    }
}

TEST_F(DictationStartStop, AFailedVerificationFailsTheDictationAndStopsTheMicrophone) {
    using Outcome = DictationFrameVerification::Outcome;
    struct Case {
        Outcome outcome;
        std::string reason;
        std::string message;
    };
    const Case cases[] = {
        {Outcome::noFrames, "no_input_frames",
         "Velnor did not receive microphone audio. Choose a microphone and try again."},
        {Outcome::noCommittedFileFrames, "no_committed_frames",
         "Velnor received microphone audio but could not save the recording. Check available storage and try again."},
        {Outcome::unstable, "unstable_timeline",
         "The microphone delivered unstable audio timing. Reconnect it or choose another microphone and try again."},
        {Outcome::formatChanged, "input_format_changed",
         "The microphone changed audio format while dictation was starting. Choose a microphone and try again."},
        {Outcome::fileWriteFailed, "file_write_failed",
         "Velnor could not save complete dictation audio. Check available storage and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const UUID sessionID = seedSession("complete");
        dictationDriver().verification = {c.outcome, std::nullopt};
        dictationDriver().captureCalls.clear();
        start(sessionID);
        EXPECT_EQ(dictationDriver().captureCalls, (std::vector<std::string>{"start", "verify", "stop"}));
        EXPECT_FALSE(dictationDriver().capturing);
        auto record = storedDictation(sessionID);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->stateRaw, "failed");
        EXPECT_EQ(record->failureMessage, c.message);
        const auto& p = *last(telemetry->events, "dictation_capture_startup_result");
        EXPECT_EQ(p.at("dictation_startup_reason"), c.reason);
        EXPECT_EQ(p.at("dictation_startup_stage"), "audio_readiness");
        EXPECT_EQ(p.at("dictation_startup_outcome"), "failed");
        EXPECT_FALSE(store->dictationSleepPreventer().isActive());
        EXPECT_TRUE(idle());
        EXPECT_TRUE(store->activeErrorAlert().has_value());
        store->setActiveErrorAlert(std::nullopt);
    }
}

TEST_F(DictationStartStop, AStopDuringStartUpTakesTheDictationOver) {
    const UUID sessionID = seedSession("complete");
    dictationDriver().holdVerify = hold();
    auto starting = area().startSessionDictation(sessionID);
    runUntil([&] { return dictationDriver().captureCalls.size() == 2; }, "the verification");
    auto stopping = area().stopSessionDictation(sessionID);
    release(dictationDriver().holdVerify);
    platform::async::test::waitFor(starting);
    platform::async::test::waitFor(stopping);

    EXPECT_EQ(last(telemetry->events, "dictation_capture_startup_result")->at("dictation_startup_outcome"),
              "cancelled");
    EXPECT_EQ(storedDictation(sessionID), nullptr);  // transcribed and purged
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "processing_note");
    EXPECT_FALSE(dictationDriver().capturing);
    EXPECT_TRUE(idle());
}

TEST_F(DictationStartStop, AStartSupersededWhileTheRecorderOpensStopsIt) {
    const UUID sessionID = seedSession("complete");
    dictationDriver().holdStart = hold();
    auto starting = area().startSessionDictation(sessionID);
    runUntil([&] { return !dictationDriver().captureCalls.empty(); }, "the recorder start");
    // Quitting takes the gate's authority away from the start.
    store->recording().requestApplicationTermination();
    release(dictationDriver().holdStart);
    platform::async::test::waitFor(starting);

    EXPECT_EQ(dictationDriver().captureCalls, (std::vector<std::string>{"start", "verify", "stop"}));
    EXPECT_FALSE(dictationDriver().capturing);
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");
    EXPECT_EQ(last(telemetry->events, "dictation_capture_startup_result")->at("dictation_startup_reason"),
              "capture_superseded");
    EXPECT_TRUE(idle());
}

TEST_F(DictationStartStop, ARecorderThatCannotStartFailsTheStart) {
    const UUID sessionID = seedSession("complete");
    dictationDriver().startError = std::make_exception_ptr(Error("Dictation capture is still active."));
    start(sessionID);
    EXPECT_EQ(storedDictation(sessionID)->failureMessage, "Dictation capture is still active.");
    EXPECT_EQ(last(telemetry->events, "dictation_capture_startup_result")->at("dictation_startup_stage"),
              "recorder_start");
    EXPECT_EQ(dictationDriver().captureCalls.back(), "stop");
    EXPECT_TRUE(idle());
}

TEST_F(DictationStartStop, OnlyASystemManagedPipelinePrewarms) {
    for (auto pipeline : {RecordingCapturePipeline::legacy, RecordingCapturePipeline::appleManagedPCM}) {
        const UUID sessionID = seedSession("complete");
        driver->pipeline = pipeline;
        speech->calls.clear();
        start(sessionID);
        const bool prewarmed =
            std::count(speech->calls.begin(), speech->calls.end(), std::string("prewarm:begin")) == 1;
        EXPECT_EQ(prewarmed, pipeline != RecordingCapturePipeline::legacy);
        const auto prewarm = store->dictation().recordingPrewarmCapture;
        speech->handedOffCancels.clear();
        stop(sessionID);
        platform::async::test::drainEvents();
        EXPECT_FALSE(store->dictation().recordingPrewarmCapture.has_value());
        // The handed-off prewarm is cancelled after the transcription, if the coordinator still holds it so.
        const auto expected = prewarm ? std::vector<std::pair<UUID, UUID>>{{prewarm->id, sessionID}}
                                      : std::vector<std::pair<UUID, UUID>>{};
        EXPECT_EQ(speech->handedOffCancels, expected);
    }
}

TEST_F(DictationStartStop, AStopForAnotherSessionOrASecondStopDoesNothing) {
    const UUID sessionID = seedSession("complete");
    start(sessionID);
    stop(UUID::random());
    EXPECT_EQ(store->transcriptDictation().status, ContextDictationStatus::listening);
    stop(sessionID);
    const auto calls = dictationDriver().captureCalls;
    stop(sessionID);
    EXPECT_EQ(dictationDriver().captureCalls, calls);
}

TEST_F(DictationStartStop, MicrophoneRoute) {
    auto fourCC = [](const char* s) {
        return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
               uint32_t(uint8_t(s[3]));
    };
    struct Case {
        uint32_t transport;
        bool headset;
        std::string label;
    };
    const Case cases[] = {{fourCC("bltn"), false, "built_in"},  {fourCC("blue"), true, "bluetooth_headset"},
                          {fourCC("blea"), false, "bluetooth_headset"}, {fourCC("usb "), true, "wired_headset"},
                          {fourCC("usb "), false, "external"}, {fourCC("virt"), true, "virtual"},
                          {0, false, "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store->setAvailableMicrophones({{7, "u", "Mic", true, false, c.transport, c.headset}});
        EXPECT_EQ(audioInputTelemetryRouteLabel(area().microphoneTelemetryRoute(true)), c.label);
    }
    store->setAvailableMicrophones({});
    EXPECT_EQ(audioInputTelemetryRouteLabel(area().microphoneTelemetryRoute(true)), "unknown");
    EXPECT_EQ(audioInputTelemetryRouteLabel(area().microphoneTelemetryRoute(false)), "not_applicable");
}

TEST(DictationStartupAnalytics, DurationBucketsAndOutcomes) {
    struct Case {
        double seconds;
        std::string bucket;
    };
    for (const auto& c : {Case{0.2499, "lt_250ms"}, Case{0.25, "250_999ms"}, Case{1, "1_2s"}, Case{2, "2_5s"},
                          Case{5, "gte_5s"}, Case{std::nan(""), "gte_5s"}}) {
        auto p = dictationStartupAnalyticsProperties(DictationStartupStage::recorderStart,
                                                     DictationStartupReason::captureSuperseded, std::nullopt, c.seconds);
        EXPECT_EQ(p.at("dictation_startup_duration_bucket"), c.bucket);
        EXPECT_EQ(p.at("dictation_startup_outcome"), "cancelled");
        EXPECT_EQ(p.at("microphone_route"), "not_applicable");
    }
}

TEST(DictationStartupAnalytics, StagesAndReasonsGoOutAsTheirRawValues) {
    using R = DictationStartupReason;
    struct Case {
        R reason;
        std::string raw, outcome;
    };
    const Case cases[] = {
        {R::ready, "ready", "ready"},
        {R::recorderStartFailed, "recorder_start_failed", "failed"},
        {R::noInputFrames, "no_input_frames", "failed"},
        {R::noCommittedFrames, "no_committed_frames", "failed"},
        {R::fileWriteFailed, "file_write_failed", "failed"},
        {R::inputFormatChanged, "input_format_changed", "failed"},
        {R::unstableTimeline, "unstable_timeline", "failed"},
        {R::transcriptionTrackFailed, "transcription_track_failed", "failed"},
        {R::captureSuperseded, "capture_superseded", "cancelled"},
        {R::cancelled, "cancelled", "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto p = dictationStartupAnalyticsProperties(DictationStartupStage::audioReadiness, c.reason, std::nullopt, 0);
        EXPECT_EQ(p.at("dictation_startup_reason"), c.raw);
        EXPECT_EQ(p.at("dictation_startup_outcome"), c.outcome);
        EXPECT_EQ(p.size(), 6u);
    }
    for (auto [stage, raw] : {std::pair{DictationStartupStage::recorderStart, "recorder_start"},
                              std::pair{DictationStartupStage::audioReadiness, "audio_readiness"},
                              std::pair{DictationStartupStage::transcriptionTrack, "transcription_track"}})
        EXPECT_EQ(dictationStartupAnalyticsProperties(stage, R::ready, std::nullopt, 0).at("dictation_startup_stage"),
                  raw);
}

}  // namespace
}  // namespace velnor::test
