// Quitting: the bounded wait for a capture transition, the pause of a
// running recording and the end of every dictation, on virtual time.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "capture/recording/recording_segments.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/dictation_meter_state.h"
#include "store/recording/termination.h"
#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

// Speech orchestration's termination steps, logged beside the pauses.
class TerminatingSpeech : public RecordingSessionEvents {
public:
    explicit TerminatingSpeech(std::vector<std::string>& steps) : steps_(steps) {}
    // The run token each session's cleared speech state hands back.
    std::map<UUID, UUID> runTokens;
    std::function<void()> onTranscriptionTermination;
    std::optional<UUID> clearLocalSpeechState(const UUID& sessionID) override {
        steps_.push_back("clear");
        auto it = runTokens.find(sessionID);
        return it == runTokens.end() ? std::nullopt : std::optional<UUID>(it->second);
    }
    QCoro::Task<void> prepareTranscriptionForTermination() override {
        steps_.push_back("transcription:terminate");
        if (onTranscriptionTermination) onTranscriptionTermination();
        co_return;
    }
    QCoro::Task<void> prepareDiarizationForTermination() override {
        steps_.push_back("diarization:terminate");
        co_return;
    }

private:
    std::vector<std::string>& steps_;
};

class Termination : public DictationFixture {
protected:
    void SetUp() override {
        terminating = std::make_shared<TerminatingSpeech>(pauses);
        sessionEvents = terminating;
        DictationFixture::SetUp();
    }
    ApplicationTerminationOptions options() {
        ApplicationTerminationOptions o;
        o.pauseRecording = [this](SessionStore& s) -> QCoro::Task<void> {
            pauses.push_back(s.recording().gate().activeTransition.has_value() ? "pause:blocked" : "pause");
            co_return;
        };
        return o;
    }
    std::shared_ptr<TerminatingSpeech> terminating;
    // The pauses and the speech controllers' termination steps, in order.
    std::vector<std::string> pauses;
    std::vector<std::string> paused() const {
        std::vector<std::string> only;
        for (const auto& p : pauses)
            if (p.rfind("pause", 0) == 0) only.push_back(p);
        return only;
    }
};

TEST_F(Termination, ThePreparationStopsWatchingDevicesAndDropsTheCoordinatorsPrewarm) {
    prepareForApplicationTermination(*store);
    platform::async::test::drainEvents();
    EXPECT_EQ(factory->observer->stops, 1);
    EXPECT_EQ(std::count(speech->calls.begin(), speech->calls.end(), std::string("prewarm:cancel-held")), 1);
}

TEST_F(Termination, TheToolbarDemandIsHiddenSoItsMonitorsStop) {
    run(shutDownForApplicationTermination(*store, options()));
    EXPECT_TRUE(factory->meters->demands.empty()) << "no demand, nothing applied";

    ForegroundAudioMeterDemand shown;
    shown.visible = true;
    shown.microphoneDeviceID = 7;
    store = makeStore(container);
    factory->meters->demands = {shown};
    run(shutDownForApplicationTermination(*store, options()));
    ASSERT_EQ(factory->meters->demands.size(), 2u);
    auto hidden = shown;
    hidden.visible = false;
    EXPECT_EQ(factory->meters->demands.back(), hidden);
}

TEST_F(Termination, LocalSpeechSettlesAfterThePauseAndEveryResourceRunEndsAsTerminated) {
    std::mutex mu;
    std::vector<std::string> reasons;
    SessionResourceTelemetry::Sources sources;
    sources.clock = clock;
    auto telemetry = std::make_shared<SessionResourceTelemetry>(
        true,
        [&](const std::string&, const AnalyticsProperties& p) {
            std::lock_guard lock(mu);
            reasons.push_back(p.count("sr_reason") ? p.at("sr_reason") : "?");
        },
        sources);
    customize = [base = customize, telemetry](SessionStoreDependencies& d) {
        base(d);
        d.sessionResourceTelemetry = telemetry;
    };
    store = makeStore(container);
    const UUID sessionID = seedSession("recording");
    telemetry->beginRun(sessionID, "in_person", "fresh", RecordingCaptureTelemetryBackend::legacy, false, telemetry->now());
    store->recordingControl().activeRecordingSessionID = sessionID;

    run(shutDownForApplicationTermination(*store, options()));

    EXPECT_EQ(pauses, (std::vector<std::string>{"pause", "transcription:terminate", "diarization:terminate"}));
    telemetry->flush();
    std::lock_guard lock(mu);
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.back(), "terminated");
}

