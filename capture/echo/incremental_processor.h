#pragma once

// Removes the far side of a remote session from the microphone track, file
// tail by file tail. Reads the render file (system audio) and the capture
// file (raw microphone), both possibly still growing, brings them to 16 kHz
// mono on the capture timeline, runs 160-sample frames through a 10 ms
// engine and appends the cleaned frames to a third file. Live calls advance
// the cleaned file as far as the committed audio allows, in bounded steps;
// the final call completes it.
//
// Nothing is thrown out of start() or processAvailableAudio(): the outcome
// is the snapshot. An engine failure turns one frame into the raw
// microphone frame; a source that stays unreadable, or any other fault,
// fails the processor open and the caller keeps the raw microphone track.
//
// Calls must not overlap: one call at a time, from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/recording/capture_records.h"
#include "model/documents/recording_segment.h"
#include "platform/async/cancellation.h"

namespace velnor::capture {

class PCM16AudioFileWriter;
class RemoteEchoCancellationTenMillisecondEngine;

struct RemoteEchoCancellationConfiguration {
    std::string renderURL;
    std::string captureURL;
    std::string cleanedCaptureURL;
    uint64_t renderTimelineOriginHostTime = 0;
    uint64_t captureTimelineOriginHostTime = 0;
    std::optional<double> renderStartSecondsRelativeToCapture;
    std::optional<std::vector<RecordingPostSessionAECInterval>> postSessionAECIntervals;
    double renderSilenceHoldbackSeconds = 0.5;
    int64_t maximumCanonicalFramesPerRead = 16000;
    int64_t maximumCanonicalFramesPerLiveInvocation = 16000;
    int64_t maximumConsecutiveLiveReadRetries = 8;
    bool operator==(const RemoteEchoCancellationConfiguration&) const = default;
};

struct RemoteEchoCancellationTimelineAlignment {
    double renderStartSecondsRelativeToCapture = 0;
    bool operator==(const RemoteEchoCancellationTimelineAlignment&) const = default;
};

// The snapshot record is shared with the capture records.
using RemoteEchoCancellationProcessorState = RemoteEchoCancellationProcessorSnapshot::State;
std::string rawValue(RemoteEchoCancellationProcessorState state);

using CommittedExtentProvider = std::function<std::optional<RecordingCommittedAudioExtent>()>;
using HostTimeProvider = std::function<uint64_t()>;

// Frame counts of the target computation.
int64_t tolerantFrameFloor(double x);
int64_t canonicalFrameCount(int64_t frames, double sampleRate);
// Throws sourceExtentInvalid; label "microphone" or "system audio".
void validateCommittedExtent(const RecordingCommittedAudioExtent& extent, const std::string& label);
bool isRetryableLiveSourceError(const std::exception& error);

class RemoteEchoCancellationIncrementalProcessor {
public:
    using Configuration = RemoteEchoCancellationConfiguration;

    RemoteEchoCancellationIncrementalProcessor(Configuration configuration,
                                               std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine> engine,
                                               CommittedExtentProvider renderCommittedExtentProvider,
                                               CommittedExtentProvider captureCommittedExtentProvider,
                                               HostTimeProvider currentHostTimeProvider = {},
                                               platform::async::CancellationToken cancellation = {});
    ~RemoteEchoCancellationIncrementalProcessor();

    RemoteEchoCancellationProcessorSnapshot start();
    RemoteEchoCancellationProcessorSnapshot processAvailableAudio(bool finishing);
    RemoteEchoCancellationProcessorSnapshot snapshot() const;

    void validateConfiguration() const;
    const RemoteEchoCancellationTimelineAlignment& alignment() const noexcept { return alignment_; }
    // The canonical frame a call may advance to.
    int64_t targetCanonicalFrameCount(const RecordingCommittedAudioExtent& capture,
                                      const std::optional<RecordingCommittedAudioExtent>& render, uint64_t hostTime,
                                      bool finishing) const;

private:
    void openCleanedCaptureWriter();
    std::vector<float> processBatch(const std::vector<float>& render, const std::vector<float>& capture,
                                    int64_t startFrame, const std::optional<RecordingCommittedAudioExtent>& renderExtent,
                                    bool zeroReference, bool finishing);
    void appendCleanedSamples(const std::vector<float>& samples);
    void runPass(bool finishing);
    void failOpen(const std::string& reason);

    Configuration configuration_;
    RemoteEchoCancellationTimelineAlignment alignment_;
    CommittedExtentProvider renderCommittedExtentProvider_;
    CommittedExtentProvider captureCommittedExtentProvider_;
    HostTimeProvider currentHostTimeProvider_;
    platform::async::CancellationToken cancellation_;
    std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine> engine_;
    bool engineHasBeenReset_ = false;
    bool wasPostSessionFrameEligible_ = false;
    std::unique_ptr<PCM16AudioFileWriter> outputWriter_;
    RemoteEchoCancellationProcessorState state_ = RemoteEchoCancellationProcessorState::ready;
    int64_t outputFrameCount_ = 0;
    int64_t processedTenMillisecondFrameCount_ = 0;
    int64_t fallbackTenMillisecondFrameCount_ = 0;
    int64_t zeroReferenceTenMillisecondFrameCount_ = 0;
    double processingDurationSeconds_ = 0;
    std::optional<std::string> firstEngineErrorDescription_;
    std::optional<std::string> fatalErrorDescription_;
    int64_t consecutiveLiveReadRetryCount_ = 0;
};

}  // namespace velnor::capture
