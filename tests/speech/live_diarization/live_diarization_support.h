#pragma once

// What the live diarization controller tests share: a controller on a manual
// clock with healthy resources, and a bounded pump of the event loop for
// work that waits on other processes.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "capture/recording/recording_segments.h"
#include "platform/async/testing.h"
#include "platform/foundation/clock.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/diarization/live/session_diarization_controller.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "tests/support/test_time.h"

namespace velnor::livetest {

using Controller = SessionDiarizationController;

struct Environment {
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<LocalSpeechInferenceArbiter> arbiter = std::make_shared<LocalSpeechInferenceArbiter>();
    TranscriptionComputeHeadroom::MemoryPressureState pressure = TranscriptionComputeHeadroom::MemoryPressureState::normal;
    TranscriptionComputeHeadroom::ThermalState thermal = TranscriptionComputeHeadroom::ThermalState::nominal;
    std::shared_ptr<LocalSpeechResourceAdmission> admission;
    std::vector<Controller::Event> events;

    Environment() {
        LocalSpeechResourceAdmission::Configuration c;
        c.clock = clock;
        c.headroom = [this] {
            TranscriptionComputeHeadroom::Snapshot s;
            s.hasHeadroom = pressure != TranscriptionComputeHeadroom::MemoryPressureState::urgent;
            s.thermalState = thermal;
            s.memoryPressureState = pressure;
            return s;
        };
        admission = std::make_shared<LocalSpeechResourceAdmission>(std::move(c));
    }

    Controller::Configuration configuration(std::shared_ptr<SessionDiarizationClient> client) {
        Controller::Configuration c;
        c.client = std::move(client);
        c.inferenceArbiter = arbiter;
        c.resourceAdmission = admission;
        c.clock = clock;
        c.parakeetModelOffloadStatus = []() -> QCoro::Task<ParakeetModelOffloadStatus> {
            co_return ParakeetModelOffloadStatus::workerAbsent;
        };
        c.isCaptureActive = []() -> QCoro::Task<bool> { co_return false; };
        c.captureAllowsBackgroundProcessing = []() -> QCoro::Task<bool> { co_return true; };
        c.memoryPressure = [this] { return pressure; };
        c.thermalState = [this] { return thermal; };
        c.eventHandler = [this](Controller::Event event) -> QCoro::Task<void> {
            events.push_back(std::move(event));
            co_return;
        };
        c.trackTimelineOffset = [](int64_t index, bool system, const std::vector<RecordingSegmentMetadata>& segments) {
            return capture::recording_lifecycle::trackTimelineOffsetSeconds(index, system, segments);
        };
        return c;
    }

    // Moves the manual clock and delivers what became due.
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<platform::foundation::Clock::Duration>(
            std::chrono::duration<double>(seconds)));
        platform::async::test::drainEvents();
    }
};

// Runs the event loop until done() holds; fails the test after cap of real
// time (for replies of other processes), scaled by the test-time factor.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds cap = std::chrono::seconds(45)) {
    const auto end = std::chrono::steady_clock::now() + velnor::test::scaled(cap);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "timed out waiting";
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        platform::async::test::drainEvents();
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace velnor::livetest
