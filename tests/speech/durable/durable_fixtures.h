#pragma once

// Small runs, tracks and jobs shared by the durable transcription tests.

#include "speech/durable/durable_records.h"

namespace velnor::testing {

inline UUID fixedUUID(const char* text) { return *UUID::fromString(text); }
inline const UUID kSession = fixedUUID("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
inline const UUID kRun = fixedUUID("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
inline const UUID kAttempt = fixedUUID("11111111-2222-4333-8444-555555555555");
inline const Date kT0 = Date::fromUnixMilliseconds(1765965600000);  // 2025-12-17 10:00 UTC

inline TranscriptionTrackDescriptor micDescriptor(int64_t rate = 16000) {
    return {0, AudioTrackKind::mic, TranscriptSpeaker::therapist, "segment-0/mic.caf", "segment-0:mic:mic.caf",
            rate, TranscriptionRangeMicEnergyPolicy::enabled};
}

inline TranscriptionRunCheckpoint emptyRun() {
    TranscriptionRunCheckpoint run;
    run.sessionID = kSession;
    run.runID = kRun;
    run.recordingMode = SessionRecordingMode::remote;
    run.profile = TranscriptionPipelineProfile::system();
    run.createdAt = kT0;
    run.updatedAt = kT0;
    return run;
}

inline TranscriptionTrackCheckpoint track(const TranscriptionTrackDescriptor& d, int64_t committed,
                                          bool sealed = false) {
    TranscriptionTrackCheckpoint t;
    t.descriptor = d;
    t.committedFrameCount = committed;
    if (sealed) {
        t.captureState = TranscriptionTrackCaptureState::sealed;
        t.sealedFrameCount = committed;
    }
    return t;
}

// A run with one mic track whose jobs are planned.
inline TranscriptionRunCheckpoint plannedRun(int64_t frames, bool sealed) {
    auto run = emptyRun();
    run.addTrack(track(micDescriptor(), frames, sealed), kT0);
    auto jobs = run.plannedJobs(run.tracks[0], kT0);
    run.tracks[0].jobs = jobs;
    return run;
}

inline TranscriptionRangeResult sampleResult(double executionSeconds = 1.5) {
    TranscriptionRangeResult r;
    r.segments.push_back({TranscriptSpeaker::therapist, 0.5, 1.25, "Hello and/or welcome.", AudioTrackKind::mic});
    r.tokens.push_back({101, "\u2581Hello", 0.5, 0.25, 0.75, 0.875, std::nullopt});
    r.tokens.push_back({102, "\u2581and/or", 0.75, 0.25, 1.0, 0.5, TranscriptTokenOrigin{"job", 1}});
    r.executionSeconds = executionSeconds;
    return r;
}

}  // namespace velnor::testing