TEST_F(Termination, LocalSpeechRunsEndAfterTheControllersUnlessANewerRunReplacedThem) {
    for (const bool replacedMeanwhile : {false, true}) {
        SCOPED_TRACE(replacedMeanwhile ? "replaced meanwhile" : "nothing newer");
        store = makeStore(container);
        pauses.clear();
        const UUID running = UUID::random(), other = UUID::random(), withoutRun = UUID::random();
        const UUID runningToken = UUID::random(), otherToken = UUID::random(), newer = UUID::random();
        auto& speechState = store->speech().state();
        speechState.transcriptionPipelineTokensBySessionID = {
            {running, UUID::random()}, {other, UUID::random()}, {withoutRun, UUID::random()}};
        speechState.localSpeechProcessingRuns.tokensBySessionID = {{running, runningToken}, {other, otherToken}};
        store->setHasActiveLocalSpeechProcessing(true);
        terminating->runTokens = {{running, runningToken}, {other, otherToken}};
        terminating->onTranscriptionTermination = [&, replacedMeanwhile] {
            if (replacedMeanwhile) speechState.localSpeechProcessingRuns.tokensBySessionID[other] = newer;
        };

        run(shutDownForApplicationTermination(*store, options()));

        EXPECT_EQ(pauses, (std::vector<std::string>{"clear", "clear", "clear", "transcription:terminate",
                                                    "diarization:terminate"}));
        const std::map<UUID, UUID> left =
            replacedMeanwhile ? std::map<UUID, UUID>{{other, newer}} : std::map<UUID, UUID>{};
        EXPECT_EQ(speechState.localSpeechProcessingRuns.tokensBySessionID, left);
        EXPECT_EQ(store->hasActiveLocalSpeechProcessing(), replacedMeanwhile);
    }
    terminating->onTranscriptionTermination = nullptr;
}

TEST_F(Termination, AListeningDictationEndsAsInterrupted) {
    const UUID sessionID = seedSession("complete");
    auto d = seedDictation(sessionID, {.state = "capturing"});
    showListening(sessionID, d.id);
    factory->dictation->stopDiagnostics.failedWriteBufferCount = 1;
    store->dictationSleepPreventer().beginActivity();
    store->dictationMeterState().setLevel(0.4);

    run(shutDownForApplicationTermination(*store, options()));

    EXPECT_EQ(factory->dictation->captureCalls, std::vector<std::string>{"stop"});
    auto stored = storedDictation(sessionID);
    EXPECT_EQ(stored->stateRaw, "failed");
    EXPECT_EQ(stored->failureMessage, "Dictation was interrupted when Velnor closed.");
    EXPECT_TRUE(stored->audioIntegrityFailureMessage.has_value());
    EXPECT_EQ(store->transcriptDictation(), ContextDictationPresentation{});
    EXPECT_FALSE(store->dictation().activeSessionDictationID.has_value());
    EXPECT_FALSE(store->dictationSleepPreventer().isActive());
    EXPECT_EQ(store->dictationMeterState().level(), 0);
    EXPECT_TRUE(paused().empty());
    EXPECT_TRUE(store->recording().gate().isApplicationTerminationRequested);
}

