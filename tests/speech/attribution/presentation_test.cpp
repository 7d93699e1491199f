#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "model/schema.h"
#include "platform/crypto/sha256.h"
#include "platform/persistence/container.h"
#include "speech/attribution/participant_transcript_builder.h"
#include "speech/attribution/role_confirmation.h"
#include "speech/attribution/role_telemetry.h"
#include "speech/attribution/transcript_presentation.h"
#include "speech/attribution/transcript_text.h"
#include "tests/speech/attribution/fixtures.h"

namespace velnor {
namespace {

using namespace testing_attribution;
using Kind = ParticipantTranscriptTurnPresentation::Kind;
using L = ParticipantDisplayLabelV1;
using Src = ParticipantAudioSourceV1;
using Attr = TranscriptAttributionProvenanceV1;
using CodecKind = ParticipantTranscriptRecordCodecError::Kind;
namespace pp = platform::persistence;

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(RoleConfirmation, speakerExcerpts) {
    EXPECT_EQ(makeSpeakerExcerpt({"anything"}, 0), "");
    EXPECT_EQ(makeSpeakerExcerpt({" ", "\n\t"}, 360), "");
    EXPECT_EQ(makeSpeakerExcerpt({"Yes", "Okay then", "I have been feeling a lot better this week"}, 360),
              "I have been feeling a lot better this week");
    EXPECT_EQ(makeSpeakerExcerpt({"Yes", "Absolutely, wonderful"}, 360), "Absolutely, wonderful");
    // 24 characters is substantive, 23 with three words is not, four short words are.
    EXPECT_EQ(makeSpeakerExcerpt({"abcdefghijklmnopqrstuvwxyzab", "abcdefghijklmnopqrstuvwx"}, 360), "abcdefghijklmnopqrstuvwxyzab");
    EXPECT_EQ(makeSpeakerExcerpt({"aaaaaaa bbbbbbb ccccccc", "a b c d"}, 360), "a b c d");
    EXPECT_EQ(makeSpeakerExcerpt({"one  two\t\tthree\n\nfour"}, 360), "one two three four");
    const std::string exact(360, 'x');
    EXPECT_EQ(makeSpeakerExcerpt({exact}, 360), exact);
    const auto cut = makeSpeakerExcerpt({std::string(361, 'x')}, 360);
    EXPECT_EQ(cut, std::string(359, 'x') + kEllipsis);
    EXPECT_EQ(truncateExcerpt("ab cdefghijklmn", 10), "ab cdefgh" + kEllipsis);
    EXPECT_EQ(truncateExcerpt("abcde fghijklmn", 10), "abcde" + kEllipsis);
    EXPECT_EQ(truncateExcerpt("ab", 1), kEllipsis);
    // A cut never splits a user-perceived character: flags and accents stay whole.
    const std::string flags = "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7";  // one regional-indicator pair
    std::string many;
    for (int i = 0; i < 12; ++i) many += flags;
    EXPECT_EQ(truncateExcerpt(many, 10), [&] { std::string s; for (int i = 0; i < 9; ++i) s += flags; return s + kEllipsis; }());
    std::string accents;
    for (int i = 0; i < 12; ++i) accents += "e\xCC\x81";
    EXPECT_EQ(truncateExcerpt(accents, 5), "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" + kEllipsis);
}

TEST(RoleConfirmation, inPersonAssignmentChecks) {
    const std::vector<std::string> speakers{"A", "B", "C"};
    const std::set<std::string> turns{"t1", "t2"};
    using S = SpeakerRoleAssignmentSource;
    auto valid = [&](InPersonTherapistRoleAssignment a, std::vector<std::string> ids = {"A", "B", "C"}) {
        return validateInPersonTherapistRoleAssignment(a, ids, turns);
    };
    EXPECT_TRUE(valid({1, "A", S::user, "confirmed", {}}));
    EXPECT_FALSE(valid({1, "A", S::user, "Confirmed", {}}));
    EXPECT_FALSE(valid({1, "A", S::user, "confirmed ", {}}));
    EXPECT_FALSE(valid({1, "A", S::user, "confirmed", {"t1"}}));
    EXPECT_TRUE(valid({1, "A", S::model, "high", {}}));
    EXPECT_TRUE(valid({1, "A", S::model, "high", {"t1", "t2"}}));
    EXPECT_FALSE(valid({1, "A", S::model, "high", {"t9"}}));
    EXPECT_FALSE(valid({1, "A", S::model, "high", {"t1", "t1"}}));
    EXPECT_FALSE(valid({1, "A", S::model, "medium", {}}));
    EXPECT_FALSE(valid({1, "D", S::model, "high", {}}));
    EXPECT_FALSE(valid({1, "A", S::model, "high", {}}, {"A", "B", "A"}));
    EXPECT_FALSE(valid({1, "A", S::model, "high", {}}, {"A", "B", "C", "D", "E", "F", "G", "H", "I"}));

    InPersonTherapistRoleClassificationRequest request;
    request.sessionID = kSession;
    request.transcriptVersionID = "asr-v1:abc";
    request.diarizationVersionID = "m:def";
    request.detectorPolicyVersion = "velnor_explicit_session_mode_v1";
    request.speakers = {{"A", 1.5, 2, 4.0}, {"B", 3.0, 1, 2.0}};
    request.turns = {{"t1", std::string("A"), "Hello/there"}, {"t2", std::nullopt, "Hi"}};
    const auto fingerprint = request.fingerprint("gpt-5.6-luna", kRolePipelinePromptVersion);
    EXPECT_EQ(fingerprint, platform::crypto::sha256Hex(std::string("model=gpt-5.6-luna\nprompt=") + kRolePipelinePromptVersion +
                                                       "\n" + request.encoded()));
    EXPECT_NE(request.encoded().find("Hello\\/there"), std::string::npos);
    EXPECT_EQ(fingerprint + "\n" + request.encoded() + "\n", golden("classification-request.txt", fingerprint + "\n" + request.encoded() + "\n"));
    EXPECT_NE(request.fingerprint("other", kRolePipelinePromptVersion), fingerprint);
    EXPECT_NE(request.fingerprint("gpt-5.6-luna", "v6"), fingerprint);

    SessionAttributionRecord attribution;
    attribution.workflowStateRaw = "awaitingRoleConfirmation";
    attribution.selectedModeRaw = "inPerson";
    attribution.detectorPolicyVersion = "p";
    attribution.workingTranscriptionData = platform::coding::Data{1};
    attribution.diarizationData = platform::coding::Data{2};
    attribution.diarizationVersionID = "x";
    attribution.classifierModel = "m";
    attribution.roleAssignmentData = platform::coding::Data{3};
    SessionRecord session;
    session.stateRaw = "transcription_failed";
    session.transcriptionErrorMessage = "failed";
    const Date now(1000);
    setRecoveryRequirement(attribution, session, now);
    EXPECT_EQ(attribution.workflowStateRaw, "restart_required_asr");
    EXPECT_FALSE(attribution.workingTranscriptionData || attribution.diarizationData || attribution.diarizationVersionID ||
                 attribution.classifierModel || attribution.roleAssignmentData);
    EXPECT_EQ(attribution.selectedModeRaw, std::optional<std::string>("inPerson"));
    EXPECT_EQ(attribution.detectorPolicyVersion, std::optional<std::string>("p"));
    EXPECT_EQ(session.stateRaw, "processing_transcription");
    EXPECT_FALSE(session.transcriptionErrorMessage);
}

SessionParticipantTranscriptV1 lanesWithDictation() {
    SessionParticipantTranscriptV1 t;
    t.sessionID = kSession;
    t.provenance = provenance();
    // A first speaks at turn 5, B at turn 2; C is the track-routed remote side.
    t.speakers = {laneSpeaker("A", 30, 0.6, true, L::speaker1, 1.0, Src::systemAudio),
                  laneSpeaker("B", 20, 0.4, false, L::speaker2, 2.0, Src::systemAudio),
                  trackSpeaker("C", SessionParticipantRoleV1::therapist, L::therapist, Src::microphone)};
    t.turns = {warning(0, "[w1]"),
               warning(1, "[w2]"),
               turn(2, "acoustic:B", "b speaks", 1, 2, Src::systemAudio, Attr::direct),
               turn(3, "C", "c speaks", 2, 3, Src::microphone, Attr::direct),
               turn(4, std::nullopt, "nobody", 3, 4, Src::systemAudio, Attr::genericClient),
               turn(5, "acoustic:A", "a speaks", 4, 5, Src::systemAudio, Attr::direct)};
    return t.appendingDictationAddendum("a note", uuid("6B29FC40-CA47-1067-B31D-00DD010662DA"));
}

TEST(TranscriptPresentation, standardAndNeutral) {
    const auto t = lanesWithDictation();
    const auto standard = makeParticipantTranscriptPresentation(t);
    std::vector<Kind> kinds;
    for (const auto& turn : standard.turns) kinds.push_back(turn.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::recordingWarning, Kind::recordingWarning, Kind::speech, Kind::speech,
                                        Kind::speech, Kind::speech, Kind::dictationHeading, Kind::dictationText}));
    EXPECT_EQ(standard.turns[4].displayLabel, std::optional<std::string>("Client"));
    EXPECT_EQ(standard.displayText, t.flatTranscriptText(true));
    ASSERT_EQ(standard.speakers.size(), 3u);
    EXPECT_EQ(standard.speakers[2].role, SessionParticipantRoleV1::therapist);

