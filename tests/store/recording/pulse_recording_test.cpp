// A session recorded end to end on the test sound server: the store starts
// a remote session through the production session recording driver, three
// seconds of a tone played into the microphone are recorded, the store
// stops it, and the committed audio asset, its segment and the two files on
// disk are checked. Real time, bounded throughout (ctest label
// "pulseaudio", see tests/support/pulse_harness.h).

#include <QProcess>
#include <QStringList>
#include <QThreadPool>

#include <cmath>
#include <sstream>

#include "capture/session/session_recording_driver.h"
#include "platform/async/sleep.h"
#include "tests/store/recording/recording_fixture.h"
#include "tests/support/pulse_harness.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;

class RecordingOnTheSoundServer : public RecordingFixture {
protected:
    void SetUp() override {
        const std::string why = ensurePulseHarness();
        ASSERT_TRUE(why.empty()) << "no test sound server: " << why;
        RecordingFixture::SetUp();
        real = std::make_shared<capture::SessionRecordingDriver>();
        customize = [this, base = customize](SessionStoreDependencies& d) {
            base(d);
            d.recordingDriver = real;  // the driver keeps real time; the store's dates stay virtual
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    }
    std::shared_ptr<capture::SessionRecordingDriver> real;
};

double rms(const std::string& path) {
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) return 0;
    const uint32_t channels = reader->channelCount();
    std::vector<float> block(4096 * channels);
    double sum = 0;
    int64_t count = 0;
    for (int64_t at = 0;;) {
        const uint32_t got = reader->read(at, 4096, block.data());
        if (got == 0) break;
        for (uint32_t i = 0; i < got; ++i, ++count) sum += double(block[i * channels]) * block[i * channels];
        at += got;
    }
    return count ? std::sqrt(sum / double(count)) : 0;
}

TEST_F(RecordingOnTheSoundServer, ThreeSecondsAreCommittedToTheStoreAndTheFilesOnDisk) {
    const std::string fixtures = makeTempDir("pulse-store");
    const std::string tone = fixtures + "/tone.wav";
    writeToneFile(tone, 440, 0.5, 12);
    QProcess player;
    player.start("paplay", {QString("--device=") + kTestMicrophoneSink, QString::fromStdString(tone)});
    ASSERT_TRUE(player.waitForStarted(5000));

    const UUID id = seedSession();
    auto start = store->recording().startTranscription(id, SessionRecordingMode::remote);
    platform::async::test::waitFor(start, 15s);
    ASSERT_TRUE(real->isRecording()) << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");

    auto recording = platform::async::sleepFor(3s);
    platform::async::test::waitFor(recording, 10s);
    auto stop = store->recording().stopSession(id);
    platform::async::test::waitFor(stop, 15s);
    player.kill();
    player.waitForFinished(2000);

    EXPECT_FALSE(real->isRecording());
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
    EXPECT_TRUE(journal().empty());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "processing_transcription") << session->transcriptionErrorMessage.value_or("");
    EXPECT_GE(session->durationSeconds.value_or(0), 3);
    auto asset = storedAsset(id);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->therapistTrackStatusRaw, "finalized");
    EXPECT_EQ(asset->clientTrackStatusRaw, "finalized");
    auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    const auto& segment = segments[0];
    EXPECT_EQ(segment.capturePipeline, RecordingCapturePipeline::appleManagedPCM);
    EXPECT_TRUE(segment.endedAt.has_value());
    EXPECT_TRUE(segment.microphoneCaptureExpected.value_or(false));
    EXPECT_TRUE(segment.systemAudioCaptureExpected.value_or(false));
    ASSERT_TRUE(segment.therapistTrackPath);
    EXPECT_EQ(asset->therapistTrackPath, segment.therapistTrackPath);
    EXPECT_EQ(asset->clientTrackPath, segment.clientTrackPath);
    for (const auto& path : {*segment.therapistTrackPath, segment.clientTrackPath}) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        auto metadata = capture::RecordingTrackFileMetadata::read(path);
        ASSERT_TRUE(metadata) << path;
        EXPECT_GE(metadata->durationSeconds, 2.9) << path;
    }
    EXPECT_GT(rms(*segment.therapistTrackPath), 0.1);  // the tone reached the microphone track
}