TEST_F(Termination, ProcessingDictationsFailOnceAndUnsavedChangesLeaveThemForTheNextLaunch) {
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    store->dictation().processingDictations[sessionID] = d.id;
    store->setTranscriptDictation({sessionID, ContextDictationStatus::transcribing, 0});
    run(shutDownForApplicationTermination(*store, options()));
    EXPECT_TRUE(factory->dictation->captureCalls.empty());
    EXPECT_EQ(storedDictation(sessionID)->failureMessage, "Dictation processing was interrupted when Velnor closed.");
    EXPECT_EQ(count(sessionEvents->events, "transcription_failed"), 1);
    EXPECT_TRUE(store->dictation().processingDictations.empty());

    // With an unsaved change in the context nothing is saved alongside it.
    store = makeStore(container);
    const UUID other = seedSession("processing_transcription");
    auto o = seedDictation(other, {.state = "transcribing"});
    store->dictation().processingDictations[other] = o.id;
    store->fetchSessionRecord(sessionID)->title = "unsaved";
    run(shutDownForApplicationTermination(*store, options()));
    EXPECT_EQ(storedDictation(other)->stateRaw, "transcribing");

    // The next launch's recovery finishes it.
    store = makeStore(container);
    run(store->dictations().recoverInterruptedDictations());
    EXPECT_EQ(storedDictation(other)->failureMessage, "Dictation was interrupted before its transcript was saved.");
}

TEST_F(Termination, ARunningRecordingIsPausedAfterItsTransitionEnds) {
    const UUID sessionID = seedSession("recording");
    store->recordingControl().activeRecordingSessionID = sessionID;
    auto token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::microphoneRouteSwitch,
                                                           sessionID);
    ASSERT_TRUE(token);
    auto quitting = shutDownForApplicationTermination(*store, options());
    QCoreApplication::processEvents();
    EXPECT_TRUE(store->recordingControl().captureShutdownRequestedSessionIDs.contains(sessionID));
    EXPECT_FALSE(store->recording().isCaptureAuthoritative(*token, sessionID));
    EXPECT_TRUE(paused().empty());
    store->recording().endCaptureTransition(*token);
    platform::async::test::waitFor(quitting);
    EXPECT_EQ(paused(), std::vector<std::string>{"pause"});
}

TEST_F(Termination, AStuckTransitionIsWaitedForABoundedTimeThenTheRecordingIsPaused) {
    const UUID sessionID = seedSession("recording");
    store->recordingControl().activeRecordingSessionID = sessionID;
    auto token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::microphoneRouteSwitch,
                                                           sessionID);
    ASSERT_TRUE(token);
    auto quitting = shutDownForApplicationTermination(*store, options());
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    clock->advance(std::chrono::seconds(9));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(paused().empty());
    clock->advance(std::chrono::seconds(1));
    platform::async::test::waitFor(quitting);
    EXPECT_EQ(paused(), std::vector<std::string>{"pause"});
    // The stuck work's late end changes nothing.
    store->recording().endCaptureTransition(*token);
    EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
}

TEST_F(Termination, QuittingWhileRecordingLeavesTheSessionPausedWithItsAudioCommitted) {
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    ASSERT_TRUE(driver->isRecording());
    clock->advance(std::chrono::seconds(3));
    const auto recorded = trackFiles(id);
    ASSERT_FALSE(recorded.empty());

    run(shutDownForApplicationTermination(*store));

    EXPECT_FALSE(driver->isRecording());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "paused");
    EXPECT_EQ(session->durationSeconds, 3);
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    EXPECT_EQ(segments.size(), 1u);
    EXPECT_EQ(trackFiles(id), recorded);
    EXPECT_TRUE(journal().empty()) << "the capture attempt was committed";
    EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
}