    const auto neutral = makeNeutralParticipantTranscriptPresentation(t);
    std::map<std::string, std::string> labels;
    for (const auto& s : neutral.speakers) {
        labels[s.id.rawValue] = s.displayLabel;
        EXPECT_FALSE(s.role);
    }
    EXPECT_EQ(labels["acoustic:B"], "Speaker 1");
    EXPECT_EQ(labels["acoustic:A"], "Speaker 2");
    EXPECT_EQ(labels["C"], "Local audio");
    EXPECT_EQ(neutral.displayText,
              "[w1]\n[w2]\n\nSpeaker 1\tb speaks\nLocal audio\tc speaks\nRemote audio\tnobody\nSpeaker 2\ta speaks\n"
              "Dictated by participant\n\na note");

    // A legacy-recovered lane is named after its source and not numbered.
    auto legacy = t;
    legacy.speakers[1].role = SessionParticipantRoleV1::client;
    legacy.speakers[1].roleProvenance = ParticipantRoleProvenanceV1::legacyRecovered;
    legacy.speakers[1].displayLabel = L::client;
    const auto relabelled = makeNeutralParticipantTranscriptPresentation(legacy);
    EXPECT_EQ(relabelled.speakers[0].displayLabel, "Remote audio");
    EXPECT_EQ(relabelled.speakers[2].displayLabel, "Speaker 1");

