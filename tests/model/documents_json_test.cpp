// Golden JSON of the documents stored inside session and audio asset records.

#include <gtest/gtest.h>

#include "model/documents/ask_conversation.h"
#include "model/documents/generated_notes_metadata.h"
#include "model/documents/generated_session_document.h"
#include "model/documents/recording_segment.h"
#include "platform/coding/errors.h"
#include "tests/model/golden.h"

using namespace velnor;
using velnor::test::expectGolden;
using velnor::test::uuid;
namespace json = platform::coding::json;

namespace {

const UUID kSession = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID kNote = uuid("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
const UUID kPrior1 = uuid("11111111-2222-4333-8444-555555555555");
const UUID kPrior2 = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

GeneratedNoteRecordMetadata processRecord() {
    GeneratedNoteRecordMetadata r;
    r.id = kNote;
    r.sessionID = kSession;
    r.type = GeneratedNoteType::process;
    r.templateID = "psychodynamic-note";
    r.title = "Process Note";
    r.contentText = "Client/therapist alliance";
    r.contentJSON = Data{'{', '}'};
    r.sourceTranscriptVersionID = "t-3";
    r.sourceContextVersionID = "c-1";
    r.model = "gpt-x";
    r.promptVersion = "velnor_notes_v58";
    r.generatedAt = Date(767000000.25);
    r.updatedAt = Date(767000100);
    r.generationStatus = GeneratedNoteGenerationStatus::edited;
    r.userEditedAt = Date(767000100);
    return r;
}

}  // namespace

TEST(DocumentsJSON, NewSessionNotesMetadataHasOnlyTheDraftFlagAndEmptyLists) {
    expectGolden(GeneratedNotesMetadata::newSession(),
                 R"json({"usesAutomaticDraftTemplate":true,"sourceLimitations":[],"warnings":[]})json");
}

TEST(DocumentsJSON, FullNotesMetadataKeepsDeclarationOrder) {
    GeneratedNotesMetadata m;
    m.usesAutomaticDraftTemplate = false;
    m.process = processRecord();
    PriorProcessNoteContextItem a{kPrior1, Date(700000000), "A", std::nullopt, std::nullopt, "v1", {}};
    PriorProcessNoteContextItem b{kPrior2, Date(690000000), "B", "sub", "Template", "v2", {{"H", "C"}}};
    m.priorProcessNoteContext = PriorProcessNoteContextGenerationMetadata::make(true, {a, b});
    m.noteGenerationTranscriptText = "Therapist:\thi";
    m.lastProcessNoteAttempt =
        ProcessNoteGenerationAttempt{ProcessNoteSourceOutcome::workflowMismatch, "t-3", "psychodynamic-note", "velnor_notes_v58"};
    m.generatedSessionSubtitle = "Work stress";
    m.pendingProcessNoteMetadata =
        PendingProcessNoteMetadata{kSession, "11111111-2222-4333-8444-555555555555", "job-1", Data{1, 2, 3}, Data{4, 5, 6},
                                   true, Date(767000200.5)};
    m.pendingSubtitleUserEdited = true;
    ICD10CodingGenerationMetadata icd;
    icd.icd10CMCodingEnabled = true;
    icd.primaryCode = "F41.1";
    icd.clinicianReviewRequired = true;
    icd.primarySourceEvidence = std::vector<std::string>{"worry"};
    m.icd10Coding = icd;
    m.riskSafeguardingStatus = "none";
    m.sourceLimitations = {"short"};
    m.warnings = {};

    expectGolden(
        m,
        R"json({"usesAutomaticDraftTemplate":false,)json"
        R"json("process":{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","sessionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)json"
        R"json("type":"process","templateID":"psychodynamic-note","title":"Process Note",)json"
        R"json("contentText":"Client\/therapist alliance","contentJSON":"e30=","sourceTranscriptVersionID":"t-3",)json"
        R"json("sourceContextVersionID":"c-1","model":"gpt-x","promptVersion":"velnor_notes_v58",)json"
        R"json("generatedAt":767000000.25,"updatedAt":767000100,"userEditedAt":767000100,"generationStatus":"edited"},)json"
        R"json("priorProcessNoteContext":{"priorProcessNoteContextEnabled":true,"priorProcessNoteCount":2,)json"
        R"json("priorProcessNoteSessionIds":["11111111-2222-4333-8444-555555555555","AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"],)json"
        R"json("priorProcessNoteVersions":["v1","v2"],"priorProcessNoteDateRange":{"oldest":690000000,"newest":700000000}},)json"
        R"json("noteGenerationTranscriptText":"Therapist:\thi",)json"
        R"json("lastProcessNoteAttempt":{"outcome":"workflow_mismatch","transcriptVersionID":"t-3",)json"
        R"json("templateID":"psychodynamic-note","promptVersion":"velnor_notes_v58"},)json"
        R"json("generatedSessionSubtitle":"Work stress",)json"
        R"json("pendingProcessNoteMetadata":{"sessionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)json"
        R"json("requestID":"11111111-2222-4333-8444-555555555555","jobID":"job-1","accountHash":"AQID",)json"
        R"json("endpointHash":"BAUG","includeICD10Coding":true,"createdAt":767000200.5},)json"
        R"json("pendingSubtitleUserEdited":true,)json"
        R"json("icd10Coding":{"icd10CMCodingEnabled":true,"primaryCode":"F41.1","clinicianReviewRequired":true,)json"
        R"json("primarySourceEvidence":["worry"]},)json"
        R"json("riskSafeguardingStatus":"none","sourceLimitations":["short"],"warnings":[]})json");
}

