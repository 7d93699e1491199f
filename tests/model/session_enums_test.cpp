#include <gtest/gtest.h>

#include "model/session_enums.h"

using namespace velnor;

TEST(SessionEnums, RawValuesAreExactAndCaseSensitive) {
    struct Case { std::string raw; std::optional<SessionState> state; };
    const Case cases[] = {
        {"processing_transcription", SessionState::processingTranscription},
        {"processing_note", SessionState::processingNote},
        {"note_failed", SessionState::noteFailed},
        {"processingTranscription", std::nullopt},  // the case name is not a raw value
        {"Draft", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fromRawValue<SessionState>(c.raw), c.state) << c.raw;
    for (auto s : allCases<SessionState>()) EXPECT_EQ(fromRawValue<SessionState>(rawValue(s)), s);
    EXPECT_EQ(allCases<SessionState>().front(), SessionState::draft);
    EXPECT_EQ(allCases<SessionState>().back(), SessionState::noteFailed);

    EXPECT_EQ(fromRawValue<AudioAssetStatus>("pendingDeletion"), AudioAssetStatus::pendingDeletion);
    EXPECT_EQ(fromRawValue<AudioAssetStatus>("pending_deletion"), std::nullopt);
    EXPECT_EQ(fromRawValue<AudioTrackKind>("microphone"), std::nullopt);
    EXPECT_EQ(fromRawValue<AudioTrackKind>("system"), AudioTrackKind::system);
    EXPECT_EQ(fromRawValue<TranscriptSpeaker>("Client"), std::nullopt);
    EXPECT_EQ(fromRawValue<SessionAttributionWorkflowState>("waiting_for_resources"),
              SessionAttributionWorkflowState::waitingForResources);
}

TEST(SessionEnums, DictationStateFallsBackToFailed) {
    EXPECT_EQ(dictationState("noWordsRecognised"), SessionDictationState::noWordsRecognised);
    EXPECT_EQ(dictationState("capturing"), SessionDictationState::capturing);
    EXPECT_EQ(dictationState("listening"), SessionDictationState::failed);
}

TEST(SessionEnums, ResolvedCaptureType) {
    using T = SessionCaptureType;
    struct Case { std::optional<T> given; std::optional<std::string> transcript; std::optional<T> expected; };
    const Case cases[] = {
        {T::remote, std::string("Hello\nDictated by therapist"), T::remote},
        {std::nullopt, std::string("Some text\n \tDictated by participant\t \nmore"), T::dictate},
        {std::nullopt, std::string("prefix Dictated by therapist suffix"), T::dictate},
        {std::nullopt, std::string("x Dictated by participant"), std::nullopt},  // must be a whole line
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::string("Ordinary transcript"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolvedCaptureType(c.given, c.transcript), c.expected);
    EXPECT_EQ(captureTypeFromRecordingMode("dictation"), T::dictate);
    EXPECT_EQ(captureTypeFromRecordingMode("in_person"), std::nullopt);
}
