#include "speech/attribution/attribution_records.h"

#include <algorithm>
#include <cmath>

#include "model/documents/text.h"
#include "platform/coding/json.h"
#include "platform/crypto/sha256.h"
#include "speech/attribution/checkpoint_validator.h"
#include "speech/attribution/unicode_text.h"

namespace velnor {

namespace {

namespace json = platform::coding::json;
using platform::coding::DecodingError;

// The stored forms, with the keys that read as a default when missing.
struct SessionTranscriptionJSON {
    std::optional<int64_t> schemaVersion;
    PersistedTrackTranscription microphone;
    PersistedTrackTranscription system;
    std::vector<std::string> transcriptWarnings;
    std::optional<AttributionASRSourceIdentity> asrSourceIdentity;
    static constexpr auto fields() {
        using R = SessionTranscriptionJSON;
        using platform::foundation::field;
        return std::make_tuple(field("schemaVersion", &R::schemaVersion), field("microphone", &R::microphone),
                               field("system", &R::system), field("transcriptWarnings", &R::transcriptWarnings),
                               field("asrSourceIdentity", &R::asrSourceIdentity));
    }
};

struct ContentJSON {
    PersistedTrackTranscription microphone;
    PersistedTrackTranscription system;
    std::vector<std::string> transcriptWarnings;
    static constexpr auto fields() {
        using R = ContentJSON;
        using platform::foundation::field;
        return std::make_tuple(field("microphone", &R::microphone), field("system", &R::system),
                               field("transcriptWarnings", &R::transcriptWarnings));
    }
};

struct TwoSpeakerAssignmentJSON {
    std::string therapistSpeakerID;
    std::string clientSpeakerID;
    SpeakerRoleAssignmentSource source{};
    std::string confidence;
    std::vector<std::string> evidenceTurnIDs;
    std::optional<std::vector<SpeakerRoleReconciliationCorrection>> reconciliationCorrections;
    static constexpr auto fields() {
        using R = TwoSpeakerAssignmentJSON;
        using platform::foundation::field;
        return std::make_tuple(field("therapistSpeakerID", &R::therapistSpeakerID),
                               field("clientSpeakerID", &R::clientSpeakerID), field("source", &R::source),
                               field("confidence", &R::confidence), field("evidenceTurnIDs", &R::evidenceTurnIDs),
                               field("reconciliationCorrections", &R::reconciliationCorrections));
    }
    static TwoSpeakerAssignmentJSON of(const TwoSpeakerRoleAssignment& a) {
        return {a.therapistSpeakerID, a.clientSpeakerID, a.source, a.confidence, a.evidenceTurnIDs,
                a.reconciliationCorrections};
    }
    TwoSpeakerRoleAssignment value() const {
        return {therapistSpeakerID, clientSpeakerID, source, confidence, evidenceTurnIDs,
                reconciliationCorrections.value_or(std::vector<SpeakerRoleReconciliationCorrection>{})};
    }
};

struct TwoSpeakerResultJSON {
    RoleClassificationDecision decision{};
    std::optional<std::string> therapistSpeakerID;
    std::optional<std::string> clientSpeakerID;
    std::string confidence;
    std::vector<std::string> evidenceTurnIDs;
    std::optional<std::vector<SpeakerRoleReconciliationCorrection>> reconciliationCorrections;
    std::optional<std::string> model;
    std::optional<std::string> promptVersion;
    std::optional<ReconciliationStatus> reconciliationStatus;
    std::optional<int64_t> reconciliationCompletedWindowCount;
    std::optional<int64_t> reconciliationTotalWindowCount;
    std::optional<int64_t> reconciliationFailedWindowCount;
    static constexpr auto fields() {
        using R = TwoSpeakerResultJSON;
        using platform::foundation::field;
        return std::make_tuple(field("decision", &R::decision), field("therapistSpeakerID", &R::therapistSpeakerID),
                               field("clientSpeakerID", &R::clientSpeakerID), field("confidence", &R::confidence),
                               field("evidenceTurnIDs", &R::evidenceTurnIDs),
                               field("reconciliationCorrections", &R::reconciliationCorrections),
                               field("model", &R::model), field("promptVersion", &R::promptVersion),
                               field("reconciliationStatus", &R::reconciliationStatus),
                               field("reconciliationCompletedWindowCount", &R::reconciliationCompletedWindowCount),
                               field("reconciliationTotalWindowCount", &R::reconciliationTotalWindowCount),
                               field("reconciliationFailedWindowCount", &R::reconciliationFailedWindowCount));
    }
};

struct InPersonAssignmentJSON {
    int64_t schemaVersion = 1;
    std::string therapistSpeakerID;
    SpeakerRoleAssignmentSource source{};
    std::string confidence;
    std::vector<std::string> evidenceTurnIDs;
    static constexpr auto fields() {
        using R = InPersonAssignmentJSON;
        using platform::foundation::field;
        return std::make_tuple(field("schemaVersion", &R::schemaVersion),
                               field("therapistSpeakerID", &R::therapistSpeakerID), field("source", &R::source),
                               field("confidence", &R::confidence), field("evidenceTurnIDs", &R::evidenceTurnIDs));
    }
};

struct DiarizationResultJSON {
    std::optional<int64_t> schemaVersion;
    std::string modelVersion;
    std::optional<std::string> modelID;
    std::optional<std::string> modelProfileID;
    std::vector<DiarizationSpeakerSegment> segments;
    std::vector<DiarizedWord> words;
    std::vector<AnonymousSpeakerTurn> turns;
    double assignmentCoverage = 0;
    std::optional<TwoSpeakerAssignmentJSON> roleAssignment;
    std::optional<AttributionASRSourceIdentity> asrSourceIdentity;
    static constexpr auto fields() {
        using R = DiarizationResultJSON;
        using platform::foundation::field;
        return std::make_tuple(field("schemaVersion", &R::schemaVersion), field("modelVersion", &R::modelVersion),
                               field("modelID", &R::modelID), field("modelProfileID", &R::modelProfileID),
                               field("segments", &R::segments), field("words", &R::words), field("turns", &R::turns),
                               field("assignmentCoverage", &R::assignmentCoverage),
                               field("roleAssignment", &R::roleAssignment),
                               field("asrSourceIdentity", &R::asrSourceIdentity));
    }
    static DiarizationResultJSON of(const PersistedDiarizationResult& r) {
        DiarizationResultJSON j{r.schemaVersion, r.modelVersion, r.modelID, r.modelProfileID, r.segments, r.words,
                                r.turns, r.assignmentCoverage, std::nullopt, r.asrSourceIdentity};
        if (r.roleAssignment) j.roleAssignment = TwoSpeakerAssignmentJSON::of(*r.roleAssignment);
        return j;
    }
};

// The part of a diarization result a legacy version identifier covers.
struct LegacyPayloadJSON {
    std::string modelVersion;
    std::vector<DiarizationSpeakerSegment> segments;
    std::vector<DiarizedWord> words;
    std::vector<AnonymousSpeakerTurn> turns;
    double assignmentCoverage = 0;
    std::optional<TwoSpeakerAssignmentJSON> roleAssignment;
    static constexpr auto fields() {
        using R = LegacyPayloadJSON;
        using platform::foundation::field;
        return std::make_tuple(field("modelVersion", &R::modelVersion), field("segments", &R::segments),
                               field("words", &R::words), field("turns", &R::turns),
                               field("assignmentCoverage", &R::assignmentCoverage),
                               field("roleAssignment", &R::roleAssignment));
    }
};

template <class T>
std::string digestOf(std::string_view domain, const T& value) {
    return attributionDigestOfJSON(domain, json::encode(value, json::Profile::sortedKeys()));
}

json::Value descriptorJSON(const TranscriptionTrackDescriptor& d) {
    json::Value o = json::Value::object();
    o["segmentIndex"] = d.segmentIndex;
    o["sourceTrack"] = rawValue(d.sourceTrack);
    o["speaker"] = rawValue(d.speaker);
    o["sourceAudioPath"] = d.sourceAudioPath;
    o["sourceFileIdentity"] = d.sourceFileIdentity;
    o["sourceSampleRateHz"] = d.sourceSampleRateHz;
    o["micEnergyPolicy"] = rawValue(d.micEnergyPolicy);
    return o;
}

}  // namespace

std::string attributionDigestOfJSON(std::string_view domain, std::string_view sortedKeysJSON) {
    return std::string(domain) + ":" + platform::crypto::sha256Hex(sortedKeysJSON);
}

// ---------------------------------------------------------------- working transcription

std::string PersistedSessionTranscription::transcriptionContentDigest() const {
    return digestOf("asr-content-v1", ContentJSON{microphone, system, transcriptWarnings});
}

std::string PersistedSessionTranscription::contentDigest() const {
    return digestOf("asr-v1",
                    SessionTranscriptionJSON{schemaVersion, microphone, system, transcriptWarnings, asrSourceIdentity});
}

std::string PersistedSessionTranscription::encoded() const {
    return json::encode(SessionTranscriptionJSON{schemaVersion, microphone, system, transcriptWarnings, asrSourceIdentity});
}

PersistedSessionTranscription PersistedSessionTranscription::decode(std::string_view text) {
    auto j = json::decode<SessionTranscriptionJSON>(text);
    return {j.schemaVersion.value_or(0), std::move(j.microphone), std::move(j.system), std::move(j.transcriptWarnings),
            std::move(j.asrSourceIdentity)};
}

AttributionASRSourceIdentity AttributionASRSourceIdentity::fromCheckpoint(const UUID& sessionID,
                                                                          const TranscriptionRunCheckpoint& checkpoint,
                                                                          const PersistedSessionTranscription& transcription) {
    if (checkpoint.sessionID != sessionID) throw IdentityError();
    std::vector<TranscriptionTrackDescriptor> tracks;
    for (const auto& t : checkpoint.tracks) tracks.push_back(t.descriptor);
    std::stable_sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
        if (a.segmentIndex != b.segmentIndex) return a.segmentIndex < b.segmentIndex;
        return rawValue(a.sourceTrack) < rawValue(b.sourceTrack);
    });
    const std::string profileDigest = checkpoint.profile.fingerprint();
    json::Value manifest = json::Value::object();
    manifest["sessionID"] = checkpoint.sessionID.uuidString();
    manifest["runID"] = checkpoint.runID.uuidString();
    manifest["recordingMode"] = rawValue(checkpoint.recordingMode);
    manifest["profileID"] = checkpoint.profile.id;
    manifest["profileDigest"] = profileDigest;
    json::Value list = json::Value::array();
    for (const auto& d : tracks) list.push_back(descriptorJSON(d));
    manifest["tracks"] = std::move(list);
    AttributionASRSourceIdentity identity;
    identity.sessionID = sessionID;
    identity.runID = checkpoint.runID;
    identity.checkpointSchemaVersion = checkpoint.schemaVersion;
    identity.profileID = checkpoint.profile.id;
    identity.profileDigest = profileDigest;
    identity.recordingManifestDigest =
        attributionDigestOfJSON("asr-recording-manifest-v1", json::write(manifest, json::Profile::sortedKeys()));
    identity.transcriptionContentDigest = transcription.transcriptionContentDigest();
    return identity;
}

