#pragma once

// One session's run of the session resource telemetry: samples of the
// machine folded into times per pressure level, peaks, counts and the
// recovery after a memory deferral; and the "session_resource_summary"
// analytics event built from it, with its validation.
//
// Times are seconds of the raw monotonic clock. Analytics properties carry
// labels and coarse buckets only, never exact measurements.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/uuid.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "workers/child/resource_monitor.h"

namespace velnor {

enum class SessionResourcePhase { starting, recording, paused, processing };
enum class SessionResourceActivity { waiting, preparing, inference };
enum class SessionResourceSummaryReason {
    started, periodic, pressure, deferred, stopped, completed, failed, cancelled, terminated, superseded, expired
};
// How a recording was captured, as the telemetry reports it.
enum class RecordingCaptureTelemetryBackend { legacy, appleManagedPostSession, appleManagedPCM, mixed, unknown };

std::string_view rawValue(SessionResourcePhase phase);
std::string_view rawValue(SessionResourceActivity activity);
std::string_view rawValue(SessionResourceSummaryReason reason);
std::string_view pipelineLabel(RecordingCaptureTelemetryBackend backend);

struct SessionResourceSample {
    struct Process {
        uint64_t footprint = 0;  // bytes
        double cpu = 0;          // user + system seconds
        uint64_t start = 0;      // identifies the process instance
    };
    struct Resources {
        std::optional<Process> app;
        std::map<std::string, double> cpu;  // cores used since the previous reading, by process name
        std::optional<uint64_t> available;
        std::optional<uint64_t> compressed;
        std::optional<uint64_t> swapouts;
        std::optional<double> normalizedLoad;
    };

    double time = 0;
    std::string pressure = "unknown";  // normal, warning, urgent, unknown
    std::string thermal = "unknown";   // nominal, fair, serious, critical, unknown
    std::optional<Resources> resources;
    double resourceAge = 0;
    std::string transcription = "idle";  // idle, waiting, preparing, inference, mixed
    std::string diarization = "idle";
};

// The pseudonymous identifier of analytics events: SHA-256 of the UTF-8 text
// as 64 lower-case hexadecimal characters.
std::string sessionCorrelationID(std::string_view text);

struct SessionResourceTracker {
    std::string correlation;
    std::string runID;
    std::string mode;
    double began = 0;
    std::string initialPressure;
    SessionResourcePhase phase = SessionResourcePhase::starting;
    SessionResourceSample last;
    double baselineDelay = 0;
    std::string origin = "fresh";
    RecordingCaptureTelemetryBackend captureBackend = RecordingCaptureTelemetryBackend::unknown;
    std::optional<double> backlog;
    std::optional<double> maximumBacklog;
    std::optional<double> stopped;
    std::optional<double> deferredAt;
    std::string deferralTrigger = "unknown";
    std::optional<double> normalSinceDeferral;
    std::optional<double> firstRecovery;
    double longestRecovery = 0;
    double recoveryRemaining = 0;
    double normalSeconds = 0;
    double warningSeconds = 0;
    double urgentSeconds = 0;
    double unknownSeconds = 0;
    double hotSeconds = 0;
    std::string peakThermal;
    int64_t gaps = 0;
    int64_t episodes = 0;
    int64_t transitions = 0;
    int64_t samples = 1;
    int64_t unknownSamples = 0;
    int64_t resourceSamples = 0;
    std::map<std::string, int64_t> processSamples;
    std::map<LocalSpeechWorkload, VelnorModelWorkerResourceReport> workerReadings;
    int64_t transitionsEmitted = 0;
    int64_t summariesEmitted = 0;
    double nextSummary = 0;
    std::optional<double> firstWarning;
    std::map<std::string, double> maximums;
    std::optional<uint64_t> minimumAvailable;
    std::optional<uint64_t> swapBaseline;
    std::optional<uint64_t> swapDelta;

    SessionResourceTracker(const platform::foundation::UUID& sessionID, std::string_view mode,
                           const SessionResourceSample& sample, double now);

    // Returns true when the pressure label differs from the previous sample's.
    bool absorb(const SessionResourceSample& sample);
    void absorbResources(const SessionResourceSample& sample);
    void absorbWorkerReport(const VelnorModelWorkerResourceReport& report, LocalSpeechWorkload workload);
    void noteDuration(LocalSpeechWorkload workload, SessionResourceActivity activity, double seconds);
};

using AnalyticsProperties = std::map<std::string, std::string>;

struct SessionResourceSummaryInputs {
    std::optional<uint64_t> physicalMemoryBytes;  // read when the event is built
    std::string buildNumber = "unknown";          // the application's build number
};

// The 68 properties of one summary.
AnalyticsProperties sessionResourceSummaryProperties(SessionResourceSummaryReason reason, double now,
                                                     const SessionResourceTracker& tracker,
                                                     const SessionResourceSummaryInputs& inputs);
// True when the properties have exactly the expected keys, each well formed.
bool isValidSessionResourceSummary(const AnalyticsProperties& properties);

// Label rules of the summary.
std::string secondsBucketLabel(std::optional<double> seconds);
std::string memoryMegabyteBucket(std::optional<double> bytes);
std::string systemLoadBucketLabel(std::optional<double> load);
std::string cpuBucketLabel(std::optional<double> coresUsed);

}  // namespace velnor
