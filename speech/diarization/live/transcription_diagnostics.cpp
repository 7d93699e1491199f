#include "speech/diarization/live/transcription_diagnostics.h"

#include <array>
#include <set>
#include <string_view>

#include "platform/crypto/sha256.h"
#include "speech/diarization/diarization_worker_client_error.h"
#include "speech/diarization/session_diarization.h"
#include "speech/durable/checkpoint_store.h"

namespace velnor {

namespace {

using AttemptTrigger = TranscriptionDiagnosticAttempt::Trigger;
using Stage = TranscriptionFailureStage;

constexpr const char* kCorrelationKey = "session_correlation_id";
constexpr const char* kAttemptKey = "transcription_attempt_id";
constexpr const char* kTriggerKey = "transcription_trigger";
constexpr const char* kRetryReasonKey = "retry_not_started_reason";
constexpr const char* kSessionModeKey = "session_mode";
constexpr const char* kStageKey = "failure_stage";
constexpr const char* kReasonKey = "failure_reason";
constexpr const char* kLifecycleEvent = "local_model_worker_lifecycle";

const std::set<std::string>& correlatedEvents() {
    static const std::set<std::string> events{
        "session_resource_summary", "therapist_role_confirmation", "therapist_role_classification_outcome",
        "session_created", "recording_started", "recording_paused", "recording_resumed", "recording_stopped",
        "recording_audio_preparation_result", "recording_capture_attempted", "recording_capture_startup_result",
        "recording_capture_health", "recording_capture_wait", "recording_capture_interrupted",
        "recording_capture_restart_attempted", "recording_capture_restart_result", "transcription_started",
        "transcription_retry_requested", "transcription_retry_not_started", "transcription_completed",
        "transcription_failed", "note_generation_requested", "note_generation_completed", "note_generation_failed",
        kLifecycleEvent};
    return events;
}

const std::set<std::string>& attemptEvents() {
    static const std::set<std::string> events{"transcription_started", "transcription_retry_requested",
                                              "transcription_retry_not_started", "transcription_completed",
                                              "transcription_failed", kLifecycleEvent};
    return events;
}

const std::set<std::string>& retryNotStartedReasons() {
    static const std::set<std::string> reasons{"already_running",     "session_unavailable", "audio_unavailable",
                                               "preparation_failed",  "capture_active",      "application_terminating",
                                               "already_applied"};
    return reasons;
}

// The stages each failure reason is allowed with.
const std::map<std::string, std::set<std::string>>& allowedStages() {
    static const std::map<std::string, std::set<std::string>> reasons{
        {"frame_count_mismatch", {"speaker_input_validation"}},
        {"checkpoint_write_failed", {"audio_preparation", "speech_recognition"}},
        {"speaker_timeline_overlap", {"speaker_inference"}},
        {"invalid_worker_output", {"speaker_inference"}},
    };
    return reasons;
}

std::optional<std::string> failureReason(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const SessionDiarizationControllerError& e) {
        using K = SessionDiarizationControllerError::Kind;
        if (e.kind() == K::authoritativeExtentMismatch) return "frame_count_mismatch";
        if (e.kind() == K::workerCoverageMismatch) return "invalid_worker_output";
        if (e.kind() == K::timelineOverlap) return "speaker_timeline_overlap";
    } catch (const TranscriptionCheckpointWriteFailure&) {
        return "checkpoint_write_failed";
    } catch (const DiarizationWorkerClientError& e) {
        if (e.kind() == DiarizationWorkerClientError::Kind::invalidOutput) return "invalid_worker_output";
        if (e.kind() == DiarizationWorkerClientError::Kind::workerFailure && e.failure() &&
            e.failure()->code == DiarizationWorkerFailureCode::outputCoverageMismatch)
            return "invalid_worker_output";
    } catch (...) {
    }
    return std::nullopt;
}

bool isStage(const std::string& raw) {
    for (int s = 0; s <= int(Stage::unknown); ++s)
        if (raw == rawValue(Stage(s))) return true;
    return false;
}

bool reasonAllowed(const std::string& reason, const std::string& stage) {
    const auto it = allowedStages().find(reason);
    return it != allowedStages().end() && it->second.count(stage);
}

}  // namespace

std::string sessionCorrelationID(const std::string& text) { return platform::crypto::sha256Hex(std::string_view(text)); }

