// The analytics of audio preparation: the properties built from a session's
// segments, the reason of an ended run, and the event's schema check.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/echo/audio_preparation_telemetry.h"
#include "capture/echo/native_audio.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/error.h"

namespace velnor::capture {
namespace {

using Status = RecordingEchoCancellationRecoveryStatus;

RecordingSegmentMetadata managed(std::optional<Status> status, std::optional<std::string> reason = {},
                                 int64_t processedFrames = 0, std::optional<double> micSeconds = 10.0) {
    RecordingSegmentMetadata s;
    s.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
    s.rawTherapistDurationSeconds = micSeconds;
    RecordingEchoCancellationDiagnostics d;
    d.requestedMode = RecordingEchoCancellationMode::active;
    d.recoveryStatus = status;
    d.failureReason = reason;
    d.processedFrameCount = processedFrames;
    s.echoCancellationDiagnostics = d;
    return s;
}

AnalyticsProperties build(const std::vector<RecordingSegmentMetadata>& segments, double duration = 2) {
    return audioPreparationAnalyticsProperties(segments, AudioPreparationOutcome::prepared,
                                               AudioPreparationStage::complete, AudioPreparationFailureReason::none,
                                               duration);
}

TEST(AudioPreparationTelemetry, CapturePipelineOfTheSegments) {
    RecordingSegmentMetadata legacy, pcm;
    pcm.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    EXPECT_EQ(captureTelemetryBackendRawValue({legacy, legacy}), "legacy");
    EXPECT_EQ(captureTelemetryBackendRawValue({pcm}), "apple_mic_pcm_system_v1");
    EXPECT_EQ(captureTelemetryBackendRawValue({legacy, pcm}), "mixed");
    EXPECT_EQ(captureTelemetryBackendRawValue({}), "unknown");
    EXPECT_TRUE(isCaptureTelemetryBackendRawValue("apple_managed_post_session_v1"));
    EXPECT_FALSE(isCaptureTelemetryBackendRawValue("Legacy"));
}

TEST(AudioPreparationTelemetry, DurationBuckets) {
    const std::pair<double, const char*> cases[] = {
        {0, "lt_1s"}, {-0.0, "lt_1s"}, {1, "1_4s"}, {59.999, "15_59s"}, {60, "1_4m"}, {300, "5m_plus"},
        {-1, "unknown"}, {INFINITY, "unknown"}, {NAN, "unknown"}, {14.9, "5_14s"}};
    for (auto [seconds, bucket] : cases) EXPECT_EQ(audioPreparationDurationBucket(seconds), bucket) << seconds;
}

TEST(AudioPreparationTelemetry, EchoCancellationOverTheEligibleSegments) {
    struct Case {
        const char* name;
        std::vector<RecordingSegmentMetadata> segments;
        std::map<std::string, std::string> expected;
    };
    RecordingSegmentMetadata legacyPending = managed(Status::pending);
    legacyPending.capturePipeline.reset();
    const Case cases[] = {
        {"nothing eligible",
         {legacyPending},
         {{"post_session_aec_outcome", "not_applicable"}, {"post_session_aec_reason", "not_applicable"},
          {"post_session_aec_coverage_bucket", "unknown"}, {"aec_eligible_segments", "0"},
          {"aec_pending_segments", "0"}, {"audio_preparation_detail_version", "1"}}},
        {"all restored",
         {managed(Status::restored, {}, 160000), managed(Status::restored, {}, 0)},
         {{"post_session_aec_outcome", "processed"}, {"post_session_aec_reason", "none"},
          {"post_session_aec_coverage_bucket", "25_75pct"}, {"aec_processed_segments", "2"}}},
        {"pending and unexplained fallback",
         {managed(Status::pending), managed(Status::rawFallback)},
         {{"post_session_aec_outcome", "pending"}, {"post_session_aec_reason", "unknown"},
          {"post_session_aec_coverage_bucket", "0"}, {"aec_other_fallback_segments", "1"}}},
        {"two reasons",
         {managed(Status::rawFallback, "recovery_aec:timedOut"), managed(Status::rawFallback, "recovery_aec:missingSource")},
         {{"post_session_aec_outcome", "raw_fallback"}, {"post_session_aec_reason", "multiple"},
          {"aec_alignment_fallback_segments", "0"}, {"aec_timed_out_segments", "1"},
          {"aec_other_fallback_segments", "1"}}},
        {"an unknown failure text",
         {managed(Status::rawFallback, "recovery_aec:somethingElse"), managed(Status::restored)},
         {{"post_session_aec_outcome", "mixed"}, {"post_session_aec_reason", "unknown"},
          {"aec_other_fallback_segments", "1"}}},
        {"one without status",
         {managed(Status::restored), managed(std::nullopt)},
         {{"post_session_aec_outcome", "unknown"}, {"aec_unknown_segments", "1"}}},
        {"more frames than audio",
         {managed(Status::restored, {}, 10'000'000)},
         {{"post_session_aec_coverage_bucket", "75_100pct"}}},
        {"a microphone without duration",
         {managed(Status::restored, {}, 1000), managed(Status::restored, {}, 1000, std::nullopt)},
         {{"post_session_aec_coverage_bucket", "unknown"}}},
        {"alignment fallback",
         {managed(Status::rawFallback, "recovery_aec:unsupportedAlignment")},
         {{"post_session_aec_reason", "unsupportedAlignment"}, {"aec_alignment_fallback_segments", "1"}}},
    };
    for (const auto& c : cases) {
        auto properties = build(c.segments);
        EXPECT_EQ(properties.size(), 17u) << c.name;
        for (const auto& [key, value] : c.expected) EXPECT_EQ(properties[key], value) << c.name << " " << key;
        properties["session_correlation_id"] = std::string(64, 'a');
        EXPECT_TRUE(isValidAudioPreparationEvent(properties)) << c.name;
    }
}

TEST(AudioPreparationTelemetry, FailureReasons) {
    auto reason = [](auto error) { return audioPreparationFailureReason(std::make_exception_ptr(error)); };
    using Kind = RecordingNativeAudioPreparationError::Kind;
    using platform::foundation::PlatformError;
    EXPECT_EQ(reason(platform::async::CancellationError()), AudioPreparationFailureReason::cancelled);
    EXPECT_EQ(reason(PlatformError::posix(28, "write")), AudioPreparationFailureReason::storageUnavailable);
    auto full = std::make_shared<const PlatformError>(PlatformError(platform::foundation::kCocoaErrorDomain, 640));
    EXPECT_EQ(reason(PlatformError("other", 5, "wrapped", {}, full)), AudioPreparationFailureReason::storageUnavailable);
    EXPECT_EQ(reason(RecordingNativeAudioPreparationError(Kind::sourceChanged)), AudioPreparationFailureReason::sourceChanged);
    EXPECT_EQ(reason(RecordingNativeAudioPreparationError(Kind::exporterUnavailable)),
              AudioPreparationFailureReason::preparationFailed);
    EXPECT_EQ(reason(RecordingNativeAudioPreparationError(Kind::emptyMediaMismatch)),
              AudioPreparationFailureReason::invalidAudio);
    EXPECT_EQ(reason(PlatformError::posix(13, "open")), AudioPreparationFailureReason::preparationFailed);
    EXPECT_EQ(reason(std::runtime_error("x")), AudioPreparationFailureReason::preparationFailed);
}

TEST(AudioPreparationTelemetry, SchemaCheck) {
    auto valid = build({managed(Status::restored)});
    valid["session_correlation_id"] = std::string(64, 'f');
    ASSERT_TRUE(isValidAudioPreparationEvent(valid));
    AnalyticsProperties base;
    for (const auto& [key, value] : valid)
        if (!audioPreparationOnlyKeys().count(key) || key.rfind("aec_", 0) != 0) base[key] = value;
    base.erase("audio_preparation_detail_version");
    EXPECT_TRUE(isValidAudioPreparationEvent(base)) << "the nine-key base form";
    EXPECT_EQ(audioPreparationOnlyKeys().size(), 16u);

    struct Case {
        const char* name;
        std::function<void(AnalyticsProperties&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"extra key", [](auto& p) { p["extra"] = "1"; }, false},
        {"no correlation", [](auto& p) { p.erase("session_correlation_id"); }, false},
        {"upper-case correlation", [](auto& p) { p["session_correlation_id"] = std::string(64, 'A'); }, false},
        {"63 digits", [](auto& p) { p["session_correlation_id"] = std::string(63, '0'); }, false},
        {"leading zero", [](auto& p) { p["aec_eligible_segments"] = "01"; }, false},
        {"plus sign", [](auto& p) { p["aec_pending_segments"] = "+0"; }, false},
        {"negative", [](auto& p) { p["aec_pending_segments"] = "-1"; }, false},
        {"1000001", [](auto& p) { p["aec_unknown_segments"] = "1000001"; }, false},
        {"version 2", [](auto& p) { p["audio_preparation_detail_version"] = "2"; }, false},
        {"sums differ", [](auto& p) { p["aec_eligible_segments"] = "2"; }, false},
        {"prepared at echo cancellation", [](auto& p) { p["audio_preparation_stage"] = "echo_cancellation"; }, false},
        {"failed without reason", [](auto& p) { p["audio_preparation_outcome"] = "failed"; }, false},
        {"unknown value", [](auto& p) { p["capture_pipeline"] = "other"; }, false},
        {"cancelled", [](auto& p) { p["audio_preparation_outcome"] = "cancelled"; p["audio_preparation_reason"] = "cancelled"; }, true},
        {"a million", [](auto& p) {
             p["aec_eligible_segments"] = "1000000";
             p["aec_processed_segments"] = "999999";
             p["aec_pending_segments"] = "1";
         }, true},
    };
    for (const auto& c : cases) {
        auto p = valid;
        c.change(p);
        EXPECT_EQ(isValidAudioPreparationEvent(p), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace velnor::capture
