#pragma once

// The run checkpoint file of a session, "<session uuid in lower
// case>.transcription-checkpoint.json" in the store's folder (the session's
// recordings folder + "transcription-v2"). JSON: compact, keys sorted, "/"
// unescaped, dates as milliseconds since 1970, absent optionals left out.
// Every save validates first and replaces the file atomically; every load
// validates after decoding. A file that cannot be used is set aside (kept,
// hidden, in the same folder), never deleted: it may be the only trace of a
// run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"
#include "platform/foundation/error.h"
#include "speech/durable/durable_records.h"

namespace velnor {

// The file form of a checkpoint; decoding throws platform::coding::DecodingError.
std::string encodeTranscriptionCheckpoint(const TranscriptionRunCheckpoint& checkpoint);
TranscriptionRunCheckpoint decodeTranscriptionCheckpoint(std::string_view bytes);

// A failed folder creation or write; the previous file is left as it was.
class TranscriptionCheckpointWriteFailure : public Error {
public:
    explicit TranscriptionCheckpointWriteFailure(const platform::foundation::PlatformError& underlying);
    const platform::foundation::PlatformError& underlying() const noexcept { return *underlying_; }

private:
    std::shared_ptr<const platform::foundation::PlatformError> underlying_;
};

class TranscriptionCheckpointStore {
public:
    static constexpr const char* kFileSuffix = ".transcription-checkpoint.json";
    static constexpr const char* kSetAsidePrefix = ".transcription-checkpoint-set-aside-";

    // Told the byte count of every file written; the application adds it to
    // the performance diagnostics' checkpoint bytes counter.
    using BytesWrittenCounter = std::function<void(uint64_t bytes)>;

    explicit TranscriptionCheckpointStore(std::string directoryURL, BytesWrittenCounter bytesWritten = {});
    const std::string& directoryURL() const noexcept { return directory_; }

    std::string checkpointURL(const UUID& sessionID) const;

    // None when there is no file; throws read, decode, session mismatch and
    // validation errors.
    std::optional<TranscriptionRunCheckpoint> load(const UUID& sessionID) const;
    // Validates, then writes; throws the validation error or
    // TranscriptionCheckpointWriteFailure.
    void save(const TranscriptionRunCheckpoint& checkpoint) const;
    void remove(const UUID& sessionID) const;
    // Moves an unusable file aside and returns its new path; none when there
    // is no file.
    std::optional<std::string> setAside(const UUID& sessionID) const;
    // A fresh empty run keeping identity, mode, profile and vocabulary
    // settings; a file that cannot be loaded is set aside instead.
    void resetRun(const UUID& sessionID, Date now) const;
    // Load, and turn running jobs back to pending as interrupted (saved when
    // any changed).
    std::optional<TranscriptionRunCheckpoint> loadRecoveringInterruptedJobs(const UUID& sessionID, Date now) const;

    // The file a stored source audio path names, which must lie inside the
    // session's recordings folder: a relative path of plain components, no
    // "..", no symbolic links. Throws invalidCheckpoint otherwise.
    static std::string confinedSourceAudioPath(const std::string& sessionRecordingDirectory,
                                               const std::string& storedPath);

private:
    std::string directory_;
    BytesWrittenCounter bytesWritten_;
};

}  // namespace velnor
