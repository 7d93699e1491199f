// The microphone recorder's write pipeline when things go wrong while it
// records: the disk fails under a file already being written, the input
// format changes under the open file, and the writer falls so far behind
// that its bounded backlog overflows. Each is reported once and ends the
// file's writes; what was written before stays in the file.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/legacy/microphone_recorder.h"
#include "platform/async/testing.h"
#include "platform/audio/fake_input_engine.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_syscalls.h"
#include "tests/capture/capture_test_support.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::FakeAudioInputDevice;
using platform::foundation::ManualClock;
namespace pfd = platform::foundation::detail;
namespace async_test = platform::async::test;

AudioFormat inputFormat(double rate, uint32_t channels) {
    return *AudioFormat::standard(CommonFormat::float32, rate, channels, false);
}

struct RecorderFaults : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeAudioInputDevice> device = std::make_shared<FakeAudioInputDevice>();
    test::TempDir dir;
    std::unique_ptr<MicrophoneRecorder> recorder;
    std::vector<RecordingCaptureFailure> failures;
    int formatChanges = 0;

    void SetUp() override {
        device->setInputFormat(inputFormat(48000, 1));
        MicrophoneRecorderEnvironment env;
        env.engines = device;
        env.clock = clock;
        env.sleep = [this](std::chrono::nanoseconds d) { clock->advance(d); };
        recorder = std::make_unique<MicrophoneRecorder>(env);
        recorder->setWriteFailureHandler([this](const RecordingCaptureFailure& f) { failures.push_back(f); });
        recorder->setInputFormatChangeHandler([this] { ++formatChanges; });
    }
    void TearDown() override { recorder->stop(false); }

    std::string path(const std::string& name) const { return (dir.path / name).string(); }
    uint64_t now() const { return uint64_t(clock->monotonic().count()); }
    // Waits (bounded) until the writer has committed that many frames.
    bool committed(int64_t frames) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            const auto extent = recorder->committedAudioExtent();
            if (extent && extent->frameCount >= frames) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

TEST_F(RecorderFaults, AWriteFailureMidRecordingIsReportedOnceAndKeepsTheWrittenAudio) {
    std::atomic<bool> full{false};
    auto calls = pfd::realFileSyscalls();
    calls.write = [&full](int fd, const void* b, size_t n) -> ssize_t {
        if (full) {
            errno = ENOSPC;
            return -1;
        }
        return pfd::realFileSyscalls().write(fd, b, n);
    };
    pfd::ScopedFileSyscalls scoped(calls);

    recorder->start(path("mic.caf"), 1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(device->deliver(2048, now()));
    ASSERT_TRUE(committed(4 * 2048));
    full = true;  // the disk fills
    for (int i = 0; i < 3; ++i) device->deliver(2048, now());
    const auto diagnostics = recorder->stop(false);
    full = false;
    async_test::drainEvents();

    ASSERT_EQ(failures.size(), 1u) << "one report, not one per buffer";
    EXPECT_EQ(failures[0].origin, RecordingCaptureFailure::Origin::fileWriter);
    EXPECT_EQ(failures[0].track, RecordingCaptureTrack::microphone);
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 1) << "later buffers are not written at all";
    EXPECT_EQ(diagnostics.droppedWriteBufferCount, 0);
    ASSERT_TRUE(diagnostics.firstErrorMessage);
    EXPECT_EQ(formatChanges, 0);
    const auto meta = RecordingTrackFileMetadata::read(path("mic.caf"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->frameCount, 4 * 2048) << "what was written before stays";
}

TEST_F(RecorderFaults, AFormatChangeMidRecordingAsksForARouteRecoveryOnceInsteadOfAFailure) {
    recorder->start(path("mic.caf"), 1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->deliver(2048, now()));
    ASSERT_TRUE(committed(3 * 2048));
    // The device switched to 44.1 kHz stereo under the open file.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->deliverInFormat(inputFormat(44100, 2), 2048, now()));
    ASSERT_TRUE(device->deliver(2048, now()));
    const auto diagnostics = recorder->stop(false);
    async_test::drainEvents();

    EXPECT_EQ(formatChanges, 1);
    EXPECT_TRUE(failures.empty()) << "a format change is not a write failure";
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 0);
    const auto meta = RecordingTrackFileMetadata::read(path("mic.caf"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->frameCount, 3 * 2048) << "nothing after the change went into the file";
    EXPECT_EQ(meta->sampleRate, 48000);
}

TEST_F(RecorderFaults, ABacklogBeyondItsBoundIsReportedOnceAndDropsTheRest) {
    // The file's first write blocks until released: the writer falls behind.
    std::mutex mu;
    std::condition_variable cv;
    bool blocked = true;
    bool entered = false;
    auto calls = pfd::realFileSyscalls();
    calls.write = [&](int fd, const void* b, size_t n) -> ssize_t {
        {
            std::unique_lock lk(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lk, [&] { return !blocked; });
        }
        return pfd::realFileSyscalls().write(fd, b, n);
    };
    pfd::ScopedFileSyscalls scoped(calls);

    recorder->start(path("mic.caf"), 1);
    ASSERT_TRUE(device->deliver(2048, now()));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; })) << "the writer reached the disk";
    }
    // 30 s of audio pending is the bound: 48000 frames a buffer, one second each.
    int delivered = 0;
    while (failures.empty() && delivered < 40) {
        ASSERT_TRUE(device->deliver(48000, now()));
        ++delivered;
        async_test::drainEvents();
    }
    for (int i = 0; i < 3; ++i) device->deliver(48000, now());
    async_test::drainEvents();
    {
        std::lock_guard lk(mu);
        blocked = false;
    }
    cv.notify_all();
    const auto diagnostics = recorder->stop(false);
    async_test::drainEvents();

    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].origin, RecordingCaptureFailure::Origin::writerBacklog);
    EXPECT_EQ(delivered, 30) << "the first buffer and 29 s pending, then the 30th second overflows";
    EXPECT_EQ(diagnostics.droppedWriteBufferCount, 1) << "only the overflowing buffer is counted; the rest is refused";
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 0);
}

}  // namespace
}  // namespace velnor::capture
