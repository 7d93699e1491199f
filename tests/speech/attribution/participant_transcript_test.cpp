#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/coding/errors.h"
#include "speech/attribution/participant_transcript.h"
#include "tests/speech/attribution/fixtures.h"

namespace velnor {
namespace {

using namespace testing_attribution;
using VKind = ParticipantTranscriptValidationError::Kind;
using L = ParticipantDisplayLabelV1;
using Src = ParticipantAudioSourceV1;
using Attr = TranscriptAttributionProvenanceV1;
using Role = SessionParticipantRoleV1;

std::optional<ParticipantTranscriptValidationError> validationError(const SessionParticipantTranscriptV1& t) {
    try {
        t.validate();
        return std::nullopt;
    } catch (const ParticipantTranscriptValidationError& e) {
        return e;
    }
}

// Two in-person lanes A and B with 30 and 20 seconds, both confirmed.
SessionParticipantTranscriptV1 twoLanes() {
    SessionParticipantTranscriptV1 t;
    t.sessionID = kSession;
    t.speakers = {laneSpeaker("A", 30, 0.6, true, L::speaker1, 1.0), laneSpeaker("B", 20, 0.4, false, L::speaker2, 2.0)};
    t.turns = {turn(0, "acoustic:A", "Good morning.", 1.0, 2.0, Src::microphone, Attr::direct),
               turn(1, "acoustic:B", "Morning.", 2.0, 3.0, Src::microphone, Attr::direct)};
    t.provenance = provenance();
    return t;
}

TEST(ParticipantTranscriptModel, nameBasedIDMatchesTheKnownVectors) {
    EXPECT_EQ(nameBasedID("abc").uuidString(), "BA7816BF-8F01-5FEA-8141-40DE5DAE2223");
    // The builder's worked example: turn 0 of a remote session.
    const std::string name0 = "velnor-participant-turn-v1:3F2504E0-4F89-11D3-9A0C-0305E82C3301:0:"
                              "track:microphone-therapist:microphone:direct:0:4606281698874543309:Hello there";
    EXPECT_EQ(nameBasedID(name0).uuidString(), "E5EA61D7-466E-5273-AEC3-755D867CD01A");
    const std::string name1 = "velnor-participant-turn-v1:3F2504E0-4F89-11D3-9A0C-0305E82C3301:1:"
                              "acoustic:L0:system_audio:direct:4607182418800017408:4610785298501913805:Hi doctor";
    EXPECT_EQ(nameBasedID(name1).uuidString(), "C8B1BAED-57E6-50CA-BEFC-A2C0E6445674");
    const UUID dictation = uuid("00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(legacyTurnID(dictation, 0, "x"),
              nameBasedID("velnor-legacy-turn-v1:00000000-0000-4000-8000-000000000001:0:x"));
    EXPECT_NE(legacyTurnID(dictation, 0, "x"), legacyTurnID(dictation, 1, "x"));
}

TEST(ParticipantTranscriptModel, jsonReadsOptionalsAsAbsentAndRefusesWrongValues) {
    const auto t = twoLanes();
    const std::string json = encodeParticipantTranscriptSortedKeys(t);
    EXPECT_EQ(decodeParticipantTranscript(json), t);
    EXPECT_EQ(json.find("\"role\""), std::string::npos);  // absent optionals are left out
    EXPECT_NE(json.find("\"sessionID\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\""), std::string::npos);
    EXPECT_NE(json.find("\"id\":\"acoustic:A\""), std::string::npos);  // speaker ids are bare texts

    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = json;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
        return s;
    };
    // A null role reads like a missing one.
    const auto withNull = decodeParticipantTranscript(replace("\"roleProvenance\"", "\"role\":null,\"roleProvenance\""));
    EXPECT_EQ(withNull, t);
    // Extra keys are ignored.
    EXPECT_EQ(decodeParticipantTranscript(replace("{\"provenance\"", "{\"extra\":[1,2],\"provenance\"")), t);
    // The visible label text is not the raw text.
    EXPECT_THROW(decodeParticipantTranscript(replace("\"speaker_1\"", "\"Speaker 1\"")), platform::coding::DecodingError);
    EXPECT_THROW(decodeParticipantTranscript(replace("\"orderIndex\":0,", "")), platform::coding::DecodingError);
    EXPECT_THROW(decodeParticipantTranscript(replace("\"direct\"", "\"directly\"")), platform::coding::DecodingError);
    // Version 3 reads, and only validation refuses it.
    const auto v3 = decodeParticipantTranscript(replace("\"schemaVersion\":2", "\"schemaVersion\":3"));
    const auto e = validationError(v3);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, ParticipantTranscriptValidationError(VKind::unsupportedSchemaVersion, 3));
    EXPECT_STREQ(e->what(), "The structured participant transcript is invalid (unsupportedSchemaVersion(3)).");
}

