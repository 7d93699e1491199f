// Capture route switches of a running recording, driven by fake device
// events through the store's real capture area, on the fake recording
// driver and virtual time: a change between headphones and speakers, a
// microphone that disappears and returns, and switches that fail. Each
// decisive case runs on both back ends; the system-managed one never moves
// its capture.

#include <gtest/gtest.h>

#include <deque>

#include "capture/echo/capture_warnings.h"
#include "platform/audio/audio_hardware.h"
#include "store/pending_area_states.h"
#include "store/recording/capture_route_switch.h"
#include "store/recording/microphones.h"
#include "store/recording/output_route.h"
#include "store/recording/recorded_audio_preparation.h"
#include "store/recording/route_evaluation.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using namespace platform::audio;
using capture::AudioOutputRouteObservation;
using capture::AudioOutputTelemetryRoute;
using capture::HeadphoneStatusKind;
using Devices = std::vector<AudioInputDevicePresentation>;
using Mode = RecordingEchoCancellationMode;
using Pipeline = RecordingCapturePipeline;
using std::chrono::milliseconds;

const AudioOutputRouteObservation kSpeakers{HeadphoneStatusKind::notConnected, std::nullopt,
                                            AudioOutputTelemetryRoute::builtInSpeakers};
const AudioOutputRouteObservation kHeadphones{HeadphoneStatusKind::connected, "Headphones",
                                              AudioOutputTelemetryRoute::wiredHeadphones};

const AudioInputDevicePresentation kBuiltIn{1, "builtin", "Built-in Microphone", true, false,
                                            kAudioDeviceTransportTypeBuiltIn, false};
const AudioInputDevicePresentation kUSB{7, "usb", "USB Microphone", false, true, kAudioDeviceTransportTypeUSB, false};

const std::string kGap = "There may be a brief therapist-side and system-audio gap around this point.]";

