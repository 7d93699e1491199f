// The controller's records: its error sentences, the telemetry's log line and
// the equality of final results.

#include <gtest/gtest.h>

#include "speech/diarization/live/session_diarization_audio_reader.h"
#include "speech/diarization/session_diarization.h"

namespace velnor {
namespace {

using E = SessionDiarizationControllerError;

TEST(LiveDiarizationRecords, EveryErrorReadsItsSentence) {
    const std::vector<std::pair<E, std::string>> cases{
        {E::selectedTrackUnavailable(AudioTrackKind::mic), "The selected mic diarization track is unavailable."},
        {E::selectedTrackUnavailable(AudioTrackKind::system),
         "The selected system output diarization track is unavailable."},
        {E::duplicateSegment(3), "Diarization segment 3 was opened more than once."},
        {E::authoritativeExtentMismatch(2, 48000, 47999),
         "Diarization segment 2 contains 47999 frames, not its authoritative 48000 frames."},
        {E::workerCoverageMismatch(160000, 159999), "The diarization worker accepted 159999 samples instead of 160000."},
        {E::timelineOverlap(1, 160000, 192000),
         "Diarization segment 1 begins at sample 160000, after 192000 samples were already delivered."},
        {E::finalizationFailed(""), "Diarization could not be finalized. "},
        {E::finalizationFailed("No pages."), "Diarization could not be finalized. No pages."},
        {E(E::Kind::sessionNotFound), "The live diarization session could not be found."},
        {E(E::Kind::invalidAudioFormat), "The diarization audio format is invalid."},
        {E(E::Kind::invalidSourceRange), "The diarization source range is invalid."},
        {E(E::Kind::invalidCanonicalAudio), "The diarization audio could not be converted to finite 16 kHz PCM."},
        {E(E::Kind::invalidTimeline), "The diarization segment timeline is invalid."},
        {E(E::Kind::audioFileMissing), "The diarization audio file is unavailable."},
        {E(E::Kind::replayBudgetExhausted), "The diarization worker repeatedly lost its session state."},
        {E(E::Kind::resourceRecoveryExhausted), "Speaker processing could not recover within the resource limit."},
    };
    for (const auto& [error, sentence] : cases) EXPECT_EQ(error.message(), sentence);
    EXPECT_EQ(E::duplicateSegment(3), E::duplicateSegment(3));
    EXPECT_FALSE(E::duplicateSegment(3) == E::duplicateSegment(4));
    EXPECT_FALSE(E::workerCoverageMismatch(1, 2) == E::workerCoverageMismatch(2, 1));
}

TEST(LiveDiarizationRecords, TelemetryLogLineNamesAbsentFiguresUnavailable) {
    SessionDiarizationPerformanceTelemetry t;
    t.cumulativeInferenceSeconds = 1.5;
    t.sessionWorkerSeconds = 0;
    t.peakResidentBytes = 1024;
    t.worstThermalState = DiarizationWorkerThermalState::fair;
    EXPECT_EQ(t.logDescription(),
              "modelLoadSeconds=unavailable cumulativeInferenceSeconds=1.5 finalizationSeconds=unavailable "
              "sessionWorkerSeconds=0.0 peakResidentBytes=1024 peakPhysicalFootprintBytes=unavailable "
              "worstThermalState=fair");
    t.modelLoadSeconds = 2;
    t.finalizationSeconds = 0.25;
    t.peakPhysicalFootprintBytes = 7;
    EXPECT_EQ(t.logDescription(),
              "modelLoadSeconds=2.0 cumulativeInferenceSeconds=1.5 finalizationSeconds=0.25 sessionWorkerSeconds=0.0 "
              "peakResidentBytes=1024 peakPhysicalFootprintBytes=7 worstThermalState=fair");
}

TEST(LiveDiarizationRecords, TelemetryIsKeyedByItsFieldNamesAndAbsentFiguresAreLeftOut) {
    SessionDiarizationPerformanceTelemetry t;
    t.cumulativeInferenceSeconds = 1.5;
    t.peakResidentBytes = 7;
    t.worstThermalState = DiarizationWorkerThermalState::serious;
    EXPECT_EQ(t.encodedJSON(), R"({"cumulativeInferenceSeconds":1.5,"sessionWorkerSeconds":0.0,"peakResidentBytes":7,)"
                               R"("worstThermalState":"serious"})");
    EXPECT_EQ(SessionDiarizationPerformanceTelemetry::decodeJSON(t.encodedJSON()), t);
    t.modelLoadSeconds = 0.25;
    t.peakPhysicalFootprintBytes = 9;
    EXPECT_EQ(SessionDiarizationPerformanceTelemetry::decodeJSON(t.encodedJSON()), t);
    for (const char* bad : {R"({"sessionWorkerSeconds":0,"peakResidentBytes":7,"worstThermalState":"fair"})",
                            R"({"cumulativeInferenceSeconds":"1","sessionWorkerSeconds":0,"peakResidentBytes":7,"worstThermalState":"fair"})",
                            R"({"cumulativeInferenceSeconds":1,"sessionWorkerSeconds":0,"peakResidentBytes":7,"worstThermalState":"hot"})"})
        EXPECT_THROW(SessionDiarizationPerformanceTelemetry::decodeJSON(bad), std::invalid_argument) << bad;
}

TEST(LiveDiarizationRecords, FinalResultsCompareWithoutTheirTelemetry) {
    SessionDiarizationFinalResult a;
    a.inputSampleCount = 16000;
    a.lanes.push_back({"nemotron3_lane_0", 0, 1, 0.5, 0.9, 1, {{0.5, 1.5, 0.9}}});
    SessionDiarizationFinalResult b = a;
    b.performanceTelemetry = SessionDiarizationPerformanceTelemetry{};
    EXPECT_EQ(a, b);
    b.lanes[0].segments[0].endTimeSeconds = 1.6;
    EXPECT_FALSE(a == b);
}

TEST(LiveDiarizationRecords, StreamsOfTwoTracksAreDifferentKeys) {
    const UUID s = UUID::random(), g = UUID::random();
    EXPECT_FALSE((SessionDiarizationAudioStreamID{s, g, 0, AudioTrackKind::mic}) ==
                 (SessionDiarizationAudioStreamID{s, g, 0, AudioTrackKind::system}));
}

}  // namespace
}  // namespace velnor
