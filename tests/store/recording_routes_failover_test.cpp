// An echo-cancellation failure on the open segment: the check that finds
// the segment a failover belongs to, and the switch of that segment to its
// raw microphone file.

#include <gtest/gtest.h>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "store/recording/echo_failover.h"

namespace velnor {
namespace {

using Mode = RecordingEchoCancellationMode;
using Outcome = RecordingEchoCancellationOutcome;
using Kind = ActiveEchoCancellationFailoverError::Kind;
using platform::foundation::Date;
using platform::foundation::UUID;

RecordingSegmentMetadata open(std::optional<Mode> mode, std::string mic = "/r/enhanced-0.caf",
                              std::optional<std::string> raw = "/r/raw-0.caf") {
    RecordingSegmentMetadata s;
    s.startedAt = Date(700000000);
    s.echoCancellationMode = mode;
    s.therapistTrackPath = mic;
    s.enhancedTherapistTrackPath = mic;
    s.rawTherapistTrackPath = raw;
    s.clientTrackPath = "/r/client-0.caf";
    return s;
}

RecordingSegmentMetadata failedOver(std::string mic) {
    auto s = open(Mode::disabled, std::move(mic));
    s.echoCancellationOutcome = Outcome::failed;
    return s;
}

TEST(EchoFailoverCheck, WhichSegmentAFailoverBelongsTo) {
    auto closed = open(Mode::active);
    closed.endedAt = Date(700000010);
    auto otherOutcome = failedOver("/r/raw-0.caf");
    otherOutcome.echoCancellationOutcome = Outcome::processed;
    auto noMic = failedOver("/r/raw-0.caf");
    noMic.therapistTrackPath.reset();
    const struct {
        const char* name;
        RecordingSegmentMetadata segment;
        bool target;
    } cases[] = {
        {"open and active", open(Mode::active), true},
        {"ended, whatever its mode", closed, false},
        {"shadow", open(Mode::shadow), false},
        {"no mode", open(std::nullopt), false},
        {"already on the raw file", failedOver("/r/raw-0.caf"), true},
        {"on the raw file through a current-directory step", failedOver("/r/./raw-0.caf"), true},
        {"on the raw file through a parent step", failedOver("/r/x/../raw-0.caf"), true},
        {"on another file", failedOver("/r/raw-1.caf"), false},
        {"with another outcome", otherOutcome, false},
        {"without a microphone track", noMic, false},
    };
    for (const auto& c : cases) EXPECT_EQ(validateEchoCancellationFailover(c.segment, "/r/raw-0.caf"), c.target) << c.name;
}

class EchoFailoverApply : public ::testing::Test {
protected:
    void store(std::vector<RecordingSegmentMetadata> segments) {
        asset.therapistTrackPath = segments.front().therapistTrackPath;
        capture::audio_asset::storeRecordingSegments(segments, asset);
    }
    std::vector<RecordingSegmentMetadata> stored() const {
        return capture::audio_asset::decodedRecordingSegments(asset, std::nullopt);
    }
    Kind refusal(const std::optional<UUID>& attempt, const std::string& raw) {
        const auto before = asset.recordingSegmentsData;
        try {
            applyEchoCancellationFailover(asset, std::nullopt, attempt, raw, diagnostics);
        } catch (const ActiveEchoCancellationFailoverError& e) {
            EXPECT_EQ(asset.recordingSegmentsData, before);
            return e.kind();
        }
        ADD_FAILURE() << "no refusal";
        return Kind::segmentNotFound;
    }

    SessionAudioAssetRecord asset;
    RecordingEchoCancellationDiagnostics diagnostics{};
};

TEST_F(EchoFailoverApply, SwitchesTheOpenActiveSegmentOnceThenFindsItAgain) {
    auto earlier = open(Mode::active);
    const UUID attempt = UUID::random();
    earlier.captureAttemptID = attempt;
    auto last = open(Mode::shadow, "/r/enhanced-1.caf", "/r/raw-1.caf");
    store({earlier, last});
    diagnostics.failureReason = "processor stopped";

    EXPECT_TRUE(applyEchoCancellationFailover(asset, std::nullopt, attempt, "file:///r/./raw-0.caf", diagnostics));
    auto segments = stored();
    const auto& s = segments[0];
    EXPECT_EQ(s.therapistTrackPath, "/r/raw-0.caf");
    EXPECT_EQ(s.rawTherapistTrackPath, "/r/raw-0.caf");
    EXPECT_EQ(s.echoCancellationMode, Mode::disabled);
    EXPECT_EQ(s.echoCancellationOutcome, Outcome::failed);
    ASSERT_TRUE(s.echoCancellationDiagnostics);
    EXPECT_EQ(s.echoCancellationDiagnostics->requestedMode, Mode::active);
    EXPECT_EQ(s.echoCancellationDiagnostics->transcriptionCheckpointResetPending, true);
    EXPECT_EQ(s.echoCancellationDiagnostics->failureReason, "processor stopped");
    EXPECT_EQ(segments[1], last);
    EXPECT_EQ(asset.therapistTrackPath, "/r/raw-0.caf");

    const auto once = asset.recordingSegmentsData;
    EXPECT_FALSE(applyEchoCancellationFailover(asset, std::nullopt, attempt, "/r/raw-0.caf", diagnostics));
    EXPECT_EQ(asset.recordingSegmentsData, once);
}

TEST_F(EchoFailoverApply, Refusals) {
    auto closed = open(Mode::active);
    closed.endedAt = Date(700000010);
    store({closed, open(Mode::shadow)});
    EXPECT_EQ(refusal(std::nullopt, "/r/raw-0.caf"), Kind::segmentNotFound);

    auto withAttempt = open(Mode::active);
    withAttempt.captureAttemptID = UUID::random();
    store({withAttempt});
    EXPECT_EQ(refusal(UUID::random(), "/r/raw-0.caf"), Kind::captureAttemptMismatch);
    EXPECT_EQ(refusal(std::nullopt, "/r/raw-9.caf"), Kind::rawPathMismatch);

    store({open(Mode::active)});  // no attempt kept on the segment
    EXPECT_EQ(refusal(UUID::random(), "/r/raw-0.caf"), Kind::captureAttemptMismatch);
    EXPECT_EQ(std::string(ActiveEchoCancellationFailoverError(Kind::rawPathMismatch).what()),
              "The AEC failure reported an unexpected raw microphone file.");
}

TEST_F(EchoFailoverApply, WithoutAttemptOrRawPathTheFailoverIsTaken) {
    store({open(Mode::active, "/r/enhanced-0.caf", std::nullopt)});
    EXPECT_TRUE(applyEchoCancellationFailover(asset, std::nullopt, std::nullopt, "/r/raw-0.caf", diagnostics));
    EXPECT_EQ(stored()[0].rawTherapistTrackPath, "/r/raw-0.caf");
}

TEST_F(EchoFailoverApply, ARecordNamingAnotherSegmentsFileKeepsIt) {
    auto first = open(Mode::disabled, "/r/mic-first.caf", std::nullopt);
    first.endedAt = Date(700000010);
    store({first, open(Mode::active, "/r/enhanced-1.caf", "/r/raw-1.caf")});
    ASSERT_EQ(asset.therapistTrackPath, "/r/mic-first.caf");
    EXPECT_TRUE(applyEchoCancellationFailover(asset, std::nullopt, std::nullopt, "/r/raw-1.caf", diagnostics));
    EXPECT_EQ(asset.therapistTrackPath, "/r/mic-first.caf");
    EXPECT_EQ(stored()[1].therapistTrackPath, "/r/raw-1.caf");
}

}  // namespace
}  // namespace velnor
