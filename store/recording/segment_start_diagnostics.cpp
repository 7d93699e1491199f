#include "store/recording/segment_start_diagnostics.h"

#include <algorithm>

#include "capture/driver/capture_health_telemetry.h"
#include "capture/recording/recording_segments.h"
#include "capture/recording/startup_diagnostics.h"
#include "model/records.h"
#include "platform/bundle/info.h"
#include "platform/system/system.h"
#include "speech/admission/session_resource_tracker.h"
#include "speech/durable/durable_records.h"
#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using capture::RecordingStartupDiagnostics;

namespace {

RecordingStartupDiagnostics::Operation segmentStartOperation(const std::string& failureSegmentEndReason,
                                                             bool isAutomaticRecovery) {
    if (isAutomaticRecovery) return RecordingStartupDiagnostics::Operation::automaticRestart;
    if (failureSegmentEndReason == "route_switch") return RecordingStartupDiagnostics::Operation::routeSwitch;
    return RecordingStartupDiagnostics::Operation::resume;
}

bool lostAuthority(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionCaptureTransitionError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::shared_ptr<capture::CaptureHealthTelemetry> makeCaptureAttemptHealth(SessionStore& store, const UUID& sessionID,
                                                                          const std::optional<UUID>& incidentID,
                                                                          RecordingCapturePipeline pipeline,
                                                                          const std::string& sessionMode,
                                                                          bool microphoneExpected,
                                                                          bool systemAudioExpected) {
    std::optional<std::string> incident;
    if (incidentID) incident = sessionCorrelationID(incidentID->uuidString());
    const auto context = capture::CaptureHealthTelemetry::makeContext(
        sessionCorrelationID(sessionID.uuidString()), sessionCorrelationID(UUID::random().uuidString()), incident,
        rawValue(pipeline), sessionMode, platform::system::SystemInfo().physicalMemoryBytes(),
        platform::bundle::infoString("CFBundleVersion").value_or("unknown"));
    auto& services = store.dependencies().recordingControl;
    std::shared_ptr<capture::CaptureHealthTelemetry> health;
    if (services.makeCaptureHealth) {
        health = services.makeCaptureHealth(context, microphoneExpected, systemAudioExpected);
    } else {
        auto telemetry = store.dependencies().areas.telemetry;
        health = std::make_shared<capture::CaptureHealthTelemetry>(
            context, microphoneExpected, systemAudioExpected, nullptr,
            [telemetry](const capture::ProductAnalyticsTransportEvent& e) {
                telemetry->track(capture::rawValue(e.name), e.properties);
            });
    }
    if (health) health->sendAttemptEvent();
    return health;
}

QCoro::Task<AdditionalRecordingSegment> startSegmentCaptureWithDiagnostics(SessionStore& store, SessionRecord& session,
                                                                           SessionAudioAssetRecord& asset, UUID token,
                                                                           std::string failureSegmentEndReason,
                                                                           bool isAutomaticRecovery,
                                                                           std::optional<UUID> incidentID) {
    auto& driver = store.recordingCoordinator();
    const UUID sessionID = session.id;
    const auto mode = store.recording().userSelectedRecordingMode(sessionID);
    const auto segments = capture::audio_asset::decodedRecordingSegments(asset, session.startedAt);
    const bool microphoneExpected =
        asset.therapistTrackPath.has_value() ||
        std::any_of(segments.begin(), segments.end(),
                    [](const RecordingSegmentMetadata& s) { return s.therapistTrackPath.has_value(); });
    const bool remote = mode == SessionRecordingMode::remote;
    auto health = makeCaptureAttemptHealth(store, sessionID, incidentID, driver.capturePipeline(),
                                           sessionModeLabel(mode), microphoneExpected, remote);
    auto diagnostics = std::make_shared<RecordingStartupDiagnostics>(
        health, segmentStartOperation(failureSegmentEndReason, isAutomaticRecovery), remote, microphoneExpected,
        remote);
    driver.setStartupDiagnostics(diagnostics);

    std::exception_ptr failure;
    std::optional<AdditionalRecordingSegment> started;
    try {
        auto starting =
            startAdditionalRecordingSegment(store, session, asset, token, failureSegmentEndReason, isAutomaticRecovery);
        started = co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (lostAuthority(failure)) diagnostics->setReason(RecordingStartupDiagnostics::Reason::cancelled);
        if (auto properties = diagnostics->emitStartupEvent(failure)) {
            AnalyticsProperties map(properties->begin(), properties->end());
            store.dependencies().areas.telemetry->track("recording_startup_failed", map);
        }
        driver.setStartupDiagnostics(nullptr);
        std::rethrow_exception(failure);
    }
    diagnostics->markReady();
    driver.setStartupDiagnostics(nullptr);
    co_return std::move(*started);
}

}  // namespace velnor