TEST_F(Termination, AfterTheBoundedWaitForAStuckTransitionTheRecordingIsPausedWithItsAudioCommitted) {
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    ASSERT_TRUE(driver->isRecording());
    clock->advance(std::chrono::seconds(3));
    const auto recorded = trackFiles(id);
    // A route switch that never ends its transition.
    auto stuck = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::microphoneRouteSwitch, id);
    ASSERT_TRUE(stuck);

    auto quitting = shutDownForApplicationTermination(*store);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(driver->isRecording()) << "still waiting for the transition";
    clock->advance(ApplicationTerminationOptions{}.transitionWait);
    platform::async::test::waitFor(quitting);

    EXPECT_FALSE(driver->isRecording());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "paused");
    EXPECT_EQ(session->durationSeconds, 13) << "it recorded on while quitting waited";
    EXPECT_EQ(capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt).size(), 1u);
    EXPECT_EQ(trackFiles(id), recorded);
    EXPECT_TRUE(journal().empty()) << "the capture attempt was committed";
    store->recording().endCaptureTransition(*stuck);  // its late end changes nothing
    EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
}

TEST_F(Termination, ADictationCutOffByQuittingIsRecoveredAtTheNextLaunchAndTranscribed) {
    const UUID sessionID = seedSession("complete");
    run(area().startSessionDictation(sessionID));
    ASSERT_EQ(store->transcriptDictation().status, ContextDictationStatus::listening);
    const auto record = *storedDictation(sessionID);
    writeTrack(dictationFolder(record) + "/microphone.caf", 32000);
    run(shutDownForApplicationTermination(*store));
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");

    // The next launch: boot recovery offers it as a saved dictation.
    clock->advance(std::chrono::hours(24));
    store = makeStore(container);
    run(store->dictations().recoverInterruptedDictations());  // what boot recovery runs first
    EXPECT_EQ(store->savedDictationSessionIDs(), SessionIDSet{sessionID});
    EXPECT_TRUE(folderExists(record));

    transcription->text = "Summary dictated before quitting.";
    run(store->dictations().retrySavedDictationTranscription(sessionID));
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(record));
    auto session = storedSession(sessionID);
    EXPECT_EQ(session->stateRaw, "processing_note");
    EXPECT_EQ(session->transcriptText, "Dictated by therapist\nSummary dictated before quitting.");
    EXPECT_TRUE(store->savedDictationSessionIDs().empty());
}

TEST_F(Termination, NothingStartsAfterTermination) {
    const UUID sessionID = seedSession("complete");
    prepareForApplicationTermination(*store);
    prepareForApplicationTermination(*store);
    run(area().startSessionDictation(sessionID));
    EXPECT_TRUE(factory->dictation->captureCalls.empty());
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(store->recording().beginCaptureTransition(SessionCaptureTransitionKind::captureStartup, sessionID));
}

TEST(DictationMeterStateUpdate, ClampsAndPublishesOnlyVisibleMoves) {
    DictationMeterState meter;
    std::vector<double> published;
    QObject::connect(&meter, &DictationMeterState::levelChanged, [&](double level) { published.push_back(level); });
    struct Step {
        double in;
        double level;
    };
    const Step steps[] = {
        {0.003, 0},  // too small a move
        {1.7, 1},    {0.998, 1},  {std::nan(""), 1}, {0.5, 0.5}, {-2, 0},
    };
    for (const auto& step : steps) {
        meter.update(step.in);
        EXPECT_EQ(meter.level(), step.level) << step.in;
    }
    EXPECT_EQ(published, (std::vector<double>{1, 0.5, 0}));
}

TEST(TransitionGateWait, ACancelledWaitEndsAndTheLaterEndResumesNothingTwice) {
    SessionCaptureTransitionGate gate;
    gate.activeTransition = ActiveSessionCaptureTransition{UUID::random(), UUID::random()};
    platform::async::CancellationSource source;
    auto waiting = gate.waitUntilIdle(source.token());
    source.cancel();
    EXPECT_THROW(platform::async::test::waitFor(waiting), platform::async::CancellationError);
    EXPECT_TRUE(gate.finish(gate.activeTransition->token));

    gate.activeTransition = ActiveSessionCaptureTransition{UUID::random(), UUID::random()};
    platform::async::CancellationSource unused;
    auto idle = gate.waitUntilIdle(unused.token());
    EXPECT_TRUE(gate.finish(gate.activeTransition->token));
    platform::async::test::waitFor(idle);
    unused.cancel();
}

}  // namespace
}  // namespace velnor::test