class RouteSwitchBase : public RecordingFixture {
protected:
    void SetUp() override {
        previousLogging = platform::log::currentLogConfiguration();
        platform::log::LogConfiguration config;
        config.toStderr = false;
        config.memory = logs;
        platform::log::configureLogging(config);
        RecordingFixture::SetUp();
        customize = [this, base = customize](SessionStoreDependencies& d) {
            base(d);
            d.recordingControl.listInputDevices = [this]() -> QCoro::Task<std::optional<Devices>> {
                std::optional<Devices> answer = listed;
                co_return answer;
            };
            d.recordingControl.currentOutputRoute = [this]() -> QCoro::Task<AudioOutputRouteObservation> {
                auto seen = route;
                if (!upcomingRoutes.empty()) {
                    seen = upcomingRoutes.front();
                    upcomingRoutes.pop_front();
                }
                co_return seen;
            };
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
        store->state().dependencies.areas.capture = std::make_shared<RecordedAudioPreparation>(*store);
        factory->observer->observing = true;
        factory->observer->monitoringHealthy = true;
        driver->modeFollowsRequest = true;
        driver->pipeline = backEnd;
        // Each capture writes one second of microphone audio.
        driver->onStarted = [](const capture::RecordingFileSet& files) {
            writeTrack(files.rawTherapistTrackURL, 16000);
            if (files.therapistTrackURL != files.rawTherapistTrackURL) writeTrack(files.therapistTrackURL, 16000);
        };
        driver->stopMetadata = usableStop();
    }
    void TearDown() override {
        RecordingFixture::TearDown();
        platform::log::configureLogging(previousLogging);
    }

    bool legacy() const { return backEnd == Pipeline::legacy; }

    // A recording of the mode on the microphone the user chose (none: the
    // default), after the microphones were read as the app does.
    void record(SessionRecordingMode mode, std::optional<AudioInputDevicePresentation> chosen) {
        if (chosen) store->recordingControl().userSelectedMicrophoneDevice = {chosen->id, chosen->uid, chosen->name};
        platform::async::test::runToCompletion(refreshAvailableMicrophones(*store, false, true, false));
        id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, mode));
        ASSERT_TRUE(driver->isRecording());
        advance(std::chrono::seconds(10));
        telemetry->events.clear();
        logs->clear();
    }
    void advance(milliseconds ms) {
        clock->advance(ms);
        settle();
    }
    // The device observer reports a change; the store follows it up.
    void devicesChanged() {
        factory->observer->onChange();
        settle();
    }
    // A route switch that began runs to its end (its files are written on
    // the thread pool).
    void settle() {
        platform::async::test::drainEvents();
        runUntil([this] { return !store->activeSessionCaptureTransition(); }, "the route switch");
    }
    std::vector<RecordingSegmentMetadata> segments() {
        return capture::audio_asset::decodedRecordingSegments(*storedAsset(id), std::nullopt);
    }
    std::vector<std::string> lifecycle() const {
        std::vector<std::string> out;
        for (const auto& [name, p] : telemetry->events)
            if (name == "recording_echo_cancellation_lifecycle") {
                std::string e = p.at("echo_cancellation_lifecycle_event");
                if (auto it = p.find("echo_cancellation_transition_reason"); it != p.end()) e += ":" + it->second;
                if (auto it = p.find("echo_cancellation_failure_stage"); it != p.end()) e += ":" + it->second;
                out.push_back(e);
            }
        return out;
    }
    // The store's route-switch log lines, up to their session field.
    std::vector<std::string> switchLines() const {
        std::vector<std::string> out;
        for (const auto& line : logs->lines())
            if (auto at = line.find("Capture route switch "); at != std::string::npos)
                out.push_back(line.substr(at, line.find(" session=", at) - at));
        return out;
    }
    int productErrors() const {
        int n = 0;
        for (const auto& e : telemetry->events) n += e.first == "product_error";
        return n;
    }
    std::optional<int64_t> restarts() {
        auto& states = store->captureRecovery().echoCancellationRouteTransitionStateBySessionID;
        auto it = states.find(id);
        if (it == states.end() || !it->second) return std::nullopt;
        return it->second->completedOutputDrivenRestarts;
    }
    void expectStillRecordingOneSegment() {
        EXPECT_TRUE(driver->isRecording());
        EXPECT_EQ(segments().size(), 1u);
        EXPECT_TRUE(lifecycle().empty());
        EXPECT_TRUE(switchLines().empty());
        EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    }
    // The switch is over: its transition ended and nothing of it is pending.
    void expectSettled() {
        EXPECT_FALSE(store->activeSessionCaptureTransition());
        EXPECT_FALSE(store->pendingMicrophoneDeviceID());
        EXPECT_TRUE(journal().empty());
    }

    std::shared_ptr<platform::log::MemorySink> logs = std::make_shared<platform::log::MemorySink>();
    platform::log::LogConfiguration previousLogging;
    std::optional<Devices> listed = Devices{kBuiltIn, kUSB};
    AudioOutputRouteObservation route = kSpeakers;
    std::deque<AudioOutputRouteObservation> upcomingRoutes;  // read before route, in order
    UUID id;
    Pipeline backEnd = Pipeline::legacy;
};

class RouteSwitch : public RouteSwitchBase, public ::testing::WithParamInterface<Pipeline> {
protected:
    void SetUp() override {
        backEnd = GetParam();
        RouteSwitchBase::SetUp();
    }
};

