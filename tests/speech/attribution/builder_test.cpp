#include <gtest/gtest.h>

#include <functional>

#include "speech/attribution/participant_transcript_builder.h"
#include "speech/diarization/session_diarization.h"
#include "tests/speech/attribution/fixtures.h"

namespace velnor {
namespace {

using namespace testing_attribution;
using BKind = ParticipantTranscriptBuilderError::Kind;
using VKind = ParticipantTranscriptValidationError::Kind;
using L = ParticipantDisplayLabelV1;
using Src = ParticipantAudioSourceV1;
using Attr = TranscriptAttributionProvenanceV1;
using D = SessionSpeakerDispositionV1;

TranscriptWord word(std::string text, double start, double end, double confidence = 0.9) {
    return {std::move(text), start, end, confidence, std::nullopt};
}

DiarizationSpeakerSegment seg(std::string id, double start, double end, double quality = 0.9) {
    return {std::move(id), start, end, quality};
}

ParticipantTranscriptBuildInput input(SessionRecordingMode mode, std::vector<TranscriptWord> mic,
                                      std::vector<TranscriptWord> sys, std::vector<DiarizationSpeakerSegment> segments) {
    ParticipantTranscriptBuildInput in;
    in.sessionID = kSession;
    in.recordingMode = mode;
    in.microphoneWords = std::move(mic);
    in.systemWords = std::move(sys);
    in.diarizationSegments = std::move(segments);
    in.transcriptionModelProfile = "parakeet-tdt-v3";
    in.diarizationModelProfile = "nemotron3-streaming";
    in.runtimeVersion = "1.0 (1)";
    return in;
}

template <class E>
std::optional<E> thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

// Two in-person lanes with enough speech to be confirmed, one word each.
ParticipantTranscriptBuildInput inPerson(std::vector<std::pair<std::string, double>> lanes) {
    std::vector<DiarizationSpeakerSegment> segments;
    std::vector<TranscriptWord> words;
    double t = 0;
    for (const auto& [id, seconds] : lanes) {
        segments.push_back(seg(id, t, t + seconds));
        words.push_back(word("word" + id, t + 0.1, t + 0.5));
        t += seconds + 1;
    }
    return input(SessionRecordingMode::inPerson, words, {}, segments);
}

TEST(ParticipantTranscriptBuilder, workedExampleOfARemoteSession) {
    const auto t = ParticipantTranscriptBuilder::build(
        input(SessionRecordingMode::remote, {word("Hello", 0.0, 0.4), word("there", 0.5, 0.9)},
              {word("Hi", 1.0, 1.2), word("doctor", 1.3, 1.8)}, {seg("L0", 0.9, 2.0, 0.9), seg("L1", 5.0, 5.5)}));
    ASSERT_EQ(t.speakers.size(), 3u);
    EXPECT_EQ(t.speakers[0].id.rawValue, "track:microphone-therapist");
    EXPECT_EQ(t.speakers[0].firstSubstantiveSpeechSeconds, 0.0);
    EXPECT_EQ(t.speakers[1].id.rawValue, "acoustic:L0");
    EXPECT_EQ(t.speakers[1].disposition, D::confirmed);
    EXPECT_EQ(t.speakers[1].displayLabel, L::speaker1);
    EXPECT_NEAR(t.speakers[1].finalizedActivity->coalescedSpeechDurationSeconds, 1.1, 1e-12);
    EXPECT_NEAR(t.speakers[1].finalizedActivity->speechShare, 0.6875, 1e-12);
    EXPECT_TRUE(t.speakers[1].finalizedActivity->isDominantSpeaker);
    EXPECT_EQ(t.speakers[2].disposition, D::phantom);
    EXPECT_EQ(t.speakers[2].displayLabel, L::speaker2);
    EXPECT_EQ(t.speakers[2].firstSubstantiveSpeechSeconds, 5.0);
    ASSERT_EQ(t.turns.size(), 2u);
    EXPECT_EQ(t.turns[0].text, "Hello there");
    EXPECT_EQ(t.turns[0].id.uuidString(), "E5EA61D7-466E-5273-AEC3-755D867CD01A");
    EXPECT_EQ(t.turns[1].text, "Hi doctor");
    EXPECT_EQ(t.turns[1].speakerID->rawValue, "acoustic:L0");
    EXPECT_EQ(t.turns[1].attribution, Attr::direct);
    EXPECT_EQ(t.turns[1].id.uuidString(), "C8B1BAED-57E6-50CA-BEFC-A2C0E6445674");
    EXPECT_EQ(t.provenance.participantPolicyVersion, "confirmed-participants-v1");
    EXPECT_EQ(t.provenance.labelPolicyVersion, std::optional<std::string>("therapist-and-clients-v1"));
    EXPECT_EQ(t.flatTranscriptText(true), golden("builder-worked-example.txt", t.flatTranscriptText(true)));
    EXPECT_EQ(encodeParticipantTranscriptSortedKeys(t),
              golden("builder-worked-example.json", encodeParticipantTranscriptSortedKeys(t)));
}

TEST(ParticipantTranscriptBuilder, wordsAndSegmentsAreCheckedFirst) {
    struct Case {
        const char* name;
        ParticipantTranscriptBuildInput in;
        BKind expected;
    };
    const std::vector<Case> cases = {
        {"confidence 1.2", input(SessionRecordingMode::inPerson, {word("a", 0, 1, 1.2)}, {}, {}), BKind::invalidWordTiming},
        {"timing before text", input(SessionRecordingMode::inPerson, {word(" ", 0, 1), word("a", 2, 1)}, {}, {}),
         BKind::invalidWordTiming},
        {"spaces only", input(SessionRecordingMode::inPerson, {word("  ", 0, 1)}, {}, {}), BKind::invalidWordText},
        {"system word checked too", input(SessionRecordingMode::remote, {}, {word("a", -1, 1)}, {}), BKind::invalidWordTiming},
        {"segment with padded id", input(SessionRecordingMode::inPerson, {}, {}, {seg(" A", 0, 1)}),
         BKind::invalidDiarizationSegment},
        {"segment ending early", input(SessionRecordingMode::inPerson, {}, {}, {seg("A", 2, 1)}),
         BKind::invalidDiarizationSegment},
        {"segment with NaN quality", input(SessionRecordingMode::inPerson, {}, {}, {seg("A", 0, 1, NAN)}),
         BKind::invalidDiarizationSegment},
    };
    for (const auto& c : cases) {
        const auto e = thrown<ParticipantTranscriptBuilderError>([&] { ParticipantTranscriptBuilder::build(c.in); });
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->kind(), c.expected) << c.name;
    }
    EXPECT_STREQ(ParticipantTranscriptBuilderError(BKind::invalidWordText).what(), "The transcript contains an empty word.");
    auto bad = input(SessionRecordingMode::inPerson, {}, {}, {});
    bad.transcriptionModelProfile = " padded";
    const auto e = thrown<ParticipantTranscriptValidationError>([&] { ParticipantTranscriptBuilder::build(bad); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), VKind::invalidProvenance);
}

TEST(ParticipantTranscriptBuilder, lanesDispositionsAndLabels) {
    // No words, no segments, with warnings: only the non-blank warning.
    auto empty = input(SessionRecordingMode::inPerson, {}, {}, {});
    empty.transcriptWarnings = {"   ", " [warning] "};
    auto t = ParticipantTranscriptBuilder::build(empty);
    EXPECT_TRUE(t.speakers.empty());
    ASSERT_EQ(t.turns.size(), 1u);
    EXPECT_EQ(t.turns[0].text, "[warning]");
    EXPECT_EQ(t.turns[0].id, nameBasedID("velnor-participant-warning-v1:3F2504E0-4F89-11D3-9A0C-0305E82C3301:0:[warning]"));

    // Remote without segments or microphone words.
    t = ParticipantTranscriptBuilder::build(input(SessionRecordingMode::remote, {}, {word("hi", 1, 2)}, {}));
    ASSERT_EQ(t.speakers.size(), 1u);
    EXPECT_FALSE(t.speakers[0].firstSubstantiveSpeechSeconds);
    EXPECT_EQ(t.turns[0].attribution, Attr::unattributed);
    EXPECT_EQ(t.turns[0].source, Src::systemAudio);

    // Coalescing: touching intervals merge, a 0.01 s gap does not.
    t = ParticipantTranscriptBuilder::build(
        input(SessionRecordingMode::inPerson, {}, {}, {seg("A", 5, 8), seg("A", 0, 5), seg("B", 20, 23), seg("B", 25.01, 28), seg("Z", 3, 3)}));
    ASSERT_EQ(t.speakers.size(), 2u);  // Z has only a zero-length segment
    EXPECT_DOUBLE_EQ(t.speakers[0].finalizedActivity->coalescedSpeechDurationSeconds, 8);
    EXPECT_NEAR(t.speakers[1].finalizedActivity->coalescedSpeechDurationSeconds, 5.99, 1e-9);

    auto dispositions = [](std::vector<std::pair<std::string, double>> lanes) {
        std::vector<D> out;
        for (const auto& s : ParticipantTranscriptBuilder::build(inPerson(lanes)).speakers) out.push_back(s.disposition);
        return out;
    };
    EXPECT_EQ(dispositions({{"A", 300}, {"B", 12}}), (std::vector<D>{D::confirmed, D::phantom}));
    EXPECT_EQ(dispositions({{"A", 100}, {"B", 9.9}}), (std::vector<D>{D::confirmed, D::phantom}));
    EXPECT_EQ(dispositions({{"A", 3}}), (std::vector<D>{D::confirmed}));
    const auto tie = ParticipantTranscriptBuilder::build(inPerson({{"B", 20}, {"A", 20}}));
    EXPECT_TRUE(tie.speakers[1].finalizedActivity->isDominantSpeaker);  // acoustic:A sorts first
    EXPECT_EQ(tie.speakers[1].id.rawValue, "acoustic:A");

    // Confirmed lanes take the low numbers; speakers stay in first-speech order.
    t = ParticipantTranscriptBuilder::build(
        input(SessionRecordingMode::inPerson, {}, {}, {seg("P", 1, 2), seg("A", 5, 65), seg("B", 40, 100)}));
    ASSERT_EQ(t.speakers.size(), 3u);
    EXPECT_EQ(t.speakers[0].id.rawValue, "acoustic:P");
    EXPECT_EQ(t.speakers[0].displayLabel, L::speaker3);
    EXPECT_EQ(t.speakers[1].displayLabel, L::speaker1);
    EXPECT_EQ(t.speakers[2].displayLabel, L::speaker2);

    // Nine lanes with speech are too many; a ninth id with zero-length segments is no lane.
    std::vector<DiarizationSpeakerSegment> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(seg("S" + std::to_string(i), i * 20.0, i * 20.0 + 15));
    const auto e = thrown<ParticipantTranscriptValidationError>(
        [&] { ParticipantTranscriptBuilder::build(input(SessionRecordingMode::inPerson, {}, {}, nine)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, ParticipantTranscriptValidationError(VKind::tooManyAcousticSpeakers, 9));
    nine.back().endTimeSeconds = nine.back().startTimeSeconds;
    EXPECT_EQ(ParticipantTranscriptBuilder::build(input(SessionRecordingMode::inPerson, {}, {}, nine)).speakers.size(), 8u);
}

TEST(ParticipantTranscriptBuilder, wordsFindTheirSpeakers) {
    // A is confirmed (long), P phantom (short).
    const std::vector<DiarizationSpeakerSegment> base = {seg("A", 0, 100), seg("P", 200, 201)};
    auto attribute = [&](TranscriptWord w, std::vector<DiarizationSpeakerSegment> extra = {}) {
        auto segments = base;
        segments.insert(segments.end(), extra.begin(), extra.end());
        auto t = ParticipantTranscriptBuilder::build(input(SessionRecordingMode::inPerson, {w}, {}, segments));
        const auto& turn = t.turns.back();
        return std::make_pair(turn.speakerID ? turn.speakerID->rawValue : std::string("none"), turn.attribution);
    };
    using R = std::pair<std::string, Attr>;
    EXPECT_EQ(attribute(word("x", 50, 51)), R("acoustic:A", Attr::direct));
    // Mostly over the phantom lane, partly over a confirmed one: reassigned.
    EXPECT_EQ(attribute(word("x", 199.8, 201), {seg("A", 199.5, 200)}), R("acoustic:A", Attr::reassigned));
    EXPECT_EQ(attribute(word("x", 100.2, 100.5)), R("acoustic:A", Attr::reassigned));   // 0.2 s after A
    EXPECT_EQ(attribute(word("x", 100.3, 100.5)), R("none", Attr::unattributed));       // 0.3 s after
    EXPECT_EQ(attribute(word("x", 100, 100)), R("acoustic:A", Attr::direct));           // zero length at the end
    // Equal overlaps: the higher quality wins, then the shorter segment.
    const auto twoLanes = std::vector<DiarizationSpeakerSegment>{seg("B", 300, 400, 0.5), seg("C", 300, 350, 0.7)};
    auto speakerOf = [&](std::vector<DiarizationSpeakerSegment> segments) {
        auto t = ParticipantTranscriptBuilder::build(
            input(SessionRecordingMode::inPerson, {word("x", 310, 311)}, {}, segments));
        return t.turns.back().speakerID->rawValue;
    };
    EXPECT_EQ(speakerOf({seg("B", 300, 400, 0.5), seg("C", 305, 360, 0.7), seg("B", 0, 100)}), "acoustic:C");
    EXPECT_EQ(speakerOf({seg("B", 300, 400, 0.7), seg("C", 305, 360, 0.7), seg("B", 0, 100)}), "acoustic:C");
    (void)twoLanes;
}

TEST(ParticipantTranscriptBuilder, turnsSplitAtGapsAndSpeakers) {
    auto t = ParticipantTranscriptBuilder::build(input(SessionRecordingMode::remote,
                                                       {word("a", 0, 1), word("b", 2.5, 3), word("c", 4.5000001, 5)}, {}, {}));
    ASSERT_EQ(t.turns.size(), 2u);
    EXPECT_EQ(t.turns[0].text, "a b");
    EXPECT_EQ(t.turns[1].text, "c");

    // A three-word replacement whose third word went to another speaker stays three words.
    std::vector<TranscriptWord> words = {word("one", 10, 10.5), word("two", 10.6, 11), word("three", 11.1, 11.5)};
    words[0].vocabularyReplacement = TranscriptWordReplacement{3, transcriptSourceTextDigest(words), "OneTwoThree"};
    auto split = ParticipantTranscriptBuilder::build(
        input(SessionRecordingMode::inPerson, words, {}, {seg("A", 0, 11.05), seg("B", 11.05, 40)}));
    ASSERT_EQ(split.turns.size(), 2u);
    EXPECT_EQ(split.turns[0].text, "one two");
    EXPECT_EQ(split.turns[1].text, "three");
    auto merged = ParticipantTranscriptBuilder::build(input(SessionRecordingMode::inPerson, words, {}, {seg("A", 0, 40)}));
    ASSERT_EQ(merged.turns.size(), 1u);
    EXPECT_EQ(merged.turns[0].text, "OneTwoThree");

    // Rebuilds are identical; a changed word changes only its turn's id; a new
    // warning line changes every later id.
    auto in = input(SessionRecordingMode::remote, {word("a", 0, 1), word("b", 5, 6)}, {word("c", 2, 3)}, {seg("L", 0, 20)});
    const auto first = ParticipantTranscriptBuilder::build(in);
    EXPECT_EQ(ParticipantTranscriptBuilder::build(in), first);
    in.microphoneWords[1].text = "B";
    const auto changed = ParticipantTranscriptBuilder::build(in);
    EXPECT_EQ(changed.turns[0].id, first.turns[0].id);
    EXPECT_EQ(changed.turns[1].id, first.turns[1].id);
    EXPECT_NE(changed.turns[2].id, first.turns[2].id);
    in.transcriptWarnings = {"[w]"};
    const auto warned = ParticipantTranscriptBuilder::build(in);
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(warned.turns[i + 1].id, changed.turns[i].id);
}

TEST(SpeakerRoleApplication, inPersonAssignments) {
    auto three = ParticipantTranscriptBuilder::build(
        input(SessionRecordingMode::inPerson, {}, {}, {seg("A", 2, 30), seg("B", 10, 40), seg("C", 30, 60), seg("P", 0, 1)}));
    InPersonTherapistRoleAssignment a{1, "B", SpeakerRoleAssignmentSource::model, "high", {}};
    const auto applied = ParticipantTranscriptBuilder::applyingRoleAssignment(a, three);
    std::map<std::string, L> labels;
    for (const auto& s : applied.speakers) labels[s.id.rawValue] = s.displayLabel;
    EXPECT_EQ(labels["acoustic:A"], L::speaker1);
    EXPECT_EQ(labels["acoustic:B"], L::therapist);
    EXPECT_EQ(labels["acoustic:C"], L::speaker3);
    EXPECT_EQ(labels["acoustic:P"], L::speaker4);  // the phantom keeps its label
    EXPECT_EQ(applied.speakers[2].roleProvenance, ParticipantRoleProvenanceV1::model);
    EXPECT_EQ(ParticipantTranscriptBuilder::applyingRoleAssignment(a, applied), applied);
    a.therapistSpeakerID = "C";
    const auto replaced = ParticipantTranscriptBuilder::applyingRoleAssignment(a, applied);
    for (const auto& s : replaced.speakers)
        if (s.id.rawValue == "acoustic:B") EXPECT_FALSE(s.role);

    auto refused = [&](const InPersonTherapistRoleAssignment& x, const SessionParticipantTranscriptV1& t) {
        const auto e = thrown<ParticipantTranscriptBuilderError>([&] { ParticipantTranscriptBuilder::applyingRoleAssignment(x, t); });
        return e && e->kind() == BKind::invalidInPersonRoleAssignment;
    };
    EXPECT_TRUE(refused({1, "P", SpeakerRoleAssignmentSource::user, "confirmed", {}}, three));
    EXPECT_TRUE(refused({1, "acoustic:B", SpeakerRoleAssignmentSource::user, "confirmed", {}}, three));
    const auto remote = ParticipantTranscriptBuilder::build(
        input(SessionRecordingMode::remote, {word("a", 0, 1)}, {}, {seg("A", 0, 30), seg("B", 30, 60)}));
    EXPECT_TRUE(refused({1, "A", SpeakerRoleAssignmentSource::user, "confirmed", {}}, remote));
    const auto one = ParticipantTranscriptBuilder::build(input(SessionRecordingMode::inPerson, {}, {}, {seg("A", 0, 30)}));
    EXPECT_TRUE(refused({1, "A", SpeakerRoleAssignmentSource::user, "confirmed", {}}, one));

    // Two speakers: therapist and client.
    const auto two = ParticipantTranscriptBuilder::build(
        input(SessionRecordingMode::inPerson, {}, {}, {seg("A", 0, 30), seg("B", 30, 60), seg("P", 70, 71)}));
    TwoSpeakerRoleAssignment ab{"A", "B", SpeakerRoleAssignmentSource::user, "confirmed", {}, {}};
    const auto roles = ParticipantTranscriptBuilder::applyingTwoSpeakerRoleAssignment(ab, two);
    EXPECT_EQ(roles.speakers[0].role, SessionParticipantRoleV1::therapist);
    EXPECT_EQ(roles.speakers[1].role, SessionParticipantRoleV1::client);
    EXPECT_EQ(roles.speakers[1].displayLabel, L::client);
    EXPECT_EQ(roles.speakers[1].roleProvenance, ParticipantRoleProvenanceV1::user);
    EXPECT_FALSE(roles.speakers[2].role);
    for (const auto& bad : {TwoSpeakerRoleAssignment{"A", "A", SpeakerRoleAssignmentSource::user, "c", {}, {}},
                            TwoSpeakerRoleAssignment{"A", "P", SpeakerRoleAssignmentSource::user, "c", {}, {}}}) {
        const auto e = thrown<ParticipantTranscriptBuilderError>(
            [&] { ParticipantTranscriptBuilder::applyingTwoSpeakerRoleAssignment(bad, two); });
        EXPECT_TRUE(e && e->kind() == BKind::invalidInPersonRoleAssignment);
    }
}

TEST(ParticipantTranscriptProjections, segmentsTurnsUtterancesAndPlainText) {
    SessionDiarizationFinalResult result;
    SessionDiarizationLane first;
    first.laneID = "L1";
    first.segments = {{5, 7, 0.8}, {1, 2, 0.7}};
    SessionDiarizationLane second;
    second.laneID = "L2";
    second.segments = {{3, 4, 0.6}};
    result.lanes = {first, second, SessionDiarizationLane{}};
    const auto segments = ParticipantTranscriptBuilder::diarizationSegments(result);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0], (DiarizationSpeakerSegment{"L1", 5, 7, 0.8}));
    EXPECT_EQ(segments[1], (DiarizationSpeakerSegment{"L1", 1, 2, 0.7}));
    EXPECT_EQ(segments[2].speakerID, "L2");

    const auto remote = ParticipantTranscriptBuilder::build(input(
        SessionRecordingMode::remote, {word("hello", 0, 1)}, {word("hi", 2, 3)}, {seg("B", 2, 30), seg("A", 40, 70)}));
    const auto [turns, lanes] = ParticipantTranscriptBuilder::anonymousSpeakerTurns(remote);
    EXPECT_EQ(lanes, (std::vector<std::string>{"A", "B"}));  // A has no turns and is still listed
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].speakerID, std::optional<std::string>("B"));
    EXPECT_EQ(turns[0].id, remote.turns[1].id.lowercaseString());

    auto withWarnings = remote;
    withWarnings.turns.insert(withWarnings.turns.begin(), {warning(0, "[w1]"), warning(1, "[w2]")});
    for (size_t i = 0; i < withWarnings.turns.size(); ++i) withWarnings.turns[i].orderIndex = static_cast<int64_t>(i);
    const auto utterances = participantTranscriptUtterances(withWarnings);
    ASSERT_EQ(utterances.size(), 2u);
    EXPECT_EQ(utterances[0].orderIndex, 0);
    EXPECT_EQ(utterances[0].speaker, TranscriptSpeaker::therapist);
    EXPECT_EQ(utterances[0].sourceTrack, AudioTrackKind::mic);
    EXPECT_EQ(utterances[1].speaker, TranscriptSpeaker::unattributed);  // a lane without role
    EXPECT_EQ(utterances[1].sourceTrack, AudioTrackKind::system);
    EXPECT_EQ(utterances[1].id, remote.turns[1].id);

    std::vector<TranscriptWord> words = {word("cardio", 0, 0.5), word("myopathy", 0.6, 1)};
    words[0].vocabularyReplacement = TranscriptWordReplacement{2, transcriptSourceTextDigest(words), "cardiomyopathy"};
    EXPECT_EQ(ParticipantTranscriptBuilder::plainWordText({}, {}, words), "cardiomyopathy");
    words[0].vocabularyReplacement->sourceTextDigest = std::string(64, '0');
    EXPECT_EQ(ParticipantTranscriptBuilder::plainWordText({}, {}, words), "cardio myopathy");
    std::vector<TranscriptSegment> segs = {{TranscriptSpeaker::therapist, 0, 1.0, "first", AudioTrackKind::mic},
                                           {TranscriptSpeaker::therapist, 1, 2.0, " second ", AudioTrackKind::mic}};
    EXPECT_EQ(ParticipantTranscriptBuilder::plainWordText(segs, {}, std::nullopt), "first  second");
    EXPECT_THROW(ParticipantTranscriptBuilder::plainWordText({}, {}, std::vector<TranscriptWord>{word(" ", 0, 1)}),
                 ParticipantTranscriptBuilderError);
}

}  // namespace
}  // namespace velnor
