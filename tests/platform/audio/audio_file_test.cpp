#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"

namespace {

using namespace platform::audio;
using platform::foundation::PlatformError;

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "velnor-audio-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

int16_t sampleAt(int64_t frame, uint32_t channel) { return int16_t((frame * 7 + channel * 1000) % 65536 - 32768); }

std::vector<int16_t> block(int64_t first, uint32_t frames, uint32_t channels) {
    std::vector<int16_t> v(size_t(frames) * channels);
    for (uint32_t n = 0; n < frames; ++n)
        for (uint32_t c = 0; c < channels; ++c) v[n * channels + c] = sampleAt(first + n, c);
    return v;
}

void expectFrames(AudioFileReader& reader, int64_t first, uint32_t frames, uint32_t channels) {
    std::vector<float> got(size_t(frames) * channels);
    ASSERT_EQ(reader.read(first, frames, got.data()), frames);
    for (uint32_t n = 0; n < frames; ++n)
        for (uint32_t c = 0; c < channels; ++c)
            ASSERT_EQ(int(got[n * channels + c] * 32768.0f), sampleAt(first + n, c)) << "frame " << first + n;
}

TEST(CAFFileWriter, WritesAndReadsBackSampleExactFromAnyFrame) {
    TempDir dir;
    const auto path = (dir.path / "track.caf").string();
    auto writer = CAFFileWriter::create(path, 48000, 2);
    EXPECT_EQ(writer->fileFormat().commonFormat(), CommonFormat::int16);
    auto b = block(0, 5000, 2);
    writer->write(b.data(), 5000);
    EXPECT_EQ(writer->length(), 5000);
    writer->close();
    writer->close();
    EXPECT_EQ(std::filesystem::file_size(path), uint64_t(CAFFileWriter::kDataOffset + 5000 * 4));

    auto reader = AudioFileReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->sampleRate(), 48000);
    EXPECT_EQ(reader->channelCount(), 2u);
    EXPECT_EQ(reader->length(), 5000);
    expectFrames(*reader, 4321, 100, 2);
    expectFrames(*reader, 0, 10, 2);
    std::vector<float> tail(200);
    EXPECT_EQ(reader->read(4950, 100, tail.data()), 50u);
    EXPECT_EQ(reader->read(5000, 100, tail.data()), 0u);
}

TEST(CAFFileWriter, RefusesInvalidFormatsAndLinks) {
    TempDir dir;
    EXPECT_THROW(CAFFileWriter::create((dir.path / "a.caf").string(), 0, 1), PlatformError);
    EXPECT_THROW(CAFFileWriter::create((dir.path / "a.caf").string(), 16000, 0), PlatformError);
    std::filesystem::create_symlink(dir.path / "target.caf", dir.path / "link.caf");
    EXPECT_THROW(CAFFileWriter::create((dir.path / "link.caf").string(), 16000, 1), PlatformError);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "target.caf"));
}

TEST(AudioFileReader, ReadsWavAndRefusesOtherFiles) {
    TempDir dir;
    const auto wav = (dir.path / "a.wav").string();
    {
        // 16-bit mono WAV, 3 frames.
        std::ofstream f(wav, std::ios::binary);
        auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        f.write("RIFF", 4); u32(36 + 6); f.write("WAVEfmt ", 8); u32(16); u16(1); u16(1); u32(8000); u32(16000);
        u16(2); u16(16); f.write("data", 4); u32(6); u16(0x4000); u16(0xC000); u16(1);
    }
    auto reader = AudioFileReader::open(wav);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->length(), 3);
    float s[2];
    ASSERT_EQ(reader->read(1, 2, s), 2u);
    EXPECT_EQ(s[0], -0.5f);
    EXPECT_EQ(s[1], 1.0f / 32768);
    std::ofstream(dir.path / "junk.caf") << "not audio";
    EXPECT_FALSE(AudioFileReader::open((dir.path / "junk.caf").string()));
    EXPECT_FALSE(AudioFileReader::open((dir.path / "missing.caf").string()));
}