// Only the legacy back end moves its capture; the failures of a switch.
class LegacyRouteSwitch : public RouteSwitchBase {
protected:
    // The user picks the microphone during the recording.
    void choose(const AudioInputDevicePresentation& device) {
        chooseMicrophoneDuringCapture(*store, device.id);
        settle();
    }
    // The saves from now on; the given one (1-based) fails.
    void failSave(int which) {
        commitHook = [which, n = 0](platform::persistence::ModelContext& context) mutable {
            if (++n == which) throw std::runtime_error("disk I/O error");
            context.save();
        };
    }
    // A switch begun by hand, as its callers begin it.
    void switchDirectly(CaptureRouteMicrophoneSelection selection, CaptureRouteSwitchTrigger trigger,
                        std::optional<OutputRouteTransitionContext> context = std::nullopt) {
        const auto kind = trigger.kind == CaptureRouteSwitchTrigger::Kind::outputRouteChanged
                              ? SessionCaptureTransitionKind::outputRouteSwitch
                              : SessionCaptureTransitionKind::microphoneRouteSwitch;
        const auto token = store->recording().beginCaptureTransition(kind, id);
        ASSERT_TRUE(token);
        platform::async::test::runToCompletion(capture_route_switch::performCaptureRouteSwitch(
            *store, id, std::move(selection), trigger, *token, std::move(context)));
        settle();
    }
    std::string alertMessage() const {
        return store->activeErrorAlert() ? store->activeErrorAlert()->message : std::string();
    }
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, RouteSwitch, ::testing::Values(Pipeline::legacy, Pipeline::appleManagedPostSession),
                         [](const auto& info) { return info.param == Pipeline::legacy ? "Legacy" : "SystemManaged"; });

TEST_P(RouteSwitch, HeadphonesGivingWayToSpeakersAndBack) {
    route = kHeadphones;
    record(SessionRecordingMode::remote, std::nullopt);
    if (!legacy()) {
        route = kSpeakers;
        devicesChanged();
        advance(std::chrono::seconds(5));
        route = kHeadphones;
        devicesChanged();
        advance(std::chrono::seconds(5));
        expectStillRecordingOneSegment();
        return;
    }
    ASSERT_EQ(driver->echoCancellationMode(), Mode::disabled) << "headphones at the start";

    // Speakers: the switch waits for the microphones' look, then a
    // confirming second look, then restarts with echo cancellation.
    route = kSpeakers;
    devicesChanged();
    advance(milliseconds(750));
    EXPECT_EQ(segments().size(), 1u);
    advance(milliseconds(999));
    EXPECT_EQ(segments().size(), 1u);
    advance(milliseconds(1));
    expectSettled();
    EXPECT_EQ(driver->echoCancellationMode(), Mode::active);
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"route_transition_started:route_eligible",
                                                     "route_transition_succeeded:route_eligible"}));
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch completed"}));
    EXPECT_EQ(restarts(), 1);

    // Headphones again: restarted at once without echo cancellation; the
    // stopped segment reports its echo cancellation.
    telemetry->events.clear();
    advance(std::chrono::seconds(5));
    driver->stopMetadata.echoCancellationMode = Mode::active;
    driver->stopMetadata.echoCancellationOutcome = RecordingEchoCancellationOutcome::processed;
    route = kHeadphones;
    devicesChanged();
    ASSERT_EQ(std::count_if(telemetry->events.begin(), telemetry->events.end(),
                            [](const auto& e) {
                                return e.first == "recording_echo_cancellation_result" &&
                                       e.second.at("segment_end_reason") == "route_switch";
                            }),
              1);
    expectSettled();
    EXPECT_EQ(driver->echoCancellationMode(), Mode::disabled);
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"route_transition_started:route_ineligible",
                                                     "route_transition_succeeded:route_ineligible"}));
    EXPECT_EQ(restarts(), 2);
    advance(std::chrono::seconds(5));

    // Three segments in one recording session, the restart count written
    // on the closed ones; no microphone moved, so no warning line.
    const auto s = segments();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].echoCancellationOutputRouteRestartCount, 1);
    EXPECT_EQ(s[1].echoCancellationOutputRouteRestartCount, 2);
    for (const auto& segment : s) EXPECT_FALSE(segment.microphoneRouteWarnings) << "no route warning";
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_EQ(std::count(speech->calls.begin(), speech->calls.end(), "seal:routeSwitch"), 2);
}