// The microphone's module is unloaded two seconds into an in-person
// session: the capture failure restarts capture on the microphone that is
// left, and the first segment keeps the audio recorded so far.
TEST_F(RecordingOnTheSoundServer, AMicrophoneRemovedMidRecordingIsReplacedAndItsAudioKept) {
    const std::string fixtures = makeTempDir("pulse-gone");
    const std::string tone = fixtures + "/tone.wav";
    writeToneFile(tone, 440, 0.5, 20);
    auto module = pactl({"load-module", "module-remap-source", "source_name=velnor_test_gone_microphone",
                         std::string("master=") + kTestMicrophoneSink + ".monitor"});
    ASSERT_TRUE(module);
    std::string index = *module;
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    struct Restore {
        std::string index;
        bool unloaded = false;
        ~Restore() {
            pactl({"set-default-source", kTestMicrophoneSource});
            if (!unloaded) pactl({"unload-module", index});
        }
    } restore{index};
    ASSERT_TRUE(pactl({"set-default-source", "velnor_test_gone_microphone"}));
    QProcess player;
    player.start("paplay", {QString("--device=") + kTestMicrophoneSink, QString::fromStdString(tone)});
    ASSERT_TRUE(player.waitForStarted(5000));

    const UUID id = seedSession();
    auto start = store->recording().startTranscription(id, SessionRecordingMode::inPerson);
    platform::async::test::waitFor(start, 15s);
    ASSERT_TRUE(real->isRecording()) << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
    const auto first = real->captureGeneration();
    auto recording = platform::async::sleepFor(2s);
    platform::async::test::waitFor(recording, 10s);

    pactl({"set-default-source", kTestMicrophoneSource});
    ASSERT_TRUE(pactl({"unload-module", index}));
    restore.unloaded = true;
    runUntil([&] { return real->isRecording() && real->captureGeneration() != first &&
                          !store->activeSessionCaptureTransition(); },
             "the replacement capture");
    auto settled = platform::async::sleepFor(1s);
    platform::async::test::waitFor(settled, 10s);
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "recording");
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_TRUE(segments[0].endedAt.has_value());
    ASSERT_TRUE(segments[0].captureRecoveryGaps && segments[0].captureRecoveryGaps->size() == 1u);
    EXPECT_EQ(segments[0].captureRecoveryGaps->front().failedTrack, RecordingCaptureTrack::microphone);
    EXPECT_NE(segments[0].captureRecoveryGaps->front().outcome, RecordingCaptureGap::Outcome::failed);
    ASSERT_TRUE(segments[0].therapistTrackPath);
    auto kept = capture::RecordingTrackFileMetadata::read(*segments[0].therapistTrackPath);
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->durationSeconds, 1.5) << "the audio before the removal is kept";

    auto stop = store->recording().stopSession(id);
    platform::async::test::waitFor(stop, 15s);
    player.kill();
    player.waitForFinished(2000);
    EXPECT_FALSE(real->isRecording());
    EXPECT_TRUE(journal().empty());
}