    EXPECT_TRUE(isEligibleForTherapistCorrection(standard.speakers));
    EXPECT_FALSE(isEligibleForTherapistCorrection(neutral.speakers));
    using Ctx = NoteGenerationContext;
    EXPECT_TRUE(needsInPersonTherapistIdentification(SessionRecordingMode::inPerson, 2, Ctx::therapy));
    EXPECT_TRUE(needsInPersonTherapistIdentification(SessionRecordingMode::inPerson, 8, Ctx::therapy));
    EXPECT_FALSE(needsInPersonTherapistIdentification(SessionRecordingMode::inPerson, 9, Ctx::therapy));
    EXPECT_FALSE(needsInPersonTherapistIdentification(SessionRecordingMode::inPerson, 1, Ctx::therapy));
    EXPECT_FALSE(needsInPersonTherapistIdentification(SessionRecordingMode::remote, 2, Ctx::therapy));
    EXPECT_FALSE(needsInPersonTherapistIdentification(SessionRecordingMode::inPerson, 2, Ctx::clinicalSupervision));

    EXPECT_EQ(neutralizeFlatTranscriptSpeakerLabels("Therapist\ta\n  Client: b\nClient 3\tc\nTherapistic\td",
                                                    SessionRecordingMode::remote),
              "Local audio\ta\n  Remote audio: b\nSpeaker 3\tc\nTherapistic\td");
    EXPECT_EQ(neutralizeFlatTranscriptSpeakerLabels("Therapist\ta\r\nClient\tb", std::optional<SessionRecordingMode>{}),
              "Unattributed\ta\n\nUnattributed\tb");
    EXPECT_EQ(neutralizeFlatTranscriptSpeakerLabels("   Dictated by therapist\nDictated by therapist ", SessionRecordingMode::inPerson),
              "Dictated by participant\nDictated by therapist ");
}

