// What the transcription service does when its caller leaves a dependency
// out: it waits for the process's capture start-up priority, and its
// microphone energy check measures the input's own audio.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <filesystem>

#include "capture/driver/capture_startup_priority_gate.h"
#include "platform/audio/audio_file.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/transcription_client/parakeet_worker_client.h"
#include "speech/transcription_client/transcript_assembly.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

using platform::async::CancellationToken;

bool spinFor(std::chrono::milliseconds span, const std::function<bool()>& done = [] { return false; }) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (timer.elapsed() > span.count()) return false;
    }
    return true;
}

TEST(TranscriptionServiceDefaults, ACaptureStartupHoldsBackATranscriptionUntilItEnds) {
    int connections = 0;
    auto dependencies = ParakeetWorkerClient::defaultDependencies();
    // Every connection fails at once: the request ends as soon as it reaches the worker.
    dependencies.connectionFactory = [&](ParakeetWorkerConnectionCallbacks) {
        ++connections;
        return std::shared_ptr<ParakeetWorkerConnectionTransport>();
    };
    dependencies.sleep = [](double, CancellationToken) -> QCoro::Task<void> { co_return; };
    auto client = ParakeetWorkerClient::create(std::move(dependencies));
    LocalSpeechResourceAdmission::Configuration admissionConfiguration;
    admissionConfiguration.headroom = [] {
        TranscriptionComputeHeadroom::Snapshot s;
        s.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
        s.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;
        return s;
    };
    LocalSpeechResourceAdmission admission(std::move(admissionConfiguration));
    LocalSpeechInferenceArbiter arbiter;
    XPCParakeetTranscriptionService service({client, &arbiter, &admission, nullptr, nullptr, nullptr});

    auto& gate = capture::CaptureStartupPriorityGate::shared();
    const UUID capture = UUID::random();
    gate.begin(capture);
    bool finished = false;
    std::exception_ptr failure;
    auto watch = [&](QCoro::Task<XPCTranscriptionResult> run) -> QCoro::Task<void> {
        try {
            co_await std::move(run);
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    };
    auto watching = watch(service.transcribe(TranscriptionAudioSamples{std::vector<float>(16000, 0.1f), 16000, {}},
                                             TranscriptSpeaker::therapist, AudioTrackKind::mic, false,
                                             TranscriptionRangeMicEnergyPolicy::disabled, {}));
    // Several polls of the gate go by: nothing reaches the worker or the permit.
    spinFor(std::chrono::milliseconds(350));
    EXPECT_FALSE(finished);
    EXPECT_EQ(connections, 0);
    EXPECT_FALSE(arbiter.snapshot().active);
    gate.end(capture);
    ASSERT_TRUE(spinFor(std::chrono::seconds(10), [&] { return finished; })) << "the transcription after the start-up";
    EXPECT_GE(connections, 1);
    EXPECT_TRUE(failure) << "the failing worker's error";
}

// Audio loud for its first two seconds and near-silent after.
std::vector<float> loudThenQuiet() {
    std::vector<float> audio(16000 * 4, 0.0005f);
    for (size_t i = 0; i < 32000; ++i) audio[i] = float(0.2 * std::sin(2 * M_PI * 440 * double(i) / 16000));
    return audio;
}

ParakeetWorkerValidatedResult spokenTwice() {
    ParakeetWorkerValidatedResult r;
    r.result.text = "loud quiet";
    r.result.audioDurationSeconds = 4;
    r.result.tokenTimings = {{1, "\u2581loud", 0.5, 0.9, 0.9, std::nullopt, std::nullopt},
                             {2, "\u2581quiet", 3.0, 3.4, 0.9, std::nullopt, std::nullopt}};
    return r;
}

TEST(TranscriptionServiceDefaults, TheDefaultEnergyCheckDropsANearSilentMicrophoneSegment) {
    const auto audio = loudThenQuiet();
    const std::string file = test::makeTempDir("energy") + "/microphone.caf";
    {
        auto writer = platform::audio::CAFFileWriter::create(file, 16000, 1);
        std::vector<int16_t> samples;
        for (float s : audio) samples.push_back(int16_t(std::lround(s * 32767)));
        writer->write(samples.data(), uint32_t(samples.size()));
        writer->close();
    }
    AudioMicrophoneEnergySource energy;
    for (const TranscriptionChunkInput& input :
         {TranscriptionChunkInput(TranscriptionAudioSamples{audio, 16000, std::nullopt}),
          TranscriptionChunkInput(std::filesystem::path(file))}) {
        const auto kept = assembleTranscript(spokenTwice(), {}, input, int64_t(audio.size()), 16000,
                                             TranscriptSpeaker::therapist, AudioTrackKind::mic,
                                             TranscriptionRangeMicEnergyPolicy::enabled, energy);
        ASSERT_EQ(kept.segments.size(), 1u);
        EXPECT_EQ(kept.segments[0].text, "loud");
        ASSERT_EQ(kept.tokens.size(), 1u);
        EXPECT_EQ(kept.tokens[0].text, "\u2581loud");
        // The system track is never checked.
        EXPECT_EQ(assembleTranscript(spokenTwice(), {}, input, int64_t(audio.size()), 16000, TranscriptSpeaker::client,
                                     AudioTrackKind::system, TranscriptionRangeMicEnergyPolicy::enabled, energy)
                      .segments.size(),
                  2u);
    }
    EXPECT_THROW(assembleTranscript(spokenTwice(), {}, std::filesystem::path(file + ".missing"), int64_t(audio.size()),
                                    16000, TranscriptSpeaker::therapist, AudioTrackKind::mic,
                                    TranscriptionRangeMicEnergyPolicy::enabled, energy),
                 Error);
}

}  // namespace
}  // namespace velnor
