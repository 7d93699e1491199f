#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "capture/echo/native_audio.h"
#include "platform/audio/media_file.h"
#include "platform/crypto/sha256.h"
#include "platform/foundation/error.h"

namespace velnor::capture {

namespace {

using ExportError = RecordingNativeAudioPreparationError;
using ExportKind = ExportError::Kind;
using platform::audio::MediaTimestamp;

std::filesystem::path exportParent(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal().parent_path();
}

std::string exportStandardized(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal().string();
}

struct EncodedAudio {
    std::string hash;
    int64_t packets = 0;
    std::optional<MediaTimestamp> firstTime;
    MediaTimestamp endTime;
    std::vector<std::pair<MediaTimestamp, MediaTimestamp>> emptyIntervals;  // none shown by the libraries
};

EncodedAudio encodedAudio(const std::string& path, const platform::async::CancellationToken& cancellation) {
    auto file = platform::audio::MediaFile::open(path);
    if (file->audioTrackCount() != 1) throw ExportError(ExportKind::invalidAudio);
    platform::crypto::SHA256 hash;
    EncodedAudio audio;
    cancellation.throwIfCancelled();
    while (auto packet = file->nextEncodedPacket()) {
        if (!packet->bytes.empty()) {
            hash.update(std::span<const uint8_t>(packet->bytes));
            ++audio.packets;
            if (!packet->presentationTime) throw ExportError(ExportKind::invalidAudio);
            if (!audio.firstTime) audio.firstTime = packet->presentationTime;
            MediaTimestamp end = *packet->presentationTime;
            end.value += packet->duration.value;  // same time base within a track
            audio.endTime = end;
        }
        cancellation.throwIfCancelled();
    }
    if (audio.packets < 1 || !audio.firstTime) throw ExportError(ExportKind::invalidAudio);
    auto digest = hash.finalize();
    audio.hash = platform::crypto::hex(digest);
    return audio;
}

void flushToDisk(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw platform::foundation::PlatformError::posix(errno, "open");
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0) throw platform::foundation::PlatformError::posix(error, "fsync");
}

}  // namespace

ExportError ExportError::decodedFrameMismatch(int64_t source, int64_t output) {
    ExportError error(Kind::decodedFrameMismatch);
    error.source_ = source;
    error.output_ = output;
    return error;
}

ExportError ExportError::encodedPacketMismatch(int64_t source, int64_t output) {
    ExportError error(Kind::encodedPacketMismatch);
    error.source_ = source;
    error.output_ = output;
    return error;
}

ExportError ExportError::encodedTimingMismatch(double sourceStart, double outputStart, double sourceEnd,
                                               double outputEnd) {
    ExportError error(Kind::encodedTimingMismatch);
    error.times_ = {sourceStart, outputStart, sourceEnd, outputEnd};
    return error;
}

DecodedAudioFingerprint decodedAudioFingerprint(const std::string& path,
                                                const platform::async::CancellationToken& cancellation) {
    auto file = platform::audio::MediaFile::open(path);
    auto track = file->audioTrack();
    if (!track || !track->durationFrames || *track->durationFrames <= 0 || track->channelCount == 0 ||
        !(track->sampleRate > 0) || file->audioTrackCount() != 1)
        throw ExportError(ExportKind::invalidAudio);
    const int64_t length = *track->durationFrames;
    const uint32_t channels = track->channelCount;
    std::vector<platform::crypto::SHA256> hashes(channels);
    std::vector<float> channelSamples;
    int64_t total = 0;
    while (total < length) {
        cancellation.throwIfCancelled();
        auto block = file->nextDecodedBlock();
        if (!block) break;
        if (block->frameCount == 0) continue;
        if (block->interleaved.size() != size_t(block->frameCount) * channels) throw ExportError(ExportKind::invalidAudio);
        // The encoder's padding after the presented length is not part of the audio.
        const int64_t take = std::min<int64_t>(block->frameCount, length - total);
        channelSamples.resize(size_t(take));
        for (uint32_t c = 0; c < channels; ++c) {
            for (int64_t i = 0; i < take; ++i) channelSamples[size_t(i)] = block->interleaved[size_t(i) * channels + c];
            hashes[c].update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(channelSamples.data()),
                                                      size_t(take) * sizeof(float)));
        }
        total += take;
    }
    DecodedAudioFingerprint fingerprint;
    fingerprint.frameCount = total;
    fingerprint.sampleRate = track->sampleRate;
    fingerprint.durationSeconds = double(total) / track->sampleRate;
    fingerprint.channelCount = channels;
    for (const auto& hash : hashes) {
        auto digest = hash.finalize();
        fingerprint.channelDigests.push_back(platform::crypto::hex(digest));
    }
    return fingerprint;
}

