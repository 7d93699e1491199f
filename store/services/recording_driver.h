#pragma once

// What the store uses of the recording driver and its meters. The real
// driver arrives with the recording capture area; tests use a double.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/documents/recording_segment.h"

namespace velnor {

// A live level probe shared between a recorder and the meters that show it.
class LiveAudioMeterProbe {
public:
    virtual ~LiveAudioMeterProbe() = default;
};

struct RecordingLiveAudioMeters {
    std::shared_ptr<LiveAudioMeterProbe> microphone;
    std::shared_ptr<LiveAudioMeterProbe> system;
};

// Events the driver reports; their contents belong to the capture areas.
struct SystemAudioCaptureEvent;
struct RecordingCoordinatorFailure;
struct RecordingEchoCancellationFailover;
struct MicrophoneCaptureInterruption;
struct MicrophoneRouteRecoveryRequest;

class SessionRecordingDriving {
public:
    virtual ~SessionRecordingDriving() = default;

    // The pipeline the driver records with now.
    virtual RecordingCapturePipeline capturePipeline() const = 0;
    virtual void setLiveAudioMeters(std::optional<RecordingLiveAudioMeters> meters) = 0;

    // Each setter replaces the previous callback.
    virtual void setSystemAudioCaptureEventHandler(std::function<void(const SystemAudioCaptureEvent&)> handler) = 0;
    virtual void setRecordingDidFail(std::function<void(const RecordingCoordinatorFailure&)> handler) = 0;
    // Shared, so the store can hand the event on to a main-thread task.
    virtual void setEchoCancellationDidFailOpen(
        std::function<void(std::shared_ptr<const RecordingEchoCancellationFailover>)> handler) = 0;
    virtual void setMicrophoneCaptureDidStall(std::function<void(const MicrophoneCaptureInterruption&)> handler) = 0;
    virtual void setMicrophoneRouteRecoveryRequested(
        std::function<void(const MicrophoneRouteRecoveryRequest&)> handler) = 0;
};

// Keeps the machine awake while a live session records.
class SessionSleepPreventer {
public:
    virtual ~SessionSleepPreventer() = default;
    virtual const std::string& activityReason() const = 0;
    virtual void beginActivity() = 0;
    virtual void endActivity() = 0;
    virtual bool isActive() const = 0;
};

}  // namespace velnor
