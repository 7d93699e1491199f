// The mapping of a final result computed on compacted audio back to the
// time of the recording (the compaction records are silence_compaction.h's).

#include "speech/diarization/session_diarization.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velnor {

namespace {

constexpr double kCompactFramesPerSecond = 16000.0;

[[noreturn]] void invalidMap() { throw SilenceCompactionError(SilenceCompactionError::Kind::invalidMap); }

}  // namespace

namespace {

std::string noPayloadDescription(SessionDiarizationControllerError::Kind kind) {
    using K = SessionDiarizationControllerError::Kind;
    switch (kind) {
        case K::sessionNotFound: return "The live diarization session could not be found.";
        case K::invalidAudioFormat: return "The diarization audio format is invalid.";
        case K::invalidSourceRange: return "The diarization source range is invalid.";
        case K::invalidCanonicalAudio: return "The diarization audio could not be converted to finite 16 kHz PCM.";
        case K::invalidTimeline: return "The diarization segment timeline is invalid.";
        case K::audioFileMissing: return "The diarization audio file is unavailable.";
        case K::replayBudgetExhausted: return "The diarization worker repeatedly lost its session state.";
        case K::resourceRecoveryExhausted: return "Speaker processing could not recover within the resource limit.";
        case K::finalizationFailed: return "Diarization could not be finalized. ";
        default: return "Speaker separation failed.";
    }
}

}  // namespace

