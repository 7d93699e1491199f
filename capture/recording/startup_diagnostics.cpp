#include "capture/recording/startup_diagnostics.h"

#include <cerrno>
#include <cstdlib>

#include "capture/recording/capture_records.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/error.h"

namespace velnor::capture {

using platform::foundation::kCocoaErrorDomain;
using platform::foundation::kPOSIXErrorDomain;
using platform::foundation::PlatformError;
using Diag = RecordingStartupDiagnostics;

namespace {

std::string startErrorText(RecordingStartError::Kind kind, const std::string& text,
                           const std::optional<std::string>& available) {
    using K = RecordingStartError::Kind;
    switch (kind) {
    case K::insufficientStorage: {
        std::string m = "Velnor needs approximately " + text +
                        " of free storage for audio processing during a session. Free up storage on this computer and try "
                        "again.";
        if (available) m += " This computer currently has about " + *available + " available.";
        return m;
    }
    case K::recorderUnavailable: return text;
    case K::microphonePermissionDenied: return "Microphone access is required before a session can start.";
    case K::microphonePermissionRestricted:
        return "Microphone access is restricted on this computer. Contact the person who manages this computer to allow access.";
    case K::microphonePermissionStatusUnavailable:
        return "Velnor could not check microphone access right now. Try again in a moment.";
    case K::microphoneUnavailable: return "No microphone is currently available.";
    case K::microphoneRecordingUnavailable:
        return "Velnor received audio from the selected microphone but could not start saving it. Reconnect it or "
               "choose another microphone and try again.";
    case K::systemAudioPermissionDenied: return "Screen & System Audio Recording permission was denied.";
    case K::systemAudioUnavailable: return "System audio capture is not available right now.";
    case K::diskUnavailable:
        return "Velnor could not create writable recording files. Free up storage and try again.";
    }
    return text;
}

constexpr const char* kOperations[] = {"initial_start", "resume", "automatic_restart", "route_switch"};
constexpr const char* kStages[] = {"preflight",           "permissions",         "microphone_availability",
                                   "file_preparation",    "microphone_start",    "microphone_readiness",
                                   "system_source_lookup", "system_file_open",   "system_stream_start",
                                   "post_system_microphone_readiness", "manifest_commit"};
constexpr const char* kReasons[] = {"unknown",           "native_error",        "permission_denied",
                                    "permission_status_unavailable", "microphone_unavailable",
                                    "no_shareable_display", "source_unavailable", "no_input_frames",
                                    "no_committed_frames", "file_write_failed", "input_format_changed",
                                    "unstable_timeline", "storage_unavailable", "cancelled"};
constexpr const char* kStartErrorDomain = "Velnor.RecordingStart";

Diag::Classification classifyStartError(RecordingStartError::Kind kind) {
    using K = RecordingStartError::Kind;
    using R = Diag::Reason;
    switch (kind) {
    case K::insufficientStorage: return {kStartErrorDomain, 5, R::storageUnavailable};
    case K::recorderUnavailable: return {"other", 0, R::unknown};
    case K::microphonePermissionDenied:
    case K::microphonePermissionRestricted:
    case K::systemAudioPermissionDenied: return {kStartErrorDomain, 1, R::permissionDenied};
    case K::microphonePermissionStatusUnavailable: return {kStartErrorDomain, 6, R::permissionStatusUnavailable};
    case K::microphoneUnavailable: return {kStartErrorDomain, 2, R::microphoneUnavailable};
    case K::microphoneRecordingUnavailable: return {kStartErrorDomain, 3, R::fileWriteFailed};
    case K::systemAudioUnavailable: return {kStartErrorDomain, 4, R::sourceUnavailable};
    case K::diskUnavailable: return {kStartErrorDomain, 5, R::storageUnavailable};
    }
    return {"other", 0, R::unknown};
}

bool isStartupErrorDomain(const std::string& domain) {
    for (const char* d : {kStartErrorDomain, "cancelled", kScreenCaptureStreamErrorDomain, kOSStatusErrorDomain,
                          kPOSIXErrorDomain, kCocoaErrorDomain})
        if (domain == d) return true;
    return false;
}

// One error of a chain: (domain, code) with no further detail.
struct ChainLink {
    std::string domain;
    int64_t code;
};

Diag::Classification classifyChain(const std::vector<ChainLink>& chain) {
    Diag::Classification result{"other", 0, Diag::Reason::unknown};
    for (const ChainLink& e : chain) {
        if (!isStartupErrorDomain(e.domain)) continue;
        Diag::Reason reason = Diag::Reason::nativeError;
        if (e.domain == kScreenCaptureStreamErrorDomain) {
            if (e.code == -3817) reason = Diag::Reason::cancelled;
            else if (e.code == -3801) reason = Diag::Reason::permissionDenied;
            else if (e.code == -3815) reason = Diag::Reason::sourceUnavailable;
        }
        if (e.domain == kPOSIXErrorDomain) {
            if (e.code == 28 || e.code == 30 || e.code == 69) reason = Diag::Reason::storageUnavailable;
            if (e.code == 1 || e.code == 13) reason = Diag::Reason::permissionDenied;
        }
        if (e.domain == kCocoaErrorDomain) {
            if (e.code == 513) reason = Diag::Reason::permissionDenied;
            if (e.code == 640 || e.code == 642) reason = Diag::Reason::storageUnavailable;
        }
        const int64_t code =
            isAllowedStartupPropertyValue("startup_error_code", std::to_string(e.code)) ? e.code : 0;
        result = {e.domain, code, reason};
    }
    return result;
}

}  // namespace

RecordingStartError::RecordingStartError(Kind kind, std::string text, std::optional<std::string> available)
    : velnor::Error(startErrorText(kind, text, available)), kind_(kind) {}

std::string rawValue(Diag::Operation v) { return kOperations[int(v)]; }
std::string rawValue(Diag::Stage v) { return kStages[int(v)]; }
std::string rawValue(Diag::Reason v) { return kReasons[int(v)]; }

Diag::RecordingStartupDiagnostics(std::shared_ptr<CaptureHealthTelemetry> captureHealth, Operation operation,
                                  bool remoteSession, bool includesMicrophone, bool includesSystemAudio)
    : captureHealth_(std::move(captureHealth)),
      operation_(operation),
      sessionMode_(remoteSession ? "remote" : "in_person"),
      microphoneFrames_(includesMicrophone ? "unknown" : "not_requested"),
      systemFile_(includesSystemAudio ? "unknown" : "not_requested") {}

void Diag::enterStage(Stage stage) {
    std::lock_guard guard(lock_);
    stage_ = stage;
    reason_ = Reason::unknown;
    domain_ = "other";
    code_ = 0;
}

void Diag::noteMicrophoneReady(bool committed) {
    if (committed && captureHealth_) captureHealth_->recordMicrophoneReadyOnce();
    std::lock_guard guard(lock_);
    if (microphoneFrames_ == "not_requested") return;
    if (committed) microphoneFrames_ = "committed";
    else if (microphoneFrames_ == "unknown") microphoneFrames_ = "none_committed";
}

void Diag::setReason(Reason reason) {
    std::lock_guard guard(lock_);
    reason_ = reason;
}

void Diag::noteSystemFileOpened(bool opened) {
    std::lock_guard guard(lock_);
    if (systemFile_ == "not_requested") return;
    if (opened) systemFile_ = "opened";
    else if (systemFile_ == "unknown") systemFile_ = "not_opened";
}

void Diag::mergeLocked(const std::lock_guard<std::mutex>&, const Classification& c) {
    if (reason_ == Reason::unknown) reason_ = c.reason;
    if (domain_ == "other") {
        domain_ = c.domain;
        code_ = c.code;
    }
}

void Diag::recordError(const std::exception_ptr& error) {
    const Classification c = classify(error);  // outside the lock
    std::lock_guard guard(lock_);
    mergeLocked(guard, c);
}

std::optional<StartupProperties> Diag::emitStartupEvent(const std::exception_ptr& error) {
    const Classification c = classify(error);
    std::optional<StartupProperties> properties;
    {
        std::lock_guard guard(lock_);
        mergeLocked(guard, c);
        if (emitted_ || completed_) return std::nullopt;
        emitted_ = true;
        properties = StartupProperties{{"startup_operation", rawValue(operation_)},
                                       {"startup_stage", rawValue(stage_)},
                                       {"startup_reason", rawValue(reason_)},
                                       {"startup_error_domain", domain_},
                                       {"startup_error_code", std::to_string(code_)},
                                       {"startup_microphone_frames", microphoneFrames_},
                                       {"startup_system_file", systemFile_},
                                       {"session_mode", sessionMode_}};
    }
    if (captureHealth_) {
        const bool cancelled = (*properties)[2].second == "cancelled";
        captureHealth_->sendStartupEvent(cancelled ? "cancelled" : "failed", rawValue(operation_), *properties);
    }
    return properties;
}

void Diag::markReady() {
    StartupProperties properties;
    {
        std::lock_guard guard(lock_);
        completed_ = true;
        properties = {{"startup_stage", rawValue(stage_)}};
    }
    if (captureHealth_) captureHealth_->sendStartupEvent("ready", rawValue(operation_), properties);
}

Diag::Snapshot Diag::snapshot() const {
    std::lock_guard guard(lock_);
    return {stage_, reason_, domain_, code_, microphoneFrames_, systemFile_, emitted_, completed_};
}

Diag::Classification Diag::classify(const std::exception_ptr& error) {
    if (!error) return {"other", 0, Reason::unknown};
    try {
        std::rethrow_exception(error);
    } catch (const platform::async::CancellationError&) {
        return {"cancelled", 0, Reason::cancelled};
    } catch (const RecordingStartError& e) {
        return classifyStartError(e.kind());
    } catch (const RecordingCaptureFailureError& e) {
        return classifyChain({{e.failure().domain, e.failure().code}});
    } catch (const PlatformError& e) {
        std::vector<ChainLink> chain;
        std::vector<const PlatformError*> seen;
        for (const PlatformError* p = &e; p && chain.size() < 8; p = p->underlying()) {
            bool again = false;
            for (auto* s : seen) again = again || s == p;
            if (again) break;
            seen.push_back(p);
            chain.push_back({p->domain(), p->code()});
        }
        return classifyChain(chain);
    } catch (...) {
        return {"other", 0, Reason::unknown};
    }
}

const std::map<std::string, std::vector<std::string>>& startupPropertyAllowedValues() {
    static const std::map<std::string, std::vector<std::string>> table = [] {
        std::map<std::string, std::vector<std::string>> t;
        t["startup_operation"] = {std::begin(kOperations), std::end(kOperations)};
        t["startup_stage"] = {std::begin(kStages), std::end(kStages)};
        t["startup_reason"] = {std::begin(kReasons), std::end(kReasons)};
        t["startup_microphone_frames"] = {"unknown", "not_requested", "none_committed", "committed"};
        t["startup_system_file"] = {"unknown", "not_requested", "not_opened", "opened"};
        t["startup_error_domain"] = {"other",
                                     kStartErrorDomain,
                                     "cancelled",
                                     kScreenCaptureStreamErrorDomain,
                                     kOSStatusErrorDomain,
                                     kPOSIXErrorDomain,
                                     kCocoaErrorDomain};
        t["session_mode"] = {"remote", "in_person"};
        return t;
    }();
    return table;
}

const std::vector<std::string>& startupPropertyKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto& [key, values] : startupPropertyAllowedValues())
            if (key != "session_mode") k.push_back(key);
        k.push_back("startup_error_code");
        return k;
    }();
    return keys;
}

bool isAllowedStartupPropertyValue(const std::string& key, const std::string& value) {
    if (key == "startup_error_code") {
        if (value.empty()) return false;
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(value.c_str(), &end, 10);
        if (errno != 0 || *end != '\0') return false;
        if (parsed >= 10'000'000'000LL || parsed <= -10'000'000'000LL) return false;
        return std::to_string(parsed) == value;
    }
    const auto& table = startupPropertyAllowedValues();
    auto it = table.find(key);
    if (it == table.end()) return false;
    for (const auto& v : it->second)
        if (v == value) return true;
    return false;
}

}  // namespace velnor::capture
