// The dictation recording driver on the test sound server, in real time:
// spoken words played into the test microphone reach the dictation's file
// through either back end, after a verified start.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "capture/recording/capture_records.h"
#include "platform/async/testing.h"
#include "store/dictation/recording_driver.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;

class DictationDriverPulse : public ::testing::TestWithParam<RecordingCapturePipeline> {
protected:
    void SetUp() override {
        auto failure = test::ensurePulseHarness();
        ASSERT_TRUE(failure.empty()) << failure;
        dir = test::makeTempDir("dictation-pulse");
    }
    std::string dir;
};

TEST_P(DictationDriverPulse, SpokenWordsReachTheDictationFileAfterAVerifiedStart) {
    const std::string speech = dir + "/speech.wav";
    auto written = test::writeSpeechFile(speech, "The client reported sleeping better this week.");
    ASSERT_FALSE(written) << *written;
    const double speechSeconds = double(test::readMono(speech).samples.size()) / test::readMono(speech).sampleRate;

    const RecordingCapturePipeline pipeline = GetParam();
    MicrophoneDictationRecordingDriver driver([pipeline] { return pipeline; }, RecordingStorageSafeguard{});
    std::vector<double> levels;
    driver.setLevelHandler([&levels](double level) { levels.push_back(level); });
    const std::string file = dir + "/microphone.caf";
    platform::async::test::runToCompletion(driver.start(file, 1, GetParam()));
    EXPECT_EQ(driver.usesSystemManagedCapture(), GetParam() != RecordingCapturePipeline::legacy);
    const auto verdict = platform::async::test::runToCompletion(driver.verifyStartupFrames(true, 3.0));
    ASSERT_EQ(verdict.outcome, DictationFrameVerification::Outcome::stable);

    auto played = test::playIntoSink(speech, test::kTestMicrophoneSink);
    ASSERT_FALSE(played) << *played;
    std::this_thread::sleep_for(300ms);  // the tail of the speech reaches the file
    const auto diagnostics = platform::async::test::runToCompletion(driver.stop());
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 0);
    EXPECT_EQ(diagnostics.firstErrorMessage, std::nullopt);

    auto meta = capture::RecordingTrackFileMetadata::read(file);
    ASSERT_TRUE(meta);
    EXPECT_GE(meta->durationSeconds, speechSeconds);
    ASSERT_TRUE(driver.committedDurationSeconds());
    EXPECT_NEAR(*driver.committedDurationSeconds(), meta->durationSeconds, 0.5);
    auto audio = test::readMono(file);
    double peak = 0;
    for (float s : audio.samples) peak = std::max(peak, double(std::fabs(s)));
    EXPECT_GT(peak, 0.05) << "the speech was not recorded";
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, DictationDriverPulse,
                         ::testing::Values(RecordingCapturePipeline::legacy, RecordingCapturePipeline::appleManagedPCM));

}  // namespace
}  // namespace velnor
