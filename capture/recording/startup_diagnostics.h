#pragma once

// How far one capture start got, reported once as the start-up result with
// values from closed lists only. Every field is guarded by the object's own
// mutex; no method is called with it held and none calls another while
// holding it, so no path takes it twice.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/driver/capture_health_telemetry.h"
#include "model/error.h"

namespace velnor::capture {

// Why a start the user asked for failed; message() is the text shown.
class RecordingStartError : public velnor::Error {
public:
    enum class Kind {
        insufficientStorage,
        recorderUnavailable,
        microphonePermissionDenied,
        microphonePermissionRestricted,
        microphonePermissionStatusUnavailable,
        microphoneUnavailable,
        microphoneRecordingUnavailable,
        systemAudioPermissionDenied,
        systemAudioUnavailable,
        diskUnavailable,
    };
    explicit RecordingStartError(Kind kind, std::string text = {}, std::optional<std::string> available = {});
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Start-up result properties, in the order they are built.
using StartupProperties = std::vector<std::pair<std::string, std::string>>;

class RecordingStartupDiagnostics {
public:
    enum class Operation { initialStart, resume, automaticRestart, routeSwitch };
    enum class Stage {
        preflight,
        permissions,
        microphoneAvailability,
        filePreparation,
        microphoneStart,
        microphoneReadiness,
        systemSourceLookup,
        systemFileOpen,
        systemStreamStart,
        postSystemMicrophoneReadiness,
        manifestCommit,
    };
    enum class Reason {
        unknown,
        nativeError,
        permissionDenied,
        permissionStatusUnavailable,
        microphoneUnavailable,
        noShareableDisplay,
        sourceUnavailable,
        noInputFrames,
        noCommittedFrames,
        fileWriteFailed,
        inputFormatChanged,
        unstableTimeline,
        storageUnavailable,
        cancelled,
    };
    struct Classification {
        std::string domain;
        int64_t code = 0;
        Reason reason = Reason::unknown;
        bool operator==(const Classification&) const = default;
    };

    RecordingStartupDiagnostics(std::shared_ptr<CaptureHealthTelemetry> captureHealth, Operation operation,
                                bool remoteSession, bool includesMicrophone, bool includesSystemAudio);

    void enterStage(Stage stage);
    void noteMicrophoneReady(bool committed);
    void noteSystemFileOpened(bool opened);
    void recordError(const std::exception_ptr& error);
    // Ends a failed start: the properties when built now, else none.
    std::optional<StartupProperties> emitStartupEvent(const std::exception_ptr& error);
    void markReady();
    // The attempt's health record, when there is one.
    const std::shared_ptr<CaptureHealthTelemetry>& captureHealth() const { return captureHealth_; }
    // Sets the reason outright (a readiness deadline that passed).
    void setReason(Reason reason);

    struct Snapshot {
        Stage stage;
        Reason reason;
        std::string domain;
        int64_t code;
        std::string microphoneFrames;
        std::string systemFile;
        bool emitted;
        bool completed;
    };
    Snapshot snapshot() const;

    // (domain, code, reason) of an error; first matching rule wins.
    static Classification classify(const std::exception_ptr& error);

private:
    void mergeLocked(const std::lock_guard<std::mutex>&, const Classification& c);

    const std::shared_ptr<CaptureHealthTelemetry> captureHealth_;
    const Operation operation_;
    const std::string sessionMode_;
    mutable std::mutex lock_;
    Stage stage_ = Stage::preflight;
    Reason reason_ = Reason::unknown;
    std::string domain_ = "other";
    int64_t code_ = 0;
    std::string microphoneFrames_;
    std::string systemFile_;
    bool emitted_ = false;
    bool completed_ = false;
};

std::string rawValue(RecordingStartupDiagnostics::Operation value);
std::string rawValue(RecordingStartupDiagnostics::Stage value);
std::string rawValue(RecordingStartupDiagnostics::Reason value);

// The product analytics filter for the start-up properties.
bool isAllowedStartupPropertyValue(const std::string& key, const std::string& value);
const std::map<std::string, std::vector<std::string>>& startupPropertyAllowedValues();
const std::vector<std::string>& startupPropertyKeys();

}  // namespace velnor::capture