std::optional<PersistedSessionTranscription> PersistedSessionTranscription::recoverableWorkingTranscription(
    const std::optional<std::string>& data, const UUID& sessionID,
    const std::optional<TranscriptionRunCheckpoint>& checkpoint) {
    using V = TwoSpeakerRoleConfirmationCheckpointValidator;
    const auto outcome = V::evaluateWorkingTranscription(data, sessionID);
    if (outcome.kind != V::WorkingTranscriptionOutcome::Kind::valid) return std::nullopt;
    const auto& transcription = *outcome.transcription;
    if (transcription.schemaVersion != 1) return transcription;
    if (!checkpoint || !transcription.asrSourceIdentity) return std::nullopt;
    try {
        const auto identity = AttributionASRSourceIdentity::fromCheckpoint(sessionID, *checkpoint, transcription);
        if (identity == *transcription.asrSourceIdentity) return transcription;
    } catch (...) {
        // Any failure means the identity cannot be shown to match.
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- roles

std::string TwoSpeakerRoleAssignment::encoded() const {
    return json::encode(TwoSpeakerAssignmentJSON::of(*this), json::Profile::sortedKeys());
}

TwoSpeakerRoleAssignment TwoSpeakerRoleAssignment::decode(std::string_view text) {
    return json::decode<TwoSpeakerAssignmentJSON>(text).value();
}

std::string TwoSpeakerRoleClassificationResult::encoded() const {
    return json::encode(TwoSpeakerResultJSON{decision, therapistSpeakerID, clientSpeakerID, confidence, evidenceTurnIDs,
                                             reconciliationCorrections, model, promptVersion, reconciliationStatus,
                                             reconciliationCompletedWindowCount, reconciliationTotalWindowCount,
                                             reconciliationFailedWindowCount},
                        json::Profile::sortedKeys());
}

TwoSpeakerRoleClassificationResult TwoSpeakerRoleClassificationResult::decode(std::string_view text) {
    auto j = json::decode<TwoSpeakerResultJSON>(text);
    return {j.decision, j.therapistSpeakerID, j.clientSpeakerID, j.confidence, j.evidenceTurnIDs,
            j.reconciliationCorrections.value_or(std::vector<SpeakerRoleReconciliationCorrection>{}), j.model,
            j.promptVersion, j.reconciliationStatus, j.reconciliationCompletedWindowCount,
            j.reconciliationTotalWindowCount, j.reconciliationFailedWindowCount};
}

std::string InPersonTherapistRoleAssignment::encoded() const {
    return json::encode(InPersonAssignmentJSON{schemaVersion, therapistSpeakerID, source, confidence, evidenceTurnIDs},
                        json::Profile::sortedKeys());
}

InPersonTherapistRoleAssignment InPersonTherapistRoleAssignment::decode(std::string_view text) {
    const json::Value j = json::parse(text);
    if (!j.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, "", "expected an object");
    const auto it = j.find("schemaVersion");
    if (it == j.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, "schemaVersion", "no value for key \"schemaVersion\"");
    const auto version = json::fromJSON<int64_t>(*it);
    if (version != 1)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "schemaVersion",
                            "Unsupported in-person therapist-role assignment version.");
    const auto a = json::fromJSON<InPersonAssignmentJSON>(j);
    return {1, a.therapistSpeakerID, a.source, a.confidence, a.evidenceTurnIDs};
}

std::string InPersonTherapistRoleClassificationResult::encoded() const {
    return json::encode(*this, json::Profile::sortedKeys());
}

InPersonTherapistRoleClassificationResult InPersonTherapistRoleClassificationResult::decode(std::string_view text) {
    return json::decode<InPersonTherapistRoleClassificationResult>(text);
}

std::string InPersonTherapistRoleClassificationRequest::encoded() const {
    return json::encode(*this, json::Profile::sortedKeys());
}

InPersonTherapistRoleClassificationRequest InPersonTherapistRoleClassificationRequest::decode(std::string_view text) {
    return json::decode<InPersonTherapistRoleClassificationRequest>(text);
}

bool InPersonTherapistRoleClassificationRequest::hasClassifiableSpeakers() const {
    std::set<std::string> ids;
    for (const auto& s : speakers) ids.insert(attribution_text::nfc(s.speakerID));
    if (ids.size() < 2 || ids.size() > 8) return false;
    return ids.size() == speakers.size();
}

std::string InPersonTherapistRoleClassificationRequest::fingerprint(std::string_view model,
                                                                    std::string_view promptVersion) const {
    const std::string bytes =
        "model=" + std::string(model) + "\nprompt=" + std::string(promptVersion) + "\n" + encoded();
    return platform::crypto::sha256Hex(std::string_view(bytes));
}

// ---------------------------------------------------------------- persisted diarization

std::string PersistedDiarizationResult::encoded() const { return json::encode(DiarizationResultJSON::of(*this)); }

PersistedDiarizationResult PersistedDiarizationResult::decode(std::string_view text) {
    auto j = json::decode<DiarizationResultJSON>(text);
    PersistedDiarizationResult r;
    r.schemaVersion = j.schemaVersion.value_or(0);
    r.modelVersion = std::move(j.modelVersion);
    r.modelID = std::move(j.modelID);
    r.modelProfileID = std::move(j.modelProfileID);
    r.segments = std::move(j.segments);
    r.words = std::move(j.words);
    r.turns = std::move(j.turns);
    r.assignmentCoverage = j.assignmentCoverage;
    if (j.roleAssignment) r.roleAssignment = j.roleAssignment->value();
    r.asrSourceIdentity = std::move(j.asrSourceIdentity);
    return r;
}

std::string PersistedDiarizationResult::contentDigest() const {
    return digestOf(modelVersion, DiarizationResultJSON::of(*this));
}

std::string PersistedDiarizationResult::legacyPayloadDigest() const {
    LegacyPayloadJSON legacy{modelVersion, segments, words, turns, assignmentCoverage, std::nullopt};
    if (roleAssignment) legacy.roleAssignment = TwoSpeakerAssignmentJSON::of(*roleAssignment);
    return digestOf(modelVersion, legacy);
}

std::set<std::string> PersistedDiarizationResult::acceptableVersionIDs() const {
    std::set<std::string> ids{contentDigest()};
    if (schemaVersion == 0) ids.insert(legacyPayloadDigest());
    return ids;
}

bool PersistedDiarizationResult::hasValidTiming() const {
    auto finite = [](double v) { return std::isfinite(v); };
    if (!(assignmentCoverage >= 0 && assignmentCoverage <= 1)) return false;
    for (const auto& s : segments) {
        if (!finite(s.startTimeSeconds) || !finite(s.endTimeSeconds) || !finite(s.qualityScore)) return false;
        if (s.startTimeSeconds < 0 || !(s.startTimeSeconds < s.endTimeSeconds)) return false;
        if (s.qualityScore < 0 || s.qualityScore > 1) return false;
    }
    for (const auto& t : turns) {
        if (!finite(t.startTimeSeconds) || !finite(t.endTimeSeconds)) return false;
        if (t.startTimeSeconds < 0 || t.startTimeSeconds > t.endTimeSeconds) return false;
    }
    for (const auto& w : words) {
        const auto& x = w.word;
        if (!finite(x.startTimeSeconds) || !finite(x.endTimeSeconds) || !finite(x.confidence)) return false;
        if (x.startTimeSeconds < 0 || x.startTimeSeconds > x.endTimeSeconds) return false;
        if (x.confidence < 0 || x.confidence > 1) return false;
    }
    return true;
}

}  // namespace velnor
