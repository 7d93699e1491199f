#pragma once

// The three store callbacks the live diarization controller is made with:
// whether background speech work may run now, the memory-deferral record and
// the controller's events. Each holds the store weakly: once the store is
// gone, background work is refused, deferrals and events change nothing.

#include "speech/diarization/live/session_diarization_controller.h"

namespace velnor {

class SessionStore;

void installStoreCallbacks(SessionDiarizationController::Configuration& configuration, SessionStore& store);

}  // namespace velnor
