#pragma once

// The health record of one capture attempt. It gathers how the start-up,
// the sources, the free space, the audio routes and the stop went, and turns
// them into at most four kinds of analytics event, each checked against an
// exact schema (closed vocabularies, coarse buckets, capped counts, exact key
// sets) before it leaves the record: no event carries free text.
//
// Locking: `lock()` guards every mutable field. recordDiskSample, recordRoute
// and summaryProperties expect the caller to hold it (they take the guard as
// a parameter); the other operations take it themselves. Events are passed
// to the sink after the lock is released; the sink may be called from any
// thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/recording/capture_records.h"

namespace velnor::capture {

enum class ProductAnalyticsEventName {
    recordingCaptureAttempted,
    recordingCaptureStartupResult,
    recordingCaptureHealth,
    recordingCaptureWait,
};
std::string rawValue(ProductAnalyticsEventName name);

using AnalyticsProperties = std::map<std::string, std::string>;

struct ProductAnalyticsTransportEvent {
    ProductAnalyticsEventName name = ProductAnalyticsEventName::recordingCaptureAttempted;
    AnalyticsProperties properties;
    bool operator==(const ProductAnalyticsTransportEvent&) const = default;
};

// The default audio routes at one moment.
struct CaptureRouteObservation {
    struct Output {
        uint32_t device = 0;
        std::optional<std::vector<uint32_t>> sourceKinds;  // sorted ascending
        bool operator==(const Output&) const = default;
    };
    std::optional<uint32_t> input;
    std::optional<Output> output;
    bool operator==(const CaptureRouteObservation&) const = default;
};

class CaptureHealthTelemetry {
public:
    using Lock = std::lock_guard<std::mutex>;
    using Clock = std::function<double()>;  // seconds
    using Sink = std::function<void(const ProductAnalyticsTransportEvent&)>;

    static constexpr int64_t kCounterCap = 1'000'000;

    // A null clock reads the raw monotonic clock; a null sink drops events
    // (the analytics service wires its own when it exists).
    CaptureHealthTelemetry(AnalyticsProperties context, bool micExpected, bool systemExpected, Clock now = nullptr,
                           Sink sink = nullptr);
    virtual ~CaptureHealthTelemetry();
    CaptureHealthTelemetry(const CaptureHealthTelemetry&) = delete;
    CaptureHealthTelemetry& operator=(const CaptureHealthTelemetry&) = delete;

    std::mutex& lock() { return lock_; }
    const AnalyticsProperties& context() const { return context_; }
    bool micExpected() const { return micExpected_; }
    bool systemExpected() const { return systemExpected_; }

    void sendAttemptEvent();
    void markMicrophoneReady();
    void markSystemAudioReady();
    void recordLeaseWait(double seconds);
    void recordDiskSample(const Lock&, std::optional<int64_t> freeBytes, bool isStart);
    void recordRoute(const Lock&, const CaptureRouteObservation& observation);
    // true: start-up, false: shutdown. One event per phase.
    void recordWait(bool startupPhase);
    // The start-up diagnostics' properties may hold "startup_stage",
    // "startup_reason", "startup_error_domain" and "startup_error_code";
    // other names are ignored. One event per record.
    virtual void sendStartupEvent(const std::string& outcome, const std::string& operation,
                                  const std::vector<std::pair<std::string, std::string>>& diagnostics);
    // The start-up diagnostics' name for markMicrophoneReady.
    virtual void recordMicrophoneReadyOnce();
    // The closing health properties the first time, none afterwards; the
    // record then ignores further samples.
    std::optional<AnalyticsProperties> summaryProperties(const Lock&,
                                                         const std::optional<RecordingTrackFileMetadata>& microphone,
                                                         const std::optional<RecordingTrackFileMetadata>& system,
                                                         bool microphoneWriterFailed, bool systemWriterFailed,
                                                         const RecorderWriteDiagnostics& systemWrite,
                                                         const std::string& endReason, double stopSeconds);
    // Validates and sends; false when the event was dropped.
    bool emitValidated(ProductAnalyticsEventName name, const AnalyticsProperties& properties);

    // What the record holds now (tests and diagnostics).
    struct State {
        std::optional<double> micReady, systemReady, leaseWait;
        std::optional<int64_t> diskStart, diskMinimum, diskLatest;
        std::optional<double> diskObservedAt;
        int64_t unknownDiskSamples = 0;
        bool startupEmitted = false, summaryEmitted = false;
        std::set<std::string> waits;
        int64_t inputRouteChanges = 0, outputRouteChanges = 0;
        int64_t inputRouteSamples = 0, outputRouteSamples = 0, unknownRouteSamples = 0;
    };
    State state();

    static bool isValidHealthEvent(ProductAnalyticsEventName name, const AnalyticsProperties& properties);
    static bool isAllowedPropertyValue(const std::optional<std::string>& value, int64_t max, bool multipleOf16);
    static std::string durationBucket(std::optional<double> seconds);
    static std::string secondsLabel(std::optional<double> seconds);
    static std::string mebibyteLabel(std::optional<double> bytes);
    // Names reserved to capture-health events.
    static const std::set<std::string>& propertyNames();
    // The exact key set of each event.
    static std::set<std::string> eventPropertyNames(ProductAnalyticsEventName name);
    // The raw monotonic clock in seconds.
    static double rawMonotonicSeconds();
    // "ch_build": the build number when it is canonical decimal text from 0
    // to 1,000,000, else "unknown".
    static std::string buildLabel(const std::string& buildNumber);
    // The eight base properties; incident none gives "none". Identifiers are
    // the creator's pseudonymous hashes.
    static AnalyticsProperties makeContext(const std::string& sessionCorrelationID,
                                           const std::string& captureAttemptID,
                                           const std::optional<std::string>& captureIncidentID,
                                           const std::string& capturePipeline, const std::string& sessionMode,
                                           std::optional<double> physicalMemoryBytes, const std::string& buildNumber);

protected:
    // For test doubles of the start-up seam only.
    CaptureHealthTelemetry();

private:
    double elapsed(double since) const;

    const AnalyticsProperties context_;
    std::mutex lock_;
    const Clock now_;
    const Sink sink_;
    const double began_;
    const bool micExpected_;
    const bool systemExpected_;
    State s_;
    std::optional<uint32_t> inputRoute_;
    std::optional<CaptureRouteObservation::Output> outputRoute_;
};

}  // namespace velnor::capture