bool isWellFormedDiagnosticIdentifier(const std::string& text) {
    if (text.size() != 64) return false;
    for (const unsigned char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

const char* rawValue(AttemptTrigger trigger) noexcept {
    switch (trigger) {
        case AttemptTrigger::initial: return "initial";
        case AttemptTrigger::manualRetry: return "manual_retry";
        case AttemptTrigger::recovery: return "recovery";
    }
    return "";
}

std::optional<AttemptTrigger> transcriptionDiagnosticTrigger(const std::string& raw) noexcept {
    for (const AttemptTrigger t : {AttemptTrigger::initial, AttemptTrigger::manualRetry, AttemptTrigger::recovery})
        if (raw == rawValue(t)) return t;
    return std::nullopt;
}

const char* rawValue(Stage stage) noexcept {
    switch (stage) {
        case Stage::captureIntegrity: return "capture_integrity";
        case Stage::audioPreparation: return "audio_preparation";
        case Stage::speechRecognition: return "speech_recognition";
        case Stage::speakerInputValidation: return "speaker_input_validation";
        case Stage::speakerInference: return "speaker_inference";
        case Stage::speakerAttribution: return "speaker_attribution";
        case Stage::transcriptSave: return "transcript_save";
        case Stage::unknown: return "unknown";
    }
    return "unknown";
}

TranscriptionDiagnosticAttempt TranscriptionDiagnosticAttempt::make(const platform::foundation::UUID& sessionID,
                                                                    AttemptTrigger trigger) {
    return {velnor::sessionCorrelationID(sessionID.uuidString()),
            velnor::sessionCorrelationID(platform::foundation::UUID::random().uuidString()), trigger};
}

AnalyticsPropertyMap TranscriptionDiagnosticAttempt::analyticsProperties() const {
    return {{kCorrelationKey, sessionCorrelationID}, {kAttemptKey, id}, {kTriggerKey, rawValue(trigger)}};
}

bool TranscriptionDiagnosticLedger::recordAttempt(const platform::foundation::UUID& sessionID,
                                                  const TranscriptionDiagnosticAttempt& attempt) {
    return attempts.emplace(sessionID, attempt).second;
}

void TranscriptionDiagnosticLedger::removeAttempt(const platform::foundation::UUID& sessionID) {
    attempts.erase(sessionID);
}

AnalyticsPropertyMap transcriptionFailureAnalyticsProperties(const std::exception_ptr& error, Stage stage) {
    AnalyticsPropertyMap properties{{kStageKey, rawValue(stage)}};
    if (const auto reason = failureReason(error); reason && reasonAllowed(*reason, rawValue(stage)))
        properties[kReasonKey] = *reason;
    return properties;
}

void sanitizeTranscriptionDiagnosticProperties(AnalyticsPropertyMap& p, const std::optional<std::string>& event) {
    if (const auto it = p.find(kCorrelationKey); it != p.end()) {
        if (!isWellFormedDiagnosticIdentifier(it->second) || (event && !correlatedEvents().count(*event))) p.erase(it);
    }
    const auto attempt = p.find(kAttemptKey);
    const auto trigger = p.find(kTriggerKey);
    const bool eventAllows = !event || (attemptEvents().count(*event) && *event != kLifecycleEvent) ||
                             (*event == kLifecycleEvent && p.count("worker_lifecycle_event") &&
                              p.at("worker_lifecycle_event") == "range_failed");
    const bool keep = p.count(kCorrelationKey) && attempt != p.end() && isWellFormedDiagnosticIdentifier(attempt->second) &&
                      trigger != p.end() && transcriptionDiagnosticTrigger(trigger->second) && eventAllows;
    if (!keep) {
        p.erase(kAttemptKey);
        p.erase(kTriggerKey);
        if (event && *event == kLifecycleEvent) p.erase(kCorrelationKey);
    }
    if (const auto it = p.find(kRetryReasonKey); it != p.end()) {
        if (!retryNotStartedReasons().count(it->second) || (event && *event != "transcription_retry_not_started"))
            p.erase(it);
    }
}

void sanitizeTranscriptionFailureProperties(AnalyticsPropertyMap& p, const std::optional<std::string>& event) {
    const auto stage = p.find(kStageKey);
    if (!event || *event != "transcription_failed" || stage == p.end() || !isStage(stage->second)) {
        p.erase(kStageKey);
        p.erase(kReasonKey);
        return;
    }
    if (const auto reason = p.find(kReasonKey); reason != p.end() && !reasonAllowed(reason->second, stage->second))
        p.erase(reason);
}

bool isValidTranscriptionDiagnosticEvent(const std::string& event, const AnalyticsPropertyMap& properties) {
    const bool retryNotStarted = event == "transcription_retry_not_started";
    if (event != "transcription_started" && event != "transcription_retry_requested" && !retryNotStarted) return true;
    std::set<std::string> allowed{kCorrelationKey, kAttemptKey, kTriggerKey, kSessionModeKey};
    if (retryNotStarted) allowed.insert(kRetryReasonKey);
    std::set<std::string> keys;
    for (const auto& [key, _] : properties) keys.insert(key);
    if (keys != allowed) return false;
    AnalyticsPropertyMap copy = properties;
    sanitizeTranscriptionDiagnosticProperties(copy, event);
    if (copy != properties) return false;
    if (!isWellFormedDiagnosticIdentifier(properties.at(kCorrelationKey)) ||
        !isWellFormedDiagnosticIdentifier(properties.at(kAttemptKey)))
        return false;
    const std::string& mode = properties.at(kSessionModeKey);
    if (mode != "in_person" && mode != "remote" && mode != "dictated") return false;
    if (event != "transcription_started" && properties.at(kTriggerKey) != "manual_retry") return false;
    return true;
}

}  // namespace velnor
