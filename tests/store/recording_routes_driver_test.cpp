// Route changes of a running recording through the real session recording
// driver on each back end: the legacy back end's microphone recorder on the
// scripted input device, its system-audio stream and live echo canceller,
// the system-managed back end over recorder fakes, on virtual time; the
// output route is read from a fake device table. The legacy capture moves to
// another microphone, or restarts with echo cancellation switched on, in a
// new segment; the system-managed one keeps its capture and its one segment.

#include <gtest/gtest.h>

#include <thread>

#include "capture/devices/headphone_detector.h"
#include "capture/echo/capture_warnings.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "capture/legacy/audio_recording_coordinator.h"
#include "capture/legacy/microphone_recorder.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "capture/system_audio/capture_lease.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/fake_audio.h"
#include "platform/audio/fake_input_engine.h"
#include "platform/dispatch/dispatch_queue.h"
#include "store/pending_area_states.h"
#include "store/recording/route_evaluation.h"
#include "store/recording/microphones.h"
#include "store/recording/recorded_audio_preparation.h"
#include "tests/capture/session_test_support.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using Pipeline = RecordingCapturePipeline;
using Devices = std::vector<AudioInputDevicePresentation>;

const AudioInputDevicePresentation kBuiltInMicrophone{1, "builtin", "Built-in Microphone", true, false,
                                                      platform::audio::kAudioDeviceTransportTypeBuiltIn, false};
const AudioInputDevicePresentation kUSBMicrophone{7, "usb", "USB Microphone", false, true,
                                                  platform::audio::kAudioDeviceTransportTypeUSB, false};

class RoutesThroughTheDriver : public RecordingFixture, public ::testing::WithParamInterface<Pipeline> {
protected:
    void SetUp() override {
        clock = audio.clock;
        RecordingFixture::SetUp();
        mic->setInputFormat(
            *platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32, 48000, 1, false));

        capture::MicrophoneRecorderEnvironment m;
        m.engines = mic;
        m.clock = audio.clock;
        m.sleep = [](std::chrono::nanoseconds) {};
        capture::LegacyCaptureEnvironment legacy;
        legacy.microphone = std::make_shared<capture::MicrophoneRecorder>(m);
        legacy.systemAudio = std::make_shared<capture::ScreenCaptureKitSystemAudioRecorder>(
            true, capture::ScreenCaptureKitSystemAudioRecorder::Configuration{16000, 1, 2, true}, nullptr,
            capture::SystemAudioRecorderEnvironment{systemCapture, audio.clock, lease});
        legacy.clock = audio.clock;
        legacy.hardware = std::make_shared<platform::audio::FakeAudioHardware>();
        legacy.beginSleepPrevention = [] {};
        legacy.endSleepPrevention = [] {};
        auto engines = capture::productionEchoCancellationEngineFactory();

        auto d = audio.coordinatorDependencies();
        real = std::make_shared<capture::SessionRecordingDriver>(
            audio.meters,
            std::make_unique<capture::AudioRecordingCoordinator>(audio.meters, [engines] { return engines(); },
                                                                 legacy),
            std::make_unique<capture::AppleManagedRecordingCoordinator>(std::move(d)));
        real->setCapturePipelineForTesting(GetParam());
        customize = [this, base = customize](SessionStoreDependencies& deps) {
            base(deps);
            deps.recordingDriver = real;
            deps.recordingControl.priorityGate = &audio.gate;
            deps.recordingControl.listInputDevices = [this]() -> QCoro::Task<std::optional<Devices>> {
                std::optional<Devices> answer = listed;
                co_return answer;
            };
            deps.recordingControl.currentOutputRoute = [this]() -> QCoro::Task<capture::AudioOutputRouteObservation> {
                co_return capture::HeadphoneDetector(*outputs).currentObservation();
            };
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
        store->state().dependencies.areas.capture = std::make_shared<RecordedAudioPreparation>(*store);

        // The output devices: the built-in speakers and a USB headset.
        platform::audio::FakeAudioHardware::Device speakers;
        speakers.id = kSpeakersID;
        speakers.name = "MacBook Pro Speakers";
        speakers.uid = "speakers";
        speakers.outputChannels = 2;
        speakers.outputTerminalTypes = {platform::audio::kAudioStreamTerminalTypeSpeaker};
        speakers.selectedDataSources = std::vector<uint32_t>{platform::audio::kAudioDataSourceInternalSpeakers};
        outputs->addDevice(speakers);
        platform::audio::FakeAudioHardware::Device headset;
        headset.id = kHeadsetID;
        headset.name = "USB Headset";
        headset.uid = "headset";
        headset.transportType = platform::audio::kAudioDeviceTransportTypeUSB;
        headset.outputChannels = 2;
        headset.outputTerminalTypes = {platform::audio::kAudioStreamTerminalTypeHeadphones};
        outputs->addDevice(headset);
        outputs->setDefaultOutput(kSpeakersID);
        factory->observer->observing = true;
        factory->observer->monitoringHealthy = true;
    }

