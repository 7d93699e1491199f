#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio/audio_file.h"
#include "platform/foundation/error.h"
#include "platform/foundation/uuid.h"
#include "speech/durable/audio_canonicalizer.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using platform::audio::CAFFileWriter;
using CanonError = TranscriptionAudioCanonicalizerError;

struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("velnor-canon-" + platform::foundation::UUID::random().lowercaseString());
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};

double leftSignal(double t) { return 0.5 * std::sin(2 * std::numbers::pi * 440 * t); }
double rightSignal(double t) { return 0.3 * std::sin(2 * std::numbers::pi * 1250 * t + 1); }

int16_t pcm(double x) { return int16_t(std::lround(x * 32767)); }

// Frames [first, first + count) of the test signal at rate, interleaved.
std::vector<int16_t> frames(double rate, uint32_t channels, int64_t first, int64_t count) {
    std::vector<int16_t> out;
    for (int64_t i = first; i < first + count; ++i) {
        const double t = double(i) / rate;
        out.push_back(pcm(leftSignal(t)));
        if (channels == 2) out.push_back(pcm(rightSignal(t)));
    }
    return out;
}

std::string writeFile(const fs::path& folder, const char* name, double rate, uint32_t channels, int64_t count) {
    const auto path = (folder / name).string();
    auto writer = CAFFileWriter::create(path, rate, channels);
    const auto data = frames(rate, channels, 0, count);
    writer->write(data.data(), uint32_t(count));
    writer->close();
    return path;
}

CanonError canonError(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const CanonError& e) {
        return e;
    }
    ADD_FAILURE() << "no canonicalisation error";
    return CanonError::invalidTargetFormat();
}

TEST(TranscriptionAudioCanonicalizer, StereoAt441And48kHzBecomesTheFirstChannelAt16kHz) {
    TempFolder folder;
    for (double rate : {44100.0, 48000.0}) {
        const auto path = writeFile(folder.path, rate == 48000 ? "48k.caf" : "44k.caf", rate, 2, int64_t(rate * 4));
        const double start = 0.75, end = 3.25;
        const auto result = TranscriptionAudioCanonicalizer::readCanonicalSamples(path, start, end);
        EXPECT_EQ(result.sampleRate, 16000);
        EXPECT_FALSE(result.silenceCompactionMap);
        const int64_t S = int64_t(std::floor(start * rate)), E = int64_t(std::ceil(end * rate));
        EXPECT_NEAR(double(result.samples.size()), double(E - S) * 16000 / rate, 1.0) << rate;
        // The left channel of the same stretch, within the resampler's and
        // PCM16's tolerance (edges left out: the filter sees no audio beyond).
        double worst = 0;
        for (size_t i = 100; i + 100 < result.samples.size(); ++i) {
            const double t = double(S) / rate + double(i) / 16000;
            worst = std::max(worst, std::fabs(result.samples[i] - leftSignal(t)));
        }
        EXPECT_LT(worst, 3e-3) << rate;
    }
}

TEST(TranscriptionAudioCanonicalizer, CanonicalFilesAreReadDirectly) {
    TempFolder folder;
    const auto path = writeFile(folder.path, "16k.caf", 16000, 1, 32000);
    const auto result = TranscriptionAudioCanonicalizer::readCanonicalSamples(path, 0.5, 1.0);
    EXPECT_EQ(result.sampleRate, 16000);
    ASSERT_EQ(result.samples.size(), 8000u);
    const auto expected = frames(16000, 1, 8000, 8000);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(result.samples[i], float(expected[i]) / 32768) << i;
    // A negative start reads from frame 0.
    EXPECT_EQ(TranscriptionAudioCanonicalizer::readCanonicalSamples(path, -3, 0.25).samples.size(), 4000u);
}