TEST(DocumentsJSON, PriorContextItemOmitsAbsentOptionals) {
    PriorProcessNoteContextItem item{kPrior1, Date(700000000.5), "Session 1", std::nullopt, std::nullopt, "note-v1",
                                     {{"Themes", "Loss"}, {"Plan", "Review"}}};
    expectGolden(std::vector<PriorProcessNoteContextItem>{item},
                 R"json([{"sessionID":"11111111-2222-4333-8444-555555555555","sessionDate":700000000.5,)json"
                 R"json("sessionTitle":"Session 1","processNoteVersion":"note-v1",)json"
                 R"json("sections":[{"heading":"Themes","content":"Loss"},{"heading":"Plan","content":"Review"}]}])json");
}

TEST(DocumentsJSON, GeneratedDocumentsArray) {
    GeneratedSessionDocument homework;
    homework.id = kNote;
    homework.kind = GeneratedDocumentKind::clientHomework;
    homework.title = "Home practice";
    homework.text = "Breathe.";
    homework.createdAt = Date(767000000);
    homework.updatedAt = Date(767000001.5);

    GeneratedSessionDocument report;
    report.id = kPrior2;
    report.kind = GeneratedDocumentKind::customClientDocument;
    report.documentTemplateID = "report-template:assessment";
    report.title = "Assessment";
    report.text = "Summary";
    report.richTextData = Data{0xFF};
    report.sourceLimitations = std::vector<std::string>{};
    report.warnings = std::vector<std::string>{"check dates"};
    report.generationStatus = GeneratedDocumentGenerationStatus::insufficientContent;
    ReportGenerationConfiguration config;
    config.recipientName = "Dr Lee";
    config.includeCurrentTranscript = true;
    config.includePriorNotes = true;
    report.reportConfiguration = config;
    report.generationContext = NoteGenerationContext::clinicalSupervision;
    report.createdAt = Date(1);
    report.updatedAt = Date(2);

    expectGolden(
        std::vector<GeneratedSessionDocument>{homework, report},
        R"json([{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","kind":"Client Homework","title":"Home practice",)json"
        R"json("text":"Breathe.","createdAt":767000000,"updatedAt":767000001.5},)json"
        R"json({"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","kind":"Custom Client Document",)json"
        R"json("documentTemplateID":"report-template:assessment","title":"Assessment","text":"Summary",)json"
        R"json("richTextData":"\/w==","sourceLimitations":[],"warnings":["check dates"],)json"
        R"json("generationStatus":"insufficient_content",)json"
        R"json("reportConfiguration":{"recipientName":"Dr Lee","includeCurrentTranscript":true,)json"
        R"json("includeCurrentNote":false,"includePriorNotes":true,"includeClientHistory":false,)json"
        R"json("includeAdditionalContext":false},"generationContext":"clinical_supervision",)json"
        R"json("createdAt":1,"updatedAt":2}])json");
}