    // Ten milliseconds of microphone audio on whichever back end records,
    // then ten of virtual time; until done or the cap. The short real pause
    // lets the recorder threads and the file work keep up.
    template <class Done>
    void run(Done done, std::chrono::milliseconds cap) {
        platform::async::test::drainEvents();
        for (auto t = std::chrono::milliseconds(0); !done() && t < cap; t += std::chrono::milliseconds(10)) {
            const auto now = uint64_t(audio.clock->monotonic().count());
            mic->deliver(480, now, 0.05f);
            if (auto* recorder = audio.microphone()) recorder->deliver(480);
            // The far side, on whichever back end captures it.
            if (auto stream = systemCapture->lastStream(); stream && stream->isRunning()) {
                if (stream != farSideStream) {
                    farSideStream = stream;
                    farSide.emplace(16000, 1, now);
                }
                stream->deliver(farSide->next(160, 0.2f, 440));
                stream->queue(platform::audio::SCStreamOutputType::audio)->sync([] {});
            }
            audio.system->deliver(480);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            audio.advance(std::chrono::milliseconds(10));
        }
    }
    // An in-person recording on the USB microphone the user chose, three
    // seconds in.
    void recordOnTheUSBMicrophone() {
        store->recordingControl().userSelectedMicrophoneDevice =
            AudioInputDeviceReference{kUSBMicrophone.id, kUSBMicrophone.uid, kUSBMicrophone.name};
        platform::async::test::runToCompletion(refreshAvailableMicrophones(*store, false, true, false));
        id = seedSession();
        auto start = store->recording().startTranscription(id, SessionRecordingMode::inPerson);
        run([&] { return start.isReady(); }, std::chrono::seconds(10));
        platform::async::test::waitFor(start);
        ASSERT_TRUE(real->isRecording()) << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
        run([] { return false; }, std::chrono::seconds(3));
    }
    // A remote recording on the default microphone, three seconds in.
    void recordRemotely() {
        platform::async::test::runToCompletion(refreshAvailableMicrophones(*store, false, true, false));
        id = seedSession();
        auto start = store->recording().startTranscription(id, SessionRecordingMode::remote);
        run([&] { return start.isReady(); }, std::chrono::seconds(10));
        platform::async::test::waitFor(start);
        ASSERT_TRUE(real->isRecording()) << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
        run([] { return false; }, std::chrono::seconds(3));
    }
    // The device table reports a change and the observer passes it on.
    void outputChangesTo(platform::audio::AudioObjectID device) {
        outputs->setDefaultOutput(device);
        factory->observer->onChange();
    }
    void stopAndCheckTheTracks() {
        auto stop = store->recording().stopSession(id);
        run([&] { return stop.isReady(); }, std::chrono::seconds(10));
        platform::async::test::waitFor(stop);
        EXPECT_FALSE(real->isRecording());
        EXPECT_TRUE(journal().empty());
        EXPECT_EQ(storedSession(id)->stateRaw, "processing_transcription");
        for (const auto& segment : segments()) {
            ASSERT_TRUE(segment.therapistTrackPath);
            const auto metadata = capture::RecordingTrackFileMetadata::read(*segment.therapistTrackPath);
            ASSERT_TRUE(metadata) << *segment.therapistTrackPath;
            EXPECT_GT(metadata->durationSeconds, 1.0) << *segment.therapistTrackPath;
        }
    }
    std::vector<RecordingSegmentMetadata> segments() {
        return capture::audio_asset::decodedRecordingSegments(*storedAsset(id), std::nullopt);
    }

