#pragma once

// One percentage for a session's whole local processing run (audio
// preparation, transcription, speakers, saving): each stage owns a band of
// the percentage, time spent and measured work move the shown value within
// it, and the shown value never goes back and reaches 100 only when the run
// is complete. A plain value; its owner changes it on one thread.

#include <optional>

#include "platform/foundation/uuid.h"

namespace velnor {

struct SessionProcessingProgress {
    enum class Stage { preparingAudio, transcribing, identifyingSpeakers, labellingSpeakers, savingTranscript };
    static std::optional<Stage> stageFromRaw(int raw);

    // What views see.
    struct Snapshot {
        Stage stage = Stage::preparingAudio;
        int percent = 0;
        bool operator==(const Snapshot&) const = default;
    };

    platform::foundation::UUID token;  // the processing run
    double audioSeconds = 0;
    bool includesSpeakerLabels = false;
    Stage stage = Stage::preparingAudio;
    double activeStageSeconds = 0;
    double measuredFraction = 0;
    double displayedPercent = 0;
    bool isComplete = false;  // set by the owner, with displayedPercent 100
    bool operator==(const SessionProcessingProgress&) const = default;

    static SessionProcessingProgress make(const platform::foundation::UUID& token, double audioSeconds,
                                          bool includesSpeakerLabels, Stage stage);
    // Stages only move forward; a call of another run or after completion
    // changes nothing.
    void advance(Stage target, const platform::foundation::UUID& runToken);
    void advanceTime(std::optional<double> measuredFraction, bool waiting, const platform::foundation::UUID& runToken,
                     double elapsedSeconds);
    Snapshot snapshot() const;
};

}  // namespace velnor