TEST(ParticipantTranscriptModel, aNaNFailsToEncode) {
    auto t = twoLanes();
    t.speakers[0].firstSubstantiveSpeechSeconds = std::nan("");
    EXPECT_THROW(encodeParticipantTranscriptSortedKeys(t), platform::coding::EncodingError);
}

TEST(ParticipantTranscriptModel, confirmedSpeakersKeepStoredOrder) {
    auto t = twoLanes();
    EXPECT_EQ(t.confirmedSpeakers().size(), 2u);
    for (auto& s : t.speakers) s.disposition = SessionSpeakerDispositionV1::phantom;
    EXPECT_TRUE(t.confirmedSpeakers().empty());
    EXPECT_EQ(displayText(L::partner1), "Partner 1");
    EXPECT_EQ(displayText(L::speaker8), "Speaker 8");
    EXPECT_EQ(displayText(L::unattributed), "Unattributed");
}

struct ValidationCase {
    const char* name;
    std::function<SessionParticipantTranscriptV1()> make;
    std::optional<ParticipantTranscriptValidationError> expected;
};

TEST(ParticipantTranscriptValidation, rulesFailInTheirOrder) {
    using E = ParticipantTranscriptValidationError;
    auto fiveLanes = [](int64_t schema) {
        SessionParticipantTranscriptV1 t;
        t.schemaVersion = schema;
        t.sessionID = kSession;
        t.provenance = provenance();
        const double total = 100 + 4 * 1;
        t.speakers.push_back(laneSpeaker("A", 100, 100 / total, true, L::speaker1));
        for (int i = 0; i < 4; ++i)
            t.speakers.push_back(laneSpeaker(std::string(1, char('B' + i)), 1, 1 / total, false, speakerLabel(i + 2)));
        return t;
    };
    const std::vector<ValidationCase> cases = {
        {"empty transcript", [] { SessionParticipantTranscriptV1 t; t.provenance = provenance(); return t; }, std::nullopt},
        {"only unattributed untimed turns",
         [] {
             SessionParticipantTranscriptV1 t;
             t.provenance = provenance();
             t.turns = {turn(0, std::nullopt, "x", std::nullopt, std::nullopt, Src::microphone, Attr::unattributed)};
             return t;
         },
         std::nullopt},
        {"therapist and client", [] { return therapistAndClient(); }, std::nullopt},
        {"two lanes", [] { return twoLanes(); }, std::nullopt},
        {"schema 1 with five lanes", [&] { return fiveLanes(1); }, E(VKind::tooManyAcousticSpeakers, 5)},
        {"schema 2 with five lanes", [&] { return fiveLanes(2); }, std::nullopt},
        {"policy with a trailing space",
         [] { auto t = twoLanes(); t.provenance.participantPolicyVersion += " "; return t; }, E(VKind::invalidProvenance)},
        {"lanes under another policy",
         [] { auto t = twoLanes(); t.provenance.participantPolicyVersion = "therapist-and-clients-v1"; return t; },
         E(VKind::invalidSpeakerEvidence)},
        {"duplicate id with a leading space",
         [] {
             auto t = therapistAndClient();
             t.speakers[1].id = {" therapist"};
             t.speakers[0].id = {" therapist"};
             return t;
         },
         E(VKind::duplicateSpeakerID)},
        {"leading space", [] { auto t = therapistAndClient(); t.speakers[1].id = {" client"}; return t; },
         E(VKind::invalidSpeakerID)},
        {"composed and decomposed ids are the same id",
         [] {
             auto t = therapistAndClient();
             t.speakers[0].id = {"caf\xC3\xA9"};
             t.speakers[1].id = {"cafe\xCC\x81"};
             t.turns.clear();
             return t;
         },
         E(VKind::duplicateSpeakerID)},
        {"duplicate lane", [] { auto t = twoLanes(); t.speakers[1].acousticLaneID = "A"; return t; },
         E(VKind::duplicateAcousticLaneID)},
        {"phantom and confirmed share a label",
         [] {
             auto t = twoLanes();
             t.speakers[1] = laneSpeaker("B", 1, 1.0 / 31, false, L::speaker1);
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{30, 30.0 / 31, true};
             t.turns.pop_back();
             return t;
         },
         E(VKind::duplicateDisplayLabel)},
        {"two therapists",
         [] {
             auto t = therapistAndClient();
             t.speakers[1].role = Role::therapist;
             t.speakers[1].displayLabel = L::partner1;
             return t;
         },
         E(VKind::multipleTherapists)},
        {"role confidence above 1",
         [] { auto t = therapistAndClient(); t.speakers[0].roleConfidence = 1.5; return t; }, E(VKind::invalidRoleConfidence)},
        {"negative first speech",
         [] { auto t = therapistAndClient(); t.speakers[0].firstSubstantiveSpeechSeconds = -1; return t; },
         E(VKind::invalidFirstSpeechTime)},
        {"phantom with confidence and no role",
         [] {
             auto t = twoLanes();
             t.speakers[1] = laneSpeaker("B", 1, 1.0 / 31, false, L::speaker2);
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{30, 30.0 / 31, true};
             t.speakers[1].roleConfidence = 0.4;
             t.turns.pop_back();
             return t;
         },
         E(VKind::roleConfidenceWithoutRole)},
        {"phantom with a role",
         [] {
             auto t = twoLanes();
             t.speakers[1] = laneSpeaker("B", 1, 1.0 / 31, false, L::client);
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{30, 30.0 / 31, true};
             t.speakers[1].roleConfidence = 0.4;
             t.speakers[1].role = Role::client;
             t.turns.pop_back();
             return t;
         },
         E(VKind::phantomHasParticipantRole)},
        {"track speaker with model provenance",
         [] { auto t = therapistAndClient(); t.speakers[0].roleProvenance = ParticipantRoleProvenanceV1::model; return t; },
         E(VKind::incompleteSpeakerEvidence)},
        {"speaker5 under schema 1",
         [] { auto t = twoLanes(); t.schemaVersion = 1; t.speakers[1].displayLabel = L::speaker5; return t; },
         E(VKind::roleDisplayMismatch)},
        {"speaker5 under schema 2", [] { auto t = twoLanes(); t.speakers[1].displayLabel = L::speaker5; return t; },
         std::nullopt},
        {"therapist with a client label",
         [] { auto t = therapistAndClient(); t.speakers[0].displayLabel = L::partner2; return t; },
         E(VKind::roleDisplayMismatch)},
        {"client and partner1",
         [] {
             auto t = twoLanes();
             for (auto& s : t.speakers) { s.role = Role::client; s.roleProvenance = ParticipantRoleProvenanceV1::user; }
             t.speakers[0].displayLabel = L::client;
             t.speakers[1].displayLabel = L::partner1;
             return t;
         },
         E(VKind::invalidClientTopology)},
        {"partner2 then partner1 by first speech",
         [] {
             auto t = twoLanes();
             for (auto& s : t.speakers) { s.role = Role::client; s.roleProvenance = ParticipantRoleProvenanceV1::user; }
             t.speakers[0].displayLabel = L::partner2;
             t.speakers[0].firstSubstantiveSpeechSeconds = 15;
             t.speakers[1].displayLabel = L::partner1;
             t.speakers[1].firstSubstantiveSpeechSeconds = 12;
             return t;
         },
         std::nullopt},
        {"partner1 later than partner2",
         [] {
             auto t = twoLanes();
             for (auto& s : t.speakers) { s.role = Role::client; s.roleProvenance = ParticipantRoleProvenanceV1::user; }
             t.speakers[0].displayLabel = L::partner1;
             t.speakers[0].firstSubstantiveSpeechSeconds = 15;
             t.speakers[1].displayLabel = L::partner2;
             t.speakers[1].firstSubstantiveSpeechSeconds = 12;
             return t;
         },
         E(VKind::invalidPartnerOrdering)},
        {"partners at equal times ordered by id",
         [] {
             auto t = twoLanes();
             for (auto& s : t.speakers) { s.role = Role::client; s.roleProvenance = ParticipantRoleProvenanceV1::user; s.firstSubstantiveSpeechSeconds = 12; }
             t.speakers[0].displayLabel = L::partner2;  // acoustic:A orders first, so it must be partner 1
             t.speakers[1].displayLabel = L::partner1;
             return t;
         },
         E(VKind::invalidPartnerOrdering)},
        {"partner without first speech",
         [] {
             auto t = twoLanes();
             for (auto& s : t.speakers) { s.role = Role::client; s.roleProvenance = ParticipantRoleProvenanceV1::user; }
             t.speakers[0].displayLabel = L::partner1;
             t.speakers[1].displayLabel = L::partner2;
             t.speakers[1].firstSubstantiveSpeechSeconds.reset();
             return t;
         },
         E(VKind::invalidPartnerOrdering)},
        {"equal durations: smaller id dominant",
         [] {
             auto t = twoLanes();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{30, 0.5, false};
             t.speakers[1].finalizedActivity = FinalizedSpeakerActivityV1{30, 0.5, true};
             return t;
         },
         E(VKind::invalidDominantSpeakerEvidence)},
        {"short second lane must be phantom",
         [] {
             auto t = twoLanes();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{100, 100.0 / 106, true};
             t.speakers[1].finalizedActivity = FinalizedSpeakerActivityV1{6, 6.0 / 106, false};
             return t;
         },
         E(VKind::speakerDispositionEvidenceMismatch)},
        {"twelve seconds is confirmed",
         [] {
             auto t = twoLanes();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{100, 100.0 / 112, true};
             t.speakers[1].finalizedActivity = FinalizedSpeakerActivityV1{12, 12.0 / 112, false};
             return t;
         },
         std::nullopt},
        {"a lone short lane is confirmed",
         [] {
             auto t = twoLanes();
             t.speakers.pop_back();
             t.turns.pop_back();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{9.9, 1, true};
             return t;
         },
         std::nullopt},
        {"share rounded to seven digits",
         [] {
             auto t = twoLanes();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{20, 20.0 / 30, true};
             t.speakers[1].finalizedActivity = FinalizedSpeakerActivityV1{10, 0.3333333, false};
             return t;
         },
         E(VKind::inconsistentSpeakerSpeechShare)},
        {"share off by 1e-10",
         [] {
             auto t = twoLanes();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{20, 20.0 / 30, true};
             t.speakers[1].finalizedActivity = FinalizedSpeakerActivityV1{10, 10.0 / 30 + 1e-10, false};
             return t;
         },
         std::nullopt},
        {"durations summing to zero",
         [] {
             auto t = twoLanes();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{0, 0, true};
             t.speakers[1].finalizedActivity = FinalizedSpeakerActivityV1{0, 0, false};
             return t;
         },
         E(VKind::invalidDominantSpeakerEvidence)},
        {"order 0, 1, 3", [] { auto t = therapistAndClient(); t.turns[1].orderIndex = 3; return t; }, E(VKind::invalidTurnOrder)},
        {"order 1, 0",
         [] {
             auto t = therapistAndClient();
             std::swap(t.turns[0], t.turns[1]);
             return t;
         },
         E(VKind::invalidTurnOrder)},
        {"duplicate turn id", [] { auto t = therapistAndClient(); t.turns[1].id = t.turns[0].id; return t; },
         E(VKind::duplicateTurnID)},
        {"text a newline", [] { auto t = therapistAndClient(); t.turns[1].text = "\n"; return t; }, E(VKind::emptyTurnText)},
        {"start without end", [] { auto t = therapistAndClient(); t.turns[1].endTimeSeconds.reset(); return t; },
         E(VKind::incompleteTurnTiming)},
        {"end before start",
         [] { auto t = therapistAndClient(); t.turns[1].startTimeSeconds = 5; t.turns[1].endTimeSeconds = 4; return t; },
         E(VKind::invalidTurnTiming)},
        {"earlier start across an untimed turn",
         [] {
             auto t = therapistAndClient();
             t.turns[0].startTimeSeconds = 4;
             t.turns[0].endTimeSeconds = 5;
             t.turns.insert(t.turns.begin() + 1, turn(1, std::nullopt, "w", std::nullopt, std::nullopt, Src::microphone,
                                                      Attr::unattributed));
             t.turns[2].orderIndex = 2;
             t.turns[2].startTimeSeconds = 3;
             t.turns[2].endTimeSeconds = 6;
             return t;
         },
         E(VKind::nonMonotonicTurnTiming)},
        {"speaker with unattributed",
         [] { auto t = therapistAndClient(); t.turns[0].attribution = Attr::unattributed; return t; },
         E(VKind::attributionSpeakerMismatch)},
        {"generic client from the microphone",
         [] {
             auto t = therapistAndClient();
             t.turns[1].speakerID.reset();
             t.turns[1].attribution = Attr::genericClient;
             t.turns[1].source = Src::microphone;
             return t;
         },
         E(VKind::genericClientRequiresSystemAudio)},
        {"direct without speaker", [] { auto t = therapistAndClient(); t.turns[1].speakerID.reset(); return t; },
         E(VKind::attributedTurnMissingSpeaker)},
        {"turn of a phantom",
         [] {
             auto t = twoLanes();
             t.speakers[0].finalizedActivity = FinalizedSpeakerActivityV1{100, 100.0 / 106, true};
             t.speakers[1] = laneSpeaker("B", 6, 6.0 / 106, false, L::speaker2, 2.0);
             return t;
         },
         E(VKind::turnReferencesUnconfirmedSpeaker)},
    };
    for (const auto& c : cases) {
        const auto e = validationError(c.make());
        if (c.expected) {
            ASSERT_TRUE(e) << c.name;
            EXPECT_EQ(*e, *c.expected) << c.name << ": got " << e->what();
        } else {
            EXPECT_FALSE(e) << c.name << ": " << (e ? e->what() : "");
        }
    }
}