    capture::test::CaptureFixture audio;
    std::shared_ptr<platform::audio::FakeAudioInputDevice> mic = std::make_shared<platform::audio::FakeAudioInputDevice>();
    std::shared_ptr<platform::audio::FakeSystemAudioCapture> systemCapture =
        std::make_shared<platform::audio::FakeSystemAudioCapture>();
    std::shared_ptr<capture::ScreenCaptureKitCaptureLease> lease = std::make_shared<capture::ScreenCaptureKitCaptureLease>();
    std::shared_ptr<capture::SessionRecordingDriver> real;
    std::optional<Devices> listed = Devices{kBuiltInMicrophone, kUSBMicrophone};
    static constexpr platform::audio::AudioObjectID kSpeakersID = 30, kHeadsetID = 31;
    std::shared_ptr<platform::audio::FakeAudioHardware> outputs = std::make_shared<platform::audio::FakeAudioHardware>();
    std::shared_ptr<platform::audio::FakeSCStream> farSideStream;
    std::optional<platform::audio::FakeAudioBufferScript> farSide;
    UUID id;
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, RoutesThroughTheDriver,
                         ::testing::Values(Pipeline::legacy, Pipeline::appleManagedPCM),
                         [](const auto& info) { return info.param == Pipeline::legacy ? "Legacy" : "SystemManaged"; });

TEST_P(RoutesThroughTheDriver, HeadphonesGivingWayToSpeakersTurnLegacyEchoCancellationOn) {
    outputs->setDefaultOutput(kHeadsetID);
    recordRemotely();
    const auto firstGeneration = real->captureGeneration();
    EXPECT_EQ(real->echoCancellationMode(), RecordingEchoCancellationMode::disabled) << "headphones at the start";

    // The headset is unplugged: the speakers play the far side.
    outputChangesTo(kSpeakersID);
    run([&] { return real->captureGeneration() != firstGeneration && !store->activeSessionCaptureTransition(); },
        std::chrono::seconds(5));
    run([] { return false; }, std::chrono::seconds(2));

    EXPECT_TRUE(real->isRecording());
    EXPECT_FALSE(store->activeSessionCaptureTransition());
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    const auto s = segments();
    if (GetParam() == Pipeline::legacy) {
        EXPECT_EQ(real->echoCancellationMode(), RecordingEchoCancellationMode::active);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].echoCancellationMode, RecordingEchoCancellationMode::disabled);
        EXPECT_EQ(s[1].echoCancellationMode, RecordingEchoCancellationMode::active);
        // The restart is counted on the closed segment; the microphone did
        // not move, so the transcript carries no warning.
        EXPECT_EQ(s[0].echoCancellationOutputRouteRestartCount, 1);
        EXPECT_EQ(s[0].echoCancellationOutputRouteRawLatched, false);
        const auto& states = store->captureRecovery().echoCancellationRouteTransitionStateBySessionID;
        ASSERT_TRUE(states.count(id));
        EXPECT_EQ(states.at(id)->completedOutputDrivenRestarts, 1);
        EXPECT_TRUE(capture::recordingWarningLines(s).empty());
    } else {
        // The system-managed back end runs no live echo cancellation.
        EXPECT_EQ(s.size(), 1u);
        EXPECT_EQ(real->captureGeneration(), firstGeneration);
        EXPECT_FALSE(store->captureRecovery().echoCancellationRouteTransitionStateBySessionID.count(id));
    }
    stopAndCheckTheTracks();
}

