#pragma once

// The analytics vocabulary of a session's capture and of the audio
// preparation that follows it: the capture pipeline label of a session's
// segments, the properties of "recording_audio_preparation_result", the
// reason label of the error that ended a run, and the schema check the
// analytics service applies to the event. Pure functions over values.

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/documents/recording_segment.h"

namespace velnor::capture {

// The label of the pipeline that recorded every segment: a pipeline's raw
// value, "mixed" or "unknown" (no segments). A segment without a pipeline
// counts as legacy. (The speech side keeps the same five labels as its
// RecordingCaptureTelemetryBackend.)
std::string captureTelemetryBackendRawValue(const std::vector<RecordingSegmentMetadata>& segments);
bool isCaptureTelemetryBackendRawValue(const std::string& text);

enum class AudioPreparationOutcome { prepared, reused, failed, cancelled };
enum class AudioPreparationStage { systemExport, echoCancellation, complete };
enum class AudioPreparationFailureReason { none, cancelled, storageUnavailable, sourceChanged, invalidAudio, preparationFailed };
std::string label(AudioPreparationOutcome outcome);
std::string label(AudioPreparationStage stage);
std::string label(AudioPreparationFailureReason reason);

// "lt_1s", "1_4s", "5_14s", "15_59s", "1_4m", "5m_plus", or "unknown".
std::string audioPreparationDurationBucket(double seconds);

using AnalyticsProperties = std::map<std::string, std::string>;

// The seventeen properties; every key present.
AnalyticsProperties audioPreparationAnalyticsProperties(const std::vector<RecordingSegmentMetadata>& segments,
                                                        AudioPreparationOutcome outcome, AudioPreparationStage stage,
                                                        AudioPreparationFailureReason reason, double durationSeconds);
// Never none.
AudioPreparationFailureReason audioPreparationFailureReason(const std::exception_ptr& error);
bool isValidAudioPreparationEvent(const AnalyticsProperties& properties);
// The keys of this event that the analytics service strips from every other event.
const std::set<std::string>& audioPreparationOnlyKeys();

}  // namespace velnor::capture