// A writer thread appends while a reader follows the committed length: every
// frame the reader is shown is complete and exact, and it sees the end.
TEST(CAFFileWriter, ReaderFollowsAGrowingFile) {
    TempDir dir;
    const auto path = (dir.path / "growing.caf").string();
    constexpr uint32_t kBlock = 441, kBlocks = 200;
    auto writer = CAFFileWriter::create(path, 44100, 1);
    std::atomic<int64_t> committed{0};
    std::atomic<bool> writerFailed{false};
    std::thread producer([&] {
        try {
            for (uint32_t i = 0; i < kBlocks; ++i) {
                auto b = block(int64_t(i) * kBlock, kBlock, 1);
                writer->write(b.data(), kBlock);
                committed.store(writer->length(), std::memory_order_release);
            }
        } catch (...) {
            writerFailed = true;
        }
    });
    struct Join {
        std::thread& t;
        ~Join() { if (t.joinable()) t.join(); }
    } join{producer};
    auto reader = AudioFileReader::open(path);
    ASSERT_TRUE(reader);
    int64_t readUpTo = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readUpTo < int64_t(kBlock) * kBlocks && std::chrono::steady_clock::now() < deadline && !writerFailed) {
        const int64_t known = committed.load(std::memory_order_acquire);
        const int64_t visible = reader->length();
        ASSERT_GE(visible, known);  // the reader never sees less than the writer committed
        if (visible > readUpTo) {
            const uint32_t n = uint32_t(std::min<int64_t>(visible - readUpTo, 4096));
            expectFrames(*reader, readUpTo, n, 1);
            readUpTo += n;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_FALSE(writerFailed);
    EXPECT_EQ(readUpTo, int64_t(kBlock) * kBlocks);
    writer->close();
    EXPECT_EQ(reader->length(), int64_t(kBlock) * kBlocks);
}

// A stereo file still being written opens and reads whole frames only, up
// to the frames committed so far.
TEST(CAFFileWriter, GrowingStereoFileReadsWholeFrames) {
    TempDir dir;
    const auto path = (dir.path / "stereo.caf").string();
    auto writer = CAFFileWriter::create(path, 48000, 2);
    auto b = block(0, 1000, 2);
    writer->write(b.data(), 1000);
    auto reader = AudioFileReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->channelCount(), 2u);
    EXPECT_EQ(reader->length(), 1000);
    expectFrames(*reader, 0, 1000, 2);
    auto more = block(1000, 500, 2);
    writer->write(more.data(), 500);
    EXPECT_EQ(reader->length(), 1500);
    expectFrames(*reader, 900, 600, 2);
}

// A full disk mid-buffer: the write fails with POSIX 28, the file is cut
// back to whole frames, and the audio written so far reads back.
TEST(CAFFileWriter, FullDiskKeepsErrnoAndTheAudioSoFar) {
    using platform::foundation::detail::FileSyscalls;
    using platform::foundation::detail::realFileSyscalls;
    using platform::foundation::detail::ScopedFileSyscalls;
    TempDir dir;
    const auto path = (dir.path / "full.caf").string();
    auto writer = CAFFileWriter::create(path, 16000, 2);
    auto first = block(0, 1000, 2);
    writer->write(first.data(), 1000);
    {
        FileSyscalls calls = realFileSyscalls();
        auto realWrite = calls.write;
        int call = 0;
        calls.write = [&](int fd, const void* buf, size_t) -> ssize_t {
            if (call++ == 0) return realWrite(fd, buf, 1001);  // a partial frame reaches the disk
            errno = ENOSPC;
            return -1;
        };
        ScopedFileSyscalls scoped(calls);
        auto second = block(1000, 1000, 2);
        try {
            writer->write(second.data(), 1000);
            FAIL() << "the write should fail";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), platform::foundation::kPOSIXErrorDomain);
            EXPECT_EQ(e.code(), 28);
        }
    }
    EXPECT_EQ(writer->length(), 1250);  // 1001 bytes = 250 whole frames of 4 bytes
    EXPECT_THROW(writer->write(first.data(), 1), PlatformError);
    writer->close();
    auto reader = AudioFileReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->length(), 1250);
    expectFrames(*reader, 0, 1250, 2);
}

// A recorder killed mid-file (SIGKILL: no close) leaves a file that an
// independent reader opens: the header's data size is kept up as the file
// grows, and our own reader still sees every whole frame after it.
TEST(CAFFileWriter, AFileCutBySIGKILLOpensInSox) {
    ASSERT_EQ(std::system("command -v sox >/dev/null 2>&1"), 0) << "scripts/deps installs sox";
    TempDir dir;
    const auto path = (dir.path / "cut.caf").string();
    constexpr uint32_t kRate = 16000, kBlock = 1600, kBlocks = 25;  // 2.5 s
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto writer = CAFFileWriter::create(path, kRate, 1);
        for (uint32_t i = 0; i < kBlocks; ++i) {
            auto b = block(int64_t(i) * kBlock, kBlock, 1);
            writer->write(b.data(), kBlock);
        }
        const char done = 1;
        (void)!::write(ready[1], &done, 1);
        for (;;) ::pause();  // killed here, the file never closed
    }
    ::close(ready[1]);
    char done = 0;
    const bool wrote = ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(wrote);

    const std::string out = (dir.path / "soxi.txt").string();
    ASSERT_EQ(std::system(("sox --i -s '" + path + "' > '" + out + "' 2>&1").c_str()), 0) << "sox refuses the file";
    std::ifstream in(out);
    int64_t samples = -1;
    in >> samples;
    EXPECT_GE(samples, int64_t(2 * kRate)) << "sox sees at least the audio up to the last second";
    EXPECT_LE(samples, int64_t(kBlock) * kBlocks);
    auto reader = AudioFileReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->length(), int64_t(kBlock) * kBlocks);
    expectFrames(*reader, 0, kBlock * kBlocks, 1);
}

TEST(CAFFileWriter, FsyncFailureOnCloseIsReported) {
    using namespace platform::foundation::detail;
    TempDir dir;
    auto writer = CAFFileWriter::create((dir.path / "s.caf").string(), 16000, 1);
    FileSyscalls calls = realFileSyscalls();
    calls.fsync = [](int) { errno = EIO; return -1; };
    ScopedFileSyscalls scoped(calls);
    try {
        writer->close();
        FAIL();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), EIO);
    }
}

}  // namespace
