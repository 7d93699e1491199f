#pragma once

// The analytics identity a session's transcription work is reported under;
// defined with the other transcription diagnostics.

#include "speech/diarization/live/transcription_diagnostics.h"
