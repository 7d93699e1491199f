// The warning lines that accompany a transcript, and the settling of a
// capture gap kept in the recording's segments.

#include <gtest/gtest.h>

#include <cmath>

#include "capture/echo/capture_warnings.h"
#include "capture/recording/recording_segments.h"
#include "model/records.h"

namespace velnor::capture {
namespace {

using Kind = RecordingMicrophoneRouteWarning::Kind;
using Lines = std::vector<std::string>;

const std::string kTail = " There may be a brief therapist-side and system-audio gap around this point.]";
const std::string kStorage =
    "[Velnor recording warning: Recording ended because storage was low. This transcript contains only the audio saved "
    "before recording stopped.]";
const std::string kEcho =
    "[Velnor recording warning: Echo reduction could not be applied to part of this recording. The original audio was "
    "transcribed, so some speech may appear under both speakers.]";
const std::string kUntimedStop =
    "[Velnor recording warning: Microphone audio stopped during the session. Therapist-side audio after that point may "
    "be missing. Velnor transcribed the available retained microphone audio and any captured system audio.]";

std::string timedStop(const std::string& time) {
    return "[Velnor recording warning: Microphone audio stopped at approximately " + time +
           ". Therapist-side audio after this point may be missing. Velnor transcribed the available retained "
           "microphone audio and any captured system audio.]";
}

RecordingMicrophoneRouteWarning route(Kind kind, std::optional<double> offset, std::optional<std::string> from,
                                      std::optional<std::string> to) {
    return {kind, offset, std::move(from), std::move(to)};
}

RecordingCaptureGap gap(double offset) {
    RecordingCaptureGap g;
    g.id = UUID::random();
    g.sessionOffsetSeconds = offset;
    return g;
}

TEST(RecordingWarningLines, RouteLinesWordForWord) {
    const struct {
        RecordingMicrophoneRouteWarning warning;
        std::string line;
    } cases[] = {
        {route(Kind::userSelected, 754.6, "Desk Mic", "Headset"),
         "[Velnor recording warning: Microphone input was changed by the user from Desk Mic to Headset at "
         "approximately 12:35. There may be a brief therapist-side and system-audio gap around this point.]"},
        {route(Kind::automaticPromotion, 61, "Built-in", "AirPods"),
         "[Velnor recording warning: Microphone input automatically switched from Built-in to AirPods at approximately "
         "1:01 after a Bluetooth microphone became available." + kTail},
        {route(Kind::fallback, std::nullopt, "AirPods", std::nullopt),
         "[Velnor recording warning: Microphone input automatically switched from AirPods to another microphone "
         "because the active microphone route became unavailable or unstable." + kTail},
        // Recovery never names the previous microphone.
        {route(Kind::recovery, 3599.6, "Old", "Desk Mic"),
         "[Velnor recording warning: Microphone input automatically recovered to Desk Mic at approximately 1:00:00." +
             kTail},
        {route(Kind::failedSwitchRollback, -2, std::nullopt, "Headset"),
         "[Velnor recording warning: A microphone change to Headset at approximately 0:00 did not complete, and Velnor "
         "restored the previous microphone." + kTail},
    };
    for (const auto& c : cases) EXPECT_EQ(microphoneRouteWarningLine(c.warning), c.line);
}

TEST(RecordingWarningLines, OffsetFormatting) {
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"},        {0.5, "0:01"},         {59.4, "0:59"},    {3599.4, "59:59"},     {3599.6, "1:00:00"},
        {-2, "0:00"},       {NAN, "0:00"},         {-INFINITY, "0:00"}, {INFINITY, "0:00"}, {7384, "2:03:04"},
        {1e300, "277777777777:46:40"}};
    for (auto [seconds, text] : cases) EXPECT_EQ(formatWarningOffset(seconds), text) << seconds;
}

TEST(RecordingWarningLines, NothingWrongGivesNoLines) {
    RecordingSegmentMetadata a, b;
    a.microphoneInterruptionWarnings.emplace();
    b.captureRecoveryGaps.emplace();
    b.stoppedForStorage = false;
    EXPECT_EQ(recordingWarningLines({}), Lines{});
    EXPECT_EQ(recordingWarningLines({a, b}), Lines{});
}

TEST(RecordingWarningLines, TimedLinesSortedUntimedAfterEchoAndStorageLast) {
    RecordingSegmentMetadata first, second;
    first.captureRecoveryGaps = std::vector{gap(300), gap(300.2)};  // the same sentence: taken once
    first.microphoneInterruptionWarnings =
        std::vector<RecordingMicrophoneInterruptionWarning>{{std::nullopt, std::nullopt}, {90.2, std::nullopt}};
    first.microphoneRouteWarnings = std::vector{route(Kind::userSelected, std::nullopt, "A", "B")};
    second.microphoneInterruptionWarnings =
        std::vector<RecordingMicrophoneInterruptionWarning>{{89.8, std::nullopt}, {std::nullopt, std::nullopt}};
    second.microphoneRouteWarnings = std::vector{route(Kind::fallback, 10, "B", "C")};
    RecordingEchoCancellationDiagnostics echo;
    echo.recoveryStatus = RecordingEchoCancellationRecoveryStatus::rawFallback;
    second.echoCancellationDiagnostics = echo;
    second.storageStop = RecordingStorageStop{};

    const Lines expected = {
        "[Velnor recording warning: Microphone input automatically switched from B to C at approximately 0:10 because "
        "the active microphone route became unavailable or unstable." + kTail,
        timedStop("1:30"),  // 90.2 and 89.8 read the same: one line, at the first one's offset
        "Audio was interrupted around 5:00. Some audio may be missing here.",
        kUntimedStop,
        microphoneRouteWarningLine(route(Kind::userSelected, std::nullopt, "A", "B")),
        kEcho,
        kStorage,
    };
    EXPECT_EQ(recordingWarningLines({first, second}), expected);
}

TEST(RecordingWarningLines, EqualOffsetsKeepCollectionOrder) {
    RecordingSegmentMetadata s;
    s.captureRecoveryGaps = std::vector{gap(42)};
    s.microphoneRouteWarnings = std::vector{route(Kind::recovery, 42, std::nullopt, "Z"),
                                            route(Kind::userSelected, 42, "Z", "Y")};
    s.stoppedForStorage = true;
    const Lines expected = {"Audio was interrupted around 0:42. Some audio may be missing here.",
                            microphoneRouteWarningLine(s.microphoneRouteWarnings->at(0)),
                            microphoneRouteWarningLine(s.microphoneRouteWarnings->at(1)), kStorage};
    EXPECT_EQ(recordingWarningLines({s}), expected);
}

class CaptureGapOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingSegmentMetadata a, b;
        a.captureRecoveryGaps = std::vector{gap(1)};
        b.captureRecoveryGaps = std::vector{gap(2), gap(3)};
        segments = {a, b};
        audio_asset::storeRecordingSegments(segments, asset);
    }
    Segments stored() const { return audio_asset::decodedRecordingSegments(asset, std::nullopt); }
    const UUID& id(size_t segment, size_t index) const { return segments[segment].captureRecoveryGaps->at(index).id; }

    Segments segments;
    SessionAudioAssetRecord asset;
};

