#pragma once

// Private state of the recording control area; only store/recording/ includes it.

#include "platform/log/log.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/durable/durable_records.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "store/recording/recording_control_area.h"

namespace velnor {

struct RecordingControlAreaState {
    platform::log::Logger performance{std::string(platform::log::kDefaultSubsystem), "Performance"};
    // Main-thread tasks started and not awaited (lease releases); kept so
    // they run to their end.
    std::vector<StoreTask<>> detached;
};

}  // namespace velnor

namespace velnor::recording {
// The session's resource run moves to a phase; nothing without telemetry.
inline void setResourcePhase(SessionResourceTelemetry* telemetry, SessionResourcePhase phase, const UUID& sessionID) {
    if (telemetry) telemetry->setRunPhase(phase, sessionID);
}
// A session or attempt identifier as log lines write it.
inline std::string upper(const UUID& id) { return id.uuidString(); }
}  // namespace velnor::recording