TEST(TranscriptCorrections, oneTurnAtATime) {
    using CK = ParticipantTranscriptCorrectionError::Kind;
    const auto t = lanesWithDictation();
    const auto corrected = applyingTurnTextCorrection(t, t.turns[2].id, "b said this");
    EXPECT_EQ(corrected.turns[2].text, "b said this");
    EXPECT_EQ(corrected.turns[2].speakerID, t.turns[2].speakerID);
    EXPECT_EQ(corrected.turns[2].startTimeSeconds, t.turns[2].startTimeSeconds);
    EXPECT_EQ(applyingTurnTextCorrection(t, t.turns[7].id, "edited note").turns[7].text, "edited note");
    auto kindOf = [&](const SessionParticipantTranscriptV1& x, const UUID& id, const std::string& text) -> std::optional<CK> {
        try {
            applyingTurnTextCorrection(x, id, text);
        } catch (const ParticipantTranscriptCorrectionError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(kindOf(t, uuid("00000000-0000-4000-8000-000000000000"), "x"), CK::turnNotFound);
    EXPECT_EQ(kindOf(t, t.turns[6].id, "x"), CK::dictationHeadingCannotBeEdited);
    auto invalid = t;
    invalid.turns[0].orderIndex = 7;
    EXPECT_THROW(applyingTurnTextCorrection(invalid, uuid("00000000-0000-4000-8000-000000000000"), "x"),
                 ParticipantTranscriptValidationError);
    EXPECT_STREQ(ParticipantTranscriptCorrectionError(CK::emptyTurnText).what(), "A transcript turn cannot be empty.");
}

TEST(ParticipantTranscriptRecordCodec, payloadsRoundTripThroughTheStore) {
    const auto t = lanesWithDictation();
    const Date now(700000000);
    const auto payload = ValidatedParticipantTranscriptRecordPayload::make(t, "asr-v1:version", now);
    const std::string json(payload.payloadData.begin(), payload.payloadData.end());
    EXPECT_EQ(json, golden("participant-transcript-payload.json", json));
    EXPECT_EQ(payload.flatTranscriptFingerprint, flatTranscriptFingerprint(t.flatTranscriptText(false)));
    EXPECT_EQ(flatTranscriptFingerprint(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const auto dir = std::filesystem::temp_directory_path() / ("velnor-attribution-" + UUID::random().uuidString());
    {
        auto container = std::make_shared<pp::ModelContainer>(makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
                                                              pp::ModelConfiguration::atURL("Velnor", (dir / "Velnor.store").string()));
        pp::ModelContext writer(container);
        writer.insert(payload.record());
        writer.save();
        pp::ModelContext reader(container);
        pp::FetchDescriptor<SessionParticipantTranscriptRecord> d;
        d.predicate = participantTranscriptRecordPredicate(kSession);
        const auto rows = reader.fetch(d);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->payloadData, payload.payloadData);
        const std::string flat = t.flatTranscriptText(false);
        EXPECT_EQ(ValidatedParticipantTranscriptRecordPayload::decodeTranscript(*rows[0], flat, "asr-v1:version"), t);
        EXPECT_EQ(encodeParticipantTranscriptSortedKeys(
                      ValidatedParticipantTranscriptRecordPayload::decodeTranscript(*rows[0], flat, "asr-v1:version")),
                  json);

        auto codecError = [&](SessionParticipantTranscriptRecord row, std::string_view expectedFlat,
                              std::string_view expectedVersion) -> std::optional<ParticipantTranscriptRecordCodecError> {
            try {
                ValidatedParticipantTranscriptRecordPayload::decodeTranscript(row, expectedFlat, expectedVersion);
            } catch (const ParticipantTranscriptRecordCodecError& e) {
                return e;
            }
            return std::nullopt;
        };
        auto row = *rows[0];
        EXPECT_EQ(codecError(row, flat + " changed", "asr-v1:version")->kind(), CodecKind::staleLegacyProjection);
        auto spaced = row;
        spaced.sourceTranscriptVersionID += " ";
        EXPECT_EQ(codecError(spaced, flat, "asr-v1:version ")->kind(), CodecKind::sourceTranscriptVersionMismatch);
        auto wrong = row;
        wrong.sessionID = uuid("00000000-0000-4000-8000-000000000000");
        wrong.flatTranscriptFingerprint = "sha256:0";
        EXPECT_EQ(*codecError(wrong, flat, "asr-v1:version"), ParticipantTranscriptRecordCodecError(CodecKind::metadataMismatch, "sessionID"));
        auto profile = row;
        profile.diarizationModelProfile = "other";
        EXPECT_EQ(codecError(profile, flat, "asr-v1:version")->field(), "diarizationModelProfile");
        auto fingerprint = row;
        fingerprint.flatTranscriptFingerprint = flatTranscriptFingerprint("x");
        EXPECT_EQ(codecError(fingerprint, flat, "asr-v1:version")->kind(), CodecKind::flatTranscriptFingerprintMismatch);
        auto unreadable = row;
        auto bad = t;
        bad.turns[0].orderIndex = 9;
        const auto badJSON = encodeParticipantTranscriptSortedKeys(bad);
        unreadable.payloadData.assign(badJSON.begin(), badJSON.end());
        unreadable.sessionID = wrong.sessionID;
        EXPECT_EQ(codecError(unreadable, flat, "asr-v1:version")->kind(), CodecKind::invalidPayload);

        deleteParticipantTranscriptRecords(kSession, reader);
        reader.save();
        EXPECT_TRUE(reader.fetch(d).empty());
        deleteParticipantTranscriptRecords(kSession, reader);  // none left: nothing happens
        EXPECT_FALSE(reader.hasChanges());
    }
    std::filesystem::remove_all(dir);

    for (const char* id : {"", " asr", "asr "}) {
        try {
            ValidatedParticipantTranscriptRecordPayload::make(t, id, now);
            ADD_FAILURE() << id;
        } catch (const ParticipantTranscriptRecordCodecError& e) {
            EXPECT_EQ(e.kind(), CodecKind::invalidSourceTranscriptVersionID);
        }
    }
}

TEST(RoleTelemetry, promptPhasesAndValidators) {
    using P = TherapistConfirmationPhase;
    using namespace std::chrono_literals;
    TherapistRoleConfirmationTelemetry telemetry;
    const UUID session = kSession;
    const auto requested = telemetry.recordPromptRequested(session, TherapistConfirmationReason::modelUncertain);
    ASSERT_TRUE(requested);
    EXPECT_TRUE(isValidTherapistConfirmationAnalyticsProperties(*requested));
    EXPECT_EQ(requested->at("session_correlation_id"), platform::crypto::sha256Hex(kSession.uuidString()));
    EXPECT_FALSE(telemetry.recordPromptRequested(session, TherapistConfirmationReason::legacyFlow));
    EXPECT_FALSE(telemetry.markPromptShown(uuid("00000000-0000-4000-8000-000000000000"), 0ns));
    ASSERT_TRUE(telemetry.markPromptShown(session, 5s));
    EXPECT_FALSE(telemetry.markPromptShown(session, 6s));
    EXPECT_FALSE(telemetry.recordPromptResolution(session, P::shown, 7s));
    EXPECT_FALSE(telemetry.recordConfirmation(session, P::professionalMeeting, {"older-prompt", 8s}));
    const auto id = telemetry.prompts.at(session).id;
    const auto closed = telemetry.recordConfirmation(session, P::professionalMeeting, {id, 15s});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("confirmation_wait_bucket"), "10_29s");
    EXPECT_EQ(closed->at("confirmation_phase"), "professional_meeting");
    EXPECT_EQ(closed->at("confirmation_reason"), "model_uncertain");
    EXPECT_TRUE(isValidTherapistConfirmationAnalyticsProperties(*closed));
    EXPECT_TRUE(telemetry.prompts.empty());

    telemetry.recordPromptRequested(session, TherapistConfirmationReason::manualCorrection);
    const auto unshown = telemetry.recordPromptResolution(session, P::dismissed, 1s);
    EXPECT_EQ(unshown->at("confirmation_wait_bucket"), "unavailable");
    EXPECT_TRUE(isValidTherapistConfirmationAnalyticsProperties(*unshown));

    EXPECT_EQ(waitBucket(10s), TherapistConfirmationWaitBucket::from10To29Seconds);
    EXPECT_EQ(waitBucket(9999ms), TherapistConfirmationWaitBucket::lessThan10Seconds);
    EXPECT_EQ(waitBucket(900s), TherapistConfirmationWaitBucket::atLeast15Minutes);
    EXPECT_EQ(waitBucket(std::nullopt), TherapistConfirmationWaitBucket::unavailable);

    auto changed = [&](const char* key, std::string value) { auto p = *closed; p[key] = value; return isValidTherapistConfirmationAnalyticsProperties(p); };
    auto extra = *closed;
    extra["extra"] = "x";
    EXPECT_FALSE(isValidTherapistConfirmationAnalyticsProperties(extra));
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(changed("confirmation_id", upper));
    EXPECT_FALSE(changed("confirmation_id", "6b29fc40-ca47-1067-b31d-00dd010662da"));  // version 1
    EXPECT_FALSE(changed("confirmation_phase", "shown"));  // an open phase with a wait
    EXPECT_FALSE(changed("session_correlation_id", std::string(63, 'a')));

    const std::set<std::string> candidates{"A", "B"};
    InPersonTherapistRoleClassificationResult r;
    r.decision = RoleClassificationDecision::assigned;
    r.therapistSpeakerID = "A";
    r.model = "gpt-5.6-luna";
    r.promptVersion = kRolePipelinePromptVersion;
    r.confidence = " High ";
    using O = RoleClassificationOutcome;
    using C = RoleClassificationConfidence;
    auto evaluate = [&](InPersonTherapistRoleClassificationResult x) {
        return evaluateInPersonTherapistClassification(x, candidates, kRolePipelinePromptVersion);
    };
    EXPECT_EQ(evaluate(r), (InPersonClassificationEvaluation{O::autoApplied, C::high, std::nullopt}));
    auto medium = r;
    medium.confidence = "medium";
    EXPECT_EQ(evaluate(medium), (InPersonClassificationEvaluation{O::modelUncertain, C::medium, std::string("A")}));
    auto insufficient = r;
    insufficient.decision = RoleClassificationDecision::insufficientEvidence;
    EXPECT_EQ(evaluate(insufficient), (InPersonClassificationEvaluation{O::modelUncertain, C::high, std::nullopt}));
    auto blankModel = r;
    blankModel.model = "  ";
    EXPECT_EQ(evaluate(blankModel), InPersonClassificationEvaluation{});
    auto otherPrompt = r;
    otherPrompt.promptVersion = "VELNOR_speaker_role_pipeline_v7_luna_role_only_2to8";
    EXPECT_EQ(evaluate(otherPrompt), InPersonClassificationEvaluation{});
    auto strange = r;
    strange.confidence = "certain";
    EXPECT_EQ(evaluate(strange), InPersonClassificationEvaluation{});
    auto unknown = r;
    unknown.therapistSpeakerID = "Z";
    EXPECT_EQ(evaluate(unknown).outcome, O::modelUncertain);

    const std::string hex(64, 'a');
    EXPECT_TRUE(isValidRoleClassificationAnalyticsProperties(speakerRoleClassificationAnalyticsProperties(O::autoApplied, 0, hex, hex)));
    EXPECT_FALSE(isValidRoleClassificationAnalyticsProperties(speakerRoleClassificationAnalyticsProperties(O::autoApplied, 1, hex, hex)));
    EXPECT_EQ(speakerRoleClassificationAnalyticsProperties(O::classifierUnavailable, 7, hex, hex).at("classification_confidence"), "unavailable");
    EXPECT_FALSE(isValidRoleClassificationAnalyticsProperties(speakerRoleClassificationAnalyticsProperties(O::modelUncertain, 3, hex, hex)));
}

TEST(TranscriptText, warningsLabelsAndCounts) {
    const std::string interruption = "[Velnor recording warning: Audio was interrupted at approximately 12:05. Check the mic.]";
    EXPECT_EQ(transcriptWarningDisplayText(interruption), "Audio was interrupted around 12:05. Some audio may be missing here.");
    EXPECT_EQ(transcriptWarningDisplayText("[Velnor recording warning: Audio was interrupted at approximately ..3:04.x"),
              "Audio was interrupted around 3:04. Some audio may be missing here.");
    EXPECT_EQ(transcriptWarningDisplayText("[Velnor recording warning: Audio was interrupted at approximately five. x"),
              "[Velnor recording warning: Audio was interrupted at approximately five. x");
    EXPECT_EQ(transcriptWarningDisplayText(std::string(kSpeakerSeparationWarning) + "\nTherapist\thi"),
              "Transcript ready without speaker labels\nTherapist\thi");
    EXPECT_EQ(transcriptWarningDisplayText(""), "");
    EXPECT_FALSE(transcriptHasSpeakerLabelWarning(""));
    EXPECT_FALSE(transcriptHasSpeakerLabelWarning(std::string(kSpeakerSeparationWarning) + " "));
    EXPECT_TRUE(transcriptHasSpeakerLabelWarning(std::string("x\r\n") + kSpeakerRestorationWarning));
    EXPECT_EQ(transcriptTextWithoutSpeakerLabels(std::string(kSpeakerSeparationWarning) + " \nTherapist\ta\nPartner 1\tb\nClient\tc\n"),
              "a\nPartner 1\tb\nc");
    EXPECT_EQ(unattributedFlatTranscriptText("one\n  \ntwo "), "Unattributed\tone\n\nUnattributed\ttwo ");
    EXPECT_EQ(unattributedFlatTranscriptText(""), "");
    EXPECT_EQ(classifyFlatTranscriptLine("Client: hello"), std::make_pair(std::optional(TranscriptSpeaker::client), std::string(" hello")));
    EXPECT_EQ(classifyFlatTranscriptLine("client\thello").first, std::nullopt);
    EXPECT_EQ(classifyFlatTranscriptLine("Client 3\tx").first, TranscriptSpeaker::client);
    EXPECT_EQ(classifyFlatTranscriptLine("Speaker 9\tx").first, std::nullopt);
    EXPECT_EQ(flatTranscriptWordCountsByRole("Therapist\tone two\nthree four five\nClient\tsix"), (RoleWordCounts{5, 1, 0}));
    EXPECT_EQ(flatTranscriptWordCountsByRole("before\nClient\tx\nDictated by therapist\nnote words here\nDictated by therapist"),
              (RoleWordCounts{3, 1, 1}));
    EXPECT_EQ(flatTranscriptWordCountsByRole(""), RoleWordCounts{});
    EXPECT_EQ(transcriptWordCount("don't well-known caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD 42"), 7);

    const auto t = lanesWithDictation();
    EXPECT_EQ(participantTranscriptWordCountsByRole(t), (RoleWordCounts{2 + 2, 0, 2 + 1 + 2}));
}

TEST(UtteranceAssembly, echoesOfTheFarSideAreDropped) {
    using S = TranscriptSegment;
    const auto mic = AudioTrackKind::mic;
    const auto sys = AudioTrackKind::system;
    const auto T = TranscriptSpeaker::therapist;
    const auto C = TranscriptSpeaker::client;
    auto texts = [](const AssembledUtterances& a) {
        std::vector<std::string> out;
        for (const auto& u : a.utterances) out.push_back(u.text);
        return out;
    };
    // Four shared words overlapping in time: the microphone copy goes.
    auto a = assembleTranscriptUtterances({S{T, 10.0, 12.0, "how was your week", mic}}, {S{C, 10.5, 12.5, "How was your week?", sys}});
    EXPECT_EQ(texts(a), std::vector<std::string>{"How was your week?"});
    // The same words from a therapist or unattributed system segment never drop it.
    a = assembleTranscriptUtterances({S{T, 10.0, 12.0, "how was your week", mic}}, {S{T, 10.5, 12.5, "how was your week", sys}});
    EXPECT_EQ(a.utterances.size(), 2u);
    // Three short words are never an echo; three long ones can be.
    a = assembleTranscriptUtterances({S{T, 1, 2, "yes I am", mic}}, {S{C, 1, 2, "yes I am", sys}});
    EXPECT_EQ(a.utterances.size(), 2u);
    a = assembleTranscriptUtterances({S{T, 1, 2, "extraordinary wonderful marvellous", mic}},
                                     {S{C, 1, 2, "extraordinary wonderful marvellous", sys}});
    EXPECT_EQ(a.utterances.size(), 1u);
    // No end time, starts 1.2 s apart.
    a = assembleTranscriptUtterances({S{T, 20, std::nullopt, "tell me about that", mic}}, {S{C, 21.2, std::nullopt, "tell me about that", sys}});
    EXPECT_EQ(a.utterances.size(), 1u);
    // Ties within 0.01 s keep the combined order: microphone first.
    a = assembleTranscriptUtterances({S{T, 5.005, 6, "hello", mic}}, {S{C, 5.0, 6, "hi", sys}});
    EXPECT_EQ(texts(a), (std::vector<std::string>{"hello", "hi"}));
    EXPECT_EQ(a.roleLabeledText, "Therapist\thello\nClient\thi");
    EXPECT_EQ(trackLabeledUtteranceText(a.utterances), "Microphone\thello\nSystem audio\thi");
    EXPECT_EQ(joinedUtteranceText(a.utterances), "hello\nhi");
    a = assembleTranscriptUtterances({S{T, 3, 4, "  c ", mic}, S{T, 1, 2, "a", mic}}, {S{C, 2, 3, "b\n", sys}});
    EXPECT_EQ(texts(a), (std::vector<std::string>{"a", "b", "c"}));
    for (size_t i = 0; i < a.utterances.size(); ++i) EXPECT_EQ(a.utterances[i].orderIndex, static_cast<int64_t>(i));
    EXPECT_TRUE(assembleTranscriptUtterances({}, {}).utterances.empty());

    std::vector<std::string> ten, twelve;
    for (int i = 0; i < 10; ++i) ten.push_back("w" + std::to_string(i));
    for (int i = 0; i < 9; ++i) twelve.push_back("w" + std::to_string(i));
    for (int i = 0; i < 3; ++i) twelve.push_back("x" + std::to_string(i));
    EXPECT_TRUE(isEchoDuplicateWordList(ten, twelve));
    ten[8] = "y";
    EXPECT_FALSE(isEchoDuplicateWordList(ten, twelve));
    EXPECT_FALSE(isEchoDuplicateWordList({}, twelve));
    EXPECT_EQ(wordMultiset({"a", "b", "a"}), (std::map<std::string, int64_t>{{"a", 2}, {"b", 1}}));
}

}  // namespace
}  // namespace velnor
