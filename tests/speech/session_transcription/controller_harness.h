#pragma once

// A session transcription controller on virtual time: the real lease
// coordinator over a fake warm-lease service, the real resource admission
// over a headroom the test sets, and a scripted range executor. Track files
// are real float WAV files in a temporary recordings folder.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/foundation/clock.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/admission/product_analytics.h"
#include "speech/durable/checkpoint_store.h"
#include "speech/session_transcription/range_executor.h"
#include "speech/session_transcription/session_transcription_controller.h"
#include "speech/transcription_service/transcription_service.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "tests/support/test_env.h"

namespace velnor::txtest {

namespace fs = std::filesystem;
using platform::async::CancellationToken;
using Controller = SessionTranscriptionController;

inline platform::foundation::Clock::Duration seconds(double s) {
    return std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(s));
}

inline void writeFloatWav(const fs::path& file, const std::vector<float>& samples, uint32_t rate = 16000) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * 4);
    out << "RIFF";
    u32(bytes + 36);
    out << "WAVEfmt ";
    u32(16);
    u16(3);
    u16(1);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(32);
    out << "data";
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

class FakeWarmLeaseService final : public TranscriptionWarmLeaseService {
public:
    int prewarms = 0;
    int acquires = 0;
    int releases = 0;
    std::function<QCoro::Task<void>(CancellationToken)> prewarmBehaviour;

    QCoro::Task<void> prewarm(bool, CancellationToken token) override {
        ++prewarms;
        if (prewarmBehaviour) {
            auto behaviour = prewarmBehaviour;
            co_await behaviour(token);
        }
    }
    QCoro::Task<void> acquireWarmLease() override {
        ++acquires;
        co_return;
    }
    QCoro::Task<void> releaseWarmLease() override {
        ++releases;
        co_return;
    }
    QCoro::Task<void> setVocabularyResourcesWanted(bool) override { co_return; }
    std::optional<bool> confirmedColdState() const override { return std::nullopt; }
};

// One token per range, in its middle, whose text names the range.
inline TranscriptionRangeResult plainResult(const TranscriptionRangeExecutionRequest& request) {
    const auto& m = request.job.metadata;
    const double middle = double(m.range.endFrame - m.range.startFrame) / double(m.sourceSampleRateHz) / 2;
    TranscriptionRangeResult r;
    const std::string word = std::string(m.sourceTrack == AudioTrackKind::mic ? "m" : "s") + std::to_string(m.segmentIndex) +
                             "f" + std::to_string(m.range.startFrame);
    TranscriptToken token;
    token.id = 1;
    token.text = "\u2581" + word;
    token.startTimeSeconds = middle;
    token.durationSeconds = 0.2;
    token.endTimeSeconds = middle + 0.2;
    token.confidence = 0.9;
    r.tokens.push_back(token);
    r.segments.push_back({m.speaker, middle, middle + 0.2, word, m.sourceTrack});
    r.executionSeconds = 0.1;
    return r;
}

// The text plainResult gives a range.
inline std::string wordOf(AudioTrackKind track, int64_t segment, int64_t startFrame) {
    return std::string(track == AudioTrackKind::mic ? "m" : "s") + std::to_string(segment) + "f" + std::to_string(startFrame);
}

// Opened once, by the test or by a cancellation.
struct Gate {
    platform::async::Promise<void> promise;
    bool opened = false;
    int waiting = 0;
    void open() {
        if (opened) return;
        opened = true;
        promise.continuation().resume();
    }
};

class ScriptedExecutor final : public TranscriptionRangeExecutor {
public:
    using Step = std::function<QCoro::Task<TranscriptionRangeResult>(const TranscriptionRangeExecutionRequest&, CancellationToken)>;
    std::vector<TranscriptionRangeExecutionRequest> executed;  // in call order
    std::deque<Step> script;                                     // then plainResult
    int vocabularyCalls = 0;
    std::function<std::vector<VocabularyCorrectionProposal>()> vocabulary;

    QCoro::Task<TranscriptionRangeResult> execute(TranscriptionRangeExecutionRequest request, CancellationToken token) override {
        executed.push_back(request);
        if (!script.empty()) {
            auto step = std::move(script.front());
            script.pop_front();
            co_return co_await step(request, token);
        }
        co_return plainResult(request);
    }
    QCoro::Task<std::vector<VocabularyCorrectionProposal>> correctVocabulary(TranscriptionRangeExecutionRequest,
                                                                             TranscriptionRangeResult,
                                                                             CancellationToken) override {
        ++vocabularyCalls;
        if (vocabulary) co_return vocabulary();
        co_return std::vector<VocabularyCorrectionProposal>{};
    }

    static Step fail(std::exception_ptr error) {
        return [error](const TranscriptionRangeExecutionRequest&, CancellationToken) -> QCoro::Task<TranscriptionRangeResult> {
            std::rethrow_exception(error);
            co_return TranscriptionRangeResult{};
        };
    }
    // Waits until released or cancelled.
    static Step hold(std::shared_ptr<Gate> gate) {
        return [gate](const TranscriptionRangeExecutionRequest& request,
                      CancellationToken token) -> QCoro::Task<TranscriptionRangeResult> {
            ++gate->waiting;
            auto registration = token.onCancel([gate] { gate->open(); });
            co_await gate->promise;
            registration.remove();
            token.throwIfCancelled();
            co_return plainResult(request);
        };
    }
};

class CapturingAnalytics final : public ProductAnalyticsSink {
public:
    std::vector<std::pair<std::string, Properties>> tracked;
    void track(const std::string& name, const Properties& p) override { tracked.push_back({name, p}); }
    void submit(const std::string& name, const Properties& p) override { tracked.push_back({name, p}); }
};