TEST_P(RouteSwitch, AMicrophoneThatDisappearsAndReturns) {
    record(SessionRecordingMode::inPerson, kUSB);
    listed = Devices{kBuiltIn};
    devicesChanged();
    advance(milliseconds(750));
    if (!legacy()) {
        listed = Devices{kBuiltIn, kUSB};
        devicesChanged();
        advance(std::chrono::seconds(5));
        expectStillRecordingOneSegment();
        return;
    }
    expectSettled();
    EXPECT_EQ(driver->microphoneDeviceID(), 1u);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 1u);
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::microphoneSwitched);
    EXPECT_EQ(store->notificationChip()->deviceName, "Built-in Microphone");
    auto route = *store->captureRecovery().activeRecordingMicrophoneRoute;
    EXPECT_TRUE(route.isUsingFallback);
    EXPECT_EQ(route.currentDevice->uid, "builtin");
    EXPECT_EQ(route.preferredDevice->uid, "usb");

    advance(std::chrono::seconds(20));
    listed = Devices{kBuiltIn, kUSB};
    devicesChanged();
    advance(milliseconds(750));
    expectSettled();
    EXPECT_EQ(driver->microphoneDeviceID(), 7u);
    route = *store->captureRecovery().activeRecordingMicrophoneRoute;
    EXPECT_FALSE(route.isUsingFallback);
    EXPECT_EQ(route.currentDevice->uid, "usb");
    EXPECT_EQ(store->notificationChip()->deviceName, "USB Microphone");
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch completed",
                                                       "Capture route switch starting",
                                                       "Capture route switch completed"}));
    EXPECT_TRUE(lifecycle().empty()) << "a microphone switch sends no echo-cancellation event";

    const auto s = segments();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(capture::recordingWarningLines(s),
              (std::vector<std::string>{
                  "[Velnor recording warning: Microphone input automatically switched from USB Microphone to Built-in "
                  "Microphone at approximately 0:11 because the active microphone route became unavailable or "
                  "unstable. " + kGap,
                  "[Velnor recording warning: Microphone input automatically recovered to USB Microphone at "
                  "approximately 0:32. " + kGap}));
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
}

TEST_P(RouteSwitch, AChosenMicrophoneThatFailsToStartGivesBackThePreviousOne) {
    record(SessionRecordingMode::inPerson, kUSB);
    driver->refusedDeviceID = 1;
    chooseMicrophoneDuringCapture(*store, 1);
    settle();
    if (!legacy()) {
        // The system-managed back end picks its input itself: no switch.
        expectStillRecordingOneSegment();
        return;
    }
    expectSettled();
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(driver->microphoneDeviceID(), 7u);
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::microphoneSwitchFailed);
    EXPECT_EQ(store->notificationChip()->deviceName, "Built-in Microphone");
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch rolled back"}));
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    const auto s = segments();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(capture::recordingWarningLines(s),
              std::vector<std::string>{"[Velnor recording warning: A microphone change from USB Microphone to "
                                       "Built-in Microphone at approximately 0:10 did not complete, and Velnor "
                                       "restored the previous microphone. " + kGap});
    EXPECT_FALSE(store->recordingInterruption());
}

TEST_P(RouteSwitch, WhenThePreviousMicrophoneIsGoneTooTheSessionPausesAtItsBaseline) {
    record(SessionRecordingMode::inPerson, kUSB);
    // The USB microphone vanishes and the built-in one will not start.
    driver->refusedDeviceID = 1;
    listed = Devices{kBuiltIn};
    devicesChanged();
    advance(milliseconds(750));
    if (!legacy()) {
        expectStillRecordingOneSegment();
        return;
    }
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_FALSE(store->recordingControl().activeRecordingSessionID);
    const auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "paused");
    ASSERT_EQ(segments().size(), 1u) << "the baseline keeps the audio recorded so far";
    EXPECT_TRUE(segments()[0].endedAt);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Paused");
    EXPECT_EQ(store->activeErrorAlert()->message,
              "Velnor could not start the selected microphone or restore the previous one. The session has been "
              "paused with the audio captured so far. Check your microphone and resume recording when ready.");
    ASSERT_TRUE(store->recordingInterruption());
    EXPECT_EQ(store->recordingInterruption()->sessionID, id);
    EXPECT_EQ(productErrors(), 1);
    for (const auto& [name, p] : telemetry->events)
        if (name == "product_error")
            EXPECT_EQ(p, (AnalyticsProperties{{"subsystem", "recording"},
                                              {"operation", "start_recording"},
                                              {"stage", "recovery"},
                                              {"error_code", "recording_start_failed"},
                                              {"retryability", "retryable"},
                                              {"recovery", "degraded_mode"}}));
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch failed"}));
}

