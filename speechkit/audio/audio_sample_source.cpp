#include "speechkit/audio/audio_sample_source.h"

#include <fcntl.h>
#include <soxr.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"
#include "platform/foundation/files.h"
#include "platform/foundation/uuid.h"
#include "speechkit/audio/audio_file.h"

namespace sondrel {

using platform::foundation::PlatformError;

namespace {

constexpr int64_t kInputFrames = 16384;

void copyFrom(const float* source, int64_t sampleCount, float* destination, int64_t offset, int64_t count) {
    if (count < 1 || sampleCount == 0) return;
    offset = std::max<int64_t>(offset, 0);
    if (offset >= sampleCount) return;
    const int64_t n = std::min(count, sampleCount - offset);
    if (destination == source + offset) return;
    std::memmove(destination, source + offset, static_cast<size_t>(n) * sizeof(float));
}

std::string decimal(double value) {
    std::ostringstream out;
    out << value;
    std::string text = out.str();
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void writeAll(int fd, const float* data, size_t count) {
    const auto& calls = platform::foundation::detail::currentFileSyscalls();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t n = calls.write(fd, bytes, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::posix(errno, "write");
        }
        bytes += n;
        left -= static_cast<size_t>(n);
    }
}

// The streaming sample-rate converter of one file; a pass-through at equal rates.
class StreamResampler {
public:
    StreamResampler(double from, double to) {
        if (from == to) return;
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_ = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
        if (error || !soxr_) failed_ = true;
    }
    ~StreamResampler() {
        if (soxr_) soxr_delete(soxr_);
    }
    bool failed() const noexcept { return failed_; }
    // in == nullptr flushes the end of the stream.
    std::vector<float> process(const float* in, size_t count, size_t capacity) {
        if (!soxr_) return in ? std::vector<float>(in, in + count) : std::vector<float>{};
        std::vector<float> out;
        std::vector<float> buffer(capacity);
        size_t consumed = 0;
        do {
            size_t used = 0, produced = 0;
            const soxr_error_t error = soxr_process(soxr_, in ? in + consumed : nullptr, in ? count - consumed : 0,
                                                    &used, buffer.data(), capacity, &produced);
            if (error) throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + error);
            consumed += used;
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
            if (!in && produced == 0) break;
            if (in && consumed >= count && produced < capacity) break;
        } while (true);
        return out;
    }

private:
    soxr_t soxr_ = nullptr;
    bool failed_ = false;
};

}  // namespace

struct DiskBackedAudioSampleSource::Mapping {
    void* address = nullptr;
    size_t length = 0;
    ~Mapping() {
        if (address) ::munmap(address, length);
    }
};

void ArrayAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    copyFrom(samples_.data(), sampleCount(), destination, offset, count);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping)
    : mappedData_(std::move(mapping)),
      sampleCount_(mappedData_ ? static_cast<int64_t>(mappedData_->length) / floatStride : 0) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    if (!mappedData_ || !mappedData_->address) return;
    copyFrom(static_cast<const float*>(mappedData_->address), sampleCount_, destination, offset, count);
}

int64_t AudioSourceFactory::outputCapacity(double sourceRate, double targetRate) {
    return std::max<int64_t>(1024, static_cast<int64_t>(std::ceil(targetRate * kInputFrames / sourceRate)));
}

bool AudioSourceFactory::isInsufficientStorageError(const PlatformError& error, int depth) {
    if (depth > 4) return false;
    if (error.domain() == platform::foundation::kPOSIXErrorDomain && (error.code() == ENOSPC || error.code() == EDQUOT))
        return true;
    return error.underlying() && isInsufficientStorageError(*error.underlying(), depth + 1);
}