TEST_P(RoutesThroughTheDriver, AMicrophoneThatDisappearsAndReturnsMovesTheLegacyCaptureOnly) {
    recordOnTheUSBMicrophone();
    const auto firstGeneration = real->captureGeneration();

    listed = Devices{kBuiltInMicrophone};
    factory->observer->onChange();
    run([&] { return real->captureGeneration() != firstGeneration && !store->activeSessionCaptureTransition(); },
        std::chrono::seconds(5));
    run([] { return false; }, std::chrono::seconds(2));

    EXPECT_TRUE(real->isRecording());
    EXPECT_FALSE(store->activeSessionCaptureTransition());
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    const auto s = segments();
    if (GetParam() == Pipeline::legacy) {
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(mic->selectedDevices().back(), kBuiltInMicrophone.id);
        EXPECT_NE(real->captureGeneration(), firstGeneration);
        // Three seconds recorded, then the switch's debounce.
        EXPECT_EQ(capture::recordingWarningLines(s),
                  std::vector<std::string>{
                      "[Velnor recording warning: Microphone input automatically switched from USB Microphone to "
                      "Built-in Microphone at approximately 0:04 because the active microphone route became "
                      "unavailable or unstable. There may be a brief therapist-side and system-audio gap around this "
                      "point.]"});
    } else {
        EXPECT_EQ(s.size(), 1u);
        EXPECT_EQ(real->captureGeneration(), firstGeneration);
    }

    // The USB microphone comes back: the recording returns to it.
    run([] { return false; }, std::chrono::seconds(5));
    const auto secondGeneration = real->captureGeneration();
    listed = Devices{kBuiltInMicrophone, kUSBMicrophone};
    factory->observer->onChange();
    run([&] { return real->captureGeneration() != secondGeneration && !store->activeSessionCaptureTransition(); },
        std::chrono::seconds(5));
    run([] { return false; }, std::chrono::seconds(2));
    EXPECT_TRUE(real->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    if (GetParam() == Pipeline::legacy) {
        EXPECT_EQ(mic->selectedDevices().back(), kUSBMicrophone.id);
        const auto s = segments();
        EXPECT_EQ(s.size(), 3u);
        // The return came some eleven seconds in; how far the recorder
        // threads got in each step decides the exact second.
        double returned = 0;
        for (const auto& segment : s)
            for (const auto& warning : segment.microphoneRouteWarnings.value_or(
                     std::vector<RecordingMicrophoneRouteWarning>{}))
                if (warning.kind == RecordingMicrophoneRouteWarningKind::recovery)
                    returned = warning.sessionOffsetSeconds.value_or(0);
        EXPECT_GT(returned, 10.0);
        EXPECT_LT(returned, 13.5);
        EXPECT_EQ(capture::recordingWarningLines(s),
                  (std::vector<std::string>{
                      "[Velnor recording warning: Microphone input automatically switched from USB Microphone to "
                      "Built-in Microphone at approximately 0:04 because the active microphone route became "
                      "unavailable or unstable. There may be a brief therapist-side and system-audio gap around "
                      "this point.]",
                      "[Velnor recording warning: Microphone input automatically recovered to USB Microphone at "
                      "approximately " + capture::formatWarningOffset(returned) +
                          ". There may be a brief therapist-side and system-audio gap around this point.]"}));
    } else {
        EXPECT_EQ(segments().size(), 1u);
        EXPECT_EQ(real->captureGeneration(), firstGeneration);
    }

    stopAndCheckTheTracks();
}

TEST_P(RoutesThroughTheDriver, AChosenMicrophoneThatFailsToStartGivesTheLegacyCaptureBackToThePreviousOne) {
    recordOnTheUSBMicrophone();
    const auto firstGeneration = real->captureGeneration();
    // Each of the recorder's three start attempts on the chosen microphone fails.
    for (int attempt = 0; attempt < 3; ++attempt)
        mic->queueStartFailure(platform::foundation::PlatformError("com.apple.coreaudio.avfaudio", 5, "engine failed"));
    chooseMicrophoneDuringCapture(*store, kBuiltInMicrophone.id);
    run([&] { return real->captureGeneration() != firstGeneration && !store->activeSessionCaptureTransition(); },
        std::chrono::seconds(5));
    run([] { return false; }, std::chrono::seconds(2));

    EXPECT_TRUE(real->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    const auto s = segments();
    if (GetParam() == Pipeline::legacy) {
        ASSERT_EQ(s.size(), 2u);
        const auto selected = mic->selectedDevices();
        ASSERT_GE(selected.size(), 3u);
        EXPECT_EQ(selected[selected.size() - 2], kBuiltInMicrophone.id) << "the chosen microphone was tried";
        EXPECT_EQ(selected.back(), kUSBMicrophone.id) << "and the previous one restored";
        ASSERT_TRUE(store->notificationChip());
        EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::microphoneSwitchFailed);
        EXPECT_EQ(store->notificationChip()->deviceName, "Built-in Microphone");
        EXPECT_EQ(capture::recordingWarningLines(s),
                  std::vector<std::string>{
                      "[Velnor recording warning: A microphone change from USB Microphone to Built-in Microphone at "
                      "approximately 0:03 did not complete, and Velnor restored the previous microphone. There may "
                      "be a brief therapist-side and system-audio gap around this point.]"});
    } else {
        EXPECT_EQ(s.size(), 1u);
        EXPECT_EQ(real->captureGeneration(), firstGeneration);
    }
    stopAndCheckTheTracks();
}

}  // namespace
}  // namespace velnor::test