TEST(DocumentsJSON, AskVelnorConversation) {
    std::vector<AskVelnorConversationMessage> messages{
        {kNote, AskVelnorConversationRole::user, "What themes?", Date(767000000)},
        {kPrior1, AskVelnorConversationRole::error, "Try again", Date(767000002.75)},
    };
    expectGolden(messages,
                 R"json([{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","role":"user","text":"What themes?",)json"
                 R"json("createdAt":767000000},{"id":"11111111-2222-4333-8444-555555555555","role":"error",)json"
                 R"json("text":"Try again","createdAt":767000002.75}])json");
}

TEST(DocumentsJSON, RecordingSegments) {
    RecordingSegmentMetadata legacy;
    legacy.clientTrackPath = "/lib/a/client.caf";
    legacy.startedAt = Date(700000000);

    RecordingSegmentMetadata managed;
    managed.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    managed.storageStop = RecordingStorageStop{1024, 2048, Date(700000100)};
    managed.postSessionAECIntervals = std::vector<RecordingPostSessionAECInterval>{{0.5, 10}};
    managed.captureAttemptID = kNote;
    managed.therapistTrackPath = "/lib/a/mic.caf";
    managed.clientTrackPath = "/lib/a/sys.caf";
    managed.startedAt = Date(700000000.125);
    managed.startedAtHostTime = 18446744073709551615ull;
    managed.therapistFrameCount = -1;
    managed.microphoneInterruptionWarnings = std::vector<RecordingMicrophoneInterruptionWarning>{{}};
    managed.microphoneRouteWarnings = std::vector<RecordingMicrophoneRouteWarning>{
        {RecordingMicrophoneRouteWarningKind::userSelected, std::nullopt, std::nullopt, "USB"}};
    managed.captureRecoveryGaps = std::vector<RecordingCaptureGap>{
        {kPrior1, RecordingCaptureTrack::systemAudio, Date(700000050), 50.25, std::nullopt, Date(700000049),
         std::nullopt, std::nullopt, std::nullopt, RecordingCaptureGapOutcome::verified}};
    managed.echoCancellationMode = RecordingEchoCancellationMode::shadow;
    managed.echoCancellationOutcome = RecordingEchoCancellationOutcome::deferred;
    RecordingEchoCancellationDiagnostics diagnostics;
    diagnostics.processedFrameCount = 160;
    diagnostics.processingDurationSeconds = 0.5;
    diagnostics.recoveryStatus = RecordingEchoCancellationRecoveryStatus::rawFallback;
    managed.echoCancellationDiagnostics = diagnostics;
    managed.echoCancellationOutputRouteRawLatched = false;

    expectGolden(
        std::vector<RecordingSegmentMetadata>{legacy, managed},
        R"json([{"clientTrackPath":"\/lib\/a\/client.caf","startedAt":700000000},)json"
        R"json({"capturePipeline":"apple_mic_pcm_system_v1",)json"
        R"json("storageStop":{"availableBytes":1024,"thresholdBytes":2048,"observedAt":700000100},)json"
        R"json("postSessionAECIntervals":[{"startSeconds":0.5,"endSeconds":10}],)json"
        R"json("captureAttemptID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","therapistTrackPath":"\/lib\/a\/mic.caf",)json"
        R"json("clientTrackPath":"\/lib\/a\/sys.caf","startedAt":700000000.125,)json"
        R"json("startedAtHostTime":18446744073709551615,"therapistFrameCount":-1,)json"
        R"json("microphoneInterruptionWarnings":[{}],)json"
        R"json("microphoneRouteWarnings":[{"kind":"user_selected","toMicrophoneName":"USB"}],)json"
        R"json("captureRecoveryGaps":[{"id":"11111111-2222-4333-8444-555555555555","failedTrack":"system_audio",)json"
        R"json("interruptionAt":700000050,"sessionOffsetSeconds":50.25,"lastSystemAudioAt":700000049,)json"
        R"json("outcome":"verified"}],"echoCancellationMode":"shadow","echoCancellationOutcome":"deferred",)json"
        R"json("echoCancellationDiagnostics":{"processedFrameCount":160,"bypassedFrameCount":0,)json"
        R"json("missingRenderFrameCount":0,"resetCount":0,"maximumBacklogFrameCount":0,)json"
        R"json("processingDurationSeconds":0.5,"recoveryStatus":"rawFallback"},)json"
        R"json("echoCancellationOutputRouteRawLatched":false}])json");
}