SessionDiarizationControllerError::SessionDiarizationControllerError(Kind kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

SessionDiarizationControllerError::SessionDiarizationControllerError(Kind kind)
    : SessionDiarizationControllerError(kind, noPayloadDescription(kind)) {}

SessionDiarizationControllerError SessionDiarizationControllerError::selectedTrackUnavailable(AudioTrackKind track) {
    SessionDiarizationControllerError e(Kind::selectedTrackUnavailable,
                                        std::string("The selected ") +
                                            (track == AudioTrackKind::mic ? "mic" : "system output") +
                                            " diarization track is unavailable.");
    e.track_ = track;
    return e;
}

SessionDiarizationControllerError SessionDiarizationControllerError::duplicateSegment(int64_t segmentIndex) {
    SessionDiarizationControllerError e(Kind::duplicateSegment, "Diarization segment " + std::to_string(segmentIndex) +
                                                                    " was opened more than once.");
    e.segmentIndex_ = segmentIndex;
    return e;
}

SessionDiarizationControllerError SessionDiarizationControllerError::authoritativeExtentMismatch(int64_t segmentIndex,
                                                                                                 int64_t expected,
                                                                                                 int64_t actual) {
    SessionDiarizationControllerError e(Kind::authoritativeExtentMismatch,
                                        "Diarization segment " + std::to_string(segmentIndex) + " contains " +
                                            std::to_string(actual) + " frames, not its authoritative " +
                                            std::to_string(expected) + " frames.");
    e.segmentIndex_ = segmentIndex;
    e.expectedFrames_ = expected;
    e.actualFrames_ = actual;
    return e;
}

SessionDiarizationControllerError SessionDiarizationControllerError::workerCoverageMismatch(uint64_t expected,
                                                                                            uint64_t actual) {
    SessionDiarizationControllerError e(Kind::workerCoverageMismatch, "The diarization worker accepted " +
                                                                          std::to_string(actual) + " samples instead of " +
                                                                          std::to_string(expected) + ".");
    e.expectedSamples_ = expected;
    e.actualSamples_ = actual;
    return e;
}

SessionDiarizationControllerError SessionDiarizationControllerError::timelineOverlap(int64_t segmentIndex,
                                                                                     uint64_t expectedSampleStart,
                                                                                     uint64_t actualSampleStart) {
    SessionDiarizationControllerError e(Kind::timelineOverlap,
                                        "Diarization segment " + std::to_string(segmentIndex) + " begins at sample " +
                                            std::to_string(expectedSampleStart) + ", after " +
                                            std::to_string(actualSampleStart) + " samples were already delivered.");
    e.segmentIndex_ = segmentIndex;
    e.expectedSamples_ = expectedSampleStart;
    e.actualSamples_ = actualSampleStart;
    return e;
}

SessionDiarizationControllerError SessionDiarizationControllerError::finalizationFailed(std::string message) {
    SessionDiarizationControllerError e(Kind::finalizationFailed, "Diarization could not be finalized. " + message);
    e.detail_ = std::move(message);
    return e;
}

bool SessionDiarizationControllerError::operator==(const SessionDiarizationControllerError& o) const {
    return kind_ == o.kind_ && track_ == o.track_ && segmentIndex_ == o.segmentIndex_ &&
           expectedFrames_ == o.expectedFrames_ && actualFrames_ == o.actualFrames_ &&
           expectedSamples_ == o.expectedSamples_ && actualSamples_ == o.actualSamples_ && detail_ == o.detail_;
}

bool SessionDiarizationFinalResult::operator==(const SessionDiarizationFinalResult& o) const {
    return sessionID == o.sessionID && attemptID == o.attemptID && modelID == o.modelID &&
           modelProfileID == o.modelProfileID && inputSampleCount == o.inputSampleCount &&
           centeredMelFrameCount == o.centeredMelFrameCount && outputFrameCount == o.outputFrameCount &&
           outputFrameDurationSeconds == o.outputFrameDurationSeconds && lanes == o.lanes &&
           speakerConfidenceTimeline == o.speakerConfidenceTimeline;
}

std::string SessionDiarizationPerformanceTelemetry::logDescription() const {
    // Shortest round-trip form, integral values with ".0" (1.5, 0.0).
    const auto number = [](double v) {
        std::string text = fmt::format("{}", v);
        if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    };
    const auto optionalNumber = [&](const std::optional<double>& v) { return v ? number(*v) : "unavailable"; };
    const char* thermal = "unknown";
    switch (worstThermalState) {
        case DiarizationWorkerThermalState::nominal: thermal = "nominal"; break;
        case DiarizationWorkerThermalState::fair: thermal = "fair"; break;
        case DiarizationWorkerThermalState::serious: thermal = "serious"; break;
        case DiarizationWorkerThermalState::critical: thermal = "critical"; break;
        case DiarizationWorkerThermalState::unknown: thermal = "unknown"; break;
    }
    return "modelLoadSeconds=" + optionalNumber(modelLoadSeconds) +
           " cumulativeInferenceSeconds=" + number(cumulativeInferenceSeconds) +
           " finalizationSeconds=" + optionalNumber(finalizationSeconds) +
           " sessionWorkerSeconds=" + number(sessionWorkerSeconds) +
           " peakResidentBytes=" + std::to_string(peakResidentBytes) + " peakPhysicalFootprintBytes=" +
           (peakPhysicalFootprintBytes ? std::to_string(*peakPhysicalFootprintBytes) : std::string("unavailable")) +
           " worstThermalState=" + thermal;
}

SessionDiarizationFinalResult SessionDiarizationFinalResult::mappedToSourceTime(
    int64_t sourceFrameCount, const std::vector<SilenceCompactionMap::Span>& spans) const {
    const SilenceCompactionMap map{sourceFrameCount, spans};
    map.validate(sourceFrameCount);
    const uint64_t compactCount = spans.empty() ? 0 : spans.back().compactStart + (spans.back().end - spans.back().start);
    if (compactCount != inputSampleCount) invalidMap();
    const bool identity = (spans.empty() && sourceFrameCount == 0) ||
                          (spans.size() == 1 && spans[0].start == 0 &&
                           spans[0].end == sourceFrameCount);
    if (identity) return *this;

    const SpeakerConfidenceTimeline& timeline = speakerConfidenceTimeline;
    const double o = timeline.timelineOffsetSeconds;
    const double d = timeline.frameDurationSeconds;
    const size_t n = timeline.speakerIDs.size();
    // Frame windows are undefined without a positive, finite frame length.
    if (!(d > 0) || !std::isfinite(d) || !std::isfinite(o)) invalidMap();

    std::vector<SessionDiarizationLane> lanes2;
    for (const SessionDiarizationLane& lane : lanes) {
        std::vector<SessionDiarizationLaneSegment> fragments;
        for (const SessionDiarizationLaneSegment& segment : lane.segments) {
            if (!std::isfinite(segment.startTimeSeconds) || !std::isfinite(segment.endTimeSeconds)) invalidMap();
            const double a = segment.startTimeSeconds - o;
            const double b = segment.endTimeSeconds - o;
            for (const auto& span : spans) {
                const double cs = static_cast<double>(span.compactStart) / kCompactFramesPerSecond;
                const double ce = static_cast<double>(span.compactStart + (span.end - span.start)) /
                                  kCompactFramesPerSecond;
                const double lo = std::max(a, cs);
                const double hi = std::min(b, ce);
                if (!(lo < hi)) continue;

                const double firstRaw = std::max(0.0, std::floor(lo / d));
                const double lastRaw = std::min(static_cast<double>(timeline.frameCount), std::ceil(hi / d));
                if (!(firstRaw < lastRaw) || lane.laneIndex < 0 || static_cast<uint64_t>(lane.laneIndex) >= n)
                    invalidMap();
                const auto first = static_cast<uint64_t>(firstRaw);
                const auto last = static_cast<uint64_t>(lastRaw);

                double weighted = 0;
                double weights = 0;
                for (uint64_t k = first; k < last; ++k) {
                    const double frameStart = static_cast<double>(k) * d;
                    const double weight = std::max(0.0, std::min(frameStart + d, hi) - std::max(frameStart, lo));
                    const uint64_t index = k * n + static_cast<uint64_t>(lane.laneIndex);
                    if (index >= timeline.scores.size()) invalidMap();
                    weighted += weight * timeline.scores[index];
                    weights += weight;
                }
                if (!(weights > 0)) invalidMap();

                const double sourceStart = o + static_cast<double>(span.start) / kCompactFramesPerSecond;
                fragments.push_back({sourceStart + (lo - cs), sourceStart + (hi - cs), weighted / weights});
            }
        }
        if (fragments.empty()) continue;

        SessionDiarizationLane mapped;
        mapped.laneID = lane.laneID;
        mapped.laneIndex = lane.laneIndex;
        mapped.maximumSpeechProbability = lane.maximumSpeechProbability;
        double duration = 0;
        double qualityTime = 0;
        for (const auto& fragment : fragments) {
            const double length = fragment.endTimeSeconds - fragment.startTimeSeconds;
            duration += length;
            qualityTime += fragment.qualityScore * length;
        }
        mapped.coalescedSpeechDurationSeconds = duration;
        mapped.firstSpeechTimeSeconds = fragments.front().startTimeSeconds;
        mapped.meanSpeechProbability = duration > 0 ? qualityTime / duration : 0;
        mapped.segments = std::move(fragments);
        lanes2.push_back(std::move(mapped));
    }

    SessionDiarizationFinalResult result = *this;
    result.inputSampleCount = static_cast<uint64_t>(sourceFrameCount);
    result.lanes = std::move(lanes2);
    result.speakerConfidenceTimeline.sourceTimeMap = map;
    return result;
}

namespace {

constexpr std::array<std::pair<DiarizationWorkerThermalState, const char*>, 5> kThermalRaw{{
    {DiarizationWorkerThermalState::nominal, "nominal"},
    {DiarizationWorkerThermalState::fair, "fair"},
    {DiarizationWorkerThermalState::serious, "serious"},
    {DiarizationWorkerThermalState::critical, "critical"},
    {DiarizationWorkerThermalState::unknown, "unknown"},
}};

}  // namespace

std::string SessionDiarizationPerformanceTelemetry::encodedJSON() const {
    nlohmann::ordered_json j;
    if (modelLoadSeconds) j["modelLoadSeconds"] = *modelLoadSeconds;
    j["cumulativeInferenceSeconds"] = cumulativeInferenceSeconds;
    if (finalizationSeconds) j["finalizationSeconds"] = *finalizationSeconds;
    j["sessionWorkerSeconds"] = sessionWorkerSeconds;
    j["peakResidentBytes"] = peakResidentBytes;
    if (peakPhysicalFootprintBytes) j["peakPhysicalFootprintBytes"] = *peakPhysicalFootprintBytes;
    for (const auto& [state, raw] : kThermalRaw)
        if (state == worstThermalState) j["worstThermalState"] = raw;
    return j.dump();
}

SessionDiarizationPerformanceTelemetry SessionDiarizationPerformanceTelemetry::decodeJSON(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("performance telemetry is not an object");
    const auto number = [&](const char* key, bool required) -> std::optional<double> {
        const auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            if (required) throw std::invalid_argument(std::string("missing ") + key);
            return std::nullopt;
        }
        if (!it->is_number()) throw std::invalid_argument(std::string("mistyped ") + key);
        return it->get<double>();
    };
    const auto count = [&](const char* key, bool required) -> std::optional<uint64_t> {
        const auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            if (required) throw std::invalid_argument(std::string("missing ") + key);
            return std::nullopt;
        }
        if (!it->is_number_unsigned()) throw std::invalid_argument(std::string("mistyped ") + key);
        return it->get<uint64_t>();
    };
    SessionDiarizationPerformanceTelemetry t;
    t.modelLoadSeconds = number("modelLoadSeconds", false);
    t.cumulativeInferenceSeconds = *number("cumulativeInferenceSeconds", true);
    t.finalizationSeconds = number("finalizationSeconds", false);
    t.sessionWorkerSeconds = *number("sessionWorkerSeconds", true);
    t.peakResidentBytes = *count("peakResidentBytes", true);
    t.peakPhysicalFootprintBytes = count("peakPhysicalFootprintBytes", false);
    const auto thermal = j.find("worstThermalState");
    if (thermal == j.end() || !thermal->is_string()) throw std::invalid_argument("missing worstThermalState");
    bool known = false;
    for (const auto& [state, raw] : kThermalRaw)
        if (*thermal == raw) {
            t.worstThermalState = state;
            known = true;
        }
    if (!known) throw std::invalid_argument("unknown worstThermalState");
    return t;
}

}  // namespace velnor
