// The legacy back end through the session recording driver on a real
// sound server, with live echo cancellation: a sine tone played into the
// microphone and speech played to the speakers, recorded for a few seconds,
// and the three track files checked as the system-managed recording's are.
// Runs in real time on the test sound server (ctest label "pulseaudio").

#include <gtest/gtest.h>


#include <cmath>
#include <string>
#include <vector>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/legacy/audio_recording_coordinator.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/audio/host_time.h"
#include "tests/capture/sound_server_tracks.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;
namespace async_test = platform::async::test;

using namespace soundtest;

TEST(LegacyRecordingOnTheSoundServer, RecordsThroughTheLegacyBackEndWithLiveEchoCancellation) {
    const std::string why = velnor::test::ensurePulseHarness();
    ASSERT_TRUE(why.empty()) << "no test sound server: " << why;

    const std::string dir = velnor::test::makeTempDir("pulse-legacy");
    const std::string tone = dir + "/tone.wav";
    velnor::test::writeToneFile(tone, kToneHz, kToneAmplitude, 12);
    const std::string speech = dir + "/speech.wav";
    const auto speechError =
        velnor::test::writeSpeechFile(speech, "The client said the week went better than expected.");
    ASSERT_FALSE(speechError) << *speechError;
    const Track speechFixture = readTrack(speech);
    ASSERT_GT(speechFixture.mono.size(), 0u);
    const double speechSeconds = double(speechFixture.mono.size()) / speechFixture.sampleRate;

    auto meters = std::make_shared<RecordingLiveAudioMeters>();
    SessionRecordingDriver driver(
        meters, std::make_unique<AudioRecordingCoordinator>(meters, productionEchoCancellationEngineFactory()), nullptr);
    driver.setCapturePipelineForTesting(RecordingCapturePipeline::legacy);
    EXPECT_FALSE(driver.usesSystemManagedCapture());
    RecordingFileSet files;
    files.capturePipeline = driver.capturePipeline();
    files.directory = dir;
    files.therapistTrackURL = dir + "/therapist.caf";
    files.rawTherapistTrackURL = dir + "/therapist-raw.caf";
    files.clientTrackURL = dir + "/client.caf";
    OutputRouteProbe speakers = []() -> QCoro::Task<AudioOutputRouteObservation> {
        co_return AudioOutputRouteObservation{HeadphoneStatusKind::notConnected, std::nullopt,
                                              AudioOutputTelemetryRoute::builtInSpeakers};
    };

    Player tonePlayer(tone, velnor::test::kTestMicrophoneSink);
    ASSERT_TRUE(tonePlayer.started());
    // The test microphone (a null sink's monitor) carries sound only once the
    // player's stream runs, which takes this server a few seconds.
    wait(3000ms);
    auto starting = driver.startRecording(files, true, true, RecordingEchoCancellationMode::active, speakers, 1.5);
    const RecordingCaptureMetadata start = async_test::waitFor(starting, 20s);
    EXPECT_EQ(start.capturePipeline, RecordingCapturePipeline::legacy);
    EXPECT_EQ(start.echoCancellationOutcome, RecordingEchoCancellationOutcome::processing);
    EXPECT_EQ(start.therapistTrackURL, files.therapistTrackURL);
    EXPECT_EQ(start.rawTherapistTrackURL, files.rawTherapistTrackURL);
    ASSERT_TRUE(start.systemAudioTimelineOriginHostTime && start.microphoneTimelineOriginHostTime);
    EXPECT_TRUE(driver.isRecording());
    EXPECT_EQ(driver.echoCancellationMode(), RecordingEchoCancellationMode::active);

    wait(1000ms);
    const uint64_t speechPlayedAt = platform::audio::currentHostTime();
    {
        Player speechPlayer(speech, velnor::test::kTestSpeakerSink);
        ASSERT_TRUE(speechPlayer.started());
        EXPECT_TRUE(speechPlayer.finish(15s));
    }
    wait(1000ms);
    // The live canceller keeps up: the cleaned track grows while recording.
    const auto cleanedLive = driver.committedAudioExtent(RecordingCaptureTrack::microphone);
    ASSERT_TRUE(cleanedLive);
    EXPECT_GT(double(cleanedLive->frameCount) / cleanedLive->sampleRate, speechSeconds);
    auto stopping = driver.stopRecording(false);
    const RecordingStopMetadata stop = async_test::waitFor(stopping, 20s);
    EXPECT_FALSE(driver.isRecording());

    // The stop record: echo cancellation processed the whole session.
    EXPECT_FALSE(stop.hasRecordingProblem()) << stop.trackProblemMessage().value_or("write problem");
    EXPECT_EQ(stop.capturePipeline, RecordingCapturePipeline::legacy);
    EXPECT_EQ(stop.echoCancellationOutcome, RecordingEchoCancellationOutcome::processed);
    EXPECT_EQ(stop.echoCancellationMode, RecordingEchoCancellationMode::active);
    EXPECT_FALSE(stop.echoCancellationFailurePhase);
    ASSERT_TRUE(stop.microphoneFileMetadata && stop.rawMicrophoneFileMetadata && stop.systemAudioFileMetadata);
    EXPECT_EQ(stop.microphoneFileMetadata->sampleRate, 16000);  // the cleaned track
    EXPECT_EQ(stop.rawMicrophoneFileMetadata->channelCount, 1);
    EXPECT_EQ(stop.systemAudioFileMetadata->sampleRate, 16000);
    EXPECT_EQ(stop.systemAudioFileMetadata->channelCount, 1);
    const double q = stop.rawMicrophoneFileMetadata->durationSeconds;
    EXPECT_GT(q, speechSeconds + 1.5);
    EXPECT_NEAR(stop.microphoneFileMetadata->durationSeconds, q, 0.02);

    // The microphone, raw and cleaned: the tone's frequency and level (the
    // canceller removes the far side, not the near speaker).
    const Track raw = readTrack(files.rawTherapistTrackURL);
    EXPECT_NEAR(frequency(raw, 0.5, q - 0.5), kToneHz, 5);
    EXPECT_NEAR(rms(raw, 0.5, q - 0.5), kToneAmplitude / std::sqrt(2.0), 0.05);
    const Track cleaned = readTrack(files.therapistTrackURL);
    EXPECT_NEAR(frequency(cleaned, 0.5, q - 0.5), kToneHz, 5);
    EXPECT_NEAR(rms(cleaned, 0.5, q - 0.5), kToneAmplitude / std::sqrt(2.0), 0.1);

    // System audio: quiet before the speech, speech where it was played,
    // quiet again after it.
    const Track system = readTrack(files.clientTrackURL);
    const double speechAt = double(speechPlayedAt - *stop.systemAudioTimelineOriginHostTime) / 1e9;
    EXPECT_LT(rms(system, 0, speechAt - 0.1), 0.003);
    double loudest = 0;
    for (double t = speechAt; t + 0.1 < speechAt + speechSeconds + 0.5; t += 0.1)
        loudest = std::max(loudest, rms(system, t, t + 0.1));
    EXPECT_GT(loudest, 0.02) << "speech energy after " << speechAt << " s";
    const double systemSeconds = double(system.mono.size()) / system.sampleRate;
    EXPECT_LT(rms(system, speechAt + speechSeconds + 0.6, systemSeconds), 0.003);
    ASSERT_TRUE(stop.echoCancellationDiagnostics);
    EXPECT_GT(stop.echoCancellationDiagnostics->processedFrameCount, int64_t((speechSeconds + 1.5) * 16000));
}

}  // namespace
}  // namespace velnor::capture
