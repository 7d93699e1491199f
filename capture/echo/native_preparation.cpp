#include "capture/echo/native_preparation.h"

#include <filesystem>
#include <optional>

#include "platform/foundation/uuid.h"

namespace velnor::capture {

namespace {

using PrepError = RecordingNativeAudioPreparationError;
using PrepKind = PrepError::Kind;

std::string preparationExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

std::filesystem::path preparationParent(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal().parent_path();
}

std::filesystem::path preparationFolder(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    absolute = absolute.lexically_normal();
    return absolute.filename().empty() ? absolute.parent_path() : absolute;
}

bool needsConversion(const RecordingSegmentMetadata& s) {
    return s.capturePipeline == RecordingCapturePipeline::appleManagedPostSession &&
           s.systemAudioCaptureExpected != false && preparationExtension(s.clientTrackPath) == "mp4";
}

bool fallsBackToRecovery(PrepKind kind) {
    return kind == PrepKind::decodedFrameMismatch || kind == PrepKind::encodedPacketMismatch ||
           kind == PrepKind::encodedTimingMismatch || kind == PrepKind::invalidAudio ||
           kind == PrepKind::emptyMediaMismatch;
}

// The frames a prepared file presents: CAF through the audio file reader,
// MPEG-4 through the movie decoder.
std::optional<RecordingTrackFileMetadata> measurePrepared(const std::string& path) {
    if (auto measured = RecordingTrackFileMetadata::measureReadable(path)) return measured;
    try {
        auto print = decodedAudioFingerprint(path);
        return RecordingTrackFileMetadata{print.durationSeconds, print.frameCount, print.sampleRate, print.channelCount};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool RecordingNativeAudioPreparation::isRequired(const Segments& segments) {
    for (const auto& s : segments)
        if (s.nativeOriginalMoviePath || needsConversion(s)) return true;
    return false;
}

RecordingNativeAudioPreparation::Segments RecordingNativeAudioPreparation::prepare(
    Segments segments, const std::string& recordingDirectory, bool allowsPCMRecovery,
    const std::function<void()>& ensureCurrent, const std::function<void(const Segments&)>& persistSegments,
    const platform::async::CancellationToken& cancellation) const {
    const auto folder = preparationFolder(recordingDirectory);
    for (size_t i = 0; i < segments.size(); ++i) {
        cancellation.throwIfCancelled();
        ensureCurrent();
        std::optional<std::vector<RecordingRecoveryAECFileIdentity>> keptIdentities;

        // Phase 1: the movie becomes an audio file.
        if (needsConversion(segments[i])) {
            const std::string movie = segments[i].clientTrackPath;
            const std::string base = "native-system-" + platform::foundation::UUID::random().uuidString();
            const std::string copy = (folder / (base + ".m4a")).string();
            const std::string recovered = (folder / (base + ".caf")).string();
            std::string underConstruction = copy;
            bool verifiedCopy = true;
            RecordingNativeAudioPreparedFile prepared;
            try {
                try {
                    prepared = exporter->exportVerifiedAudio(movie, copy, cancellation);
                } catch (const PrepError& error) {
                    if (!allowsPCMRecovery || !fallsBackToRecovery(error.kind())) throw;
                    cancellation.throwIfCancelled();
                    ensureCurrent();
                    if (std::filesystem::exists(std::filesystem::symlink_status(copy))) std::filesystem::remove(copy);
                    underConstruction = recovered;
                    verifiedCopy = false;
                    prepared = pcmRecovery.recoverPCM(movie, recovered, cancellation);
                }
                cancellation.throwIfCancelled();
                ensureCurrent();
                for (const auto& identity : prepared.fileIdentities)
                    if (RecordingRecoveryAECFileIdentity::read(identity.url) != identity)
                        throw PrepError(PrepKind::sourceChanged);
                Segments changed = segments;
                auto& s = changed[i];
                if (verifiedCopy) {
                    s.nativeOriginalMoviePath = movie;
                    keptIdentities = prepared.fileIdentities;
                } else {
                    s.nativeRecoveryMoviePath = movie;
                }
                s.clientTrackPath = underConstruction;
                s.clientDurationSeconds = prepared.metadata.durationSeconds;
                s.clientFrameCount = prepared.metadata.frameCount;
                if (!s.echoCancellationDiagnostics) {
                    RecordingEchoCancellationDiagnostics d;
                    d.requestedMode = RecordingEchoCancellationMode::disabled;
                    s.echoCancellationDiagnostics = d;
                }
                s.echoCancellationDiagnostics->transcriptionCheckpointResetPending = true;
                persistSegments(changed);
                segments = std::move(changed);
            } catch (...) {
                removeItemIfPresent(underConstruction);
                throw;
            }
        }

        // Phase 2: a proven copy retires its movie.
        if (segments[i].nativeOriginalMoviePath) {
            const std::string original = *segments[i].nativeOriginalMoviePath;
            const std::string current = segments[i].clientTrackPath;
            if (original == current || preparationExtension(original) != "mp4" ||
                preparationParent(original) != folder || preparationParent(current) != folder)
                throw PrepError(PrepKind::unsafeSource);
            ensureCurrent();
            if (std::filesystem::exists(std::filesystem::symlink_status(original))) {
                std::vector<RecordingRecoveryAECFileIdentity> identities;
                if (keptIdentities) {
                    cancellation.throwIfCancelled();
                    ensureCurrent();
                    identities = *keptIdentities;
                } else {
                    identities = exporter->verifyExportedAudio(original, current, cancellation).fileIdentities;
                    cancellation.throwIfCancelled();
                    ensureCurrent();
                }
                for (const auto& identity : identities)
                    if (RecordingRecoveryAECFileIdentity::read(identity.url) != identity)
                        throw PrepError(PrepKind::sourceChanged);
                std::filesystem::remove(original);
            } else {
                auto measured = measurePrepared(current);
                const auto& s = segments[i];
                if (!measured || !measured->isUsable() || !s.clientFrameCount || !s.clientDurationSeconds ||
                    measured->frameCount != *s.clientFrameCount || measured->durationSeconds != *s.clientDurationSeconds)
                    throw PrepError(PrepKind::invalidAudio);
            }
            Segments changed = segments;
            changed[i].nativeOriginalMoviePath.reset();
            persistSegments(changed);
            segments = std::move(changed);
        }
    }
    return segments;
}

}  // namespace velnor::capture
