// The recovered in-person transcript: words of the microphone track without
// speaker labels, under warning lines, with a content-derived version.

#include <gtest/gtest.h>

#include "capture/echo/recovered_transcript.h"

namespace velnor {
namespace {

const std::string kFixed =
    "[Velnor transcript warning: Speaker labels could not be safely restored. The recovered transcript is shown "
    "without speaker attribution.]";

TranscriptSegment segment(const std::string& text) {
    TranscriptSegment s;
    s.text = text;
    return s;
}

TranscriptToken token(const std::string& text, double start) {
    TranscriptToken t;
    t.text = text;
    t.startTimeSeconds = start;
    t.endTimeSeconds = start + 0.2;
    t.durationSeconds = 0.2;
    return t;
}

TEST(RecoveredTranscript, SegmentsBecomeUnattributedLines) {
    PersistedSessionTranscription t;
    t.microphone.segments = {segment("  I felt tired."), segment("   "), segment("Then\n\nit  passed.  ")};
    auto p = RecoveredInPersonTranscriptProjection::make(t);
    EXPECT_EQ(p.transcriptText, kFixed + "\n\nUnattributed\tI felt tired.\nUnattributed\tThen\n\nUnattributed\tit  passed.");
    EXPECT_EQ(p.noteErrorMessage,
              "The transcript was recovered without speaker labels. Review it, then retry Note generation when "
              "you\u2019re ready.");
    EXPECT_EQ(p.transcriptVersionID.rfind("recovered-unlabelled-asr-v1:asr-content-v1:", 0), 0u);
    EXPECT_EQ(p.transcriptVersionID.size(), std::string("recovered-unlabelled-asr-v1:asr-content-v1:").size() + 64);

    t.microphone.segments = {segment("first\n   an indented line keeps its spaces")};
    EXPECT_EQ(RecoveredInPersonTranscriptProjection::make(t).transcriptText,
              kFixed + "\n\nUnattributed\tfirst\nUnattributed\t   an indented line keeps its spaces");
}

TEST(RecoveredTranscript, WordsFromTokensWhenSegmentsAreBlank) {
    PersistedSessionTranscription t;
    t.microphone.segments = {segment(" \n ")};
    t.microphone.tokens = {token("\u2581hello", 0), token("\u2581the", 0.3), token("re", 0.5)};
    t.transcriptWarnings = {"one", "two"};
    auto p = RecoveredInPersonTranscriptProjection::make(t);
    EXPECT_EQ(p.transcriptText, kFixed + "\none\ntwo\n\nUnattributed\thello there");
}

TEST(RecoveredTranscript, NoMicrophoneWordsIsAnError) {
    PersistedSessionTranscription t;
    t.system.segments = {segment("the other side spoke")};
    t.system.tokens = {token("\u2581words", 0)};
    EXPECT_THROW(RecoveredInPersonTranscriptProjection::make(t), RecoveredTranscriptProjectionError);
}

TEST(RecoveredTranscript, VersionFollowsTheContentOnly) {
    PersistedSessionTranscription t;
    t.microphone.segments = {segment("hello")};
    t.system.segments = {segment("hi")};
    t.transcriptWarnings = {"w"};
    const std::string version = RecoveredInPersonTranscriptProjection::make(t).transcriptVersionID;
    auto same = t;
    same.schemaVersion = 7;
    same.asrSourceIdentity = AttributionASRSourceIdentity{};
    same.asrSourceIdentity->profileID = "another";
    EXPECT_EQ(RecoveredInPersonTranscriptProjection::make(same).transcriptVersionID, version);
    for (auto change : std::vector<std::function<void(PersistedSessionTranscription&)>>{
             [](auto& x) { x.microphone.segments[0].text = "hullo"; },
             [](auto& x) { x.system.segments[0].text = "hey"; },
             [](auto& x) { x.transcriptWarnings[0] = "v"; }}) {
        auto changed = t;
        change(changed);
        EXPECT_NE(RecoveredInPersonTranscriptProjection::make(changed).transcriptVersionID, version);
    }
}

}  // namespace
}  // namespace velnor
