#include "capture/devices/call_audio_permission_test.h"

#include <mutex>

#include "capture/recording/capture_records.h"
#include "platform/async/cancellation.h"
#include "platform/audio/host_time.h"
#include "platform/audio/system_audio_capture.h"
#include "platform/foundation/uuid.h"

namespace velnor::capture {

using platform::foundation::PlatformError;
using platform::foundation::UUID;
using Result = CallAudioPermissionTestResult;
using Event = SystemAudioCaptureEvent;

namespace {

// The first failure of one test wins.
class FailureBox {
public:
    void record(const std::string& domain, int64_t code) {
        std::lock_guard lk(lock_);
        if (!failure_) failure_ = CallAudioPermissionFailure{domain, code};
    }
    std::optional<CallAudioPermissionFailure> failure() const {
        std::lock_guard lk(lock_);
        return failure_;
    }

private:
    mutable std::mutex lock_;
    std::optional<CallAudioPermissionFailure> failure_;
};

CallAudioPermissionFailure failureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return {e.domain(), int64_t(e.code())};
    } catch (const RecordingCaptureFailureError& e) {
        return {e.failure().domain, e.failure().code};
    } catch (...) {
        return {"Velnor", 1};
    }
}

}  // namespace

CallAudioPermissionTestResult classifyCallAudioFailure(const CallAudioPermissionFailure& failure, bool preflightGranted) {
    if (failure.errorDomain == platform::audio::kSCStreamErrorDomain &&
        failure.errorCode == int64_t(platform::audio::SCStreamErrorCode::userDeclined))
        return preflightGranted ? Result::restartRequired : Result::permissionDenied;
    return Result::unavailable;
}

CallAudioPermissionTester::CallAudioPermissionTester(RecorderFactory factory, std::function<uint64_t()> hostTime)
    : factory_(std::move(factory)), hostTime_(std::move(hostTime)) {
    if (!hostTime_) hostTime_ = [] { return platform::audio::currentHostTime(); };
}

QCoro::Task<CallAudioPermissionTestResult> CallAudioPermissionTester::test(
    bool preflightGranted, std::function<void(const SystemAudioCaptureEvent&)> eventHandler,
    platform::async::CancellationToken token) {
    if (running_) co_return Result::busy;
    running_ = true;
    auto source = factory_();
    const UUID generation = UUID::random();
    auto box = std::make_shared<FailureBox>();
    source->setFailureHandler([box](const PlatformError& e) { box->record(e.domain(), int64_t(e.code())); });
    auto send = [&](Event::Kind kind, std::optional<RecordingCaptureInterruption> interruption = {}) {
        if (eventHandler) eventHandler(Event{kind, generation, std::move(interruption)});
    };
    auto interruptionOf = [&](const CallAudioPermissionFailure& f) {
        return RecordingCaptureInterruption{RecordingCaptureInterruptionPhase::activeCapture, f.errorDomain, f.errorCode,
                                            hostTime_()};
    };
    send(Event::Kind::starting);

    std::exception_ptr startError;
    try {
        auto started = source->startRecording(token);
        co_await started;
    } catch (...) {
        startError = std::current_exception();
    }

    Result result = Result::unavailable;
    if (!startError) {
        if (auto failure = box->failure()) {
            send(Event::Kind::failed, interruptionOf(*failure));
            auto stopped = source->stopRecording();
            co_await stopped;
            send(Event::Kind::stopped);
            result = classifyCallAudioFailure(*failure, preflightGranted);
        } else {
            send(Event::Kind::started);
            const bool cancelled = token.isCancelled();
            auto stopped = source->stopRecording();
            co_await stopped;
            if (auto late = box->failure()) {
                send(Event::Kind::failed, interruptionOf(*late));
                send(Event::Kind::stopped);
                result = classifyCallAudioFailure(*late, preflightGranted);
            } else {
                send(Event::Kind::stopped);
                result = cancelled ? Result::unavailable : Result::ready;
            }
        }
    } else {
        bool cancelledStart = false;
        try {
            std::rethrow_exception(startError);
        } catch (const platform::async::CancellationError&) {
            cancelledStart = true;
        } catch (...) {
        }
        if (cancelledStart) {
            auto stopped = source->stopRecording();
            co_await stopped;
            send(Event::Kind::stopped);
            result = Result::unavailable;
        } else {
            const auto failure = failureOf(startError);
            send(Event::Kind::failed, interruptionOf(failure));
            auto stopped = source->stopRecording();
            co_await stopped;
            send(Event::Kind::stopped);
            result = classifyCallAudioFailure(failure, preflightGranted);
        }
    }
    running_ = false;
    co_return result;
}

}  // namespace velnor::capture
