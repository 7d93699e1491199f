#include <gtest/gtest.h>

#include <functional>

#include "platform/coding/errors.h"
#include "platform/crypto/sha256.h"
#include "speech/attribution/attribution_records.h"
#include "speech/attribution/checkpoint_validator.h"
#include "tests/speech/attribution/fixtures.h"

namespace velnor {
namespace {

using namespace testing_attribution;
using V = TwoSpeakerRoleConfirmationCheckpointValidator;
using OK = V::Outcome::Kind;
using CK = V::CoreFailureKind;

PersistedSessionTranscription transcription(int64_t schema = 0) {
    PersistedSessionTranscription t;
    t.schemaVersion = schema;
    t.microphone.segments = {{TranscriptSpeaker::therapist, 0.0, 1.5, "How are you/today?", AudioTrackKind::mic}};
    t.microphone.tokens = {{1, "\u2581How", 0.0, 0.5, 0.5, 0.9, std::nullopt}};
    t.microphone.timedWords = std::vector<TranscriptWord>{{"How", 0.0, 0.5, 0.9, std::nullopt}};
    t.system.segments = {{TranscriptSpeaker::client, 2.0, 3.0, "Fine.", AudioTrackKind::system}};
    t.transcriptWarnings = {"[warning]"};
    return t;
}

TranscriptionTrackCheckpoint track(int64_t segment, AudioTrackKind kind, std::string path) {
    TranscriptionTrackCheckpoint t;
    t.descriptor.segmentIndex = segment;
    t.descriptor.sourceTrack = kind;
    t.descriptor.speaker = kind == AudioTrackKind::mic ? TranscriptSpeaker::therapist : TranscriptSpeaker::client;
    t.descriptor.sourceAudioPath = std::move(path);
    t.descriptor.sourceFileIdentity = "file-" + std::to_string(segment);
    t.descriptor.sourceSampleRateHz = 48000;
    return t;
}

TranscriptionRunCheckpoint checkpoint() {
    TranscriptionRunCheckpoint c;
    c.sessionID = kSession;
    c.runID = uuid("11111111-2222-4333-8444-555555555555");
    c.recordingMode = SessionRecordingMode::remote;
    c.profile = TranscriptionPipelineProfile::system();
    c.tracks = {track(0, AudioTrackKind::system, "segment-0/system.caf"), track(0, AudioTrackKind::mic, "segment-0/microphone.caf")};
    return c;
}

// A linked (schema 1) working transcription and its stored bytes.
PersistedSessionTranscription linkedTranscription() {
    auto t = transcription(1);
    t.asrSourceIdentity = AttributionASRSourceIdentity::fromCheckpoint(kSession, checkpoint(), t);
    return t;
}

PersistedDiarizationResult diarization(int64_t schema, std::optional<AttributionASRSourceIdentity> identity = std::nullopt) {
    PersistedDiarizationResult d;
    d.schemaVersion = schema;
    d.modelVersion = "nemotron3-v1";
    d.segments = {{"A", 0, 5, 0.9}, {"B", 5, 9, 0.8}};
    d.turns = {{"t1", std::string("A"), 0, 5, "Hello there"}, {"t2", std::string("B"), 5, 9, "Hi"}};
    d.assignmentCoverage = 1;
    d.asrSourceIdentity = std::move(identity);
    return d;
}

TEST(AttributionRecords, workingTranscriptionJSON) {
    auto stored = PersistedSessionTranscription::decode(
        R"({"microphone":{"segments":[],"tokens":[]},"system":{"segments":[],"tokens":[],"timedWords":[]},"transcriptWarnings":[]})");
    EXPECT_EQ(stored.schemaVersion, 0);
    EXPECT_FALSE(stored.microphone.timedWords);
    EXPECT_EQ(stored.system.timedWords, std::vector<TranscriptWord>{});
    const auto again = stored.encoded();
    EXPECT_NE(again.find("\"schemaVersion\":0"), std::string::npos);
    EXPECT_EQ(again.find("asrSourceIdentity"), std::string::npos);
    EXPECT_NE(again.find("\"microphone\":{\"segments\":[],\"tokens\":[]}"), std::string::npos);
    EXPECT_NE(again.find("\"timedWords\":[]"), std::string::npos);
    EXPECT_EQ(PersistedSessionTranscription::decode(R"({"schemaVersion":null,"microphone":{"segments":[],"tokens":[]},"system":{"segments":[],"tokens":[]},"transcriptWarnings":[]})").schemaVersion, 0);
    EXPECT_THROW(PersistedSessionTranscription::decode(R"({"microphone":{"segments":[]},"system":{"segments":[],"tokens":[]},"transcriptWarnings":[]})"),
                 platform::coding::DecodingError);
    const auto linked = linkedTranscription();
    EXPECT_EQ(PersistedSessionTranscription::decode(linked.encoded()), linked);
}

TEST(AttributionRecords, digestsAreGoldenAndStable) {
    const auto t = linkedTranscription();
    const auto& id = *t.asrSourceIdentity;
    auto d = diarization(1, id);
    d.roleAssignment = TwoSpeakerRoleAssignment{"A", "B", SpeakerRoleAssignmentSource::model, "high", {"t1"}, {}};
    const std::string digests = "content " + t.transcriptionContentDigest() + "\nrecord " + t.contentDigest() +
                                "\nmanifest " + id.recordingManifestDigest + "\nprofile " + id.profileDigest +
                                "\ndiarization " + d.contentDigest() + "\nlegacy " + d.legacyPayloadDigest() + "\n";
    EXPECT_EQ(digests, golden("digests.txt", digests));
    EXPECT_EQ(t.transcriptionContentDigest().rfind("asr-content-v1:", 0), 0u);
    EXPECT_EQ(t.transcriptionContentDigest().size(), std::string("asr-content-v1:").size() + 64);

    // Only the schema version or identity changed: the content digest stays, the record digest moves.
    auto other = t;
    other.schemaVersion = 0;
    other.asrSourceIdentity.reset();
    EXPECT_EQ(other.transcriptionContentDigest(), t.transcriptionContentDigest());
    EXPECT_NE(other.contentDigest(), t.contentDigest());

    // Track order does not matter; mic sorts before system in one segment.
    auto reordered = checkpoint();
    std::reverse(reordered.tracks.begin(), reordered.tracks.end());
    EXPECT_EQ(AttributionASRSourceIdentity::fromCheckpoint(kSession, reordered, t), id);

    // The hashed manifest is the sorted-keys JSON with "/" escaped.
    const auto c = checkpoint();
    const std::string profile = c.profile.fingerprint();
    auto descriptor = [](const TranscriptionTrackCheckpoint& x, const char* kind, const char* speaker) {
        return std::string("{\"micEnergyPolicy\":\"enabled\",\"segmentIndex\":0,\"sourceAudioPath\":\"segment-0\\/") +
               (std::string(kind) == "mic" ? "microphone" : "system") + ".caf\",\"sourceFileIdentity\":\"" +
               x.descriptor.sourceFileIdentity + "\",\"sourceSampleRateHz\":48000,\"sourceTrack\":\"" + kind +
               "\",\"speaker\":\"" + speaker + "\"}";
    };
    const std::string manifest = "{\"profileDigest\":\"" + profile + "\",\"profileID\":\"" + c.profile.id +
                                 "\",\"recordingMode\":\"remote\",\"runID\":\"11111111-2222-4333-8444-555555555555\","
                                 "\"sessionID\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\",\"tracks\":[" +
                                 descriptor(c.tracks[1], "mic", "therapist") + "," +
                                 descriptor(c.tracks[0], "system", "client") + "]}";
    EXPECT_EQ(id.recordingManifestDigest, "asr-recording-manifest-v1:" + platform::crypto::sha256Hex(manifest));

    EXPECT_THROW(AttributionASRSourceIdentity::fromCheckpoint(uuid("00000000-0000-4000-8000-000000000000"), c, t),
                 AttributionASRSourceIdentity::IdentityError);
    auto nan = t;
    nan.microphone.segments[0].startTimeSeconds = std::nan("");
    EXPECT_THROW(nan.transcriptionContentDigest(), platform::coding::EncodingError);
    EXPECT_THROW(AttributionASRSourceIdentity::fromCheckpoint(kSession, c, nan), platform::coding::EncodingError);
}

TEST(AttributionRecords, roleRecords) {
    try {
        InPersonTherapistRoleAssignment::decode(R"({"schemaVersion":2,"therapistSpeakerID":"A","source":"user","confidence":"confirmed","evidenceTurnIDs":[]})");
        ADD_FAILURE();
    } catch (const platform::coding::DecodingError& e) {
        EXPECT_EQ(e.kind(), platform::coding::DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.detail(), "Unsupported in-person therapist-role assignment version.");
    }
    try {
        InPersonTherapistRoleAssignment::decode(R"({"therapistSpeakerID":"A","source":"user","confidence":"confirmed","evidenceTurnIDs":[]})");
        ADD_FAILURE();
    } catch (const platform::coding::DecodingError& e) {
        EXPECT_EQ(e.kind(), platform::coding::DecodingError::Kind::keyNotFound);
    }
    const auto two = TwoSpeakerRoleAssignment::decode(
        R"({"therapistSpeakerID":"A","clientSpeakerID":"B","source":"model","confidence":"high","evidenceTurnIDs":["t1"]})");
    EXPECT_TRUE(two.reconciliationCorrections.empty());
    EXPECT_EQ(two.encoded(),
              R"({"clientSpeakerID":"B","confidence":"high","evidenceTurnIDs":["t1"],"reconciliationCorrections":[],"source":"model","therapistSpeakerID":"A"})");
    EXPECT_THROW(TwoSpeakerRoleAssignment::decode(R"({"therapistSpeakerID":"A","clientSpeakerID":"B","source":"model","confidence":"high","evidenceTurnIDs":[],"reconciliationCorrections":3})"),
                 platform::coding::DecodingError);
    TwoSpeakerRoleClassificationResult none;
    none.confidence = "low";
    const auto encoded = none.encoded();
    EXPECT_EQ(encoded.find("therapistSpeakerID"), std::string::npos);
    EXPECT_EQ(encoded.find("clientSpeakerID"), std::string::npos);
    EXPECT_EQ(TwoSpeakerRoleClassificationResult::decode(encoded), none);
    EXPECT_THROW(TwoSpeakerRoleClassificationResult::decode(R"({"decision":"maybe","confidence":"low","evidenceTurnIDs":[]})"),
                 platform::coding::DecodingError);

    InPersonTherapistRoleClassificationRequest request;
    request.sessionID = kSession;
    auto withSpeakers = [&](std::vector<std::string> ids) {
        auto r = request;
        for (const auto& id : ids) r.speakers.push_back({id, 0, 1, 1});
        return r.hasClassifiableSpeakers();
    };
    EXPECT_FALSE(withSpeakers({"A"}));
    EXPECT_FALSE(withSpeakers({"A", "B", "A"}));
    EXPECT_FALSE(withSpeakers({"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_TRUE(withSpeakers({"A", "B"}));
    EXPECT_TRUE(withSpeakers({"1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST(AttributionRecords, persistedDiarizationResult) {
    const std::string stored =
        R"({"modelVersion":" spaced ","segments":[{"speakerID":"A","startTimeSeconds":0,"endTimeSeconds":1,"qualityScore":0.5}],)"
        R"("words":[{"word":{"text":"hi","startTimeSeconds":0,"endTimeSeconds":1,"confidence":1}}],"turns":[],"assignmentCoverage":1})";
    const auto d = PersistedDiarizationResult::decode(stored);
    EXPECT_EQ(d.schemaVersion, 0);
    EXPECT_FALSE(d.modelID || d.modelProfileID || d.asrSourceIdentity || d.roleAssignment || d.words[0].speakerID);
    const auto ids = d.acceptableVersionIDs();
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids.count(d.contentDigest()) && ids.count(d.legacyPayloadDigest()));
    EXPECT_EQ(d.contentDigest().rfind(" spaced :", 0), 0u);
    const std::string reordered =
        R"({ "assignmentCoverage" : 1, "turns":[], "words":[{"word":{"confidence":1,"endTimeSeconds":1,"startTimeSeconds":0,"text":"hi"}}],)"
        R"("segments":[{"qualityScore":0.5,"endTimeSeconds":1,"startTimeSeconds":0,"speakerID":"A"}], "modelVersion":" spaced " })";
    EXPECT_EQ(PersistedDiarizationResult::decode(reordered).acceptableVersionIDs(), ids);
    auto linked = d;
    linked.schemaVersion = 1;
    EXPECT_EQ(linked.acceptableVersionIDs(), std::set<std::string>{linked.contentDigest()});
    const auto encoded = diarization(0).encoded();
    EXPECT_EQ(encoded.find("roleAssignment"), std::string::npos);
    EXPECT_EQ(encoded.find("asrSourceIdentity"), std::string::npos);
    EXPECT_THROW(PersistedDiarizationResult::decode(R"({"modelVersion":"m","segments":[],"turns":[],"assignmentCoverage":1})"),
                 platform::coding::DecodingError);
    EXPECT_THROW(PersistedDiarizationResult::decode(R"({"modelVersion":"m","segments":[],"words":[],"turns":[{"id":"t","endTimeSeconds":1,"text":"x"}],"assignmentCoverage":1})"),
                 platform::coding::DecodingError);
}

TEST(AttributionRecords, workingTranscriptionRecoveryCheck) {
    const auto legacy = transcription(0);
    EXPECT_EQ(PersistedSessionTranscription::recoverableWorkingTranscription(legacy.encoded(), kSession, std::nullopt), legacy);
    EXPECT_FALSE(PersistedSessionTranscription::recoverableWorkingTranscription(std::nullopt, kSession, checkpoint()));
    const auto linked = linkedTranscription();
    EXPECT_EQ(PersistedSessionTranscription::recoverableWorkingTranscription(linked.encoded(), kSession, checkpoint()), linked);
    EXPECT_FALSE(PersistedSessionTranscription::recoverableWorkingTranscription(linked.encoded(), kSession, std::nullopt));
    auto newer = checkpoint();
    newer.schemaVersion = 1;
    EXPECT_FALSE(PersistedSessionTranscription::recoverableWorkingTranscription(linked.encoded(), kSession, newer));
    auto grown = checkpoint();
    grown.tracks.push_back(track(1, AudioTrackKind::mic, "segment-1/microphone.caf"));
    EXPECT_FALSE(PersistedSessionTranscription::recoverableWorkingTranscription(linked.encoded(), kSession, grown));
    auto foreign = checkpoint();
    foreign.sessionID = uuid("00000000-0000-4000-8000-000000000009");
    EXPECT_FALSE(PersistedSessionTranscription::recoverableWorkingTranscription(linked.encoded(), kSession, foreign));
}

struct CheckpointCase {
    const char* name;
    std::optional<std::string> working;
    std::optional<std::string> versionID;
    std::optional<std::string> diarization;
    std::optional<std::string> assignment;
    std::optional<AttributionASRSourceIdentity> expected;
    std::set<int64_t> counts;
    OK kind;
    std::optional<CK> core;
    bool recoverable;
    std::optional<V::AssignmentFailure> assignmentFailure = std::nullopt;
};

TEST(CheckpointValidator, outcomesInCheckOrder) {
    const auto T0 = transcription(0);
    const auto T1 = linkedTranscription();
    const auto id = *T1.asrSourceIdentity;
    const auto D0 = diarization(0);
    const auto D1 = diarization(1, id);
    auto with = [](PersistedDiarizationResult d, const std::function<void(PersistedDiarizationResult&)>& change) {
        change(d);
        return d;
    };
    auto legacyID = [](const PersistedDiarizationResult& d) { return d.legacyPayloadDigest(); };
    const std::set<int64_t> two{2};
    const std::set<int64_t> many{2, 3, 4, 5, 6, 7, 8};
    auto withTwo = with(D0, [](auto& d) { d.roleAssignment = TwoSpeakerRoleAssignment{"A", "B", SpeakerRoleAssignmentSource::model, "high", {}, {}}; });
    auto badTiming = with(D0, [](auto& d) { d.segments[0].endTimeSeconds = d.segments[0].startTimeSeconds; });
    auto threeSpeakers = with(D0, [](auto& d) { d.segments.push_back({"C", 9, 10, 0.5}); d.turns.push_back({"t3", std::string("C"), 9, 10, "x"}); });
    auto blankTurns = with(D0, [](auto& d) { d.turns[1].text = "  "; });
    auto orphanWord = with(D0, [](auto& d) { d.words.push_back({{"w", 0, 1, 0.5, std::nullopt}, std::string("Z")}); });
    auto spacedTurnID = with(D0, [](auto& d) { d.turns[1].id = "  "; });
    auto sameTurnID = with(D0, [](auto& d) { d.turns[1].id = "t1"; });
    auto spacedSpeaker = with(D0, [](auto& d) { d.segments[0].speakerID = " A"; });
    auto blankModel = with(D0, [](auto& d) { d.modelVersion = "  "; });
    auto v2 = with(D0, [](auto& d) { d.schemaVersion = 2; });
    auto noSegments = with(D0, [](auto& d) { d.segments.clear(); d.turns.clear(); });
    auto turnEqual = with(D0, [](auto& d) { d.turns[0].endTimeSeconds = d.turns[0].startTimeSeconds; });
    auto T2 = T0;
    T2.schemaVersion = 2;
    auto noMic = T0;
    noMic.microphone = {};
    auto otherIdentity = id;
    otherIdentity.runID = uuid("99999999-2222-4333-8444-555555555555");
    const InPersonTherapistRoleAssignment inPerson{1, "B", SpeakerRoleAssignmentSource::user, "confirmed", {}};

    const std::vector<CheckpointCase> cases = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, two, OK::coreInvalid, CK::missingWorkingTranscription, false},
        {"not JSON", "{", std::nullopt, std::nullopt, std::nullopt, std::nullopt, two, OK::coreInvalid, CK::malformedWorkingTranscription, false},
        {"transcription v2", T2.encoded(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, two, OK::unsupportedVersion, std::nullopt, false},
        {"no microphone text", noMic.encoded(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, two, OK::coreInvalid, CK::noUsableMicrophoneTranscription, false},
        {"no diarization", T0.encoded(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, two, OK::coreInvalid, CK::missingDiarization, true},
        {"diarization not JSON", T0.encoded(), "x", "[", std::nullopt, std::nullopt, two, OK::coreInvalid, CK::malformedDiarization, true},
        {"diarization v2", T0.encoded(), v2.contentDigest(), v2.encoded(), std::nullopt, std::nullopt, two, OK::unsupportedVersion, std::nullopt, true},
        {"blank model version", T0.encoded(), blankModel.contentDigest(), blankModel.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidDiarizationModelVersion, true},
        {"no version id", T0.encoded(), std::string(), D0.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::missingDiarizationVersion, true},
        {"space version id", T0.encoded(), std::string(" "), D0.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::diarizationFingerprintMismatch, true},
        {"spaced speaker", T0.encoded(), spacedSpeaker.contentDigest(), spacedSpeaker.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidSpeakerID, true},
        {"no segments", T0.encoded(), noSegments.contentDigest(), noSegments.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidSpeakerCardinality, true},
        {"three for two", T0.encoded(), threeSpeakers.contentDigest(), threeSpeakers.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidSpeakerCardinality, true},
        {"three of many", T0.encoded(), threeSpeakers.contentDigest(), threeSpeakers.encoded(), std::nullopt, std::nullopt, many, OK::valid, std::nullopt, false},
        {"zero-length segment", T0.encoded(), badTiming.contentDigest(), badTiming.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidDiarizationTiming, true},
        {"zero-length turn", T0.encoded(), turnEqual.contentDigest(), turnEqual.encoded(), std::nullopt, std::nullopt, two, OK::valid, std::nullopt, false},
        {"blank turns", T0.encoded(), blankTurns.contentDigest(), blankTurns.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidSpeakerEvidence, true},
        {"word of an unknown speaker", T0.encoded(), orphanWord.contentDigest(), orphanWord.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidSpeakerEvidence, true},
        {"blank turn id", T0.encoded(), spacedTurnID.contentDigest(), spacedTurnID.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidSpeakerEvidence, true},
        {"repeated turn id", T0.encoded(), sameTurnID.contentDigest(), sameTurnID.encoded(), std::nullopt, std::nullopt, two, OK::coreInvalid, CK::invalidSpeakerEvidence, true},
        {"legacy by legacy id", T0.encoded(), legacyID(D0), D0.encoded(), std::nullopt, id, two, OK::valid, std::nullopt, false},
        {"legacy by whole id", T0.encoded(), D0.contentDigest(), D0.encoded(), std::nullopt, std::nullopt, two, OK::valid, std::nullopt, false},
        {"linked", T1.encoded(), D1.contentDigest(), D1.encoded(), std::nullopt, id, two, OK::valid, std::nullopt, false},
        {"linked by legacy id", T1.encoded(), legacyID(D1), D1.encoded(), std::nullopt, id, two, OK::coreInvalid, CK::diarizationFingerprintMismatch, true},
        {"v1 with v0", T1.encoded(), D0.contentDigest(), D0.encoded(), std::nullopt, std::nullopt, two, OK::sourceIdentityMismatch, std::nullopt, true},
        {"another run expected", T1.encoded(), D1.contentDigest(), D1.encoded(), std::nullopt, otherIdentity, two, OK::sourceIdentityMismatch, std::nullopt, false},
        {"in person while embedded", T0.encoded(), withTwo.contentDigest(), withTwo.encoded(), inPerson.encoded(), std::nullopt, two, OK::assignmentInvalid, std::nullopt, false, V::AssignmentFailure::conflictsWithEmbeddedAssignment},
        {"assignment not JSON", T0.encoded(), withTwo.contentDigest(), withTwo.encoded(), std::string("nope"), std::nullopt, two, OK::assignmentInvalid, std::nullopt, false, V::AssignmentFailure::malformed},
        {"same speaker twice", T0.encoded(), D0.contentDigest(), D0.encoded(), TwoSpeakerRoleAssignment{"A", "A", SpeakerRoleAssignmentSource::model, "high", {}, {}}.encoded(), std::nullopt, two, OK::assignmentInvalid, std::nullopt, false, V::AssignmentFailure::speakerMismatch},
        {"in person unknown speaker", T0.encoded(), D0.contentDigest(), D0.encoded(), InPersonTherapistRoleAssignment{1, "Q", SpeakerRoleAssignmentSource::user, "confirmed", {}}.encoded(), std::nullopt, two, OK::assignmentInvalid, std::nullopt, false, V::AssignmentFailure::speakerMismatch},
        {"in person", T0.encoded(), D0.contentDigest(), D0.encoded(), inPerson.encoded(), std::nullopt, two, OK::valid, std::nullopt, false},
        {"embedded", T0.encoded(), withTwo.contentDigest(), withTwo.encoded(), std::nullopt, std::nullopt, two, OK::valid, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto o = V::validate(c.working, c.versionID, c.diarization, c.assignment, c.expected, kSession, c.counts);
        EXPECT_EQ(o.kind, c.kind) << c.name;
        if (c.core) {
            ASSERT_TRUE(o.coreFailure) << c.name;
            EXPECT_EQ(o.coreFailure->kind, *c.core) << c.name;
        }
        EXPECT_EQ(o.recoverableTranscription.has_value(), c.recoverable) << c.name;
        if (c.assignmentFailure) EXPECT_EQ(o.assignmentFailure, c.assignmentFailure) << c.name;
    }

    // Details the table does not show.
    auto o = V::validate(T2.encoded(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, kSession, two);
    EXPECT_EQ(o.component, V::Component::workingTranscription);
    EXPECT_EQ(o.version, 2);
    o = V::validate(T0.encoded(), threeSpeakers.contentDigest(), threeSpeakers.encoded(), std::nullopt, std::nullopt, kSession, two);
    EXPECT_EQ(o.coreFailure->actual, 3);
    o = V::validate(T0.encoded(), legacyID(D0), D0.encoded(), std::nullopt, id, kSession, two);
    EXPECT_EQ(o.checkpoint->persistenceFormat, V::PersistenceFormat::legacyUnlinked);
    EXPECT_EQ(o.checkpoint->speakerIDs, (std::vector<std::string>{"A", "B"}));
    o = V::validate(T0.encoded(), withTwo.contentDigest(), withTwo.encoded(), std::nullopt, std::nullopt, kSession, two);
    EXPECT_EQ(o.checkpoint->assignment, withTwo.roleAssignment);
    EXPECT_EQ(o.checkpoint->therapistRoleAssignment,
              (InPersonTherapistRoleAssignment{1, "A", SpeakerRoleAssignmentSource::model, "high", {}}));
    o = V::validate(T0.encoded(), withTwo.contentDigest(), withTwo.encoded(), inPerson.encoded(), std::nullopt, kSession, two);
    EXPECT_FALSE(o.checkpoint->assignment || o.checkpoint->therapistRoleAssignment);
    o = V::validate(T0.encoded(), withTwo.contentDigest(), withTwo.encoded(), std::string("nope"), std::nullopt, kSession, two);
    EXPECT_EQ(o.checkpoint->assignment, withTwo.roleAssignment);
    o = V::validate(T1.encoded(), D1.contentDigest(), D1.encoded(), std::nullopt, std::nullopt, kSession, two);
    EXPECT_EQ(o.checkpoint->persistenceFormat, V::PersistenceFormat::versionedLinked);
}

}  // namespace
}  // namespace velnor
