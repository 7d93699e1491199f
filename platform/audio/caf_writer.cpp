#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"

namespace platform::audio {

namespace {

using foundation::PlatformError;
using foundation::detail::currentFileSyscalls;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
void putTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

constexpr uint32_t kCAFLinearPCMIsLittleEndian = 2;
constexpr int64_t kDataSizeOffset = 56;  // the data chunk's size field

// Writes everything or fails with the errno of the call that failed; the
// number of bytes that did reach the file is reported through `written`.
int writeAll(int fd, const uint8_t* bytes, size_t count, size_t& written) {
    written = 0;
    while (written < count) {
        const ssize_t n = currentFileSyscalls().write(fd, bytes + written, count - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += size_t(n);
    }
    return 0;
}

}  // namespace

std::unique_ptr<CAFFileWriter> CAFFileWriter::create(const std::string& path, double sampleRate, uint32_t channels) {
    auto format = AudioFormat::standard(CommonFormat::int16, sampleRate, channels, true);
    if (!format) throw PlatformError::posix(EINVAL, "CAFFileWriter.create");
    const int fd = currentFileSyscalls().openat(AT_FDCWD, path.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw PlatformError::posix(errno, "open");
    std::unique_ptr<CAFFileWriter> writer(new CAFFileWriter(foundation::UniqueFd(fd), *format));

    std::vector<uint8_t> header;
    putTag(header, "caff");
    header.insert(header.end(), {0, 1, 0, 0});  // version 1, flags 0
    putTag(header, "desc");
    put64(header, 32);
    uint64_t rateBits;
    std::memcpy(&rateBits, &sampleRate, 8);
    put64(header, rateBits);
    putTag(header, "lpcm");
    put32(header, kCAFLinearPCMIsLittleEndian);
    put32(header, 2 * channels);  // bytes per packet
    put32(header, 1);             // frames per packet
    put32(header, channels);
    put32(header, 16);
    putTag(header, "data");
    // The size of what is written so far (the edit count alone), kept up
    // as the file grows, so that a file cut short opens in every reader.
    put64(header, 4);
    put32(header, 0);  // edit count
    size_t written = 0;
    if (const int err = writeAll(fd, header.data(), header.size(), written)) throw PlatformError::posix(err, "write");
    return writer;
}

CAFFileWriter::~CAFFileWriter() {
    try {
        close();
    } catch (...) {
    }
}

void CAFFileWriter::write(const int16_t* interleaved, uint32_t frames) {
    if (!fd_) throw PlatformError::posix(EBADF, "write");
    if (failed_) throw PlatformError::posix(EIO, "write");
    if (frames == 0) return;
    const uint32_t channels = format_.channelCount();
    const size_t byteCount = size_t(frames) * channels * 2;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(interleaved);
    if constexpr (std::endian::native != std::endian::little) {
        // Samples go to the file little-endian; the buffer is kept between writes.
        swapped_.resize(byteCount);
        for (size_t i = 0; i < size_t(frames) * channels; ++i) {
            const uint16_t u = static_cast<uint16_t>(interleaved[i]);
            swapped_[2 * i] = uint8_t(u);
            swapped_[2 * i + 1] = uint8_t(u >> 8);
        }
        bytes = swapped_.data();
    }
    size_t written = 0;
    if (const int err = writeAll(fd_.get(), bytes, byteCount, written)) {
        // Keep only whole frames, so the file stays readable up to here.
        const size_t frameBytes = size_t(channels) * 2;
        const int64_t kept = frames_ + int64_t(written / frameBytes);
        const off_t end = off_t(kDataOffset + kept * int64_t(frameBytes));
        if (::ftruncate(fd_.get(), end) == 0 && ::lseek(fd_.get(), end, SEEK_SET) == end) {
            frames_ = kept;
        }
        failed_ = true;
        throw PlatformError::posix(err, "write");
    }
    frames_ += frames;
    // About once a second of audio the header learns the size so far.
    if (double(frames_ - sizedFrames_) >= format_.sampleRate()) {
        writeDataSize(fd_.get());
        sizedFrames_ = frames_;
    }
}

void CAFFileWriter::writeDataSize(int fd) const {
    uint8_t size[8];
    const uint64_t dataBytes = 4 + uint64_t(frames_) * format_.channelCount() * 2;
    for (int i = 0; i < 8; ++i) size[i] = uint8_t(dataBytes >> (8 * (7 - i)));
    if (::pwrite(fd, size, 8, kDataSizeOffset) != 8) throw PlatformError::posix(errno ? errno : EIO, "pwrite");
}

void CAFFileWriter::close() {
    if (!fd_) return;
    foundation::UniqueFd fd = std::move(fd_);
    writeDataSize(fd.get());
    if (currentFileSyscalls().fsync(fd.get()) != 0) throw PlatformError::posix(errno, "fsync");
    const int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) throw PlatformError::posix(errno, "close");
}

}  // namespace platform::audio