TEST_F(LegacyRouteSwitch, AnOutputRouteRestartThatCannotStartPausesWithTheOutputMessage) {
    record(SessionRecordingMode::remote, std::nullopt);
    ASSERT_EQ(driver->echoCancellationMode(), Mode::active);
    // The microphone no longer starts, neither for the switch nor for the
    // restoration on the same microphone.
    driver->refusedDeviceID = driver->microphoneDeviceID();
    route = kHeadphones;
    devicesChanged();
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_EQ(segments().size(), 1u);
    EXPECT_EQ(alertMessage(),
              "Velnor could not safely restart recording after the output changed. The session has been paused with "
              "the audio captured so far. Check your audio devices and resume recording when ready.");
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"route_transition_started:route_ineligible",
                                                     "route_transition_failed:route_ineligible:recover_capture"}));
    EXPECT_EQ(productErrors(), 1);
    EXPECT_EQ(restarts(), 1);
    EXPECT_FALSE(store->notificationChip()) << "no chip for an output-route restart";
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch failed"}));
}

TEST_F(LegacyRouteSwitch, ACommitThatCannotBeSavedKeepsTheReplacementAudio) {
    record(SessionRecordingMode::inPerson, kUSB);
    failSave(2);  // the baseline saves, the commit does not
    choose(kBuiltIn);
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_EQ(alertMessage(),
              "Velnor captured audio while changing microphones but could not safely complete the switch. The "
              "captured audio has been retained and the session was paused. Check your microphone and resume when "
              "ready.");
    ASSERT_TRUE(store->recordingInterruption());
    const auto s = segments();
    ASSERT_EQ(s.size(), 2u) << "the baseline and the kept replacement";
    EXPECT_TRUE(s[1].endedAt);
    EXPECT_EQ(capture::recordingWarningLines(s),
              std::vector<std::string>{"[Velnor recording warning: Microphone input was changed by the user from USB "
                                       "Microphone to Built-in Microphone at approximately 0:10. " + kGap});
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch preserved provisional audio and paused"}));
    EXPECT_EQ(trackFiles(id).size(), 4u) << "both segments' raw and cleaned files stay";
}

TEST_F(LegacyRouteSwitch, ABaselineThatCannotBeSavedStopsBeforeAnyReplacement) {
    record(SessionRecordingMode::inPerson, kUSB);
    failSave(1);
    const auto starts = std::count(driver->steps.begin(), driver->steps.end(), "start");
    choose(kBuiltIn);
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), starts);
    EXPECT_EQ(alertMessage(),
              "Velnor closed the current recording segment but could not safely save it before changing "
              "microphones. Your captured audio has been retained. Check storage availability, then resume the "
              "session.");
    EXPECT_EQ(switchLines(),
              (std::vector<std::string>{
                  "Capture route switch starting",
                  "Capture route switch paused before replacement capture because its baseline could not be saved"}));
    EXPECT_FALSE(trackFiles(id).empty()) << "the audio recorded so far stays on disk";
    EXPECT_FALSE(store->context().hasChanges()) << "nothing half-written is left pending";
}