TEST(ParticipantTranscriptValidation, confirmationPolicyChecks) {
    EXPECT_NO_THROW(validatedConfirmationPolicy("confirmed-participants-v1", 10.0, 0.05));
    EXPECT_NO_THROW(validatedConfirmationPolicy("other", 3.0, 0.2));
    EXPECT_NO_THROW(validatedConfirmationPolicy("other", -0.0, 0));
    for (auto [version, seconds, share] : std::vector<std::tuple<std::string, double, double>>{
             {"confirmed-participants-v1", 10.0, 0.04}, {"confirmed-participants-v1", 9.0, 0.05}, {"   ", 3, 0.2},
             {"other", 3, 1.5}, {"other", NAN, 0.1}, {"other", -1, 0.1}}) {
        try {
            validatedConfirmationPolicy(version, seconds, share);
            ADD_FAILURE() << version << " " << seconds << " " << share;
        } catch (const ParticipantTranscriptValidationError& e) {
            EXPECT_EQ(e.kind(), VKind::invalidConfirmationPolicy);
        }
    }
    EXPECT_STREQ(ParticipantTranscriptValidationError(VKind::tooManyAcousticSpeakers, 9).what(),
                 "The structured participant transcript is invalid (tooManyAcousticSpeakers(9)).");
}

