#pragma once

// Fakes and a fixture for the capture session tests: a system-audio recorder
// that writes a real CAF file when the test delivers frames, the platform
// recorder fakes, a virtual clock and helpers that advance it while the
// event loop runs.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QThreadPool>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/driver/capture_health_telemetry.h"
#include "capture/driver/capture_startup_priority_gate.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/session/managed_capture_session.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/fake_audio.h"
#include "platform/foundation/clock.h"
#include "tests/support/test_env.h"

namespace velnor::capture::test {

using namespace std::chrono_literals;
namespace async_test = platform::async::test;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::foundation::ManualClock;
using platform::foundation::PlatformError;

// A system-audio recorder on virtual time: the test delivers frames (written
// to a real 48 kHz stereo CAF file), holds or fails the start, injects
// failures and sets what the stop reports.
class FakeSystemRecorder final : public SystemAudioRecording {
public:
    explicit FakeSystemRecorder(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    // Script.
    std::optional<PlatformError> startError;
    bool holdStart = false;
    RecorderWriteDiagnostics stopDiagnostics;

    // Observation.
    int starts = 0, stops = 0;
    std::shared_ptr<LiveAudioMeterProbe> probe;
    std::optional<std::string> destination;

    void deliver(uint32_t frames, int16_t value = 4000) {
        std::lock_guard lock(mu_);
        if (!file_) return;
        std::vector<int16_t> samples(size_t(frames) * 2, value);
        file_->write(samples.data(), frames);
        extent_ = RecordingCommittedAudioExtent{file_->length(), 48000};
    }
    void fail(const RecordingCaptureFailure& failure) {
        std::function<void(const RecordingCaptureFailure&)> handler;
        {
            std::lock_guard lock(mu_);
            handler = handler_;
        }
        if (handler) handler(failure);
    }

    void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> p) override { probe = std::move(p); }
    void setCaptureFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler) override {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
    }
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent() const override {
        std::lock_guard lock(mu_);
        return extent_;
    }
    std::optional<uint64_t> timelineOriginHostTime() const override {
        std::lock_guard lock(mu_);
        return origin_;
    }
    QCoro::Task<void> startRecording(std::optional<std::string> path, std::shared_ptr<RecordingStartupDiagnostics>,
                                     CancellationToken token) override {
        ++starts;
        destination = path;
        while (holdStart) co_await platform::async::sleepFor(10ms, token, clock_);
        if (startError) throw *startError;
        std::lock_guard lock(mu_);
        file_ = platform::audio::CAFFileWriter::create(*path, 48000, 2);
        origin_ = uint64_t(clock_->monotonic().count());
    }
    QCoro::Task<RecorderWriteDiagnostics> stopRecording() override {
        ++stops;
        {
            std::lock_guard lock(mu_);
            if (file_) file_->close();
            file_.reset();
        }
        co_return stopDiagnostics;
    }

private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mu_;
    std::unique_ptr<platform::audio::CAFFileWriter> file_;
    std::optional<RecordingCommittedAudioExtent> extent_;
    std::optional<uint64_t> origin_;
    std::function<void(const RecordingCaptureFailure&)> handler_;
};

// Platform recorder fakes that outlive the session that made them, so a test
// may look at a recorder after the stop let go of it.
class KeptRecorder final : public platform::audio::AudioRecorder {
public:
    explicit KeptRecorder(std::shared_ptr<platform::audio::FakeAudioRecorder> r) : r_(std::move(r)) {}
    const std::string& path() const override { return r_->path(); }
    void setEncodeErrorHandler(EncodeErrorHandler h) override { r_->setEncodeErrorHandler(std::move(h)); }
    void setFinishHandler(FinishHandler h) override { r_->setFinishHandler(std::move(h)); }
    void setMeteringEnabled(bool on) override { r_->setMeteringEnabled(on); }
    bool prepareToRecord() override { return r_->prepareToRecord(); }
    bool record() override { return r_->record(); }
    void stop() override { r_->stop(); }
    bool isRecording() const override { return r_->isRecording(); }
    void updateMeters() override { r_->updateMeters(); }
    float averagePower(uint32_t channel) const override { return r_->averagePower(channel); }
    float peakPower(uint32_t channel) const override { return r_->peakPower(channel); }

private:
    std::shared_ptr<platform::audio::FakeAudioRecorder> r_;
};

class KeptRecorderFactory final : public platform::audio::AudioRecorderFactory {
public:
    std::optional<PlatformError> failNextMake;
    bool prepareOK = true, recordOK = true;
    std::vector<std::shared_ptr<platform::audio::FakeAudioRecorder>> made;

    std::unique_ptr<platform::audio::AudioRecorder> makeRecorder(const std::string& path,
                                                                 const platform::audio::AudioRecorderSettings& settings,
                                                                 std::optional<platform::audio::AudioObjectID> device) override {
        if (failNextMake) {
            auto error = *failNextMake;
            failNextMake.reset();
            throw error;
        }
        auto r = std::make_shared<platform::audio::FakeAudioRecorder>(path, settings, device);
        r->setPrepareResult(prepareOK);
        r->setRecordResult(recordOK);
        made.push_back(r);
        return std::make_unique<KeptRecorder>(r);
    }
    platform::audio::FakeAudioRecorder* last() const { return made.empty() ? nullptr : made.back().get(); }
};

inline const std::string kHash(64, 'c');

// A capture health record whose events the test reads.
struct HealthProbe {
    std::mutex mu;
    std::vector<ProductAnalyticsTransportEvent> events;
    std::shared_ptr<CaptureHealthTelemetry> record;