TEST_F(LegacyRouteSwitch, AStopDuringTheReplacementStartEndsSilentlyKeepingItsAudio) {
    record(SessionRecordingMode::inPerson, kUSB);
    driver->holdStart = hold();
    chooseMicrophoneDuringCapture(*store, kBuiltIn.id);
    platform::async::test::drainEvents();
    runUntil([this] { return std::count(driver->steps.begin(), driver->steps.end(), "start") == 2; },
             "the replacement start");
    store->recording().requestApplicationTermination();
    release(driver->holdStart);
    driver->holdStart.reset();
    settle();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_FALSE(store->activeSessionCaptureTransition());
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(store->activeErrorAlert());
    EXPECT_FALSE(store->recordingInterruption());
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_EQ(segments().size(), 2u);
}

TEST_F(LegacyRouteSwitch, SwitchesThatChangeNothingEndWithoutTouchingTheCapture) {
    record(SessionRecordingMode::remote, kUSB);
    ASSERT_EQ(driver->echoCancellationMode(), Mode::active);
    const struct {
        const char* name;
        CaptureRouteMicrophoneSelection selection;
        CaptureRouteSwitchTrigger trigger;
        std::optional<OutputRouteTransitionContext> context;
        std::vector<std::string> lifecycle;
    } cases[] = {
        {"the microphone in use, chosen again", {kUSB.id, AudioInputDeviceReference{kUSB.id, kUSB.uid, kUSB.name}},
         CaptureRouteSwitchTrigger::manual(), std::nullopt, {}},
        {"an automatic fallback to the microphone in use",
         {kUSB.id, AudioInputDeviceReference{kUSB.id, kUSB.uid, kUSB.name}},
         CaptureRouteSwitchTrigger::automatic(capture::AutomaticMicrophoneRouteSwitchReason::deviceChange,
                                              capture::AutomaticMicrophoneRouteDecisionKind::fallback),
         std::nullopt, {}},
        {"a microphone no longer listed", {9, AudioInputDeviceReference{9, "gone", "Gone Microphone"}},
         CaptureRouteSwitchTrigger::manual(), std::nullopt, {}},
        {"a microphone switch without a device", {std::nullopt, std::nullopt}, CaptureRouteSwitchTrigger::manual(),
         std::nullopt, {}},
        {"echo cancellation already as the route wants it",
         {kUSB.id, AudioInputDeviceReference{kUSB.id, kUSB.uid, kUSB.name}},
         CaptureRouteSwitchTrigger::outputRouteChanged(), OutputRouteTransitionContext{kHeadphones, false, "route_ineligible"},
         {"route_transition_cancelled:route_ineligible"}},
    };
    for (const auto& c : cases) {
        telemetry->events.clear();
        const auto steps = driver->steps.size();
        switchDirectly(c.selection, c.trigger, c.context);
        EXPECT_EQ(driver->steps.size(), steps) << c.name;
        EXPECT_TRUE(driver->isRecording()) << c.name;
        EXPECT_EQ(lifecycle(), c.lifecycle) << c.name;
        expectSettled();
        // The end of the switch looks at the microphones again.
        EXPECT_TRUE(store->captureRecovery().automaticMicrophoneRouteSwitchEvaluationToken) << c.name;
    }
    EXPECT_EQ(segments().size(), 1u);
    EXPECT_TRUE(switchLines().empty());
    EXPECT_EQ(store->recordingControl().userSelectedMicrophoneDevice->uid, "usb");
}

TEST_F(LegacyRouteSwitch, WriteProblemsInTheStoppedCaptureFailTheRecording) {
    record(SessionRecordingMode::inPerson, kUSB);
    driver->stopMetadata.microphoneWriteDiagnostics.droppedWriteBufferCount = 1;
    choose(kBuiltIn);
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 1) << "no replacement";
    const auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "transcription_failed");
    ASSERT_TRUE(session->transcriptionErrorMessage);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Failed");
    EXPECT_EQ(store->activeErrorAlert()->message, *session->transcriptionErrorMessage);
    EXPECT_NE(std::find(speech->calls.begin(), speech->calls.end(), "cancel:discard"), speech->calls.end());
}

