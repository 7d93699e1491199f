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


#include <signal.h>

#include <QProcess>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture/driver/capture_health_telemetry.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/session/session_recording_driver.h"
#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"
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


// Noise in bursts of random lengths: its envelope places any stretch of it.
std::vector<float> burstNoise(uint32_t seed, double seconds, int rate) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.4f, 0.4f);
    std::uniform_int_distribution<int> burstMs(40, 260);
    std::vector<float> out(size_t(seconds * rate), 0.0f);
    bool on = true;
    for (size_t at = 0; at < out.size();) {
        const size_t length = size_t(burstMs(random)) * size_t(rate) / 1000;
        for (size_t i = at; i < std::min(out.size(), at + length); ++i) out[i] = on ? sample(random) : 0.0f;
        at += length;
        on = !on;
    }
    return out;
}

// Energy per millisecond.
std::vector<float> envelope(const Track& t) {
    const size_t step = size_t(t.sampleRate / 1000);
    std::vector<float> e(t.mono.size() / step);
    for (size_t k = 0; k < e.size(); ++k) {
        double sum = 0;
        for (size_t i = 0; i < step; ++i) sum += double(t.mono[k * step + i]) * t.mono[k * step + i];
        e[k] = float(sum);
    }
    return e;
}

// Where (ms into the reference) the track's stretch [fromMs, fromMs + lengthMs)
// lies, by the envelopes' normalized correlation; none when no clear match.
std::optional<long> placeIn(const std::vector<float>& reference, const std::vector<float>& track, size_t fromMs,
                            size_t lengthMs) {
    if (fromMs + lengthMs > track.size() || lengthMs > reference.size()) return std::nullopt;
    double tt = 0;
    for (size_t i = 0; i < lengthMs; ++i) tt += double(track[fromMs + i]) * track[fromMs + i];
    double best = 0;
    long bestAt = -1;
    for (size_t at = 0; at + lengthMs <= reference.size(); ++at) {
        double rt = 0, rr = 0;
        for (size_t i = 0; i < lengthMs; ++i) {
            rt += double(reference[at + i]) * track[fromMs + i];
            rr += double(reference[at + i]) * reference[at + i];
        }
        const double c = rt / std::sqrt(rr * tt + 1e-30);
        if (c > best) best = c, bestAt = long(at);
    }
    if (best < 0.8) return std::nullopt;
    return bestAt;
}

