// Neutral speaker labels for flat transcripts.

#include <gtest/gtest.h>

#include "model/presentation/transcript_utterance.h"

using namespace velnor;

TEST(TranscriptLabels, Rewrite) {
    struct Case { const char* name; std::string in, out; };
    const Case cases[] = {
        {"roles become numbered speakers", "Therapist:\tHello\nClient:\tHi\nTherapist: Bye",
         "Speaker 1:\tHello\nSpeaker 2:\tHi\nSpeaker 1: Bye"},
        {"existing numbers are renumbered by first appearance", "Speaker 2\tA\nSpeaker 1\tB\nSpeaker 2: C",
         "Speaker 1\tA\nSpeaker 2\tB\nSpeaker 1: C"},
        {"space indent kept", "  Partner 1\ttext", "  Speaker 1\ttext"},
        {"tab indent not skipped", "\tTherapist:\ttext", "\tTherapist:\ttext"},
        {"unattributed label kept", "Unattributed:\tmm", "Unattributed:\tmm"},
        {"label without tab or colon", "Therapist - hello", "Therapist - hello"},
        {"numbered client is its own label", "Client 2:\ta\nClient:\tb", "Speaker 1:\ta\nSpeaker 2:\tb"},
        {"track labels", "Microphone: hi\nSystem audio\tyo", "Local audio: hi\nRemote audio\tyo"},
        {"role label wins over track label", "Microphone:\tx\nClient:\ty", "Local audio:\tx\nSpeaker 1:\ty"},
        {"dictation marker", "  Dictated by therapist", "Dictated by participant"},
        {"dictation marker with more words", "Dictated by therapist today", "Dictated by therapist today"},
        {"CR LF yields an empty line", "Therapist:\ta\r\nClient:\tb", "Speaker 1:\ta\n\nSpeaker 2:\tb"},
        {"other newlines become LF", "Therapist:\ta\u2028Client:\tb", "Speaker 1:\ta\nSpeaker 2:\tb"},
        {"case-sensitive", "therapist:\tx", "therapist:\tx"},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(neutralizeTranscriptSpeakerLabels(c.in), c.out) << c.name;
}

TEST(TranscriptLabels, LabelSetOrder) {
    const auto& labels = neutralizableSpeakerLabels();
    ASSERT_EQ(labels.size(), 22u);
    EXPECT_EQ(labels[0], "Therapist");
    EXPECT_EQ(labels[5], "Speaker B");
    EXPECT_EQ(labels[6], "Client 1");
    EXPECT_EQ(labels[21], "Speaker 8");
    EXPECT_EQ(&clientNumberedDisplayLabels(), &clientNumberedDisplayLabels());
}

TEST(TranscriptLabels, DetectsNeutralLabels) {
    struct Case { const char* text; bool neutral; };
    const Case cases[] = {
        {" Speaker A:", true},         {"Speaker 8\thi", true},    {"\tSpeaker B: x", true},
        {"Speaker 9:", false},         {"Speaker A", false},       {"Speaker 1 said", false},
        {"Client:\tx\nSpeaker 3: y", true}, {"", false},           {"speaker 1:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasNeutralSpeakerLabels(c.text), c.neutral) << c.text;
}

TEST(FlatTranscriptLabels, NeutralLabelsByCaptureType) {
    struct Case {
        const char* name;
        std::optional<SessionCaptureType> type;
        std::string in, out;
    };
    const Case cases[] = {
        {"remote roles become the two audios", SessionCaptureType::remote, "Therapist\tHello\n  Client: hi",
         "Local audio\tHello\n  Remote audio: hi"},
        {"ordinal clients are tried first", SessionCaptureType::remote, "Client 3\tyes", "Speaker 3\tyes"},
        {"a label must end at a TAB or colon", SessionCaptureType::remote, "Therapistic\tno", "Therapistic\tno"},
        {"no capture type", std::nullopt, "Therapist:\ta\nClient:\tb", "Unattributed:\ta\nUnattributed:\tb"},
        {"in person", SessionCaptureType::inPerson, "Client\tb", "Unattributed\tb"},
        {"partners and tracks", SessionCaptureType::dictate, "Partner 2: x\nMicrophone\ty\nSystem audio: z",
         "Speaker 2: x\nLocal audio\ty\nRemote audio: z"},
        {"neutral and unlabelled lines stay", SessionCaptureType::remote, "Speaker 2\ta\nUnattributed: b\nplain",
         "Speaker 2\ta\nUnattributed: b\nplain"},
        {"dictation heading", SessionCaptureType::remote, "   Dictated by therapist", "Dictated by participant"},
        {"heading with a trailing space", SessionCaptureType::remote, "Dictated by therapist ",
         "Dictated by therapist "},
        {"Windows line ends", SessionCaptureType::remote, "Therapist\ta\r\nClient\tb",
         "Local audio\ta\n\nRemote audio\tb"},
    };
    for (const auto& c : cases) EXPECT_EQ(neutralizeFlatTranscriptSpeakerLabels(c.in, c.type), c.out) << c.name;
}