TEST_F(LegacyRouteSwitch, ALowStorageStopEndsTheSwitchWithTheStorageInterruption) {
    record(SessionRecordingMode::inPerson, kUSB);
    driver->stopMetadata.storageStop = RecordingStorageStop{};
    choose(kBuiltIn);
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 1) << "no replacement";
    EXPECT_FALSE(store->recordingControl().activeRecordingSessionID);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording stopped because storage is low");
}

TEST_F(LegacyRouteSwitch, ANewCaptureThatDidNotGetTheRequestedModeReportsTheTransitionCancelled) {
    record(SessionRecordingMode::remote, std::nullopt);
    ASSERT_EQ(driver->echoCancellationMode(), Mode::active);
    // Headphones for the evaluation and the switch's own look; the speakers
    // are back by the time the new capture checks the route.
    upcomingRoutes = {kHeadphones, kHeadphones, kSpeakers};
    devicesChanged();
    expectSettled();
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(driver->echoCancellationMode(), Mode::active);
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"route_transition_started:route_ineligible",
                                                     "route_transition_cancelled:route_ineligible"}));
    EXPECT_EQ(segments().size(), 2u);
}

TEST_F(LegacyRouteSwitch, AStopRequestWhileTheOldCaptureStopsLeavesTheSessionPausedAtItsBaseline) {
    record(SessionRecordingMode::inPerson, kUSB);
    driver->holdStop = hold();
    chooseMicrophoneDuringCapture(*store, kBuiltIn.id);
    platform::async::test::drainEvents();
    store->recordingControl().captureShutdownRequestedSessionIDs.insert(id);
    release(driver->holdStop);
    driver->holdStop.reset();
    settle();
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 1) << "no replacement";
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_EQ(segments().size(), 1u);
    EXPECT_FALSE(store->activeErrorAlert());
    EXPECT_FALSE(store->recordingControl().activeRecordingSessionID);
}

TEST_F(LegacyRouteSwitch, ASessionNoLongerRecordingInItsRecordsIsStoppedAndExplained) {
    record(SessionRecordingMode::inPerson, kUSB);
    // The records say otherwise than the running capture.
    store->fetchSessionRecordReportingFailure(id)->stateRaw = "paused";
    store->savePersistentChanges(true);
    choose(kBuiltIn);
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 1) << "no replacement";
    EXPECT_FALSE(store->recordingControl().activeRecordingSessionID);
    EXPECT_EQ(alertMessage(),
              "Velnor could not safely resolve the saved recording state while adjusting audio for an output change. "
              "Physical capture was stopped to protect the session, and the audio already written remains in its "
              "session files. Reopen or resume the session before continuing.");
    EXPECT_FALSE(trackFiles(id).empty());
    EXPECT_TRUE(switchLines().empty()) << "the switch never started";
}

TEST_F(LegacyRouteSwitch, ADeviceChangeDuringATransitionIsEvaluatedWhenItEnds) {
    record(SessionRecordingMode::remote, std::nullopt);
    ASSERT_EQ(driver->echoCancellationMode(), Mode::active);
    const auto token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::pause, id);
    ASSERT_TRUE(token);
    route = kHeadphones;
    factory->observer->onChange();
    platform::async::test::drainEvents();
    EXPECT_TRUE(lifecycle().empty()) << "nothing moves while the transition runs";
    EXPECT_TRUE(store->captureRecovery().pendingEchoCancellationOutputRouteEvaluationSessionIDs.count(id));
    store->recording().endCaptureTransition(*token);
    settle();
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"route_transition_started:route_ineligible",
                                                     "route_transition_succeeded:route_ineligible"}));
    EXPECT_EQ(driver->echoCancellationMode(), Mode::disabled);
    EXPECT_EQ(segments().size(), 2u);
}