// Whether each stored text decodes as its document type. Unknown keys are
// ignored; missing required keys and unknown raw values refuse the whole value.
TEST(DocumentsJSON, DecodingRefusesAndTolerates) {
    using DecodeFn = bool (*)(std::string_view);
    auto notes = +[](std::string_view t) { return (void)json::decode<GeneratedNotesMetadata>(t), true; };
    auto docs = +[](std::string_view t) { return (void)json::decode<std::vector<GeneratedSessionDocument>>(t), true; };
    auto chat = +[](std::string_view t) { return (void)json::decode<std::vector<AskVelnorConversationMessage>>(t), true; };
    auto segs = +[](std::string_view t) { return (void)json::decode<std::vector<RecordingSegmentMetadata>>(t), true; };
    auto prior = +[](std::string_view t) { return (void)json::decode<PriorProcessNoteContextItem>(t), true; };

    const std::string docBase = R"json("id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","title":"T","text":"x","createdAt":1,"updatedAt":2)json";
    const std::string msgBase = R"json("id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","text":"x","createdAt":1)json";
    const std::string diag = R"json("processedFrameCount":1,"bypassedFrameCount":0,"missingRenderFrameCount":0,"maximumBacklogFrameCount":0,"processingDurationSeconds":0)json";

    struct Case {
        const char* name;
        DecodeFn decode;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"notes without warnings", notes, R"json({"sourceLimitations":[]})json", false},
        {"notes without sourceLimitations", notes, R"json({"warnings":[]})json", false},
        {"notes with null optionals and an unknown key", notes,
         R"json({"clinical":null,"extra":{"a":1},"sourceLimitations":[],"warnings":[]})json", true},
        {"notes as an array", notes, "[]", false},
        {"note record with unknown status", notes,
         R"json({"sourceLimitations":[],"warnings":[],"process":{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","sessionID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","type":"process","templateID":"t","title":"t","contentText":"t","sourceTranscriptVersionID":"t","model":"m","promptVersion":"p","generatedAt":1,"updatedAt":1,"generationStatus":"pending"}})json",
         false},
        {"attempt with unknown outcome", notes,
         R"json({"sourceLimitations":[],"warnings":[],"lastProcessNoteAttempt":{"outcome":"timeout","transcriptVersionID":"t","templateID":"t","promptVersion":"p"}})json",
         false},
        {"document with only required keys", docs, "[{" + docBase + R"json(,"kind":"Formulation"})json" + "]", true},
        {"document with display title as kind", docs, "[{" + docBase + R"json(,"kind":"Client Home Practice"})json" + "]", false},
        {"document with unknown status", docs,
         "[{" + docBase + R"json(,"kind":"GP Letter","generationStatus":"queued"})json" + "]", false},
        {"report configuration with only the flags", docs,
         "[{" + docBase +
             R"json(,"kind":"GP Letter","reportConfiguration":{"includeCurrentTranscript":true,"includeCurrentNote":false,"includePriorNotes":false,"includeClientHistory":false,"includeAdditionalContext":false}})json" +
             "]",
         true},
        {"report configuration missing a flag", docs,
         "[{" + docBase +
             R"json(,"kind":"GP Letter","reportConfiguration":{"includeCurrentTranscript":true,"includeCurrentNote":false,"includePriorNotes":false,"includeClientHistory":false}})json" +
             "]",
         false},
        {"document with unknown key", docs, "[{" + docBase + R"json(,"kind":"GP Letter","colour":"red"})json" + "]", true},
        {"message with system role", chat, "[{" + msgBase + R"json(,"role":"system"})json" + "]", false},
        {"message without createdAt", chat,
         R"json([{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","role":"user","text":"x"}])json", false},
        {"message with lower-case id", chat,
         R"json([{"id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9","role":"user","text":"x","createdAt":1}])json", true},
        {"segment with only the required keys", segs, R"json([{"clientTrackPath":"c","startedAt":0}])json", true},
        {"second segment without startedAt", segs,
         R"json([{"clientTrackPath":"c","startedAt":0},{"clientTrackPath":"c"}])json", false},
        {"route warning user_selected without details", segs,
         R"json([{"clientTrackPath":"c","startedAt":0,"microphoneRouteWarnings":[{"kind":"user_selected"}]}])json", true},
        {"route warning with case name", segs,
         R"json([{"clientTrackPath":"c","startedAt":0,"microphoneRouteWarnings":[{"kind":"userSelected"}]}])json", false},
        {"diagnostics missing resetCount", segs,
         R"json([{"clientTrackPath":"c","startedAt":0,"echoCancellationDiagnostics":{)json" + diag + "}}]", false},
        {"diagnostics without recovery status", segs,
         R"json([{"clientTrackPath":"c","startedAt":0,"echoCancellationDiagnostics":{"resetCount":0,)json" + diag + "}}]",
         true},
        {"unknown pipeline", segs, R"json([{"clientTrackPath":"c","startedAt":0,"capturePipeline":"avfoundation"}])json",
         false},
        {"negative host time", segs, R"json([{"clientTrackPath":"c","startedAt":0,"startedAtHostTime":-1}])json", false},
        {"segment with string frame count", segs,
         R"json([{"clientTrackPath":"c","startedAt":0,"clientFrameCount":"10"}])json", false},
        {"prior item without optional texts", prior,
         R"json({"sessionID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","sessionDate":1,"sessionTitle":"s","processNoteVersion":"v","sections":[]})json",
         true},
        {"prior item without sections", prior,
         R"json({"sessionID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","sessionDate":1,"sessionTitle":"s","processNoteVersion":"v"})json",
         false},
    };
    for (const auto& c : cases) {
        bool readable = false;
        try {
            readable = c.decode(c.text);
        } catch (const platform::coding::DecodingError&) {
            readable = false;
        }
        EXPECT_EQ(readable, c.readable) << c.name;
    }
}

TEST(DocumentsJSON, DecodedSegmentReencodesWithoutAbsentKeys) {
    const std::string stored =
        R"json([{"startedAt":5,"unknown":true,"clientTrackPath":"c","endedAt":null,"stoppedForStorage":true}])json";
    const auto segments = json::decode<std::vector<RecordingSegmentMetadata>>(stored);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FALSE(segments[0].endedAt.has_value());
    EXPECT_EQ(json::encode(segments), R"json([{"stoppedForStorage":true,"clientTrackPath":"c","startedAt":5}])json");
}
