// The echo-cancellation result of a stopped segment and the reason a failed
// echo cancellation latches the session; pure.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/recording/echo_cancellation_result.h"

namespace velnor::test {
namespace {

using Reason = RecordingSegmentEndReason;
using Phase = capture::RecordingEchoCancellationFailurePhase;

capture::RecordingStopMetadata remoteStop() {
    capture::RecordingStopMetadata stop;
    stop.microphoneCaptureExpected = true;
    stop.systemAudioCaptureExpected = true;
    stop.echoCancellationMode = RecordingEchoCancellationMode::active;
    stop.echoCancellationOutcome = RecordingEchoCancellationOutcome::processed;
    stop.microphoneFileMetadata = capture::RecordingTrackFileMetadata{1.0, 16000, 16000, 1};
    stop.systemAudioFileMetadata = capture::RecordingTrackFileMetadata{1.0, 16000, 16000, 1};
    return stop;
}

TEST(EchoCancellationResult, RatioBucketsFollowTheirEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0"},          {-0.0, "0"},         {0.0005, "lt_0_1pct"}, {0.001, "0_1_1pct"},
        {0.01, "1_5pct"},    {0.05, "5_25pct"},   {0.25, "25_75pct"},    {0.75, "75_100pct"},
        {1.0, "75_100pct"},  {1.0001, "gt_100pct"}, {-0.1, "unknown"},   {nan, "unknown"},
        {inf, "unknown"},
    };
    for (const auto& [ratio, label] : cases) EXPECT_EQ(analyticsRatioBucket(ratio), label) << ratio;
}

TEST(EchoCancellationResult, OnlyARemoteLegacyStopWithEvidenceIsReported) {
    auto stop = remoteStop();
    EXPECT_FALSE(echoCancellationAnalyticsProperties(stop, "in_person", Reason::pause));
    auto managed = stop;
    managed.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    EXPECT_FALSE(echoCancellationAnalyticsProperties(managed, "remote", Reason::pause));
    EXPECT_FALSE(echoCancellationAnalyticsProperties(capture::RecordingStopMetadata{}, "remote", Reason::pause))
        << "nothing expected, nothing asked for";

    const auto base = echoCancellationAnalyticsProperties(stop, "remote", Reason::pause);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, (std::map<std::string, std::string>{{"session_mode", "remote"},
                                                         {"segment_end_reason", "pause"},
                                                         {"echo_cancellation_mode", "active"},
                                                         {"echo_cancellation_effective_mode", "active"},
                                                         {"echo_cancellation_outcome", "processed"}}))
        << "no diagnostics: the five base pairs";

    RecordingEchoCancellationDiagnostics diagnostics;
    diagnostics.requestedMode = RecordingEchoCancellationMode::active;
    diagnostics.processedFrameCount = 0;
    stop.echoCancellationDiagnostics = diagnostics;
    EXPECT_EQ(echoCancellationAnalyticsProperties(stop, "remote", Reason::pause)->size(), 5u) << "no processed frames";

    diagnostics.processedFrameCount = 16000;
    diagnostics.bypassedFrameCount = 16000;
    diagnostics.missingRenderFrameCount = 20;
    diagnostics.maximumBacklogFrameCount = 4000;
    diagnostics.processingDurationSeconds = 0.1;
    stop.echoCancellationDiagnostics = diagnostics;
    stop.echoCancellationMode = RecordingEchoCancellationMode::disabled;
    const auto full = echoCancellationAnalyticsProperties(stop, "remote", Reason::routeSwitch);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 9u);
    EXPECT_EQ(full->at("echo_cancellation_mode"), "active") << "the requested mode";
    EXPECT_EQ(full->at("echo_cancellation_effective_mode"), "disabled");
    EXPECT_EQ(full->at("echo_cancellation_fallback_ratio_bucket"), "75_100pct");
    EXPECT_EQ(full->at("echo_cancellation_missing_render_ratio_bucket"), "0_1_1pct");
    EXPECT_EQ(full->at("echo_cancellation_backlog_ratio_bucket"), "25_75pct");
    EXPECT_EQ(full->at("echo_cancellation_processing_load_bucket"), "5_25pct");
}

TEST(EchoCancellationResult, BadWritesTurnTheEndReasonIntoAnIntegrityFailure) {
    auto stop = remoteStop();
    stop.microphoneWriteDiagnostics.droppedWriteBufferCount = 1;
    EXPECT_EQ(echoCancellationAnalyticsProperties(stop, "remote", Reason::pause)->at("segment_end_reason"),
              "audio_integrity_failure");
    EXPECT_EQ(echoCancellationAnalyticsProperties(stop, "remote", Reason::captureFailure)->at("segment_end_reason"),
              "capture_failure")
        << "a capture failure keeps its reason";
}

TEST(EchoCancellationResult, OnlyAFailureOfARequestedEchoCancellationLatches) {
    using Latch = output_route::FallbackReason;
    const capture::RecordingTrackFileMetadata readable{2.0, 32000, 16000, 1};
    struct Case {
        const char* name;
        RecordingEchoCancellationOutcome outcome;
        std::optional<RecordingEchoCancellationMode> requested;
        std::optional<Phase> phase;
        std::optional<capture::RecordingTrackFileMetadata> raw;
        std::optional<Latch> latch;
    };
    const auto failed = RecordingEchoCancellationOutcome::failed;
    const auto active = RecordingEchoCancellationMode::active;
    for (const auto& c : std::vector<Case>{
             {"activation", failed, active, Phase::activation, {}, Latch::activationFailure},
             {"runtime", failed, active, Phase::runtimeProcessing, {}, Latch::runtimeProcessingFailure},
             {"final validation with raw audio", failed, active, Phase::finalOutputValidation, readable,
              Latch::finalizationFailure},
             {"final validation without raw audio", failed, active, Phase::finalOutputValidation, {}, std::nullopt},
             {"final validation over an empty file", failed, active, Phase::finalOutputValidation,
              capture::RecordingTrackFileMetadata{0, 0, 16000, 1}, std::nullopt},
             {"not asked for", failed, RecordingEchoCancellationMode::shadow, Phase::runtimeProcessing, {}, std::nullopt},
             {"no diagnostics", failed, std::nullopt, Phase::runtimeProcessing, {}, std::nullopt},
             {"not failed", RecordingEchoCancellationOutcome::bypassed, active, Phase::runtimeProcessing, {},
              std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        capture::RecordingStopMetadata stop;
        stop.echoCancellationOutcome = c.outcome;
        stop.echoCancellationFailurePhase = c.phase;
        stop.rawMicrophoneFileMetadata = c.raw;
        if (c.requested) {
            RecordingEchoCancellationDiagnostics d;
            d.requestedMode = c.requested;
            stop.echoCancellationDiagnostics = d;
        }
        EXPECT_EQ(echoCancellationLatchReason(stop), c.latch);
    }
}

TEST(EchoCancellationResult, EndReasonsReadBackTheirLabels) {
    for (auto reason : {Reason::finalStitch, Reason::pause, Reason::routeSwitch, Reason::captureFailure,
                        Reason::audioIntegrityFailure, Reason::startupRollback})
        EXPECT_EQ(recordingSegmentEndReason(rawValue(reason)), reason);
    EXPECT_FALSE(recordingSegmentEndReason("Pause"));
}

}  // namespace
}  // namespace velnor::test