TEST_F(LegacyRouteSwitch, AnUncommittedReplacementWithoutAudioLeavesNoSegmentBehindTheRestoration) {
    record(SessionRecordingMode::inPerson, kUSB);
    failSave(2);  // the baseline saves, the commit does not
    // The replacement (the second capture) stops without usable audio; the
    // restoration after it records normally.
    int starts = 1;
    driver->onStarted = [this, &starts](const capture::RecordingFileSet& files) {
        writeTrack(files.rawTherapistTrackURL, 16000);
        writeTrack(files.therapistTrackURL, 16000);
        driver->stopMetadata = usableStop(++starts == 2 ? 0 : 16000);
    };
    choose(kBuiltIn);
    expectSettled();
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(driver->microphoneDeviceID(), kUSB.id);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    const auto s = segments();
    ASSERT_EQ(s.size(), 2u) << "the baseline and the restored capture, nothing of the discarded replacement";
    for (const auto& segment : s) {
        ASSERT_TRUE(segment.therapistTrackPath);
        EXPECT_TRUE(std::filesystem::exists(*segment.therapistTrackPath)) << *segment.therapistTrackPath;
    }
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch rolled back"}));
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::microphoneSwitchFailed);
}

// The replacement of an output-route restart started but its commit could
// not be saved, and it holds no usable audio: the capture is restored, and
// the failure is reported at the commit, where the switch gave up.
TEST_F(LegacyRouteSwitch, AnOutputRouteRestartRestoredAfterItsCommitFailedReportsTheCommitStage) {
    record(SessionRecordingMode::remote, std::nullopt);
    ASSERT_EQ(driver->echoCancellationMode(), Mode::active);
    failSave(3);  // the restart count, then the baseline save; the commit does not
    int starts = 1;
    driver->onStarted = [this, &starts](const capture::RecordingFileSet& files) {
        writeTrack(files.rawTherapistTrackURL, 16000);
        writeTrack(files.therapistTrackURL, 16000);
        driver->stopMetadata = usableStop(++starts == 2 ? 0 : 16000);
    };
    route = kHeadphones;
    devicesChanged();
    expectSettled();
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_EQ(segments().size(), 2u);
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"route_transition_started:route_ineligible",
                                                     "route_transition_failed:route_ineligible:commit_replacement_capture"}));
    for (const auto& [name, p] : telemetry->events)
        if (name == "recording_echo_cancellation_lifecycle" && p.count("recovery")) EXPECT_EQ(p.at("recovery"), "recovered");
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch rolled back"}));
    EXPECT_FALSE(store->notificationChip()) << "no chip for an output-route restart";
}

TEST_F(LegacyRouteSwitch, AReformattedMicrophoneIsRestartedInPlaceAndReportedRecovered) {
    record(SessionRecordingMode::inPerson, kUSB);
    store->captureRecovery().pendingMicrophoneFormatRecoveryGenerationBySessionID[id] = *driver->captureGeneration();
    devicesChanged();
    advance(milliseconds(750));
    expectSettled();
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(driver->microphoneDeviceID(), kUSB.id);
    EXPECT_FALSE(store->captureRecovery().pendingMicrophoneFormatRecoveryGenerationBySessionID.count(id))
        << "the replaced capture's format recovery is done";
    int recovered = 0;
    for (const auto& [name, p] : telemetry->events)
        if (name == "recording_capture_recovery_started") {
            ++recovered;
            EXPECT_EQ(p.at("capture_disposition"), "auto_route_switch");
            EXPECT_EQ(p.at("capture_error_code"), "input_format_changed");
            EXPECT_EQ(p.at("result"), "recovered");
            EXPECT_EQ(p.at("session_mode"), "in_person");
        }
    EXPECT_EQ(recovered, 1);
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::microphoneCaptureRecovered);
    EXPECT_EQ(store->notificationChip()->deviceName, "USB Microphone");
    EXPECT_EQ(switchLines(), (std::vector<std::string>{"Capture route switch starting",
                                                       "Capture route switch completed"}));
    EXPECT_EQ(capture::recordingWarningLines(segments()),
              std::vector<std::string>{"[Velnor recording warning: Microphone input automatically recovered to USB "
                                       "Microphone at approximately 0:11. " + kGap});
}

}  // namespace
}  // namespace velnor::test