RecordingNativeAudioPreparedFile RecordingNativeAudioExporter::exportVerifiedAudio(
    const std::string& source, const std::string& destination, const platform::async::CancellationToken& cancellation) {
    if (exportParent(source) != exportParent(destination) || exportStandardized(source) == exportStandardized(destination) ||
        std::filesystem::exists(std::filesystem::symlink_status(destination)))
        throw ExportError(ExportKind::unsafeSource);
    auto identity = RecordingRecoveryAECFileIdentity::read(source);
    auto metadata = readMovieTrackMetadata(source);
    if (!identity || !metadata || !metadata->isUsable()) throw ExportError(ExportKind::unsafeSource);
    if (platform::audio::MediaFile::open(source)->audioTrackCount() != 1) throw ExportError(ExportKind::invalidAudio);
    platform::audio::exportAudioPassthrough(source, destination);
    cancellation.throwIfCancelled();
    if (RecordingRecoveryAECFileIdentity::read(source) != identity) throw ExportError(ExportKind::sourceChanged);
    flushToDisk(destination);
    return verifyExportedAudio(source, destination, cancellation);
}

RecordingNativeAudioPreparedFile RecordingNativeAudioExporter::verifyExportedAudio(
    const std::string& source, const std::string& output, const platform::async::CancellationToken& cancellation) {
    if (exportStandardized(source) == exportStandardized(output) || exportParent(source) != exportParent(output))
        throw ExportError(ExportKind::unsafeSource);
    auto sourceIdentity = RecordingRecoveryAECFileIdentity::read(source);
    auto outputIdentity = sourceIdentity ? RecordingRecoveryAECFileIdentity::read(output) : std::nullopt;
    auto metadata = readMovieTrackMetadata(source);
    if (!sourceIdentity || !outputIdentity || !metadata || !metadata->isUsable())
        throw ExportError(ExportKind::unsafeSource);
    {
        auto copy = platform::audio::MediaFile::open(output);
        if (copy->trackCount() != 1 || copy->audioTrackCount() != 1) throw ExportError(ExportKind::invalidAudio);
    }
    const DecodedAudioFingerprint sourcePrint = decodedAudioFingerprint(source, cancellation);
    const DecodedAudioFingerprint outputPrint = decodedAudioFingerprint(output, cancellation);
    auto matches = [&](const DecodedAudioFingerprint& p) {
        return p.durationSeconds == metadata->durationSeconds && p.frameCount == metadata->frameCount &&
               p.sampleRate == metadata->sampleRate && p.channelCount == metadata->channelCount;
    };
    if (!matches(sourcePrint) || !matches(outputPrint))
        throw ExportError::decodedFrameMismatch(metadata->frameCount, outputPrint.frameCount);
    if (sourcePrint.channelDigests != outputPrint.channelDigests) throw ExportError(ExportKind::invalidAudio);
    const EncodedAudio a = encodedAudio(source, cancellation);
    const EncodedAudio b = encodedAudio(output, cancellation);
    if (a.hash != b.hash || a.packets != b.packets) throw ExportError::encodedPacketMismatch(a.packets, b.packets);
    if (!(*a.firstTime == *b.firstTime) || !(a.endTime == b.endTime))
        throw ExportError::encodedTimingMismatch(a.firstTime->seconds(), b.firstTime->seconds(), a.endTime.seconds(),
                                                 b.endTime.seconds());
    if (a.emptyIntervals != b.emptyIntervals) throw ExportError(ExportKind::emptyMediaMismatch);
    if (RecordingRecoveryAECFileIdentity::read(source) != sourceIdentity ||
        RecordingRecoveryAECFileIdentity::read(output) != outputIdentity)
        throw ExportError(ExportKind::sourceChanged);
    RecordingTrackFileMetadata result{outputPrint.durationSeconds, metadata->frameCount, outputPrint.sampleRate,
                                      metadata->channelCount};
    return {result, {*sourceIdentity, *outputIdentity}};
}

}  // namespace velnor::capture
