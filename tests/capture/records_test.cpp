#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>

#include "capture/driver/capture_metadata.h"
#include "capture/recording/capture_records.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/async/cancellation.h"
#include "platform/coding/json.h"
#include "platform/foundation/error.h"

namespace velnor::capture {
namespace {

using platform::foundation::kCocoaErrorDomain;
using platform::foundation::kPOSIXErrorDomain;
using platform::foundation::PlatformError;
using Diag = RecordingStartupDiagnostics;

struct RecordingHealth : CaptureHealthTelemetry {
    int readyCalls = 0;
    std::vector<std::pair<std::string, StartupProperties>> sent;
    std::function<void()> onSend;
    void recordMicrophoneReadyOnce() override { ++readyCalls; }
    void sendStartupEvent(const std::string& outcome, const std::string&, const StartupProperties& p) override {
        if (onSend) onSend();
        sent.push_back({outcome, p});
    }
};

std::exception_ptr chain(std::vector<std::pair<std::string, int64_t>> errors) {
    std::shared_ptr<const PlatformError> inner;
    for (auto it = errors.rbegin(); it != errors.rend(); ++it)
        inner = std::make_shared<const PlatformError>(it->first, it->second, "e", std::map<std::string, std::string>{},
                                                      inner);
    return std::make_exception_ptr(*inner);
}

std::string jsonOf(const StartupProperties& p) {
    platform::coding::json::Value o = platform::coding::json::Value::object();
    for (const auto& [k, v] : p) o[k] = v;
    return platform::coding::json::write(o);
}

TEST(StartupDiagnostics, FailurePropertiesAreGoldenAndSentOnce) {
    auto health = std::make_shared<RecordingHealth>();
    Diag d(health, Diag::Operation::resume, true, true, true);
    d.enterStage(Diag::Stage::systemFileOpen);
    d.noteMicrophoneReady(true);
    d.noteSystemFileOpened(false);
    auto props = d.emitStartupEvent(chain({{kCocoaErrorDomain, 4}, {kPOSIXErrorDomain, 13}}));
    ASSERT_TRUE(props);
    EXPECT_EQ(jsonOf(*props),
              R"({"startup_operation":"resume","startup_stage":"system_file_open","startup_reason":"permission_denied",)"
              R"("startup_error_domain":"posix","startup_error_code":"13","startup_microphone_frames":"committed",)"
              R"("startup_system_file":"not_opened","session_mode":"remote"})");
    EXPECT_EQ(health->readyCalls, 1);
    ASSERT_EQ(health->sent.size(), 1u);
    EXPECT_EQ(health->sent[0].first, "failed");
    EXPECT_FALSE(d.emitStartupEvent(nullptr));
    d.markReady();
    EXPECT_EQ(health->sent.size(), 2u);
    EXPECT_EQ(health->sent[1].first, "ready");

    Diag cancelled(nullptr, Diag::Operation::initialStart, false, false, true);
    auto c = cancelled.emitStartupEvent(std::make_exception_ptr(platform::async::CancellationError()));
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[2].second, "cancelled");
    EXPECT_EQ((*c)[3].second, "cancelled");
    EXPECT_EQ((*c)[5].second, "not_requested");
    EXPECT_EQ((*c)[7].second, "in_person");
}

TEST(StartupDiagnostics, ClassificationTable) {
    struct Case {
        std::exception_ptr error;
        Diag::Classification expected;
    };
    const Case cases[] = {
        {std::make_exception_ptr(RecordingStartError(RecordingStartError::Kind::diskUnavailable)),
         {"Velnor.RecordingStart", 5, Diag::Reason::storageUnavailable}},
        {std::make_exception_ptr(RecordingStartError(RecordingStartError::Kind::recorderUnavailable, "busy")),
         {"other", 0, Diag::Reason::unknown}},
        {chain({{kCocoaErrorDomain, 642}}), {kCocoaErrorDomain, 642, Diag::Reason::storageUnavailable}},
        {chain({{kPOSIXErrorDomain, 10'000'000'000}}), {kPOSIXErrorDomain, 0, Diag::Reason::nativeError}},
        {chain({{"NSURLErrorDomain", 5}}), {"other", 0, Diag::Reason::unknown}},
        {chain({{kScreenCaptureStreamErrorDomain, -3801}}),
         {kScreenCaptureStreamErrorDomain, -3801, Diag::Reason::permissionDenied}},
    };
    for (const Case& c : cases) EXPECT_EQ(Diag::classify(c.error), c.expected);
    EXPECT_TRUE(isAllowedStartupPropertyValue("startup_error_code", "-42"));
    for (const char* bad : {"+42", "042", "", "10000000000"})
        EXPECT_FALSE(isAllowedStartupPropertyValue("startup_error_code", bad)) << bad;
}

TEST(StartupDiagnostics, StageResetsAndFirstErrorSticks) {
    Diag d(nullptr, Diag::Operation::initialStart, true, true, true);
    d.recordError(chain({{kPOSIXErrorDomain, 28}}));
    d.recordError(chain({{kCocoaErrorDomain, 513}}));
    EXPECT_EQ(d.snapshot().reason, Diag::Reason::storageUnavailable);
    EXPECT_EQ(d.snapshot().code, 28);
    d.enterStage(Diag::Stage::systemStreamStart);
    EXPECT_EQ(d.snapshot().reason, Diag::Reason::unknown);
    EXPECT_EQ(d.snapshot().domain, "other");
}

// No path takes the diagnostics lock twice: the capture health record may
// call back into the diagnostics while a result is being sent.
TEST(StartupDiagnostics, NoPathTakesTheLockTwice) {
    auto health = std::make_shared<RecordingHealth>();
    auto d = std::make_shared<Diag>(health, Diag::Operation::initialStart, true, true, true);
    health->onSend = [d] { (void)d->snapshot(); };
    auto done = std::async(std::launch::async, [&] {
        d->noteMicrophoneReady(true);
        d->noteSystemFileOpened(true);
        d->markReady();
        d->emitStartupEvent(chain({{kPOSIXErrorDomain, 5}}));
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    health->onSend = nullptr;
}

TEST(CaptureFailures, RootErrorAndClassification) {
    auto inner = std::make_shared<const PlatformError>(kPOSIXErrorDomain, 28, "disk full");
    auto middle = std::make_shared<const PlatformError>("Other", 1, "middle", std::map<std::string, std::string>{}, inner);
    PlatformError top("Top", 2, "top message", {}, middle);
    auto f = RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::microphone,
                                                       RecordingCaptureFailure::Origin::fileWriter, top);
    EXPECT_EQ(f.domain, kPOSIXErrorDomain);
    EXPECT_EQ(f.code, 28);
    EXPECT_EQ(f.message, "top message");
    EXPECT_EQ(RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::microphone,
                                                        RecordingCaptureFailure::Origin::stream, top, -50)
                  .domain,
              kOSStatusErrorDomain);
    EXPECT_FALSE(RecordingCaptureFailure::isUnrecoverableCaptureError(kCocoaErrorDomain, 4));
    EXPECT_FALSE(RecordingCaptureFailure::isUnrecoverableCaptureError(kPOSIXErrorDomain, 5));
    EXPECT_TRUE(RecordingCaptureFailure::isUnrecoverableCaptureError(kCocoaErrorDomain, 642));
    EXPECT_FALSE(isOutOfSpaceError(kCocoaErrorDomain, 642));
    EXPECT_FALSE(isOutOfSpaceError(kScreenCaptureStreamErrorDomain, -3822));  // no such system here
    EXPECT_EQ(shortDurationBucketLabel(0.999), "lt_1s");
    EXPECT_EQ(shortDurationBucketLabel(15.0), "gte_15s");
    EXPECT_EQ(shortDurationBucketLabel(std::nan("")), "unknown");
}

TEST(StorageSafeguard, ThresholdAndProbe) {
    RecordingStorageSafeguard guard;
    int64_t free = RecordingStorageSafeguard::kDefaultMinimumFreeBytes;
    guard.availableBytes = [&](const std::string&) -> std::optional<int64_t> { return free; };
    EXPECT_EQ(guard.checkStart("/"), RecordingStorageSafeguard::StartCheck::insufficientStorage);
    EXPECT_TRUE(guard.checkRunning("/", Date(0)));
    free += 1;
    EXPECT_EQ(guard.checkStart("/"), RecordingStorageSafeguard::StartCheck::allowed);
    EXPECT_FALSE(guard.checkRunning("/", Date(0)));
    guard.availableBytes = [](const std::string&) { return std::optional<int64_t>(); };
    EXPECT_EQ(guard.checkStart("/"), RecordingStorageSafeguard::StartCheck::diskUnavailable);
    EXPECT_FALSE(guard.checkRunning("/", Date(0)));
    EXPECT_TRUE(availableBytesForRecording("/tmp"));
    EXPECT_FALSE(availableBytesForRecording("/no/such/path"));
}

TEST(RecoveryCadence, ResetBudgetAndDuration) {
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    RecordingCaptureRecoveryCadence cadence{3, 2, t0};
    cadence.noteNewIncident(t0 + std::chrono::milliseconds(59'900));
    EXPECT_EQ(cadence.quickStarts, 3);
    EXPECT_FALSE(cadence.verifiedAt);
    cadence.verifiedAt = t0;
    cadence.noteNewIncident(t0 + std::chrono::seconds(60));
    EXPECT_EQ(cadence.quickStarts, 0);
    std::vector<RecordingSegmentMetadata> segments(1);
    auto budget = RecordingCaptureRecoveryBudget::begin(t0, false, segments);
    EXPECT_TRUE(budget.canAttempt(t0, nullptr));
    budget.spendAttempt(cadence, segments);
    EXPECT_FALSE(budget.canAttempt(t0, nullptr));
    EXPECT_EQ(segments[0].captureRecoveryAttemptCount, 1);
    auto inPlace = RecordingCaptureRecoveryBudget::begin(t0, true, segments);
    EXPECT_EQ(inPlace.sessionAttempts, 1);
    EXPECT_FALSE(inPlace.canAttempt(t0 + std::chrono::seconds(15), nullptr));
    RecordingCaptureRecoveryCadence exhausted{3, 0, std::nullopt};
    EXPECT_FALSE(inPlace.canAttempt(t0, &exhausted));
    EXPECT_FALSE(hasPositiveDuration(RecordingCommittedAudioExtent{0, 16000}));
    EXPECT_TRUE(hasPositiveDuration(RecordingCommittedAudioExtent{1, 16000}));
}

TEST(CaptureGap, OptionalDatesAreLeftOut) {
    RecordingCaptureGap gap;
    gap.id = *UUID::fromString("00000000-0000-0000-0000-000000000001");
    gap.failedTrack = RecordingCaptureTrack::systemAudio;
    gap.interruptionAt = Date(10);
    gap.sessionOffsetSeconds = 2.5;
    const std::string bytes = platform::coding::json::encode(gap);
    EXPECT_EQ(bytes, R"({"id":"00000000-0000-0000-0000-000000000001","failedTrack":"system_audio","interruptionAt":10,)"
                     R"("sessionOffsetSeconds":2.5,"outcome":"reconnecting"})");
    EXPECT_EQ(platform::coding::json::decode<RecordingCaptureGap>(bytes), gap);
}

TEST(WriteDiagnostics, DictationMessageAndCleanedTrack) {
    RecorderWriteDiagnostics d;
    d.firstErrorMessage = "x";
    EXPECT_FALSE(dictationIncompleteAudioMessage(d));
    d.droppedWriteBufferCount = 1;
    EXPECT_EQ(*dictationIncompleteAudioMessage(d),
              "Velnor could not save complete dictation audio, so it was not transcribed. Check available storage and "
              "the selected microphone, then try again. First recording error: x");
    RecorderWriteDiagnostics a, b;
    b.timelinePaddingFrameCount = 0;
    EXPECT_FALSE(a == b);
    RemoteEchoCancellationProcessorSnapshot s;
    s.state = RemoteEchoCancellationProcessorSnapshot::State::finished;
    s.cleanedCaptureURL = "clean.caf";
    s.outputFrameCount = 48000;
    s.fallbackTenMillisecondFrameCount = 1;
    EXPECT_FALSE(s.acceptedCleanedCaptureURL());
    s.fallbackTenMillisecondFrameCount = 0;
    EXPECT_EQ(s.acceptedCleanedCaptureURL(), "clean.caf");
}

RecordingTrackFileMetadata track(double seconds) { return {seconds, int64_t(seconds * 16000), 16000, 1}; }

TEST(StopMetadata, Queries) {
    RecordingStopMetadata none = RecordingStopMetadata::empty();
    EXPECT_TRUE(RecordingStopMetadata::hasUsableAudio(none));
    EXPECT_TRUE(none.expectedTracksAreUsable());
    EXPECT_TRUE(none.coversCaptureTimeline());
    EXPECT_FALSE(none.trackProblemMessage());
    EXPECT_EQ(none.unreadableAudioFailureMessage().substr(none.unreadableAudioFailureMessage().size() - 15),
              "then try again.");

    RecordingStopMetadata failed;
    failed.microphoneCaptureExpected = true;
    failed.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
    failed.microphoneFileMetadata = track(10);
    EXPECT_EQ(failed.trackProblemMessage(), "Microphone audio was not readable after recording stopped.");
    EXPECT_EQ(failed.microphoneFailureReason(), "missing_file");

    RecordingStopMetadata both;
    both.microphoneCaptureExpected = both.systemAudioCaptureExpected = true;
    both.microphoneFileMetadata = track(0);
    both.systemAudioFileMetadata = track(0);
    EXPECT_FALSE(RecordingStopMetadata::hasUsableAudio(both));
    both.systemAudioFileMetadata.reset();
    EXPECT_TRUE(RecordingStopMetadata::hasUsableAudio(both));

    struct Coverage {
        double seconds, span;
        const char* bucket;
    };
    for (const Coverage& c : {Coverage{590, 600, "gte_98pct"}, Coverage{56, 60, "shortfall_lte_5s"},
                              Coverage{580, 600, "below_threshold"}, Coverage{700, 600, "gte_98pct"}}) {
        RecordingStopMetadata m;
        m.microphoneCaptureExpected = true;
        m.microphoneFileMetadata = track(c.seconds);
        m.microphoneTimelineOriginHostTime = 1'000;
        m.captureEndedAtHostTime = 1'000 + uint64_t(c.span * 1e9);
        EXPECT_EQ(m.coverageBucket(true, m.microphoneFileMetadata, m.microphoneTimelineOriginHostTime), c.bucket);
        EXPECT_EQ(m.coversCaptureTimeline(), std::string(c.bucket) != "below_threshold");
    }
    RecordingStopMetadata early;
    early.microphoneCaptureExpected = true;
    early.microphoneFileMetadata = track(1);
    early.microphoneTimelineOriginHostTime = 5'000;
    early.captureEndedAtHostTime = 4'000;
    EXPECT_FALSE(early.coversCaptureTimeline());
    EXPECT_EQ(early.coverageBucket(true, early.microphoneFileMetadata, 5'000), "unknown");

    RecordingStopMetadata storage;
    storage.systemAudioCaptureInterruption =
        RecordingCaptureInterruption{RecordingCaptureInterruptionPhase::activeCapture, kPOSIXErrorDomain, 28, 1};
    EXPECT_TRUE(storage.hasStorageStop());

    RecordingCaptureMetadata start;
    start.microphoneTimelineOriginHostTime = 2'000'000'000;
    start.systemAudioTimelineOriginHostTime = 1'500'000'000;
    EXPECT_DOUBLE_EQ(*start.systemAudioStartOffsetSeconds(), -0.5);
    start.systemAudioTimelineOriginHostTime.reset();
    EXPECT_FALSE(start.systemAudioStartOffsetSeconds());

    MicrophoneCaptureInterruption stall;
    stall.stallThresholdSeconds = 10.0;
    EXPECT_EQ(stall.stallThresholdSecondsText(), "10");
    EXPECT_EQ(recordingCaptureInterruptionPhase("deliberate_shutdown"), RecordingCaptureInterruptionPhase::deliberateShutdown);
    EXPECT_FALSE(recordingCaptureInterruptionPhase("Deliberate_shutdown"));
}

TEST(InterruptionAccumulator, KeepsTheFirstInterruption) {
    RecordingCaptureInterruptionAccumulator acc;
    auto first = acc.record(PlatformError(kPOSIXErrorDomain, 28, "full"));
    acc.setPhase(RecordingCaptureInterruptionPhase::deliberateShutdown);
    auto second = acc.record(PlatformError(kCocoaErrorDomain, 4, "other"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(second.errorCode, 28);
    MicrophoneRouteRecoveryRequest a{MicrophoneRouteRecoveryRequest::Reason::inputFormatChanged, UUID::random()};
    MicrophoneRouteRecoveryRequest b = a;
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace velnor::capture