TEST(FlatParticipantTranscriptText, workedExampleInBothForms) {
    const auto t = therapistAndClient("Hello there.", "Hi doctor.");
    const UUID dictation = uuid("6B29FC40-CA47-1067-B31D-00DD010662DA");
    const auto extended = t.appendingDictationAddendum("First line of the note.\r\n  Second line.  ", dictation);
    EXPECT_EQ(extended.flatTranscriptText(true), golden("dictation-addendum-display.txt", extended.flatTranscriptText(true)));
    EXPECT_EQ(extended.flatTranscriptText(false), golden("dictation-addendum-role.txt", extended.flatTranscriptText(false)));
    ASSERT_EQ(extended.turns.size(), 4u);
    EXPECT_EQ(extended.turns[2].id, legacyTurnID(dictation, 0, "dictation-addendum-heading-v1"));
    EXPECT_EQ(extended.turns[3].id, legacyTurnID(dictation, 1, "dictation-addendum-text-v1"));
    EXPECT_EQ(extended.dictationTextTurnIDs(), std::set<UUID>{extended.turns[3].id});
    EXPECT_EQ(t.appendingDictationAddendum("First line of the note.\nSecond line.", dictation), extended);

    try {
        extended.appendingDictationAddendum("again", dictation);
        ADD_FAILURE();
    } catch (const ParticipantTranscriptValidationError& e) {
        EXPECT_EQ(e.kind(), VKind::duplicateTurnID);
    }
    try {
        t.appendingDictationAddendum(" \n\t\u2028 ", dictation);
        ADD_FAILURE();
    } catch (const ParticipantTranscriptValidationError& e) {
        EXPECT_EQ(e.kind(), VKind::emptyTurnText);
    }
    EXPECT_EQ(normalizedTurnText("one\n\n  two  "), "one two");
    EXPECT_EQ(normalizedTurnText("a  b\u2029c"), "a  b c");
}