    HealthProbe(bool mic, bool system, std::shared_ptr<ManualClock> clock) {
        record = std::make_shared<CaptureHealthTelemetry>(
            CaptureHealthTelemetry::makeContext(kHash, kHash, std::nullopt, "apple_mic_pcm_system_v1", "remote",
                                                8.0 * (1ull << 30), "42"),
            mic, system, [clock] { return std::chrono::duration<double>(clock->monotonicRaw()).count(); },
            [this](const ProductAnalyticsTransportEvent& e) {
                std::lock_guard lock(mu);
                events.push_back(e);
            });
    }
    std::vector<ProductAnalyticsTransportEvent> named(ProductAnalyticsEventName name) {
        std::lock_guard lock(mu);
        std::vector<ProductAnalyticsTransportEvent> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
};

struct CaptureFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CaptureStartupPriorityGate gate{clock};
    std::shared_ptr<KeptRecorderFactory> microphones = std::make_shared<KeptRecorderFactory>();
    std::shared_ptr<FakeSystemRecorder> system = std::make_shared<FakeSystemRecorder>(clock);
    std::shared_ptr<RecordingLiveAudioMeters> meters = std::make_shared<RecordingLiveAudioMeters>();
    std::string directory = velnor::test::makeTempDir("capture");
    RecordingFileSet files;
    std::optional<int64_t> freeBytes = int64_t(1) << 34;
    std::mutex failuresMu;
    std::vector<RecordingCaptureFailure> failures;  // reported through onFailure

    CaptureFixture() {
        files.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
        files.directory = directory;
        files.therapistTrackURL = directory + "/therapist.caf";
        files.rawTherapistTrackURL = directory + "/therapist.caf";
        files.clientTrackURL = directory + "/client.caf";
    }

    RecordingStorageSafeguard safeguard() {
        RecordingStorageSafeguard s;
        s.availableBytes = [this](const std::string&) { return freeBytes; };
        return s;
    }

    // A system-managed coordinator's dependencies over this fixture: each
    // system recorder it makes is a new fake, kept in `system`.
    AppleManagedRecordingCoordinator::Dependencies coordinatorDependencies() {
        AppleManagedRecordingCoordinator::Dependencies d;
        d.meters = meters;
        d.safeguard = safeguard();
        d.microphoneRecorders = microphones;
        d.makeSystemRecorder = [this](std::shared_ptr<CaptureHealthTelemetry>) {
            system = std::make_shared<FakeSystemRecorder>(clock);
            return system;
        };
        d.priorityGate = &gate;
        d.clock = clock;
        d.requestsRouteSample = false;
        return d;
    }

    AppleManagedCaptureSession::Configuration configuration(bool mic, bool sys,
                                                            std::shared_ptr<RecordingStartupDiagnostics> diag = nullptr) {
        AppleManagedCaptureSession::Configuration c;
        c.generation = UUID::random();
        c.files = files;
        c.microphoneExpected = mic;
        c.systemExpected = sys;
        c.meters = meters;
        c.safeguard = safeguard();
        c.onFailure = [this](const RecordingCaptureFailure& f) {
            std::lock_guard lock(failuresMu);
            failures.push_back(f);
        };
        c.startupDiagnostics = std::move(diag);
        c.systemRecorder = system;
        c.microphoneRecorders = microphones;
        c.priorityGate = &gate;
        c.clock = clock;
        c.requestsRouteSample = false;
        return c;
    }

    size_t failureCount() {
        std::lock_guard lock(failuresMu);
        return failures.size();
    }

    platform::audio::FakeAudioRecorder* microphone() { return microphones->last(); }

    // One step of virtual time with the event loop drained on both sides.
    void advance(std::chrono::nanoseconds step) {
        async_test::drainEvents();
        clock->advance(step);
        async_test::drainEvents();
    }
    // Delivers what the event loop holds until no work runs on the global
    // thread pool either (file work the store awaits), so that virtual time
    // moves on only when what is left waits on the clock; at most 20 s of
    // real time.
    void settle() {
        const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            async_test::drainEvents();
            if (QThreadPool::globalInstance()->activeThreadCount() == 0 || std::chrono::steady_clock::now() > cap)
                return;
            QThreadPool::globalInstance()->waitForDone(10);
        }
    }
    // As runUntil, with the event loop and the pool settled around each step.
    template <class Done>
    void runSettled(Done done, std::chrono::nanoseconds cap, std::chrono::milliseconds step = 50ms) {
        settle();
        for (std::chrono::nanoseconds t{0}; !done() && t < cap; t += step) {
            const auto frames = uint32_t(48 * step.count());
            if (microphone()) microphone()->deliver(frames);
            system->deliver(frames);
            settle();
            clock->advance(step);
            settle();
        }
    }
    // Advances in steps, feeding each running recorder its audio, until done
    // returns true or cap of virtual time passed.
    template <class Done>
    void runUntil(Done done, std::chrono::nanoseconds cap = 30s, std::chrono::milliseconds step = 50ms,
                  bool feedMicrophone = true, bool feedSystem = true) {
        async_test::drainEvents();
        for (std::chrono::nanoseconds t{0}; !done() && t < cap; t += step) {
            const auto frames = uint32_t(48 * step.count());
            if (feedMicrophone && microphone()) microphone()->deliver(frames);
            if (feedSystem) system->deliver(frames);
            advance(step);
        }
    }
};

template <class T>
bool finished(const TaskHandle<T>& task) {
    return task.isFinished();
}

}  // namespace velnor::capture::test