TEST(TranscriptionAudioCanonicalizer, RangeEdges) {
    TempFolder folder;
    const auto path = writeFile(folder.path, "short.caf", 16000, 1, 16000);
    // One frame past the end is accepted and reads up to the end.
    // (Ends half a frame in, so that the rounding up is exact.)
    EXPECT_EQ(TranscriptionAudioCanonicalizer::readCanonicalSamples(path, 0.5, 16000.5 / 16000).samples.size(), 8000u);
    const auto e = canonError([&] { TranscriptionAudioCanonicalizer::readCanonicalSamples(path, 0.5, 16001.5 / 16000); });
    EXPECT_EQ(e.kind(), CanonError::Kind::incompleteSourceRange);
    EXPECT_EQ(e.message(),
              "The recorded audio is not fully committed yet (requested through frame 16002, available through frame "
              "16000).");
    for (auto [start, end] : {std::pair{1.0, 1.0}, std::pair{1.0, 16000.5 / 16000}, std::pair{0.5, 0.25}}) {
        try {
            TranscriptionAudioCanonicalizer::readCanonicalSamples(path, start, end);
            ADD_FAILURE() << start;
        } catch (const TranscriptionServiceError& e) {
            EXPECT_EQ(e.kind(), TranscriptionServiceError::Kind::audioFileMissing);
            EXPECT_EQ(e.message(), "The recorded audio file could not be found.");
        }
    }
    try {
        TranscriptionAudioCanonicalizer::readCanonicalSamples((folder.path / "missing.caf").string(), 0, 1);
        ADD_FAILURE();
    } catch (const platform::foundation::PlatformError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// A writer thread appends 48 kHz stereo audio a quarter second at a time;
// after each append the reader reads every committed stretch and finds the
// next one not committed yet. Every wait is bounded.
TEST(TranscriptionAudioCanonicalizer, FollowsAFileThatIsStillBeingWritten) {
    TempFolder folder;
    const auto path = (folder.path / "growing.caf").string();
    constexpr double kRate = 48000;
    constexpr int64_t kBlock = 12000, kBlocks = 12;
    auto writer = CAFFileWriter::create(path, kRate, 2);
    std::mutex mutex;
    std::condition_variable changed;
    int64_t committed = 0;   // whole frames the writer has appended
    int64_t consumed = 0;    // blocks the reader has checked
    std::exception_ptr writerFailure;
    std::thread producer([&] {
        try {
            for (int64_t b = 0; b < kBlocks; ++b) {
                const auto data = frames(kRate, 2, b * kBlock, kBlock);
                writer->write(data.data(), uint32_t(kBlock));
                std::unique_lock lock(mutex);
                committed = writer->length();
                changed.notify_all();
                if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return consumed > b; }))
                    throw std::runtime_error("the reader did not keep up");
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            writerFailure = std::current_exception();
            changed.notify_all();
        }
    });
    // On the way out (also after a failed assertion) the writer is released
    // before it is joined.
    struct Join {
        std::thread& t;
        std::mutex& m;
        std::condition_variable& cv;
        int64_t& consumed;
        ~Join() {
            {
                std::lock_guard lock(m);
                consumed = kBlocks;
                cv.notify_all();
            }
            if (t.joinable()) t.join();
        }
    } join{producer, mutex, changed, consumed};

    for (int64_t b = 0; b < kBlocks; ++b) {
        int64_t frames = 0;
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return committed >= (b + 1) * kBlock || writerFailure; }));
            ASSERT_FALSE(writerFailure);
            frames = committed;
        }
        const double end = double(frames) / kRate;
        const auto samples = TranscriptionAudioCanonicalizer::readCanonicalSamples(path, 0, end);
        EXPECT_NEAR(double(samples.samples.size()), double(frames) / 3, 1.0);
        const auto beyond = canonError(
            [&] { TranscriptionAudioCanonicalizer::readCanonicalSamples(path, end - 0.1, end + 0.1); });
        EXPECT_EQ(beyond.kind(), CanonError::Kind::incompleteSourceRange);
        EXPECT_EQ(beyond.availableFrameCount(), frames);
        // The newest quarter second reads as the signal it holds.
        const auto last = TranscriptionAudioCanonicalizer::readCanonicalSamples(path, end - 0.25, end);
        double worst = 0;
        for (size_t i = 100; i + 100 < last.samples.size(); ++i)
            worst = std::max(worst, std::fabs(last.samples[i] - leftSignal(end - 0.25 + double(i) / 16000)));
        EXPECT_LT(worst, 3e-3);
        std::lock_guard lock(mutex);
        consumed = b + 1;
        changed.notify_all();
    }
    producer.join();
    EXPECT_FALSE(writerFailure);
    writer->close();
}

}  // namespace
}  // namespace velnor
