#include "speech/attribution/checkpoint_validator.h"

#include <algorithm>

#include "model/documents/text.h"
#include "speech/attribution/unicode_text.h"

namespace velnor {

namespace {

using V = TwoSpeakerRoleConfirmationCheckpointValidator;
using Outcome = V::Outcome;
using CoreKind = V::CoreFailureKind;
namespace ut = attribution_text;

Outcome core(CoreKind kind, std::optional<PersistedSessionTranscription> recoverable, int64_t actual = 0) {
    Outcome o;
    o.kind = Outcome::Kind::coreInvalid;
    o.coreFailure = V::CoreFailure{kind, actual};
    o.recoverableTranscription = std::move(recoverable);
    return o;
}

Outcome mismatch(std::optional<PersistedSessionTranscription> recoverable) {
    Outcome o;
    o.kind = Outcome::Kind::sourceIdentityMismatch;
    o.recoverableTranscription = std::move(recoverable);
    return o;
}

Outcome assignmentInvalid(V::ValidatedCheckpoint checkpoint, V::AssignmentFailure reason) {
    Outcome o;
    o.kind = Outcome::Kind::assignmentInvalid;
    o.checkpoint = std::move(checkpoint);
    o.assignmentFailure = reason;
    return o;
}

InPersonTherapistRoleAssignment therapistOf(const TwoSpeakerRoleAssignment& a) {
    return {1, a.therapistSpeakerID, a.source, a.confidence, a.evidenceTurnIDs};
}

bool containsID(const std::vector<std::string>& ids, const std::string& id) {
    return std::any_of(ids.begin(), ids.end(), [&](const auto& x) { return ut::canonicallyEqual(x, id); });
}

}  // namespace

bool hasUsableMicrophoneTranscription(const PersistedSessionTranscription& transcription) {
    for (const auto& s : transcription.microphone.segments)
        if (!text::trimmed(s.text).empty()) return true;
    for (const auto& w : TranscriptWordBuilder::words(transcription.microphone.tokens))
        if (!text::trimmed(w.text).empty()) return true;
    return false;
}

const std::set<int64_t>& V::supportedWorkingTranscriptionSchemaVersions() {
    static const std::set<int64_t> versions{0, 1};
    return versions;
}

const std::set<int64_t>& V::supportedDiarizationSchemaVersions() {
    static const std::set<int64_t> versions{0, 1};
    return versions;
}

V::WorkingTranscriptionOutcome V::evaluateWorkingTranscription(const std::optional<std::string>& data,
                                                               const std::optional<UUID>& expectedSessionID) {
    using K = WorkingTranscriptionOutcome::Kind;
    WorkingTranscriptionOutcome out;
    if (!data) return {K::invalid, std::nullopt, CoreFailure{CoreKind::missingWorkingTranscription}, std::nullopt};
    PersistedSessionTranscription t;
    try {
        t = PersistedSessionTranscription::decode(*data);
    } catch (...) {
        return {K::invalid, std::nullopt, CoreFailure{CoreKind::malformedWorkingTranscription}, std::nullopt};
    }
    if (!supportedWorkingTranscriptionSchemaVersions().count(t.schemaVersion))
        return {K::unsupportedVersion, std::nullopt, std::nullopt, t.schemaVersion};
    if (!hasUsableMicrophoneTranscription(t))
        return {K::invalid, std::nullopt, CoreFailure{CoreKind::noUsableMicrophoneTranscription}, std::nullopt};
    bool linked = false;
    if (t.schemaVersion == 1) {
        const auto& id = t.asrSourceIdentity;
        linked = id.has_value() && (!expectedSessionID || *expectedSessionID == id->sessionID) &&
                 !id->profileID.empty() && !id->profileDigest.empty() && !id->recordingManifestDigest.empty();
        if (linked) {
            try {
                linked = ut::canonicallyEqual(id->transcriptionContentDigest, t.transcriptionContentDigest());
            } catch (...) {
                linked = false;
            }
        }
    } else {
        linked = !t.asrSourceIdentity.has_value();
    }
    if (!linked) return {K::sourceIdentityMismatch, t, std::nullopt, std::nullopt};
    return {K::valid, t, std::nullopt, std::nullopt};
}

Outcome V::validate(const std::optional<std::string>& workingTranscriptionData,
                    const std::optional<std::string>& diarizationVersionID,
                    const std::optional<std::string>& diarizationData,
                    const std::optional<std::string>& roleAssignmentData,
                    const std::optional<AttributionASRSourceIdentity>& expectedSourceIdentity,
                    const std::optional<UUID>& sessionID, const std::set<int64_t>& allowedSpeakerCounts) {
    std::optional<UUID> expected = sessionID;
    if (!expected && expectedSourceIdentity) expected = expectedSourceIdentity->sessionID;

    const auto working = evaluateWorkingTranscription(workingTranscriptionData, expected);
    using WK = WorkingTranscriptionOutcome::Kind;
    if (working.kind == WK::invalid) return core(working.failure->kind, std::nullopt);
    if (working.kind == WK::unsupportedVersion) {
        Outcome o;
        o.kind = Outcome::Kind::unsupportedVersion;
        o.component = Component::workingTranscription;
        o.version = working.version;
        return o;
    }
    if (working.kind == WK::sourceIdentityMismatch) return mismatch(std::nullopt);
    const PersistedSessionTranscription& T = *working.transcription;

    if (!diarizationData) return core(CoreKind::missingDiarization, T);
    PersistedDiarizationResult D;
    try {
        D = PersistedDiarizationResult::decode(*diarizationData);
    } catch (...) {
        return core(CoreKind::malformedDiarization, T);
    }
    if (!supportedDiarizationSchemaVersions().count(D.schemaVersion)) {
        Outcome o;
        o.kind = Outcome::Kind::unsupportedVersion;
        o.component = Component::diarization;
        o.version = D.schemaVersion;
        o.recoverableTranscription = T;
        return o;
    }
    if (text::trimmed(D.modelVersion).empty()) return core(CoreKind::invalidDiarizationModelVersion, T);
    if (!diarizationVersionID || diarizationVersionID->empty()) return core(CoreKind::missingDiarizationVersion, T);
    try {
        const auto ids = D.acceptableVersionIDs();
        if (!std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return ut::canonicallyEqual(id, *diarizationVersionID); }))
            return core(CoreKind::diarizationFingerprintMismatch, T);
    } catch (...) {
        return core(CoreKind::diarizationFingerprintMismatch, T);
    }
    for (const auto& s : D.segments)
        if (!ut::isCanonical(s.speakerID)) return core(CoreKind::invalidSpeakerID, T);
    // Distinct ids under canonical equivalence, in scalar-value order of their composed form.
    std::set<std::string> distinct;
    for (const auto& s : D.segments) distinct.insert(ut::nfc(s.speakerID));
    const std::vector<std::string> speakerIDs(distinct.begin(), distinct.end());
    if (!allowedSpeakerCounts.count(static_cast<int64_t>(speakerIDs.size())))
        return core(CoreKind::invalidSpeakerCardinality, T, static_cast<int64_t>(speakerIDs.size()));
    if (!D.hasValidTiming()) return core(CoreKind::invalidDiarizationTiming, T);

    for (const auto& t : D.turns)
        if (t.speakerID && !distinct.count(ut::nfc(*t.speakerID))) return core(CoreKind::invalidSpeakerEvidence, T);
    for (const auto& w : D.words)
        if (w.speakerID && !distinct.count(ut::nfc(*w.speakerID))) return core(CoreKind::invalidSpeakerEvidence, T);
    std::set<std::string> spoken;
    for (const auto& t : D.turns)
        if (t.speakerID && !ut::isBlank(t.text)) spoken.insert(ut::nfc(*t.speakerID));
    if (spoken != distinct) return core(CoreKind::invalidSpeakerEvidence, T);
    std::set<std::string> turnIDs;
    for (const auto& t : D.turns) {
        if (ut::isBlank(t.id)) return core(CoreKind::invalidSpeakerEvidence, T);
        if (!turnIDs.insert(ut::nfc(t.id)).second) return core(CoreKind::invalidSpeakerEvidence, T);
    }

    PersistenceFormat format;
    if (T.schemaVersion == 1 && D.schemaVersion == 1) {
        if (!T.asrSourceIdentity || !D.asrSourceIdentity || !(*T.asrSourceIdentity == *D.asrSourceIdentity))
            return mismatch(T);
        if (expectedSourceIdentity && !(*expectedSourceIdentity == *T.asrSourceIdentity)) return mismatch(std::nullopt);
        format = PersistenceFormat::versionedLinked;
    } else if (T.schemaVersion == 0 && D.schemaVersion == 0) {
        if (D.asrSourceIdentity) return mismatch(T);
        format = PersistenceFormat::legacyUnlinked;
    } else {
        return mismatch(T);
    }

    ValidatedCheckpoint checkpoint{T, D, speakerIDs, std::nullopt, std::nullopt, format};
    const auto& embedded = D.roleAssignment;
    std::optional<TwoSpeakerRoleAssignment> twoSpeaker = embedded;
    std::optional<InPersonTherapistRoleAssignment> therapist;
    if (roleAssignmentData) {
        std::optional<InPersonTherapistRoleAssignment> inPerson;
        std::optional<TwoSpeakerRoleAssignment> decodedTwo;
        try {
            inPerson = InPersonTherapistRoleAssignment::decode(*roleAssignmentData);
        } catch (...) {
            try {
                decodedTwo = TwoSpeakerRoleAssignment::decode(*roleAssignmentData);
            } catch (...) {
            }
        }
        if (inPerson) {
            if (embedded) return assignmentInvalid(checkpoint, AssignmentFailure::conflictsWithEmbeddedAssignment);
            twoSpeaker.reset();
            therapist = inPerson;
        } else if (decodedTwo) {
            if (embedded && !(*embedded == *decodedTwo))
                return assignmentInvalid(checkpoint, AssignmentFailure::conflictsWithEmbeddedAssignment);
            twoSpeaker = decodedTwo;
        } else {
            auto kept = checkpoint;
            kept.assignment = embedded;
            if (embedded) kept.therapistRoleAssignment = therapistOf(*embedded);
            return assignmentInvalid(kept, AssignmentFailure::malformed);
        }
    }
    if (twoSpeaker) therapist = therapistOf(*twoSpeaker);

    if (twoSpeaker) {
        const bool different = !ut::canonicallyEqual(twoSpeaker->therapistSpeakerID, twoSpeaker->clientSpeakerID);
        const std::set<std::string> named{ut::nfc(twoSpeaker->therapistSpeakerID), ut::nfc(twoSpeaker->clientSpeakerID)};
        if (!different || named != distinct) return assignmentInvalid(checkpoint, AssignmentFailure::speakerMismatch);
    }
    if (therapist && !containsID(speakerIDs, therapist->therapistSpeakerID))
        return assignmentInvalid(checkpoint, AssignmentFailure::speakerMismatch);

    checkpoint.assignment = twoSpeaker;
    checkpoint.therapistRoleAssignment = therapist;
    Outcome o;
    o.kind = Outcome::Kind::valid;
    o.checkpoint = std::move(checkpoint);
    return o;
}

}  // namespace velnor
