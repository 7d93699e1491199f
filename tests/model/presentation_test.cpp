// Session rows, groups, clients and the session detail.

#include <gtest/gtest.h>

#include "model/presentation/session_detail.h"
#include "model/presentation/session_list.h"
#include "tests/model/fake_templates.h"
#include "tests/model/golden.h"

using namespace velnor;
using velnor::test::FakeNoteTemplates;
using velnor::test::uuid;

namespace {

const auto kLondon = DisplayTimeZone::named("Europe/London");
const UUID kClient = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Marks what it relabelled so tests see whether it ran.
class TaggingNeutralizer : public FlatTranscriptLabelNeutralizer {
public:
    std::string neutralize(std::string_view text, std::optional<SessionCaptureType> type) const override {
        return "[neutral " + std::to_string(type ? static_cast<int>(*type) : -1) + "]" + std::string(text);
    }
};

SessionDetailPresentation failedSession() {
    SessionDetailPresentation d;
    d.state = SessionState::transcriptionFailed;
    d.audioAsset = AudioAssetPresentation{"/lib/mic.caf", "/lib/sys.caf", AudioAssetStatus::finalized,
                                          AudioAssetStatus::finalized, 48000, 1, std::nullopt, std::nullopt};
    return d;
}

}  // namespace

TEST(SessionList, DisplayTitleFallsBackToADate) {
    SessionListItem row;
    row.createdAt = Date(789912000);  // 12 Jan 2026
    EXPECT_EQ(row.displayTitle(DateTimeDisplayFormat::uk, kLondon), "12th January 2026");
    row.startedAt = Date(799602720);  // 4 May 2026
    EXPECT_EQ(row.displayTitle(DateTimeDisplayFormat::us, kLondon), "May 4, 2026");
    row.title = " ";
    EXPECT_EQ(row.displayTitle(DateTimeDisplayFormat::uk, kLondon), " ");
}

