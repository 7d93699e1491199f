// The participant transcript builder over a two-hour in-person session of
// synthetic words and diarization segments: every word is compared with
// every segment, so this is the builder's worst case. The counter
// "audio_fraction" is the build time divided by the audio's length.

#include <benchmark/benchmark.h>

#include <random>

#include "speech/attribution/participant_transcript_builder.h"

namespace velnor {
namespace {

constexpr double kSessionSeconds = 2 * 60 * 60;
constexpr double kWordsPerSecond = 2.5;  // conversational speech

ParticipantTranscriptBuildInput twoHourSession(SessionRecordingMode mode) {
    std::mt19937 random(42);
    std::uniform_real_distribution<double> turnLength(2.0, 20.0);
    ParticipantTranscriptBuildInput in;
    in.sessionID = *platform::foundation::UUID::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    in.recordingMode = mode;
    in.transcriptionModelProfile = "parakeet-tdt-v3";
    in.diarizationModelProfile = "nemotron3-streaming";
    const char* lanes[] = {"A", "B", "C"};
    double t = 0;
    int turn = 0;
    while (t < kSessionSeconds) {
        const double length = turnLength(random);
        const std::string lane = lanes[turn % 3 == 2 ? 2 : turn % 2];
        in.diarizationSegments.push_back({lane, t, t + length, 0.9});
        auto& words = mode == SessionRecordingMode::remote && lane != "A" ? in.systemWords : in.microphoneWords;
        for (double w = t; w + 0.3 < t + length; w += 1.0 / kWordsPerSecond)
            words.push_back({"word" + std::to_string(words.size() % 97), w, w + 0.3, 0.9, std::nullopt});
        t += length + 0.4;
        ++turn;
    }
    return in;
}

void BM_BuildTwoHourSession(benchmark::State& state, SessionRecordingMode mode) {
    const auto input = twoHourSession(mode);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto transcript = ParticipantTranscriptBuilder::build(input);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(transcript);
    }
    state.counters["words"] = static_cast<double>(input.microphoneWords.size() + input.systemWords.size());
    state.counters["segments"] = static_cast<double>(input.diarizationSegments.size());
    state.counters["audio_fraction"] = seconds / static_cast<double>(state.iterations()) / kSessionSeconds;
}

BENCHMARK_CAPTURE(BM_BuildTwoHourSession, inPerson, SessionRecordingMode::inPerson)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildTwoHourSession, remote, SessionRecordingMode::remote)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor
