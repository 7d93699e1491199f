// The whole capture path on a real sound server: a sine tone played into
// the microphone, speech played to the speakers, recorded through the
// session recording driver for a few seconds, and the two CAF files and the
// speaker-route intervals checked afterwards.
//
// Runs on the test sound server (ctest label "pulseaudio", see
// tests/support/pulse_harness.h) and fails with the reason when none can be
// had. It runs in real time, bounded throughout; the speech is played by a
// child process while the event loop keeps the capture's loops running.

#include <gtest/gtest.h>


#include <cmath>
#include <string>
#include <vector>

#include "capture/driver/capture_health_telemetry.h"
#include "capture/recording/startup_diagnostics.h"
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

TEST(SessionRecordingOnTheSoundServer, RecordsTheMicrophoneToneAndTheSpeechPlayedToTheSpeakers) {
    const std::string why = velnor::test::ensurePulseHarness();
    ASSERT_TRUE(why.empty()) << "no test sound server: " << why;

    const std::string dir = velnor::test::makeTempDir("pulse-session");
    // Fixtures: a tone longer than the capture, and a spoken sentence.
    const std::string tone = dir + "/tone.wav";
    velnor::test::writeToneFile(tone, kToneHz, kToneAmplitude, 12);
    const std::string speech = dir + "/speech.wav";
    const auto speechError =
        velnor::test::writeSpeechFile(speech, "The client said the week went better than expected.");
    ASSERT_FALSE(speechError) << *speechError;
    const Track speechFixture = readTrack(speech);
    ASSERT_GT(speechFixture.mono.size(), 0u);
    const double speechSeconds = double(speechFixture.mono.size()) / speechFixture.sampleRate;

    SessionRecordingDriver driver;
    RecordingFileSet files;
    files.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    files.directory = dir;
    files.therapistTrackURL = dir + "/therapist.caf";
    files.rawTherapistTrackURL = files.therapistTrackURL;
    files.clientTrackURL = dir + "/client.caf";
    std::vector<ProductAnalyticsTransportEvent> events;
    auto health = std::make_shared<CaptureHealthTelemetry>(
        CaptureHealthTelemetry::makeContext(std::string(64, 'a'), std::string(64, 'b'), std::nullopt,
                                            "apple_mic_pcm_system_v1", "remote", 8.0 * (1ull << 30), "1"),
        true, true, nullptr, [&](const ProductAnalyticsTransportEvent& e) { events.push_back(e); });
    driver.setStartupDiagnostics(std::make_shared<RecordingStartupDiagnostics>(
        health, RecordingStartupDiagnostics::Operation::initialStart, true, true, true));
    // The output route: the built-in speakers, no headphones.
    OutputRouteProbe speakers = []() -> QCoro::Task<AudioOutputRouteObservation> {
        co_return AudioOutputRouteObservation{HeadphoneStatusKind::notConnected, std::nullopt,
                                              AudioOutputTelemetryRoute::builtInSpeakers};
    };

    Player tonePlayer(tone, velnor::test::kTestMicrophoneSink);
    ASSERT_TRUE(tonePlayer.started());
    auto starting = driver.startRecording(files, true, true, RecordingEchoCancellationMode::active, speakers, 1.5);
    const RecordingCaptureMetadata start = async_test::waitFor(starting, 15s);
    EXPECT_EQ(start.echoCancellationOutcome, RecordingEchoCancellationOutcome::deferred);
    ASSERT_TRUE(start.systemAudioTimelineOriginHostTime);
    EXPECT_TRUE(driver.isRecording());

    wait(1000ms);
    const uint64_t speechPlayedAt = platform::audio::currentHostTime();
    {
        Player speechPlayer(speech, velnor::test::kTestSpeakerSink);
        ASSERT_TRUE(speechPlayer.started());
        EXPECT_TRUE(speechPlayer.finish(15s));
    }
    wait(1000ms);
    auto stopping = driver.stopRecording(false);
    const RecordingStopMetadata stop = async_test::waitFor(stopping, 15s);
    EXPECT_FALSE(driver.isRecording());

    // The stop record.
    EXPECT_FALSE(stop.hasRecordingProblem()) << stop.trackProblemMessage().value_or("write problem");
    ASSERT_TRUE(stop.microphoneFileMetadata && stop.systemAudioFileMetadata);
    EXPECT_EQ(stop.microphoneFileMetadata->sampleRate, 48000);
    EXPECT_EQ(stop.microphoneFileMetadata->channelCount, 1);
    EXPECT_EQ(stop.systemAudioFileMetadata->sampleRate, 48000);
    EXPECT_EQ(stop.systemAudioFileMetadata->channelCount, 2);
    const double q = stop.microphoneFileMetadata->durationSeconds;
    EXPECT_GT(q, speechSeconds + 1.5);

    // The microphone: the tone's frequency and level.
    const Track mic = readTrack(files.therapistTrackURL);
    EXPECT_NEAR(frequency(mic, 0.5, q - 0.5), kToneHz, 5);
    EXPECT_NEAR(rms(mic, 0.5, q - 0.5), kToneAmplitude / std::sqrt(2.0), 0.05);

    // System audio: quiet before the speech, speech where it was played,
    // quiet again after it.
    const Track system = readTrack(files.clientTrackURL);
    const double speechAt =
        double(speechPlayedAt - *stop.systemAudioTimelineOriginHostTime) / 1e9;  // seconds into the system track
    EXPECT_LT(rms(system, 0, speechAt - 0.1), 0.003);
    double loudest = 0;
    for (double t = speechAt; t + 0.1 < speechAt + speechSeconds + 0.5; t += 0.1)
        loudest = std::max(loudest, rms(system, t, t + 0.1));
    EXPECT_GT(loudest, 0.02) << "speech energy after " << speechAt << " s";
    const double systemSeconds = double(system.mono.size()) / system.sampleRate;
    EXPECT_LT(rms(system, speechAt + speechSeconds + 0.6, systemSeconds), 0.003);
    EXPECT_LT(rms(system, 0, systemSeconds), rms(system, speechAt, speechAt + speechSeconds + 0.5));

    // The speakers stayed on: one interval to the end of the microphone track.
    ASSERT_TRUE(stop.postSessionAECIntervals);
    ASSERT_EQ(stop.postSessionAECIntervals->size(), 1u);
    const auto& interval = stop.postSessionAECIntervals->front();
    EXPECT_TRUE(interval.startSeconds == 0 || (interval.startSeconds >= 2 && interval.startSeconds < 4))
        << interval.startSeconds;
    EXPECT_DOUBLE_EQ(interval.endSeconds, q);
    EXPECT_EQ(stop.echoCancellationOutcome, RecordingEchoCancellationOutcome::deferred);

    // The attempt's closing health event went out, valid.
    bool summarised = false;
    for (const auto& e : events)
        if (e.name == ProductAnalyticsEventName::recordingCaptureHealth) {
            summarised = true;
            EXPECT_EQ(e.properties.at("ch_integrity"), "readable");
        }
    EXPECT_TRUE(summarised);
}

}  // namespace
}  // namespace velnor::capture