TEST(SessionList, GroupIdentifiers) {
    SessionGroup unknown{"Unknown Client", std::nullopt, std::nullopt, {}};
    EXPECT_EQ(unknown.id(), "session-group:Unknown Client");
    SessionGroup sameTitle{"Unknown Client", std::nullopt, "red", {SessionListItem{}}};
    EXPECT_EQ(sameTitle.id(), unknown.id());
    SessionGroup client{"Alex", kClient, "red", {}};
    EXPECT_EQ(client.id(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    client.title = "Alexandra";
    EXPECT_EQ(client.id(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(SessionList, EqualityComparesEveryField) {
    SessionListItem a;
    a.generatedDocuments.push_back(GeneratedSessionDocument{});
    SessionListItem b = a;
    EXPECT_EQ(a, b);
    b.generatedDocuments[0].text = "changed";
    EXPECT_NE(a, b);

    SessionGroup g1{"A", std::nullopt, std::nullopt, {a}};
    SessionGroup g2{"A", std::nullopt, std::nullopt, {b}};
    EXPECT_NE(g1, g2);

    ClientPresentation c1{kClient, "Alex", "red", std::nullopt, false, Date(1), Date(2), std::nullopt};
    ClientPresentation c2 = c1;
    c2.runningFormulation = RunningFormulationPresentation{};
    EXPECT_NE(c1, c2);
}

TEST(SessionList, AvatarPalette) {
    struct Case { std::optional<std::string> name; SystemColor color; };
    const Case cases[] = {{"red", SystemColor::red},     {"mint", SystemColor::mint}, {"brown", SystemColor::brown},
                          {"Red", SystemColor::gray},    {"grey", SystemColor::gray}, {"", SystemColor::gray},
                          {std::nullopt, SystemColor::gray}};
    for (const auto& c : cases) EXPECT_EQ(avatarColor(c.name), c.color) << c.name.value_or("<none>");
    EXPECT_EQ(avatarColorNames().size(), 12u);
    EXPECT_EQ(fromRawValue<SessionClientSortOrder>("lastUpdated"), SessionClientSortOrder::lastUpdated);
    EXPECT_EQ(fromRawValue<SessionClientSortOrder>("last_updated"), std::nullopt);
}

TEST(SessionDetail, DetailTabsUseTheirLabels) {
    EXPECT_EQ(rawValue(DetailTab::context), "Prep");
    EXPECT_EQ(fromRawValue<DetailTab>("Note"), DetailTab::processNote);
    EXPECT_EQ(fromRawValue<DetailTab>("context"), std::nullopt);
}

TEST(SessionDetail, ResolvedNoteTemplate) {
    FakeNoteTemplates templates;
    using S = std::optional<std::string>;
    struct Case { const char* name; S session, preference; std::string resolved; };
    const Case cases[] = {
        {"session's template", S{"soap-note"}, S{"meeting-note"}, "soap-note"},
        {"preference when the session has none", S{}, S{"meeting-note"}, "meeting-note"},
        {"fallback when neither", S{}, S{}, "psychodynamic-note"},
        {"retired id ignores the preference", S{"uk-clinical-note"}, S{"soap-note"}, "psychodynamic-note"},
        {"other retired id", S{"brief_ehr_record_request_clinical_note_v1"}, S{}, "psychodynamic-note"},
        {"unknown id does not fall to the preference", S{"gone"}, S{"soap-note"}, "psychodynamic-note"},
        {"empty id", S{""}, S{"soap-note"}, "psychodynamic-note"},
    };
    for (const auto& c : cases) {
        SessionDetailPresentation d;
        d.processNoteTemplateID = c.session;
        EXPECT_EQ(d.resolvedNoteTemplateID(c.preference, templates), c.resolved) << c.name;
    }
}

TEST(SessionDetail, NoteGenerationTranscript) {
    FakeNoteTemplates templates;
    TaggingNeutralizer neutralizer;
    using S = std::optional<std::string>;
    struct Case {
        const char* name;
        bool participant;
        S generationText, transcript, templateID;
        S expected;
    };
    const Case cases[] = {
        {"participant transcript wins, even for supervision", true, S{"kept"}, S{"flat"}, S{"supervision-note"},
         S{"display"}},
        {"trimmed generation text", false, S{"  kept\n"}, S{"flat"}, S{"soap-note"}, S{"kept"}},
        {"blank generation text falls through untrimmed", false, S{" \n "}, S{" flat "}, S{"soap-note"}, S{" flat "}},
        {"neutralised for supervision", false, S{"kept"}, S{}, S{"supervision-note"}, S{"[neutral 1]kept"}},
        {"flat transcript neutralised for meetings", false, S{}, S{"flat"}, S{"meeting-note"}, S{"[neutral 1]flat"}},
        {"nothing at all", false, S{}, S{}, S{"meeting-note"}, S{}},
        {"unknown template keeps labels", false, S{}, S{"flat"}, S{"gone"}, S{"flat"}},
    };
    for (const auto& c : cases) {
        SessionDetailPresentation d;
        d.captureType = SessionCaptureType::inPerson;
        if (c.participant) d.participantTranscript = ParticipantTranscriptPresentation{{}, {}, "display"};
        d.noteGenerationTranscriptText = c.generationText;
        d.transcriptText = c.transcript;
        d.processNoteTemplateID = c.templateID;
        EXPECT_EQ(d.noteGenerationTranscript(std::nullopt, templates, neutralizer), c.expected) << c.name;
    }
}

TEST(SessionDetail, SavedAudioRetry) {
    struct Case { const char* name; void (*change)(SessionDetailPresentation&); bool retry; };
    const Case cases[] = {
        {"failed with tracks", [](SessionDetailPresentation&) {}, true},
        {"other state", [](SessionDetailPresentation& d) { d.state = SessionState::noteFailed; }, false},
        {"no audio", [](SessionDetailPresentation& d) { d.audioAsset.reset(); }, false},
        {"unreadable system audio",
         [](SessionDetailPresentation& d) {
             d.transcriptionErrorMessage =
                 "Velnor could not recover readable system audio from this recording. The recording was preserved "
                 "where possible.";
         },
         false},
        {"pending deletion beats verified audio",
         [](SessionDetailPresentation& d) {
             d.audioAsset->clientTrackStatus = AudioAssetStatus::pendingDeletion;
             d.verifiedRetryAudioAvailable = true;
         },
         false},
        {"deleted track alone does not block",
         [](SessionDetailPresentation& d) { d.audioAsset->clientTrackStatus = AudioAssetStatus::deleted; }, true},
        {"verified audio known missing",
         [](SessionDetailPresentation& d) { d.verifiedRetryAudioAvailable = false; }, false},
        {"no paths",
         [](SessionDetailPresentation& d) {
             d.audioAsset->therapistTrackPath.reset();
             d.audioAsset->clientTrackPath.reset();
         },
         false},
        {"one path", [](SessionDetailPresentation& d) { d.audioAsset->therapistTrackPath.reset(); }, true},
    };
    for (const auto& c : cases) {
        auto d = failedSession();
        c.change(d);
        EXPECT_EQ(d.canRetrySavedAudio(), c.retry) << c.name;
    }
}

TEST(SessionDetail, FailureMessageClassification) {
    const std::string lowStorage =
        "Velnor stopped recording because free storage is low. Your recorded audio has been saved. Free some space "
        "before transcribing the saved audio.";
    const std::string retention =
        "Raw audio is available for transcription retry for up to 7 days. After that, Velnor deletes it automatically.";
    using K = std::optional<TranscriptionFailureKind>;
    struct Case { const char* name; std::optional<std::string> message; K kind; };
    const Case cases[] = {
        {"absent", std::nullopt, K{}},
        {"low storage", lowStorage, TranscriptionFailureKind::lowStorageAudioSaved},
        {"low storage with retention", "\n" + lowStorage + " " + retention + "\n",
         TranscriptionFailureKind::lowStorageAudioSaved},
        {"missing full stop", lowStorage.substr(0, lowStorage.size() - 1), K{}},
        {"one gigabyte", "Your recording is saved. Free at least 1 GB of storage before processing it, then retry transcription.",
         TranscriptionFailureKind::lowStorageAudioSaved},
        {"unverified tracks",
         "Velnor stopped recording because free storage is low. The source files have been retained, but at least one "
         "audio track could not be verified. Free some space before retrying recovery.",
         TranscriptionFailureKind::lowStorageUnverifiedTracks},
        {"interrupted",
         "Velnor saved the recording up to the interruption, but some client audio may be missing. You can transcribe "
         "the saved audio, but please review the transcript carefully.",
         TranscriptionFailureKind::interruptedRecording},
        {"no speech", "Velnor could not detect usable speech in the recording.", TranscriptionFailureKind::noUsableSpeech},
        {"retention sentence alone", retention, K{}},
        {"other", "Something else.", K{}},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyTranscriptionFailure(c.message), c.kind) << c.name;

    EXPECT_TRUE(isRetryLaterGenerationMessage("Your transcript is saved. Try again in a few minutes."));
    EXPECT_TRUE(isRetryLaterGenerationMessage(
        "Your previous Note and transcript are still saved. Try again in a few minutes."));
    EXPECT_FALSE(isRetryLaterGenerationMessage("Your transcript is saved. Try again in a few minutes"));
    EXPECT_FALSE(isRetryLaterGenerationMessage(std::nullopt));
}

TEST(SessionDetail, DerivedStateAndEquality) {
    for (auto s : allCases<SessionState>()) {
        SessionDetailPresentation d;
        d.state = s;
        EXPECT_EQ(d.isRecordingOrPaused(), s == SessionState::recording || s == SessionState::paused) << rawValue(s);
    }

    SessionDetailPresentation a;
    a.title = "Session";
    a.startedAt = Date(799602720);
    EXPECT_EQ(a.displayTitle(DateTimeDisplayFormat::uk, kLondon), "Session");
    a.title.clear();
    EXPECT_EQ(a.displayTitle(DateTimeDisplayFormat::uk, kLondon), "4th May 2026");

    // Every field, also the nested values the store fills late, takes part.
    using Change = void (*)(SessionDetailPresentation&);
    const Change changes[] = {
        [](SessionDetailPresentation& d) { d.sessionPrep = SessionPrepPresentation{}; },
        [](SessionDetailPresentation& d) { d.utterances.push_back(TranscriptUtterance{}); },
        [](SessionDetailPresentation& d) { d.captureRecoveryWarning = SessionCaptureWarning{"t", "m"}; },
        [](SessionDetailPresentation& d) { d.verifiedRetryAudioAvailable = false; },
        [](SessionDetailPresentation& d) { d.transcriptHasMissingSpeakerLabels = true; },
        [](SessionDetailPresentation& d) { d.noteGenerationMetadata = GeneratedNotesMetadata::newSession(); },
        [](SessionDetailPresentation& d) {
            d.processingRecoveryRequirement = SessionProcessingRecoveryRequirement{AttributionRecoveryStage::diarization, ""};
        },
        [](SessionDetailPresentation& d) { d.participantTranscript = ParticipantTranscriptPresentation{}; },
        [](SessionDetailPresentation& d) { d.updatedAt = Date(1); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        SessionDetailPresentation b = a;
        EXPECT_EQ(a, b);
        changes[i](b);
        EXPECT_NE(a, b) << "change " << i;
    }
}

TEST(SessionDetail, FreshnessRulesUseTheResolvedTemplate) {
    FakeNoteTemplates templates;
    SessionDetailPresentation d;
    d.transcriptVersionID = "t-2";
    d.contextVersionID = "c-2";
    d.processNoteText = "note";
    GeneratedNotesMetadata m;
    GeneratedNoteRecordMetadata process;
    process.sourceTranscriptVersionID = "t-1";
    process.sourceContextVersionID = "c-1";
    process.templateID = "soap-note";
    process.promptVersion = "velnor_notes_v58";
    m.process = process;
    m.lastProcessNoteAttempt =
        ProcessNoteGenerationAttempt{ProcessNoteSourceOutcome::insufficientSource, "t-2", "soap-note", "velnor_notes_v58"};
    d.noteGenerationMetadata = m;

    EXPECT_TRUE(d.processNoteOutdatedByTranscript());
    EXPECT_TRUE(d.processNoteOutdatedByContext(std::nullopt, templates));
    EXPECT_EQ(d.applicableProcessNoteAttemptOutcome(std::string("soap-note"), templates),
              ProcessNoteSourceOutcome::insufficientSource);
    // The default template is psychodynamic, so the soap attempt does not apply.
    EXPECT_EQ(d.applicableProcessNoteAttemptOutcome(std::nullopt, templates), std::nullopt);
    // A supervision template as default preference: the note is never outdated by context.
    EXPECT_FALSE(d.processNoteOutdatedByContext(std::string("supervision-note"), templates));
}