std::optional<pid_t> soundServerPid() {
    const char* dir = std::getenv("VELNOR_PULSE_RUNTIME_DIR");
    const std::string runtime = dir && *dir ? dir : std::string(VELNOR_PULSE_RUNTIME_DEFAULT);
    std::ifstream in(runtime + "/pulse/pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return std::nullopt;
    return pid_t(pid);
}

// The application stalls for 2 s (SIGSTOP of the recording process), then
// the sound server does: both tracks keep their place against independent
// recordings of the same sources (parec), and no silence is padded in, as
// nothing was lost (the server keeps what a stalled client has not read, and
// a null sink renders the time it was frozen when it wakes).
TEST(SessionRecordingOnTheSoundServer, StallsOfTheAppAndTheServerKeepBothTracksInPlace) {
    const std::string why = velnor::test::ensurePulseHarness();
    ASSERT_TRUE(why.empty()) << "no test sound server: " << why;
    const auto server = soundServerPid();
    ASSERT_TRUE(server) << "the test server's pid file";
    const std::string dir = velnor::test::makeTempDir("pulse-stall");
    const std::string micSignal = dir + "/mic-signal.caf", farSignal = dir + "/far-signal.caf";
    {
        auto mic = burstNoise(1, 40, 48000), far = burstNoise(2, 40, 48000);
        auto write = [](const std::string& path, const std::vector<float>& x) {
            std::vector<int16_t> pcm(x.size());
            for (size_t i = 0; i < x.size(); ++i) pcm[i] = int16_t(std::lround(x[i] * 32767));
            auto w = platform::audio::CAFFileWriter::create(path, 48000, 1);
            w->write(pcm.data(), uint32_t(pcm.size()));
            w->close();
        };
        write(micSignal, mic);
        write(farSignal, far);
    }
    Player micPlayer(micSignal, velnor::test::kTestMicrophoneSink);
    Player farPlayer(farSignal, velnor::test::kTestSpeakerSink);
    ASSERT_TRUE(micPlayer.started() && farPlayer.started());
    wait(3000ms);  // the players' streams run
    QProcess micReference, farReference;
    micReference.start("parec", {QString("--device=") + velnor::test::kTestMicrophoneSource, "--rate=48000",
                                 "--channels=1", "--format=s16le", "--file-format=wav",
                                 QString::fromStdString(dir + "/mic-reference.wav")});
    farReference.start("parec", {QString("--device=") + velnor::test::kTestSpeakerSink + ".monitor", "--rate=48000",
                                 "--channels=2", "--format=float32le", "--file-format=wav",
                                 QString::fromStdString(dir + "/far-reference.wav")});
    ASSERT_TRUE(micReference.waitForStarted(5000) && farReference.waitForStarted(5000));
    wait(500ms);

    QProcess app;
    app.start(VELNOR_PULSE_STALL_RECORDER, {QString::fromStdString(dir)});
    ASSERT_TRUE(app.waitForStarted(5000));
    struct Continue {
        pid_t app, server;
        ~Continue() {
            ::kill(server, SIGCONT);
            if (app > 0) ::kill(app, SIGCONT);
        }
    } keepGoing{pid_t(app.processId()), *server};
    for (int waited = 0; !app.canReadLine() && waited < 200; ++waited) app.waitForReadyRead(100);
    const QByteArray started = app.readLine().trimmed();
    ASSERT_EQ(started, "started") << started.toStdString() << app.readAllStandardError().toStdString();

    wait(3000ms);
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGSTOP), 0);
    wait(2000ms);
    ::kill(pid_t(app.processId()), SIGCONT);
    wait(3000ms);
    ASSERT_EQ(::kill(*server, SIGSTOP), 0);
    wait(2000ms);
    ::kill(*server, SIGCONT);
    wait(3000ms);
    app.write("stop\n");
    ASSERT_TRUE(app.waitForFinished(30000)) << "the recording process did not stop";
    const std::string stopped = app.readAllStandardOutput().trimmed().toStdString();
    EXPECT_EQ(app.exitCode(), 0) << stopped << app.readAllStandardError().toStdString();
    wait(500ms);
    micReference.terminate();
    farReference.terminate();
    ASSERT_TRUE(micReference.waitForFinished(5000) && farReference.waitForFinished(5000));

    long long padding = -1;
    double micSeconds = 0, farSeconds = 0;
    ASSERT_EQ(std::sscanf(stopped.c_str(), "stopped %lld %lf %lf", &padding, &micSeconds, &farSeconds), 3) << stopped;
    EXPECT_LE(padding, 960) << "silence padded into the system track though nothing was lost";

    const struct {
        const char* name;
        std::string track, reference;
    } pairs[] = {{"microphone", dir + "/therapist.caf", dir + "/mic-reference.wav"},
                 {"system audio", dir + "/client.caf", dir + "/far-reference.wav"}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        const auto track = envelope(readTrack(p.track));
        const auto reference = envelope(readTrack(p.reference));
        ASSERT_GT(track.size(), 12000u);
        // Before both stalls (past any silence the track starts with), and
        // after both.
        size_t first = 0;
        while (first < track.size() && track[first] < 1e-3f) ++first;
        const size_t earlyAt = first + 200, lateAt = track.size() - 2500;
        ASSERT_LT(earlyAt + 1500, lateAt);
        const auto early = placeIn(reference, track, earlyAt, 1500);
        const auto late = placeIn(reference, track, lateAt, 1500);
        ASSERT_TRUE(early && late) << "the track's stretches are not found in the reference";
        const long earlyShift = *early - long(earlyAt), lateShift = *late - long(lateAt);
        std::printf("%s: the track lies %ld ms into the reference before the stalls and %ld ms after them\n", p.name,
                    earlyShift, lateShift);
        EXPECT_LE(std::abs(lateShift - earlyShift), 20) << "the stalls shifted the track";
    }
}

}  // namespace
}  // namespace velnor::capture
