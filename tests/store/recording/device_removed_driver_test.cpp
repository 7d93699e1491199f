// A microphone unplugged during an in-person recording, through the real
// session recording driver (legacy back end) over the fake device table and
// the scripted input device, on virtual time. The store lists microphones
// from the table; a microphone delivers audio only while it is in the
// table. Its capture stalls, the liveness watchdog reports it and the
// automatic restart takes over: onto the microphone that is left, or, with
// none left, three failed attempts that pause the session and owe a retry,
// which restarts once the microphone is back. The audio recorded before the
// removal is kept either way.

#include <QThreadPool>

#include <thread>

#include "capture/devices/core_audio_properties.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "capture/legacy/audio_recording_coordinator.h"
#include "capture/legacy/microphone_recorder.h"
#include "capture/recording/recording_segments.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "capture/system_audio/capture_lease.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/fake_audio.h"
#include "platform/audio/fake_input_engine.h"
#include "store/recording/microphones.h"
#include "tests/capture/session_test_support.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using platform::audio::FakeAudioHardware;
using GapOutcome = RecordingCaptureGap::Outcome;

constexpr uint32_t kBuiltIn = 1;
constexpr uint32_t kUSB = 7;

FakeAudioHardware::Device microphoneDevice(uint32_t id, const std::string& name, uint32_t transport) {
    FakeAudioHardware::Device d;
    d.id = id;
    d.name = name;
    d.uid = "in-" + std::to_string(id);
    d.transportType = transport;
    d.inputChannels = 1;
    d.inputTerminalTypes = {platform::audio::kAudioStreamTerminalTypeMicrophone};
    return d;
}

class UnpluggedMicrophone : public RecordingFixture {
protected:
    void SetUp() override {
        clock = audio.clock;
        RecordingFixture::SetUp();
        mic->setInputFormat(
            *platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32, 48000, 1, false));

        capture::MicrophoneRecorderEnvironment m;
        m.engines = mic;
        m.clock = audio.clock;
        m.hardware = table;
        m.sleep = [](std::chrono::nanoseconds) {};
        capture::LegacyCaptureEnvironment legacy;
        legacy.microphone = std::make_shared<capture::MicrophoneRecorder>(m);
        legacy.systemAudio = std::make_shared<capture::ScreenCaptureKitSystemAudioRecorder>(
            true, capture::ScreenCaptureKitSystemAudioRecorder::Configuration{16000, 1, 2, true}, nullptr,
            capture::SystemAudioRecorderEnvironment{systemCapture, audio.clock, lease});
        legacy.clock = audio.clock;
        legacy.hardware = table;
        legacy.beginSleepPrevention = [] {};
        legacy.endSleepPrevention = [] {};
        auto engines = capture::productionEchoCancellationEngineFactory();

        auto d = audio.coordinatorDependencies();
        real = std::make_shared<capture::SessionRecordingDriver>(
            audio.meters,
            std::make_unique<capture::AudioRecordingCoordinator>(audio.meters, [engines] { return engines(); },
                                                                 legacy),
            std::make_unique<capture::AppleManagedRecordingCoordinator>(std::move(d)));
        real->setCapturePipelineForTesting(RecordingCapturePipeline::legacy);
        customize = [this, base = customize](SessionStoreDependencies& deps) {
            base(deps);
            deps.recordingDriver = real;
            deps.recordingControl.priorityGate = &audio.gate;
            // The store lists the microphones of the device table.
            deps.recordingControl.listInputDevices =
                [this]() -> QCoro::Task<std::optional<std::vector<AudioInputDevicePresentation>>> {
                auto probe = capture::probeInputDevices(*table);
                if (probe.status != capture::AudioInputDeviceProbeStatus::success) co_return std::nullopt;
                co_return probe.devices;
            };
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    }

    void plugIn(uint32_t id) {
        table->addDevice(id == kUSB ? microphoneDevice(kUSB, "USB Microphone", platform::audio::kAudioDeviceTransportTypeUSB)
                                    : microphoneDevice(kBuiltIn, "Built-in Microphone",
                                                       platform::audio::kAudioDeviceTransportTypeBuiltIn));
        plugged.insert(id);
    }
    void unplug(uint32_t id) {
        table->removeDevice(id);
        plugged.erase(id);
        if (plugged.empty()) mic->setInputFormat(std::nullopt);  // no input device left to open
    }
    // The engine's device: the one it selected, else the table's default.
    bool deviceDelivers() const {
        const auto selected = mic->selectedDevices();
        if (!selected.empty()) return plugged.count(selected.back()) > 0;
        return !plugged.empty();
    }