AudioSourceFactory::Made AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                  int targetSampleRate,
                                                                  std::optional<std::filesystem::path> scratchFile) const {
    const auto start = std::chrono::steady_clock::now();
    std::string privateFolder;  // made here, removed before returning
    std::filesystem::path scratch;
    platform::foundation::UniqueFd out;
    bool created = false;
    auto cleanUp = [&] {
        out.reset();
        if (created) ::unlink(scratch.c_str());
        if (!privateFolder.empty()) ::rmdir(privateFolder.c_str());
    };
    try {
        AudioFileReader reader(file);
        if (scratchFile) {
            scratch = *scratchFile;
        } else {
            std::string folder = temporaryDirectory() + "/sondrel-XXXXXX";
            if (!::mkdtemp(folder.data())) throw PlatformError::posix(errno, "mkdtemp");
            privateFolder = folder;  // mkdtemp makes it 0700 and ours
            scratch = std::filesystem::path(folder) /
                      ("sondrel-streaming-" + platform::foundation::UUID::random().uuidString() + ".raw");
        }
        // Exclusive and without following a link: a planted file or link
        // in the folder is refused rather than written through.
        const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw PlatformError::posix(errno, "open");
        out.reset(fd);
        created = true;

        const double sourceRate = reader.sampleRate();
        const double targetRate = targetSampleRate;
        if (!(sourceRate > 0) || reader.channelCount() < 1)
            throw AudioSourceError::processingFailed("Unsupported audio format " + decimal(sourceRate) + " Hz, " +
                                                     std::to_string(reader.channelCount()) +
                                                     " ch; failed to create converter");
        StreamResampler resampler(sourceRate, targetRate);
        if (resampler.failed())
            throw AudioSourceError::processingFailed("Unsupported audio format " + decimal(sourceRate) + " Hz, " +
                                                     std::to_string(reader.channelCount()) +
                                                     " ch; failed to create converter");
        logger_.debug("Streaming conversion " + decimal(sourceRate) + "Hz×" + std::to_string(reader.channelCount()) +
                      "ch → " + decimal(targetRate) + "Hz×1ch");

        const auto capacity = static_cast<size_t>(outputCapacity(sourceRate, targetRate));
        int64_t written = 0;
        try {
            while (true) {
                std::vector<float> frames;
                try {
                    frames = reader.read(std::min(kInputFrames, reader.length() - reader.position()));
                } catch (const PlatformError& e) {
                    throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + e.what());
                }
                const bool end = frames.empty();
                const auto mono = downmixInterleaved(frames, reader.channelCount());
                const auto converted = end ? resampler.process(nullptr, 0, capacity)
                                           : resampler.process(mono.data(), mono.size(), capacity);
                writeAll(out.get(), converted.data(), converted.size());
                written += static_cast<int64_t>(converted.size());
                if (end) break;
            }
        } catch (const std::exception& e) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
            throw;
        }
        if (platform::foundation::detail::currentFileSyscalls().fsync(out.get()) != 0)
            throw PlatformError::posix(errno, "fsync");
        out.reset();
        logger_.debug("Streaming audio temp file size=" + std::to_string(written * 4) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        auto mapping = std::make_shared<DiskBackedAudioSampleSource::Mapping>();
        {
            platform::foundation::UniqueFd in(::open(scratch.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!in) throw PlatformError::posix(errno, "open");
            struct stat st{};
            if (::fstat(in.get(), &st) != 0) throw PlatformError::posix(errno, "fstat");
            mapping->length = static_cast<size_t>(st.st_size);
            if (mapping->length > 0) {
                void* address = ::mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, in.get(), 0);
                if (address == MAP_FAILED) throw PlatformError::posix(errno, "mmap");
                mapping->address = address;
            }
        }
        if (::unlink(scratch.c_str()) != 0) throw PlatformError::posix(errno, "unlink");
        created = false;
        if (!privateFolder.empty()) ::rmdir(privateFolder.c_str());
        privateFolder.clear();

        auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(mapping));
        if (source->sampleCount() != written)
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source->sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        return {std::move(source), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    } catch (const AudioSourceError&) {
        cleanUp();
        throw;
    } catch (const PlatformError& e) {
        cleanUp();
        if (isInsufficientStorageError(e)) throw AudioSourceError::insufficientTemporaryStorage();
        logger_.error(std::string("Streaming audio source creation failed: ") + e.what());
        throw AudioSourceError::processingFailed(std::string("Streaming audio source creation failed: ") + e.what());
    } catch (const std::exception& e) {
        cleanUp();
        logger_.error(std::string("Streaming audio source creation failed: ") + e.what());
        throw AudioSourceError::processingFailed(std::string("Streaming audio source creation failed: ") + e.what());
    }
}

}  // namespace sondrel
