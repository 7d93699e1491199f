// Warnings where a recording may miss audio: gap sentences, the rewrite of
// older gap lines, and the session detail's warning.

#include <gtest/gtest.h>

#include <cmath>

#include "capture/echo/capture_warnings.h"

namespace velnor::capture {
namespace {

const char* const kGapTitle = "Possible gap in the recording";
const char* const kWritten =
    "Some audio may be missing around the interruption. Check the timestamp in the Transcript tab before using the Note.";
const char* const kNotYet =
    "Some audio may be missing around the interruption. Velnor will add the time of the interruption to the transcript.";

TEST(CaptureWarnings, GapSentenceTimes) {
    const std::pair<double, const char*> cases[] = {{-3, "0:00"},    {NAN, "0:00"},     {59.99, "0:59"}, {60, "1:00"},
                                                    {754.6, "12:34"}, {4000, "66:40"}, {INFINITY, "0:00"}};
    for (auto [offset, time] : cases) {
        RecordingCaptureGap gap;
        gap.sessionOffsetSeconds = offset;
        EXPECT_EQ(transcriptSentence(gap),
                  std::string("Audio was interrupted around ") + time + ". Some audio may be missing here.")
            << offset;
    }
}

TEST(CaptureWarnings, OlderGapLines) {
    const std::string prefix = "[Velnor recording warning: Audio was interrupted at approximately ";
    EXPECT_EQ(migratedRecordingWarningLine(prefix + "3:07. Some audio may be missing.]"),
              "Audio was interrupted around 3:07. Some audio may be missing here.");
    EXPECT_EQ(migratedRecordingWarningLine(prefix + "..12:00.x"),
              "Audio was interrupted around 12:00. Some audio may be missing here.");
    EXPECT_EQ(migratedRecordingWarningLine(prefix + "soon. 3:07"), prefix + "soon. 3:07");
    EXPECT_EQ(migratedRecordingWarningLine(prefix), prefix);
    EXPECT_EQ(migratedRecordingWarningLine("Therapist: hello"), "Therapist: hello");
}

TEST(CaptureWarnings, SessionDetailWarning) {
    RecordingSegmentMetadata withGap, stopped, stored, plain;
    withGap.captureRecoveryGaps = std::vector<RecordingCaptureGap>{RecordingCaptureGap{}};
    stopped.stoppedForStorage = true;
    stored.storageStop = RecordingStorageStop{};
    plain.stoppedForStorage = false;
    plain.captureRecoveryGaps = std::vector<RecordingCaptureGap>{};
    const std::string storageLine(kStorageStopTranscriptLine);
    struct Case {
        const char* name;
        std::vector<RecordingSegmentMetadata> segments;
        std::optional<std::string> transcript;
        std::optional<SessionCaptureWarning> expected;
    };
    const SessionCaptureWarning storage{"Recording ended early",
                                        "Recording ended because storage was low. This transcript contains only the "
                                        "audio saved before recording stopped."};
    const Case cases[] = {
        {"gap, no transcript yet", {withGap}, std::nullopt, SessionCaptureWarning{kGapTitle, kNotYet}},
        {"gap, empty transcript", {withGap}, std::string(), SessionCaptureWarning{kGapTitle, kNotYet}},
        {"gap, transcript written", {plain, withGap}, "Client: hi", SessionCaptureWarning{kGapTitle, kWritten}},
        {"gap sentence in the transcript only", {plain},
         "Client: hi\r\nAudio was interrupted around 1:00. Some audio may be missing here.\nTherapist: ok",
         SessionCaptureWarning{kGapTitle, kWritten}},
        {"older gap line in the transcript",
         {},
         "[Velnor recording warning: Audio was interrupted at approximately 2:00.]",
         SessionCaptureWarning{kGapTitle, kWritten}},
        {"storage and gap: gap wins", {stopped, withGap}, std::nullopt, SessionCaptureWarning{kGapTitle, kNotYet}},
        {"stopped for storage", {stopped}, std::nullopt, storage},
        {"storage record", {stored}, "text", storage},
        {"storage line in the transcript", {plain}, "a\n" + storageLine + "\nb", storage},
        {"nothing", {plain}, "Client: hi", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(captureWarning(c.segments, c.transcript), c.expected) << c.name;
}

}  // namespace
}  // namespace velnor::capture
