#pragma once

// The root window's capture commands that are not flows of their own, and
// the queries its toolbar uses to enable buttons and drive the audio meters.
// Main thread only; the commands never throw.

#include <QCoroTask>

#include "capture/devices/foreground_audio_types.h"
#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;

// What the toolbar's audio meters follow.
using ForegroundAudioCapture = capture::ForegroundAudioCapture;

// True while any session is being stopped.
bool isStoppingSession(SessionStore& store);
// A capture transition, a stop or a dictation capture's stop is running.
bool isCaptureControlBusy(SessionStore& store);
ForegroundAudioCapture foregroundAudioCapture(SessionStore& store);

// Starts a session dictation for the selected session; nothing without one.
QCoro::Task<void> startDictationForSelectedSession(SessionStore& store);
// Selects the transcript dictation's session and stops its dictation.
QCoro::Task<void> stopTranscriptDictationFromToolbar(SessionStore& store);

}  // namespace velnor