// The only microphone's module is unloaded while a remote session records,
// with sound playing into both null sinks: the server's default source is
// then a monitor, which is never taken for the microphone. The session
// pauses with its audio kept, and no later segment records a monitor.
TEST_F(RecordingOnTheSoundServer, LosingTheOnlyMicrophonePausesTheSessionAndNeverRecordsAMonitor) {
    const std::string fixtures = makeTempDir("pulse-only");
    const std::string tone = fixtures + "/tone.wav";
    writeToneFile(tone, 440, 0.5, 30);
    const std::string far = fixtures + "/far.wav";
    writeToneFile(far, 1000, 0.5, 30);
    auto modules = pactl({"list", "short", "modules"});
    ASSERT_TRUE(modules);
    std::string index;
    {
        std::istringstream lines(*modules);
        for (std::string line; std::getline(lines, line);)
            if (line.find(std::string("source_name=") + kTestMicrophoneSource) != std::string::npos)
                index = line.substr(0, line.find_first_of(" \t"));
    }
    ASSERT_FALSE(index.empty()) << *modules;
    // The server keeps its microphone for the tests that follow.
    struct Restore {
        bool unloaded = false;
        ~Restore() {
            if (unloaded)
                pactl({"load-module", "module-remap-source", std::string("master=") + kTestMicrophoneSink + ".monitor",
                       std::string("source_name=") + kTestMicrophoneSource, "rate=48000", "channels=1",
                       "source_properties=device.description=Velnor-Test-Microphone"});
            pactl({"set-default-source", kTestMicrophoneSource});
        }
    } restore;
    QProcess player;
    player.start("paplay", {QString("--device=") + kTestMicrophoneSink, QString::fromStdString(tone)});
    ASSERT_TRUE(player.waitForStarted(5000));
    QProcess farPlayer;
    farPlayer.start("paplay", {QString("--device=") + kTestSpeakerSink, QString::fromStdString(far)});
    ASSERT_TRUE(farPlayer.waitForStarted(5000));

    const UUID id = seedSession();
    auto start = store->recording().startTranscription(id, SessionRecordingMode::remote);
    platform::async::test::waitFor(start, 15s);
    ASSERT_TRUE(real->isRecording()) << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
    auto recording = platform::async::sleepFor(2s);
    platform::async::test::waitFor(recording, 10s);

    ASSERT_TRUE(pactl({"unload-module", index}));
    restore.unloaded = true;
    auto info = pactl({"info"});
    ASSERT_TRUE(info && info->find("Default Source: velnor_test_microphone") == std::string::npos)
        << "the server's default source is a monitor now";
    // The failure, the restart that finds no microphone, and the retries on
    // their back-off (virtual time) all end with the session paused.
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        auto session = storedSession(id);
        if (session && session->stateRaw == "paused" && !real->isRecording() &&
            !store->activeSessionCaptureTransition() && store->recordingInterruption())
            break;
        clock->advance(1s);
        ASSERT_LT(timer.elapsed(), 60000) << "the session did not pause; state " << (session ? session->stateRaw : "");
    }
    for (int round = 0; round < 90; ++round) {  // every retry of the back-off finds no microphone
        clock->advance(1s);
        QElapsedTimer step;
        step.start();
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            ASSERT_FALSE(real->isRecording()) << "a capture started with no microphone left";
        } while (step.elapsed() < 60 || (store->activeSessionCaptureTransition() && step.elapsed() < 10000));
    }
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "paused");
    ASSERT_TRUE(store->recordingInterruption());
    EXPECT_EQ(store->recordingInterruption()->sessionID, id);
    // Every therapist track holds the microphone's tone, never the speakers'.
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    ASSERT_GE(segments.size(), 1u);
    ASSERT_TRUE(segments[0].therapistTrackPath);
    auto kept = capture::RecordingTrackFileMetadata::read(*segments[0].therapistTrackPath);
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->durationSeconds, 1.5) << "the audio before the removal is kept";
    for (const auto& segment : segments) {
        if (!segment.therapistTrackPath || !std::filesystem::exists(*segment.therapistTrackPath)) continue;
        const auto mic = readMono(*segment.therapistTrackPath);
        int crossings = 0;
        for (size_t i = 1; i < mic.samples.size(); ++i)
            if (mic.samples[i - 1] < 0 && mic.samples[i] >= 0) ++crossings;
        const double seconds = double(mic.samples.size()) / mic.sampleRate;
        if (seconds > 0.2) EXPECT_LT(crossings / seconds, 700) << "the speakers' 1000 Hz in " << *segment.therapistTrackPath;
    }
    player.kill();
    farPlayer.kill();
    player.waitForFinished(2000);
    farPlayer.waitForFinished(2000);
    // No retry is left in flight when the store goes.
    if (auto& task = store->captureRecovery().captureRecoveryRetryTask) task->cancel();
    QElapsedTimer quiet, bound;
    quiet.start();
    bound.start();
    while (quiet.elapsed() < 300 && bound.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (store->activeSessionCaptureTransition() || QThreadPool::globalInstance()->activeThreadCount() > 0)
            quiet.restart();
    }
}

}  // namespace
}  // namespace velnor::test