TEST_F(CaptureGapOutcome, EachOperationSettlesOnlyTheNamedGap) {
    using O = RecordingCaptureGap::Outcome;
    const struct {
        const char* name;
        std::function<bool(const UUID&, SessionAudioAssetRecord&)> apply;
        O outcome;
    } cases[] = {
        {"set", [](auto& id, auto& a) { return setCaptureGapOutcome(id, a, O::verified); }, O::verified},
        {"close cancelled", [](auto& id, auto& a) { return closeCaptureGap(id, a, true, true); }, O::cancelled},
        {"close reconnect", [](auto& id, auto& a) { return closeCaptureGap(id, a, false, true); }, O::reconnecting},
        {"close failed", [](auto& id, auto& a) { return closeCaptureGap(id, a, false, false); }, O::failed},
        {"fail cancelled", [](auto& id, auto& a) { return failCaptureGap(id, a, true); }, O::cancelled},
        {"fail", [](auto& id, auto& a) { return failCaptureGap(id, a, false); }, O::failed},
    };
    for (const auto& c : cases) {
        SetUp();
        for (auto& g : *segments[1].captureRecoveryGaps) g.outcome = O::restarted;
        audio_asset::storeRecordingSegments(segments, asset);
        ASSERT_TRUE(c.apply(id(1, 1), asset)) << c.name;
        auto expected = segments;
        expected[1].captureRecoveryGaps->at(1).outcome = c.outcome;
        EXPECT_EQ(stored(), expected) << c.name;
    }
}

TEST_F(CaptureGapOutcome, MutationAndUnknownGap) {
    ASSERT_TRUE(updateCaptureGap(id(0, 0), asset, [](RecordingCaptureGap& g) { g.replacementStartedAt = Date(5); }));
    EXPECT_EQ(stored()[0].captureRecoveryGaps->at(0).replacementStartedAt, Date(5));
    const auto before = asset.recordingSegmentsData;
    bool called = false;
    EXPECT_FALSE(updateCaptureGap(UUID::random(), asset, [&](RecordingCaptureGap&) { called = true; }));
    EXPECT_FALSE(failCaptureGap(UUID::random(), asset, false));
    EXPECT_FALSE(called);
    EXPECT_EQ(asset.recordingSegmentsData, before);
}

}  // namespace
}  // namespace velnor::capture
