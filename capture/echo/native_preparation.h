#pragma once

// Native audio preparation: the system-managed post-session pipeline leaves
// each segment's system-audio track as the recorder's movie ("mp4"). Each
// such track is replaced by an audio-only file in the recording folder: a
// verified passthrough copy (".m4a", after which the movie is deleted), or,
// when the copy is rejected for its content and the caller allows it, PCM
// recovered from the movie (".caf", the movie stays). Every change is
// persisted through the caller's callback before the next step, so a run
// that stops anywhere resumes from what is stored.
//
// Blocks the calling thread; run it off the main thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/echo/native_audio.h"
#include "model/documents/recording_segment.h"
#include "platform/async/cancellation.h"

namespace velnor::capture {

struct RecordingNativeAudioPreparation {
    using Segments = std::vector<RecordingSegmentMetadata>;

    std::shared_ptr<RecordingNativeAudioExporting> exporter = std::make_shared<RecordingNativeAudioExporter>();
    RecordingNativeAudioPCMRecovery pcmRecovery;

    static bool isRequired(const Segments& segments);
    // Throws RecordingNativeAudioPreparationError, errors of the callbacks,
    // the exporter, the recovery and the file system unchanged, and the
    // cancellation error.
    Segments prepare(Segments segments, const std::string& recordingDirectory, bool allowsPCMRecovery,
                     const std::function<void()>& ensureCurrent,
                     const std::function<void(const Segments&)>& persistSegments,
                     const platform::async::CancellationToken& cancellation = {}) const;
};

}  // namespace velnor::capture