    // Ten milliseconds of audio from a microphone still plugged in, then
    // ten of virtual time (standing still while file work runs on the
    // pool); until done or the virtual cap, bounded in real time.
    template <class Done>
    void run(Done done, std::chrono::milliseconds cap) {
        QElapsedTimer timer;
        timer.start();
        platform::async::test::drainEvents();
        for (auto t = std::chrono::milliseconds(0); !done() && t < cap && timer.elapsed() < 60000;) {
            if (QThreadPool::globalInstance()->activeThreadCount() > 0) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                continue;
            }
            if (deviceDelivers()) mic->deliver(480, uint64_t(audio.clock->monotonic().count()), 0.05f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            audio.advance(std::chrono::milliseconds(10));
            t += std::chrono::milliseconds(10);
        }
    }

    // An in-person recording on the USB microphone the user chose, three
    // seconds in.
    UUID recordOnTheUSBMicrophone() {
        store->recordingControl().userSelectedMicrophoneDevice = AudioInputDeviceReference{kUSB, "in-7", "USB Microphone"};
        platform::async::test::runToCompletion(refreshAvailableMicrophones(*store, false, true, false));
        const UUID id = seedSession();
        auto start = store->recording().startTranscription(id, SessionRecordingMode::inPerson);
        run([&] { return start.isReady(); }, std::chrono::seconds(10));
        platform::async::test::waitFor(start);
        EXPECT_TRUE(real->isRecording()) << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
        EXPECT_EQ(mic->selectedDevices().back(), kUSB);
        run([] { return false; }, std::chrono::seconds(3));
        telemetry->events.clear();
        return id;
    }

    std::vector<RecordingSegmentMetadata> segments(const UUID& id) {
        auto session = storedSession(id);
        return capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    }
    std::vector<std::string> restartEvents() const {
        std::vector<std::string> out;
        for (const auto& [name, p] : telemetry->events)
            if (name == "recording_capture_interrupted" || name == "recording_capture_restart_attempted" ||
                name == "recording_capture_restart_result")
                out.push_back(name.substr(18) + ":" + p.at("result") + ":" + p.at("capture_attempt_bucket"));
        return out;
    }
    // The first segment holds the three seconds before the removal and the gap.
    void expectTheRecordedAudioKept(const UUID& id) {
        const auto s = segments(id);
        ASSERT_FALSE(s.empty());
        EXPECT_TRUE(s[0].endedAt.has_value());
        ASSERT_TRUE(s[0].therapistTrackPath);
        const auto kept = capture::RecordingTrackFileMetadata::read(*s[0].therapistTrackPath);
        ASSERT_TRUE(kept) << *s[0].therapistTrackPath;
        EXPECT_GE(kept->durationSeconds, 2.9) << "the audio before the removal is kept";
        ASSERT_TRUE(s[0].captureRecoveryGaps && s[0].captureRecoveryGaps->size() == 1u);
        const auto& gap = s[0].captureRecoveryGaps->front();
        EXPECT_EQ(gap.failedTrack, RecordingCaptureTrack::microphone);
        EXPECT_NEAR(gap.sessionOffsetSeconds, kept->durationSeconds, 0.05) << "the gap sits where the audio ends";
        for (const auto& [name, p] : telemetry->events)
            if (name == "recording_capture_interrupted") {
                EXPECT_EQ(p.at("capture_failure_origin"), "input_stall");
            }
    }
    void stopAndCheck(const UUID& id) {
        auto stop = store->recording().stopSession(id);
        run([&] { return stop.isReady(); }, std::chrono::seconds(10));
        platform::async::test::waitFor(stop);
        EXPECT_FALSE(real->isRecording());
        EXPECT_TRUE(journal().empty());
        EXPECT_EQ(storedSession(id)->stateRaw, "processing_transcription");
        for (const auto& s : segments(id)) {
            ASSERT_TRUE(s.therapistTrackPath);
            EXPECT_TRUE(std::filesystem::exists(*s.therapistTrackPath)) << *s.therapistTrackPath;
        }
    }

