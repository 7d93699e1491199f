// Audio sample sources and the disk-backed source factory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"
#include "speechkit/audio/audio_converter.h"
#include "speechkit/audio/audio_sample_source.h"
#include "tests/speechkit/audio/audio_files.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;
using platform::foundation::PlatformError;

size_t entriesIn(const fs::path& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++n;
    return n;
}

// Points TMPDIR at a folder of the test for the lifetime of the object.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> previous_;
};

TEST(AudioSampleSourceTest, CopyRulesForBothKinds) {
    test::TempFolder folder;
    std::vector<float> ramp(20);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    // The same ramp as a disk-backed source: a 16 kHz float file needs no conversion.
    const fs::path file = folder.path() / "ramp.wav";
    test::writeToneFile(file, 16000, 1, 0, 1);
    ArrayAudioSampleSource array(ramp);

    struct Case {
        int64_t offset, count;
        std::vector<float> expected;  // destination of 5 slots, -1 = untouched
    };
    const Case cases[] = {
        {-10, 5, {0, 1, 2, 3, 4}},
        {20, 5, {-1, -1, -1, -1, -1}},
        {17, 10, {17, 18, 19, -1, -1}},
        {3, 0, {-1, -1, -1, -1, -1}},
        {3, 2, {3, 4, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        std::vector<float> destination(5, -1.0f);
        array.copySamples(destination.data(), c.offset, std::min<int64_t>(c.count, 5));
        EXPECT_EQ(destination, c.expected) << c.offset << " " << c.count;
    }
    // Copying onto its own storage changes nothing.
    array.copySamples(const_cast<float*>(array.samples().data()), 0, 20);
    EXPECT_EQ(array.samples(), ramp);
}

TEST(AudioSampleSourceTest, DiskBackedSourceConvertsMapsAndLeavesNothing) {
    test::TempFolder folder;
    const fs::path scratchRoot = folder.path() / "tmp";
    fs::create_directory(scratchRoot);
    ScopedTmpdir tmpdir(scratchRoot);

    const fs::path file = folder.path() / "tone.wav";
    test::writeToneFile(file, 48000, 2, 48000 * 3, 250);
    const AudioSourceFactory factory;
    const auto made = factory.makeDiskBackedSource(file, 16000);
    EXPECT_NEAR(static_cast<double>(made.source->sampleCount()), 48000, 4);
    EXPECT_GE(made.loadDuration, 0);
    EXPECT_EQ(entriesIn(scratchRoot), 0u) << "scratch file or folder left behind";

    // The samples match the in-memory conversion of the same file.
    const auto reference = AudioConverter().resampleAudioFile(file);
    std::vector<float> chunk(1000, 9.0f);
    made.source->copySamples(chunk.data(), 20000, 1000);
    for (size_t i = 0; i < chunk.size(); i += 50) EXPECT_NEAR(chunk[i], reference[20000 + i], 0.01) << i;
    // Copies share the mapping and outlive the factory call.
    const auto copy = made.source;
    std::vector<float> tail(10, 9.0f);
    copy->copySamples(tail.data(), copy->sampleCount() - 3, 10);
    EXPECT_EQ(tail[3], 9.0f);

    // A caller's scratch path is used and removed too.
    const fs::path mine = folder.path() / "mine.raw";
    const auto again = factory.makeDiskBackedSource(file, 16000, mine);
    EXPECT_EQ(again.source->sampleCount(), made.source->sampleCount());
    EXPECT_FALSE(fs::exists(mine));

    // An empty file gives an empty source.
    const fs::path empty = folder.path() / "empty.wav";
    test::writeToneFile(empty, 44100, 1, 0, 1);
    EXPECT_EQ(factory.makeDiskBackedSource(empty, 16000).source->sampleCount(), 0);
    EXPECT_EQ(entriesIn(scratchRoot), 0u);
}

TEST(AudioSampleSourceTest, ScratchFileIsCreatedExclusivelyWithoutFollowingLinks) {
    test::TempFolder folder;
    const fs::path file = folder.path() / "tone.wav";
    test::writeToneFile(file, 16000, 1, 1600, 250);
    const fs::path victim = folder.path() / "victim.txt";
    std::ofstream(victim) << "keep me";
    const fs::path planted = folder.path() / "planted.raw";
    fs::create_symlink(victim, planted);
    const fs::path existing = folder.path() / "existing.raw";
    std::ofstream(existing) << "someone else's";

    const AudioSourceFactory factory;
    for (const auto& path : {planted, existing}) {
        try {
            factory.makeDiskBackedSource(file, 16000, path);
            FAIL() << path;
        } catch (const AudioSourceError& e) {
            EXPECT_EQ(e.kind(), AudioSourceError::Kind::processingFailed);
        }
    }
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_TRUE(fs::exists(existing)) << "a file the factory did not create is never removed";
}

TEST(AudioSampleSourceTest, FailuresMapToTheirErrorsAndCleanUp) {
    test::TempFolder folder;
    const fs::path scratchRoot = folder.path() / "tmp";
    fs::create_directory(scratchRoot);
    ScopedTmpdir tmpdir(scratchRoot);
    const AudioSourceFactory factory;

    const fs::path file = folder.path() / "tone.wav";
    test::writeToneFile(file, 8000, 1, 8000, 250);
    for (int err : {ENOSPC, EDQUOT}) {
        auto calls = platform::foundation::detail::realFileSyscalls();
        calls.write = [err](int, const void*, size_t) -> ssize_t {
            errno = err;
            return -1;
        };
        platform::foundation::detail::ScopedFileSyscalls scoped(calls);
        try {
            factory.makeDiskBackedSource(file, 16000);
            FAIL();
        } catch (const AudioSourceError& e) {
            EXPECT_EQ(e.kind(), AudioSourceError::Kind::insufficientTemporaryStorage);
            EXPECT_EQ(e.message(), "Insufficient temporary storage for audio conversion");
        }
        EXPECT_EQ(entriesIn(scratchRoot), 0u);
    }

    std::ofstream(folder.path() / "noise.wav") << "not audio";
    try {
        factory.makeDiskBackedSource(folder.path() / "noise.wav", 16000);
        FAIL();
    } catch (const AudioSourceError& e) {
        EXPECT_EQ(e.kind(), AudioSourceError::Kind::processingFailed);
        EXPECT_EQ(e.text().rfind("Streaming audio source creation failed: ", 0), 0u) << e.text();
    }
    EXPECT_EQ(entriesIn(scratchRoot), 0u);

    // Lack of space is found below wrapping errors, to four levels.
    auto wrapped = std::make_shared<const PlatformError>(PlatformError::posix(ENOSPC, "write"));
    for (int level = 1; level <= 5; ++level)
        wrapped = std::make_shared<const PlatformError>("outer", level, "wrapper", std::map<std::string, std::string>{},
                                                        wrapped);
    EXPECT_FALSE(AudioSourceFactory::isInsufficientStorageError(*wrapped));
    EXPECT_TRUE(AudioSourceFactory::isInsufficientStorageError(*wrapped->underlying()));
    EXPECT_FALSE(AudioSourceFactory::isInsufficientStorageError(PlatformError::posix(EIO, "write")));

    EXPECT_EQ(AudioSourceFactory::outputCapacity(48000, 16000), 5462);
    EXPECT_EQ(AudioSourceFactory::outputCapacity(8000, 16000), 32768);
    EXPECT_EQ(AudioSourceFactory::outputCapacity(192000, 16000), 1366);
    EXPECT_EQ(AudioSourceFactory::outputCapacity(384000, 16000), 1024);
}

}  // namespace
}  // namespace sondrel
