#pragma once

// Checks the screen and system audio recording permission by trying it: a
// system-audio capture without a file, stopped again at once, classified.
// Main thread only; one test at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/devices/audio_level_sources.h"
#include "capture/driver/capture_metadata.h"

namespace velnor::capture {

struct CallAudioPermissionFailure {
    std::string errorDomain;
    int64_t errorCode = 0;
    bool operator==(const CallAudioPermissionFailure&) const = default;
};

enum class CallAudioPermissionTestResult { ready, permissionDenied, restartRequired, unavailable, busy };

class CallAudioPermissionTester {
public:
    using RecorderFactory = std::function<std::shared_ptr<SystemAudioLevelMonitoring>()>;
    // Default factory: the system-audio recorder set up as the preview meters' one.
    explicit CallAudioPermissionTester(RecorderFactory factory = makeSystemAudioLevelSource,
                                       std::function<uint64_t()> hostTime = {});

    bool isRunning() const { return running_; }

    // eventHandler receives every event of the test capture on the main
    // thread; a busy tester sends none. Never throws.
    QCoro::Task<CallAudioPermissionTestResult> test(bool preflightGranted,
                                                    std::function<void(const SystemAudioCaptureEvent&)> eventHandler,
                                                    platform::async::CancellationToken token = {});

private:
    RecorderFactory factory_;
    std::function<uint64_t()> hostTime_;
    bool running_ = false;
};

// User declined (stream error domain, -3801): a restart when the preflight
// said granted, else denied; anything else unavailable.
CallAudioPermissionTestResult classifyCallAudioFailure(const CallAudioPermissionFailure& failure, bool preflightGranted);

}  // namespace velnor::capture