    capture::test::CaptureFixture audio;
    std::shared_ptr<FakeAudioHardware> table = std::make_shared<FakeAudioHardware>();
    std::set<uint32_t> plugged;
    std::shared_ptr<platform::audio::FakeAudioInputDevice> mic = std::make_shared<platform::audio::FakeAudioInputDevice>();
    std::shared_ptr<platform::audio::FakeSystemAudioCapture> systemCapture =
        std::make_shared<platform::audio::FakeSystemAudioCapture>();
    std::shared_ptr<capture::ScreenCaptureKitCaptureLease> lease = std::make_shared<capture::ScreenCaptureKitCaptureLease>();
    std::shared_ptr<capture::SessionRecordingDriver> real;
};

TEST_F(UnpluggedMicrophone, TheRecordingMovesToTheMicrophoneLeft) {
    plugIn(kBuiltIn);
    table->setDefaultInput(kBuiltIn);
    plugIn(kUSB);
    const UUID id = recordOnTheUSBMicrophone();
    const auto first = real->captureGeneration();

    unplug(kUSB);
    run([&] { return real->captureGeneration() != first && !store->activeSessionCaptureTransition() &&
                     !store->verifyingRecoveredAudioSessionID(); },
        std::chrono::seconds(30));

    EXPECT_TRUE(real->isRecording());
    EXPECT_EQ(mic->selectedDevices().back(), kBuiltIn) << "the restart chose the microphone left";
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    const auto s = segments(id);
    ASSERT_EQ(s.size(), 2u);
    expectTheRecordedAudioKept(id);
    EXPECT_EQ(s[0].captureRecoveryGaps->front().outcome, GapOutcome::verified);
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{"interrupted:restart_pending:0", "restart_attempted:attempting:1",
                                                         "restart_result:started_unverified:1",
                                                         "restart_result:verified:0"}));
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::audioCaptureRecovered);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    EXPECT_FALSE(store->recordingInterruption().has_value());

    run([] { return false; }, std::chrono::seconds(2));
    stopAndCheck(id);
    const auto replacement = capture::RecordingTrackFileMetadata::read(*segments(id)[1].therapistTrackPath);
    ASSERT_TRUE(replacement);
    EXPECT_GT(replacement->durationSeconds, 1.5) << "the microphone left recorded on";
}

TEST_F(UnpluggedMicrophone, WithNoMicrophoneLeftTheSessionPausesAndRestartsWhenItIsBack) {
    plugIn(kUSB);
    table->setDefaultInput(kUSB);
    const UUID id = recordOnTheUSBMicrophone();

    unplug(kUSB);
    run([&] { return store->pendingCaptureRecovery().has_value() && !store->activeSessionCaptureTransition(); },
        std::chrono::seconds(30));

    EXPECT_FALSE(real->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_FALSE(store->reconnectingAudioSessionID().has_value());
    EXPECT_TRUE(journal().empty()) << "the failed attempts left nothing half-done";
    expectTheRecordedAudioKept(id);
    const auto s = segments(id);
    ASSERT_EQ(s.size(), 1u) << "no attempt recorded anything";
    EXPECT_EQ(s[0].captureRecoveryGaps->front().outcome, GapOutcome::reconnecting);
    EXPECT_EQ(s[0].captureRecoveryAttemptCount, 3);
    EXPECT_EQ(store->pendingCaptureRecovery()->gapID, s[0].captureRecoveryGaps->front().id);
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{
                                   "interrupted:restart_pending:0", "restart_attempted:attempting:1",
                                   "restart_result:attempt_failed:1", "restart_attempted:attempting:2",
                                   "restart_result:attempt_failed:2", "restart_attempted:attempting:3",
                                   "restart_result:attempt_failed:3"}));
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{id, std::nullopt}));
    EXPECT_FALSE(store->activeErrorAlert().has_value());

    // Plugged back in: the owed retry restarts on it after its back-off.
    mic->setInputFormat(
        *platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32, 48000, 1, false));
    plugIn(kUSB);
    table->setDefaultInput(kUSB);
    telemetry->events.clear();
    run([&] { return real->isRecording() && !store->activeSessionCaptureTransition() &&
                     !store->verifyingRecoveredAudioSessionID(); },
        std::chrono::seconds(20));
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
    EXPECT_FALSE(store->recordingInterruption().has_value());
    ASSERT_EQ(segments(id).size(), 2u);
    EXPECT_EQ(segments(id)[0].captureRecoveryGaps->front().outcome, GapOutcome::verified);
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{"restart_attempted:attempting:1",
                                                         "restart_result:started_unverified:1",
                                                         "restart_result:verified:0"}));
    run([] { return false; }, std::chrono::seconds(2));
    stopAndCheck(id);
}

}  // namespace
}  // namespace velnor::test