// A small profile: 10-second ranges overlapping by 1 second, no compaction.
inline TranscriptionPipelineProfile smallProfile() {
    TranscriptionPipelineProfile p;
    p.id = "test-profile";
    p.modelID = "parakeet-ultra";
    p.canonicalSampleRateHz = 16000;
    p.chunkFrameCount = 160000;
    p.overlapFrameCount = 16000;
    p.minimumAdvanceFrameCount = 8000;
    return p;
}

class Harness {
public:
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<FakeWarmLeaseService> service = std::make_shared<FakeWarmLeaseService>();
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    std::shared_ptr<CapturingAnalytics> analytics = std::make_shared<CapturingAnalytics>();
    std::shared_ptr<TranscriptionWorkerLeaseCoordinator> leases;
    std::unique_ptr<LocalSpeechResourceAdmission> admission;
    std::unique_ptr<Controller> controller;
    std::vector<Controller::Event> events;
    std::vector<std::map<std::string, std::string>> rangeFailures;
    TranscriptionComputeHeadroom::Snapshot headroom;
    bool vocabularyEnabled = false;
    bool captureStarting = false;
    std::map<std::string, int> activities;  // begun, by reason
    fs::path root;
    fs::path recordings;
    UUID sessionID = UUID::random();

    explicit Harness(TranscriptionPipelineProfile profile = smallProfile()) : profile_(std::move(profile)) {
        root = velnor::test::makeTempDir("txctl");
        recordings = root / "Recordings" / sessionID.uuidString();
        fs::create_directories(recordings);
        headroom.hasHeadroom = true;
        headroom.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
        headroom.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;

        LocalSpeechResourceAdmission::Configuration a;
        a.clock = clock;
        a.headroom = [this] { return headroom; };
        admission = std::make_unique<LocalSpeechResourceAdmission>(std::move(a));

        TranscriptionWorkerLeaseCoordinator::Configuration c;
        c.service = service.get();
        c.sleep = [clock = clock](double s, CancellationToken token) {
            return platform::async::sleepFor(seconds(s), std::move(token), clock);
        };
        c.now = [clock = clock] { return std::chrono::duration<double>(clock->monotonic()).count(); };
        c.headroom = [this] { return headroom; };
        leases = std::make_shared<TranscriptionWorkerLeaseCoordinator>(std::move(c));
        rebuild();
    }

    ~Harness() {
        controller.reset();
        settle();
    }

    Controller::Configuration configuration() {
        Controller::Configuration config;
        config.transcriptionService = service;
        config.workerLeases = leases;
        config.executor = executor;
        config.profile = profile_;
        config.liveHeadroom = [this] { return headroom; };
        config.vocabularyEnabled = [this] { return vocabularyEnabled; };
        config.resourceAdmission = admission.get();
        config.rangeFailureRecorder = [this](const std::map<std::string, std::string>& p) { rangeFailures.push_back(p); };
        config.analytics = analytics;
        config.eventHandler = [this](Controller::Event event) -> QCoro::Task<void> {
            events.push_back(std::move(event));
            co_return;
        };
        config.clock = clock;
        config.captureStartupActive = [this]() -> QCoro::Task<bool> { co_return captureStarting; };
        config.beginActivity = [this](const std::string& reason) -> std::shared_ptr<void> {
            ++activities[reason];
            return std::make_shared<int>(0);
        };
        return config;
    }

    // A new controller over the same files, leases and admission (the old
    // one is dropped first, as a relaunch would).
    void rebuild() {
        controller.reset();
        settle();
        controller = std::make_unique<Controller>(configuration());
    }

    std::string track(const std::string& name, double secondsLong, uint32_t rate = 16000) {
        const auto path = recordings / name;
        writeFloatWav(path, std::vector<float>(static_cast<size_t>(secondsLong * rate), 0.01f), rate);
        return path.string();
    }

    RecordingSegmentMetadata segment(const std::optional<std::string>& mic, const std::string& system,
                                      std::optional<bool> systemExpected = std::nullopt) {
        RecordingSegmentMetadata s;
        s.therapistTrackPath = mic;
        s.clientTrackPath = system;
        s.systemAudioCaptureExpected = systemExpected;
        return s;
    }

    std::string directory() const { return recordings.string(); }

    std::optional<TranscriptionRunCheckpoint> stored() const {
        return TranscriptionCheckpointStore((recordings / "transcription-v2").string()).load(sessionID);
    }

    // Delivers posted work and finished file reads without moving time:
    // virtual time moves only once the reads in flight have finished, so a
    // busy machine changes nothing the tests see.
    void settle(int rounds = 20) {
        for (int i = 0; i < rounds; ++i) {
            platform::async::test::drainEvents();
            QThreadPool::globalInstance()->waitForDone(10000);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        platform::async::test::drainEvents();
    }

    // Moves virtual time in steps until done() holds; fails after cap of
    // virtual time (or 20 s of real time).
    bool runUntil(const std::function<bool()>& done, double capSeconds = 120, double step = 0.1) {
        const auto realCap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        double moved = 0;
        settle(3);
        while (!done()) {
            if (moved > capSeconds || std::chrono::steady_clock::now() > realCap) return false;
            clock->advance(seconds(step));
            moved += step;
            settle(3);
        }
        return true;
    }

    int count(Controller::Event::Kind kind) const {
        int n = 0;
        for (const auto& e : events) n += e.kind == kind;
        return n;
    }

private:
    TranscriptionPipelineProfile profile_;
};

}  // namespace velnor::txtest