TEST(FlatParticipantTranscriptText, labelsAndSeparators) {
    SessionParticipantTranscriptV1 empty;
    empty.provenance = provenance();
    EXPECT_EQ(empty.flatTranscriptText(true), "");
    EXPECT_EQ(empty.flatTranscriptText(false), "");

    // Speaker-less turns, a multi-line text, warnings set off by an empty line.
    auto t = therapistAndClient("line one\nline two", "b");
    t.turns.insert(t.turns.begin(), warning(0, "[warning one]"));
    t.turns.insert(t.turns.begin() + 1, warning(1, "[warning two]"));
    t.turns.push_back(turn(4, std::nullopt, "generic", 3.0, 4.0, Src::systemAudio, Attr::genericClient));
    t.turns.push_back(turn(5, std::nullopt, "legacy", 5.0, 6.0, Src::microphone, Attr::legacyRecovered));
    t.turns.push_back(warning(6, "[warning three]"));
    t.turns.push_back(turn(7, std::nullopt, "mic", std::nullopt, std::nullopt, Src::microphone, Attr::unattributed));
    for (size_t i = 0; i < t.turns.size(); ++i) t.turns[i].orderIndex = static_cast<int64_t>(i);
    const std::string expected =
        "[warning one]\n[warning two]\n\nTherapist\tline one\nline two\nClient\tb\nClient\tgeneric\n"
        "Unattributed\tlegacy\n[warning three]\n\nUnattributed\tmic";
    EXPECT_EQ(t.flatTranscriptText(true), expected);
    EXPECT_EQ(t.flatTranscriptText(false), expected);
    EXPECT_TRUE(t.dictationTextTurnIDs().empty());

    // Partners: numbered clients under the label policy, partner labels otherwise.
    auto p = twoLanes();
    for (auto& s : p.speakers) { s.role = Role::client; s.roleProvenance = ParticipantRoleProvenanceV1::user; }
    p.speakers[0].displayLabel = L::partner1;
    p.speakers[1].displayLabel = L::partner2;
    EXPECT_EQ(p.flatTranscriptText(true), "Partner 1\tGood morning.\nPartner 2\tMorning.");
    EXPECT_EQ(p.flatTranscriptText(false), "Client\tGood morning.\nClient\tMorning.");
    p.provenance.labelPolicyVersion = kTherapistAndClientsLabelPolicy;
    EXPECT_EQ(p.flatTranscriptText(true), "Client 1\tGood morning.\nClient 2\tMorning.");

    // A role-less lane next to one client, ordered by first speech.
    auto r = twoLanes();
    r.provenance.labelPolicyVersion = kTherapistAndClientsLabelPolicy;
    r.speakers[0].role = Role::client;
    r.speakers[0].roleProvenance = ParticipantRoleProvenanceV1::model;
    r.speakers[0].displayLabel = L::client;
    r.speakers[0].firstSubstantiveSpeechSeconds = 9;
    EXPECT_EQ(r.flatTranscriptText(true), "Client 2\tGood morning.\nClient 1\tMorning.");
    EXPECT_EQ(r.flatTranscriptText(false), "Client\tGood morning.\nUnattributed\tMorning.");

    auto invalid = t;
    invalid.turns[0].orderIndex = 9;
    EXPECT_THROW(invalid.flatTranscriptText(true), ParticipantTranscriptValidationError);
}

}  // namespace
}  // namespace velnor
