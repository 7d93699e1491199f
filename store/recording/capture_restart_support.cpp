#include "store/recording/capture_restart_support.h"

#include <algorithm>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "speech/durable/durable_records.h"
#include "store/pending_area_states.h"
#include "store/library/library_area.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/segment_start_diagnostics.h"
#include "store/session_store.h"

namespace velnor {

namespace {

uint8_t restartPolicyModeCode(SessionRecordingMode mode) {
    switch (mode) {
        case SessionRecordingMode::inPerson: return 1;
        case SessionRecordingMode::dictation: return 2;
        case SessionRecordingMode::remote: break;
    }
    return 0;
}

capture::MicrophoneRouteIdentity restartRouteIdentity(const AudioInputDeviceReference& reference) {
    return {reference.id, reference.uid};
}

}  // namespace

std::optional<capture::AutomaticMicrophoneRouteDecision> automaticMicrophoneRouteDecision(
    SessionStore& store, const std::vector<AudioInputDevicePresentation>& microphones,
    capture::AutomaticMicrophoneRouteSwitchReason reason, const std::set<std::string>& newMicrophoneKeys,
    const std::set<std::string>& newBluetoothMicrophoneKeys) {
    const auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
    if (!route || !route->currentDevice) return std::nullopt;
    std::vector<capture::MicrophoneRoutePolicyDevice> devices;
    devices.reserve(microphones.size());
    for (const auto& m : microphones)
        devices.push_back(
            capture::microphoneRoutePolicyDevice(m.id, m.uid, m.transportType, m.isHeadsetMicrophone, m.isDefault));
    std::optional<capture::MicrophoneRouteIdentity> preferred;
    if (route->preferredDevice) preferred = restartRouteIdentity(*route->preferredDevice);
    return capture::decideAutomaticMicrophoneRoute(
        restartPolicyModeCode(store.recording().userSelectedRecordingMode(route->sessionID)), reason, devices,
        restartRouteIdentity(*route->currentDevice), preferred, route->isUsingFallback,
        route->preferredRecoveryRequiresReconnect, newMicrophoneKeys, newBluetoothMicrophoneKeys);
}

QCoro::Task<CaptureStartResult> startReplacementCapture(SessionStore& store, SessionRecord& session,
                                                        SessionAudioAssetRecord& asset, UUID token, UUID incidentID) {
    auto starting = startSegmentCaptureWithDiagnostics(store, session, asset, token, "capture_failure", true, incidentID);
    auto started = co_await starting;
    co_return started;
}

void markCaptureGapRestarted(RecordingCaptureGap& gap, Date startedAt) {
    gap.replacementStartedAt = startedAt;
    gap.outcome = RecordingCaptureGap::Outcome::restarted;
}

QCoro::Task<void> reloadLibraryIgnoringErrors(SessionStore& store) {
    try {
        co_await store.library().reloadLibrary();
    } catch (const std::exception&) {
        // The restart goes on; the reload shows its own failure.
    }
}

void reconcileLastRecordingSegmentEnd(SessionAudioAssetRecord& asset, std::optional<Date> startDate) {
    auto segments = capture::audio_asset::decodedRecordingSegments(asset, startDate);
    if (segments.size() < 2) return;
    const auto& previous = segments[segments.size() - 2];
    auto& last = segments.back();
    const Date previousEnd = previous.startedAt.addingTimeInterval(capture::segment::durationSeconds(previous));
    last.captureRecoveryGapBeforeSeconds = std::max(0.0, last.startedAt.timeIntervalSince(previousEnd));
    capture::audio_asset::storeRecordingSegments(segments, asset);
}

}  // namespace velnor
