#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "capture/echo/native_audio.h"
#include "platform/audio/float_audio_file.h"
#include "platform/audio/media_file.h"
#include "platform/foundation/error.h"

namespace velnor::capture {

namespace {

using PrepError = RecordingNativeAudioPreparationError;
using PrepKind = PrepError::Kind;

std::filesystem::path standardizedParent(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal().parent_path();
}

std::string extensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

// The platform's out-of-space file error, without user information.
platform::foundation::PlatformError outOfSpace() { return platform::foundation::PlatformError(platform::foundation::kCocoaErrorDomain, 640); }

}  // namespace

RecordingNativeAudioPreparationError::RecordingNativeAudioPreparationError(Kind kind)
    : velnor::Error(description()), kind_(kind) {}

const char* RecordingNativeAudioPreparationError::description() {
    return "Velnor could not prepare an audio-only copy. Your saved recording has been retained. Retry processing; if "
           "this continues, contact support.";
}

std::optional<RecordingTrackFileMetadata> readMovieTrackMetadata(const std::string& path) {
    try {
        auto file = platform::audio::MediaFile::open(path);
        auto track = file->audioTrack();
        if (!track || !track->durationFrames || !(track->sampleRate > 0)) return std::nullopt;
        return RecordingTrackFileMetadata{double(*track->durationFrames) / track->sampleRate, *track->durationFrames,
                                          track->sampleRate, int64_t(track->channelCount)};
    } catch (const platform::foundation::PlatformError&) {
        return std::nullopt;
    }
}

RecordingNativeAudioPreparedFile RecordingNativeAudioPCMRecovery::recoverPCM(
    const std::string& source, const std::string& output, const platform::async::CancellationToken& cancellation) const {
    // 1. Paths, extensions, identity and a usable source.
    if (standardizedParent(source) != standardizedParent(output) || extensionOf(source) != "mp4" ||
        extensionOf(output) != "caf" || std::filesystem::exists(std::filesystem::symlink_status(output)))
        throw PrepError(PrepKind::unsafeSource);
    auto sourceIdentity = RecordingRecoveryAECFileIdentity::read(source);
    struct stat sourceStat {};
    if (!sourceIdentity || ::stat(source.c_str(), &sourceStat) != 0) throw PrepError(PrepKind::unsafeSource);
    auto sourceMetadata = readMovieTrackMetadata(source);
    if (!sourceMetadata || !sourceMetadata->isUsable()) throw PrepError(PrepKind::unsafeSource);

    // 2-4. One audio track with a whole sample rate and a known range.
    auto movie = platform::audio::MediaFile::open(source);
    if (movie->audioTrackCount() != 1) throw PrepError(PrepKind::invalidAudio);
    auto track = movie->audioTrack();
    if (!track || !track->startFrame || !track->durationFrames || *track->durationFrames <= 0)
        throw PrepError(PrepKind::invalidAudio);
    const double rate = track->sampleRate;
    if (!(rate == std::floor(rate)) || !(rate > -2147483649.0) || !(rate < 2147483648.0) || rate <= 0)
        throw PrepError(PrepKind::invalidAudio);
    const uint32_t channels = track->channelCount;
    if (channels == 0) throw PrepError(PrepKind::invalidAudio);
    // The library presents nothing before the first edit: the track's
    // lead-in ends where its first sample lies.
    const int64_t leadFrames = *track->startFrame;
    const int64_t expectedFrames = *track->durationFrames;
    if (leadFrames < 0 || expectedFrames <= 0 || expectedFrames < sourceMetadata->frameCount ||
        leadFrames > std::numeric_limits<int64_t>::max() - expectedFrames)
        throw PrepError(PrepKind::invalidAudio);
    const int64_t durationFrames = leadFrames + expectedFrames;

    // 5. Room for the output and a reserve of a gigabyte.
    const int64_t bytesPerFrame = int64_t(channels) * 4;
    if (expectedFrames > std::numeric_limits<int64_t>::max() / bytesPerFrame) throw outOfSpace();
    const int64_t required = expectedFrames * bytesPerFrame;
    auto freeBytes = availableBytes(standardizedParent(output).string());
    if (!freeBytes || *freeBytes < kReservedFreeBytes || !(required < *freeBytes - kReservedFreeBytes)) throw outOfSpace();

    // 6-9. Decode block by block, each exactly where the count expects it.
    cancellation.throwIfCancelled();
    auto writer = platform::audio::FloatAudioFileWriter::create(output, rate, channels);
    int64_t cursor = leadFrames;
    // A reader that fails part-way has not completed: the audio is invalid.
    auto nextBlock = [&movie] {
        try {
            return movie->nextDecodedBlock();
        } catch (const platform::foundation::PlatformError&) {
            throw PrepError(PrepKind::invalidAudio);
        }
    };
    while (auto block = nextBlock()) {
        const int64_t n = block->frameCount;
        if (n == 0) continue;
        if (!block->position || *block->position != cursor) throw PrepError(PrepKind::invalidAudio);
        if (block->interleaved.size() != size_t(n) * channels) throw PrepError(PrepKind::invalidAudio);
        // The encoder's padding after the track's end is decoded too; the
        // edit list ends the track before it.
        const int64_t count = std::min(n, durationFrames - cursor);
        if (count > 0) {
            writer->write(block->interleaved.data(), uint32_t(count));
            cursor += count;
        }
        cancellation.throwIfCancelled();
        if (count < n) break;
    }
    if (cursor != durationFrames) throw PrepError(PrepKind::invalidAudio);
    writer->close();

    // 10-11. Stable storage, and the source's modification date.
    int fd = ::open(output.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw platform::foundation::PlatformError::posix(errno, "open");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fsync(fd) != 0) throw platform::foundation::PlatformError::posix(errno, "fsync");
    const timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
    if (::futimens(fd, times) != 0) throw platform::foundation::PlatformError::posix(errno, "futimens");

    // 12-13. The output reads back whole, and neither file changed.
    auto outputIdentity = RecordingRecoveryAECFileIdentity::read(output);
    if (!outputIdentity) throw PrepError(PrepKind::invalidAudio);
    auto measured = RecordingTrackFileMetadata::measureReadable(output);
    if (!measured || measured->frameCount != expectedFrames || measured->sampleRate != rate ||
        measured->channelCount != int64_t(channels))
        throw PrepError(PrepKind::invalidAudio);
    if (RecordingRecoveryAECFileIdentity::read(source) != sourceIdentity ||
        RecordingRecoveryAECFileIdentity::read(output) != outputIdentity)
        throw PrepError(PrepKind::invalidAudio);
    cancellation.throwIfCancelled();
    RecordingTrackFileMetadata metadata{measured->durationSeconds, expectedFrames, rate, int64_t(channels)};
    return {metadata, {*sourceIdentity, *outputIdentity}};
}

}  // namespace velnor::capture
