#include "speech/diarization/in_person_diarization_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/coding/errors.h"
#include "platform/coding/json.h"
#include "platform/coding/json_writer.h"
#include "platform/foundation/files.h"
#include "speech/diarization/diarization_worker_client_error.h"
#include "speech/diarization/session_diarization.h"

namespace velnor {

namespace {

namespace json = platform::coding::json;
using platform::coding::DecodingError;
using Claim = InPersonDiarizationRecoveryClaim;
using CheckpointError = InPersonDiarizationRetryCheckpointError;

constexpr size_t kMaxCheckpointBytes = 1024 * 1024;

const char* checkpointErrorDescription(CheckpointError::Kind kind) {
    switch (kind) {
        case CheckpointError::Kind::invalidVersion: return "The diarization retry checkpoint version is invalid.";
        case CheckpointError::Kind::sessionMismatch: return "The diarization retry checkpoint belongs to another session.";
        case CheckpointError::Kind::invalidRecoveryClaim: return "The diarization recovery claim is invalid.";
    }
    return "";
}

// ---- strict readers of the file's values

const json::Value& member(const json::Value& object, const char* key, const std::string& path) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodingError(DecodingError::Kind::keyNotFound, path + key, "No value associated with the key.");
    return *it;
}

const json::Value* optionalMember(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const json::Value& objectAt(const json::Value& value, const std::string& path) {
    if (!value.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an object.");
    return value;
}

int64_t integerAt(const json::Value& value, const std::string& path) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an integer.");
}

std::string stringAt(const json::Value& value, const std::string& path) {
    if (!value.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a string.");
    return value.get<std::string>();
}

UUID uuidAt(const json::Value& value, const std::string& path) {
    const auto id = UUID::fromString(stringAt(value, path));
    if (!id) throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

// Whole-second ISO 8601 internet date-time in UTC ("2025-03-01T14:05:09Z").
Date dateAt(const json::Value& value, const std::string& path) {
    const std::string text = stringAt(value, path);
    const auto date = text.size() == 20 && text.back() == 'Z' ? Date::fromISO8601(text) : std::nullopt;
    if (!date) throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Expected date string to be ISO8601-formatted.");
    return *date;
}

InPersonDiarizationRecoveryReason reasonAt(const json::Value& value, const std::string& path) {
    const std::string raw = stringAt(value, path);
    for (auto r : {InPersonDiarizationRecoveryReason::terminationUnconfirmed,
                   InPersonDiarizationRecoveryReason::inferenceAdmissionClosed})
        if (raw == rawValue(r)) return r;
    throw DecodingError(DecodingError::Kind::unknownRawValue, path, "Cannot initialize from invalid String value " + raw);
}

Claim::Disposition dispositionAt(const json::Value& value, const std::string& path) {
    const std::string raw = stringAt(value, path);
    for (auto d : {Claim::Disposition::relaunchRequired, Claim::Disposition::resumeClaimed})
        if (raw == rawValue(d)) return d;
    throw DecodingError(DecodingError::Kind::unknownRawValue, path, "Cannot initialize from invalid String value " + raw);
}

std::string dateText(Date date) { return date.iso8601(); }

}  // namespace

const char* rawValue(InPersonDiarizationRecoveryReason reason) noexcept {
    return reason == InPersonDiarizationRecoveryReason::terminationUnconfirmed ? "termination_unconfirmed"
                                                                              : "inference_admission_closed";
}

const char* rawValue(Claim::Disposition disposition) noexcept {
    return disposition == Claim::Disposition::relaunchRequired ? "relaunch_required" : "resume_claimed";
}

InPersonDiarizationRetryCheckpointError::InPersonDiarizationRetryCheckpointError(Kind kind)
    : Error(checkpointErrorDescription(kind)), kind_(kind) {}

// ------------------------------------------------------------------- claim

void Claim::validate() const {
    bool valid = automaticResumeClaimCount >= 0;
    if (valid && disposition == Disposition::relaunchRequired) valid = !resumeAttemptID && !claimedAt;
    if (valid && disposition == Disposition::resumeClaimed)
        valid = resumeAttemptID && claimedAt && automaticResumeClaimCount >= 1;
    if (!valid) throw CheckpointError(CheckpointError::Kind::invalidRecoveryClaim);
}

void Claim::claimAutomaticResume(const UUID& attemptID, Date now) {
    if (disposition == Disposition::resumeClaimed) throw CheckpointError(CheckpointError::Kind::invalidRecoveryClaim);
    disposition = Disposition::resumeClaimed;
    resumeAttemptID = attemptID;
    automaticResumeClaimCount += 1;
    claimedAt = now;
}

// ---------------------------------------------------------- classification

InPersonDiarizationFailureRoute inPersonDiarizationRecoveryReason(const std::exception_ptr& error) noexcept {
    using Route = InPersonDiarizationFailureRoute;
    const Route propagate{Route::Case::propagate, std::nullopt};
    const Route withoutLabels{Route::Case::completeWithoutSpeakerLabels, std::nullopt};
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SessionDiarizationControllerError& e) {
        return e.kind() == SessionDiarizationControllerError::Kind::resourceRecoveryExhausted ? withoutLabels : propagate;
    } catch (const DiarizationWorkerClientError& e) {
        using Kind = DiarizationWorkerClientError::Kind;
        switch (e.kind()) {
            case Kind::terminationUnconfirmed:
            case Kind::recoveryRequired:
                return {Route::Case::relaunch, InPersonDiarizationRecoveryReason::terminationUnconfirmed};
            case Kind::inferenceAdmissionClosed:
                return {Route::Case::relaunch, InPersonDiarizationRecoveryReason::inferenceAdmissionClosed};
            case Kind::workerFailure:
                switch (e.failure()->code) {
                    case DiarizationWorkerFailureCode::modelUnavailable:
                    case DiarizationWorkerFailureCode::modelLoadFailed:
                    case DiarizationWorkerFailureCode::processingFailed:
                    case DiarizationWorkerFailureCode::hardDeadlineExceeded:
                    case DiarizationWorkerFailureCode::noProgressDeadlineExceeded:
                    case DiarizationWorkerFailureCode::insufficientTemporaryStorage: return withoutLabels;
                    default: return propagate;
                }
            default: return propagate;
        }
    } catch (...) {
    }
    return propagate;
}

// --------------------------------------------------------------- checkpoint

InPersonDiarizationRetryCheckpoint InPersonDiarizationRetryCheckpoint::fresh(const UUID& sessionID, Date now) {
    InPersonDiarizationRetryCheckpoint checkpoint;
    checkpoint.sessionID = sessionID;
    checkpoint.updatedAt = now;
    return checkpoint;
}

InPersonDiarizationRetryCheckpointStore::InPersonDiarizationRetryCheckpointStore(
    std::filesystem::path directory, std::shared_ptr<platform::foundation::Clock> clock)
    : directory_(std::move(directory)),
      clock_(clock ? std::move(clock) : platform::foundation::SystemClock::shared()) {}

std::string InPersonDiarizationRetryCheckpointStore::encode(const InPersonDiarizationRetryCheckpoint& c) {
    json::Value object = json::Value::object();
    json::Value budget = json::Value::object();
    budget["completedRetryCount"] = c.pressureRetryBudget.completedRetryCount;
    object["pressureRetryBudget"] = std::move(budget);
    if (c.recoveryClaim) {
        const Claim& claim = *c.recoveryClaim;
        json::Value value = json::Value::object();
        value["automaticResumeClaimCount"] = claim.automaticResumeClaimCount;
        if (claim.claimedAt) value["claimedAt"] = dateText(*claim.claimedAt);
        value["disposition"] = rawValue(claim.disposition);
        value["markerID"] = claim.markerID.uuidString();
        value["reason"] = rawValue(claim.reason);
        value["requiredAt"] = dateText(claim.requiredAt);
        if (claim.resumeAttemptID) value["resumeAttemptID"] = claim.resumeAttemptID->uuidString();
        object["recoveryClaim"] = std::move(value);
    }
    object["sessionID"] = c.sessionID.uuidString();
    object["updatedAt"] = dateText(c.updatedAt);
    object["version"] = c.version;
    return json::write(object, json::Profile::sortedKeys());
}

InPersonDiarizationRetryCheckpoint InPersonDiarizationRetryCheckpointStore::decode(std::string_view bytes) {
    const json::Value root = json::parse(bytes);
    const json::Value& object = objectAt(root, "");
    InPersonDiarizationRetryCheckpoint c;
    c.version = integerAt(member(object, "version", ""), "version");
    c.sessionID = uuidAt(member(object, "sessionID", ""), "sessionID");

    const json::Value& budget = objectAt(member(object, "pressureRetryBudget", ""), "pressureRetryBudget");
    const int64_t count = integerAt(member(budget, "completedRetryCount", "pressureRetryBudget."),
                                    "pressureRetryBudget.completedRetryCount");
    if (count < 0 || count > InPersonDiarizationAdmissionPolicy::RetryBudget::kMaximumCompletedRetries)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "pressureRetryBudget.completedRetryCount",
                            "Legacy diarization pressure retry count must be between 0 and 3.");
    c.pressureRetryBudget.completedRetryCount = count;

    if (const json::Value* value = optionalMember(object, "recoveryClaim")) {
        const std::string p = "recoveryClaim.";
        const json::Value& claimObject = objectAt(*value, "recoveryClaim");
        Claim claim;
        claim.markerID = uuidAt(member(claimObject, "markerID", p), p + "markerID");
        claim.reason = reasonAt(member(claimObject, "reason", p), p + "reason");
        claim.disposition = dispositionAt(member(claimObject, "disposition", p), p + "disposition");
        if (const json::Value* v = optionalMember(claimObject, "resumeAttemptID"))
            claim.resumeAttemptID = uuidAt(*v, p + "resumeAttemptID");
        claim.automaticResumeClaimCount =
            integerAt(member(claimObject, "automaticResumeClaimCount", p), p + "automaticResumeClaimCount");
        claim.requiredAt = dateAt(member(claimObject, "requiredAt", p), p + "requiredAt");
        if (const json::Value* v = optionalMember(claimObject, "claimedAt")) claim.claimedAt = dateAt(*v, p + "claimedAt");
        c.recoveryClaim = claim;
    }
    c.updatedAt = dateAt(member(object, "updatedAt", ""), "updatedAt");
    return c;
}

InPersonDiarizationRetryCheckpoint InPersonDiarizationRetryCheckpointStore::load(const UUID& sessionID) const {
    std::error_code ec;
    if (std::filesystem::symlink_status(path(), ec).type() == std::filesystem::file_type::not_found)
        return InPersonDiarizationRetryCheckpoint::fresh(sessionID, clock_->now());

    const auto bytes = platform::foundation::readFile(path().string(), kMaxCheckpointBytes);
    InPersonDiarizationRetryCheckpoint c =
        decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (c.version != 1 && c.version != 2) throw CheckpointError(CheckpointError::Kind::invalidVersion);
    if (c.sessionID != sessionID) throw CheckpointError(CheckpointError::Kind::sessionMismatch);
    if (c.recoveryClaim) c.recoveryClaim->validate();
    if (c.version == 2) return c;

    // Version 1 has the same form; it is rewritten as version 2 with its date kept.
    c.version = 2;
    save(c);
    return c;
}

void InPersonDiarizationRetryCheckpointStore::save(const InPersonDiarizationRetryCheckpoint& c) const {
    if (c.version != InPersonDiarizationRetryCheckpoint::kCurrentVersion)
        throw CheckpointError(CheckpointError::Kind::invalidVersion);
    if (c.recoveryClaim) c.recoveryClaim->validate();
    const std::string bytes = encode(c);
    platform::foundation::ensurePrivateDirectory(directory_.string());
    platform::foundation::atomicReplaceFile(path().string(), bytes);
}

void InPersonDiarizationRetryCheckpointStore::deleteCheckpoint() const {
    std::error_code ec;
    if (std::filesystem::symlink_status(path(), ec).type() == std::filesystem::file_type::not_found) return;
    if (::unlink(path().c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "Could not remove the diarization retry checkpoint");
}

std::optional<std::filesystem::path> InPersonDiarizationRetryCheckpointStore::setAsideCheckpoint() const {
    std::error_code ec;
    if (std::filesystem::symlink_status(path(), ec).type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    std::string stamp = clock_->now().iso8601();
    for (char& ch : stamp)
        if (ch == ':') ch = '-';
    const std::filesystem::path aside = directory_ / ("diarization-retry-checkpoint.unreadable-" + stamp + ".json");
    // Never over an earlier set-aside file: that one is kept too.
    if (::renameat2(AT_FDCWD, path().c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not set the diarization retry checkpoint aside");
    return aside;
}

}  // namespace velnor
