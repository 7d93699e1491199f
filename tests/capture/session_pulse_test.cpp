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

#include <QProcess>
#include <QStringList>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "capture/driver/capture_health_telemetry.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/session/session_recording_driver.h"
#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/host_time.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;
namespace async_test = platform::async::test;

constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.5;

// A player of one file into one sink, stopped at the end of the test.
class Player {
public:
    Player(const std::string& file, const char* sink) {
        process_.start("paplay", {QString("--device=") + sink, QString::fromStdString(file)});
        started_ = process_.waitForStarted(5000);
    }
    ~Player() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    bool started() const { return started_; }
    // Waits for the end with the event loop running (the capture's loops
    // run on this thread), at most cap.
    bool finish(std::chrono::milliseconds cap);

private:
    QProcess process_;
    bool started_ = false;
};

void wait(std::chrono::milliseconds duration) {
    auto sleeping = platform::async::sleepFor(duration);
    async_test::waitFor(sleeping, duration + 5s);
}

bool Player::finish(std::chrono::milliseconds cap) {
    for (auto waited = 0ms; process_.state() != QProcess::NotRunning && waited < cap; waited += 100ms) wait(100ms);
    return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit &&
           process_.exitCode() == 0;
}

struct Track {
    double sampleRate = 0;
    uint32_t channels = 0;
    std::vector<float> mono;  // the first channel
};

Track readTrack(const std::string& path) {
    Track t;
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) return t;
    t.sampleRate = reader->sampleRate();
    t.channels = reader->channelCount();
    std::vector<float> block(4096 * t.channels);
    for (int64_t at = 0;;) {
        const uint32_t got = reader->read(at, 4096, block.data());
        if (got == 0) break;
        for (uint32_t i = 0; i < got; ++i) t.mono.push_back(block[i * t.channels]);
        at += got;
    }
    return t;
}

double rms(const Track& t, double fromSeconds, double toSeconds) {
    const size_t a = size_t(std::max(0.0, fromSeconds) * t.sampleRate);
    const size_t b = std::min(t.mono.size(), size_t(std::max(0.0, toSeconds) * t.sampleRate));
    if (b <= a) return 0;
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(t.mono[i]) * t.mono[i];
    return std::sqrt(sum / double(b - a));
}

// Frequency from the rising zero crossings of a stretch.
double frequency(const Track& t, double fromSeconds, double toSeconds) {
    const size_t a = size_t(fromSeconds * t.sampleRate), b = std::min(t.mono.size(), size_t(toSeconds * t.sampleRate));
    std::optional<size_t> first, last;
    int crossings = 0;
    for (size_t i = a + 1; i < b; ++i)
        if (t.mono[i - 1] < 0 && t.mono[i] >= 0) {
            if (!first) first = i;
            else ++crossings;
            last = i;
        }
    if (!first || crossings == 0) return 0;
    return crossings * t.sampleRate / double(*last - *first);
}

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
