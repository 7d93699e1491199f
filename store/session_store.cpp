#include "store/session_store.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QMetaObject>
#include <QPointer>

#include "platform/async/sleep.h"
#include "platform/bundle/directories.h"

namespace velnor {

namespace {

std::string trimmed(std::string_view text) {
    const char* spaces = " \t\n\r\f\v";
    auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(spaces);
    return std::string(text.substr(first, last - first + 1));
}

std::optional<int64_t> volumeAvailableBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

RetrySleep sleepOn(std::shared_ptr<platform::foundation::Clock> clock) {
    return [clock](std::chrono::nanoseconds duration, platform::async::CancellationToken token) {
        return platform::async::sleepFor(duration, std::move(token), clock);
    };
}

SessionStoreDependencies withDefaults(SessionStoreDependencies d) {
    if (!d.clock) d.clock = platform::foundation::SystemClock::shared();
    if (!d.volumeAvailableBytes) d.volumeAvailableBytes = volumeAvailableBytes;
    return d;
}

}  // namespace

std::string LocalUserProfile::currentUserName() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        // The full name is the first comma-separated field of the GECOS entry.
        std::string_view gecos = found->pw_gecos ? found->pw_gecos : "";
        std::string fullName = trimmed(gecos.substr(0, gecos.find(',')));
        if (!fullName.empty()) return fullName;
        return found->pw_name ? found->pw_name : "";
    }
    const char* user = ::getenv("USER");
    return user ? user : "";
}

SessionStore::SessionStore(SessionStoreDependencies dependencies, QObject* parent)
    : QObject(parent),
      SessionStorePublishedState(LocalUserProfile{LocalUserProfile::currentUserName(), std::nullopt}),
      dependencies_(withDefaults(std::move(dependencies))),
      foregroundAudioMeters_(dependencies_.components->makeForegroundAudioMeters()),
      dictationSleepPreventer_(dependencies_.components->makeSleepPreventer("Recording a live Velnor session")),
      localSpeechInferenceArbiter_(dependencies_.components->makeInferenceArbiter()),
      additionalContextSummaryCoordinator_(dependencies_.components->makeSummaryCoordinator()),
      summaryLogger_(std::string(platform::log::kDefaultSubsystem), "AdditionalContextSummary"),
      performanceLogger_(std::string(platform::log::kDefaultSubsystem), "Performance"),
      storeLogger_(std::string(platform::log::kDefaultSubsystem), "SessionStore") {
    sessionPrep_.sessionPrepRetrySleep = sleepOn(dependencies_.clock);

    // The store commits explicitly; a model context never saves on its own.
    context_ = std::make_unique<platform::persistence::ModelContext>(dependencies_.modelContainer);

    // Files staged by an earlier run and never saved are gone.
    if (dependencies_.additionalContextFileStore) dependencies_.additionalContextFileStore->purgeStaging();

    auto driver = dependencies_.recordingDriver;
    RecordingStorageSafeguard safeguard;
    safeguard.availableBytes = dependencies_.volumeAvailableBytes;
    // The pipeline is asked at each dictation start, not fixed here.
    dictationRecorder_ = dependencies_.components->makeDictationRecorder(
        [driver] { return driver->capturePipeline(); }, std::move(safeguard));

    driver->setLiveAudioMeters(foregroundAudioMeters_->recordingMeters());
    dictationRecorder_->setLiveLevelProbe(foregroundAudioMeters_->dictationProbe());

    // Callbacks hold the store weakly: a released store is never kept alive
    // by the drivers, and their late calls do nothing.
    QPointer<SessionStore> weak(this);
    driver->setSystemAudioCaptureEventHandler([weak](const SystemAudioCaptureEvent& event) {
        if (weak) weak->handleSystemAudioCaptureEvent(event);
    });
    driver->setRecordingDidFail([weak](const RecordingCoordinatorFailure& failure) {
        if (weak) weak->handleRecordingFailure(failure);
    });
    driver->setEchoCancellationDidFailOpen([weak](std::shared_ptr<const RecordingEchoCancellationFailover> failover) {
        if (!weak) return;
        // Handled on the main thread as a task of its own.
        QMetaObject::invokeMethod(
            weak.data(),
            [weak, failover] {
                if (weak) weak->handleEchoCancellationFailover(*failover);
            },
            Qt::QueuedConnection);
    });
    driver->setMicrophoneCaptureDidStall([weak](const MicrophoneCaptureInterruption& interruption) {
        if (weak) weak->handleMicrophoneCaptureStall(interruption);
    });
    driver->setMicrophoneRouteRecoveryRequested([weak](const MicrophoneRouteRecoveryRequest& request) {
        if (weak) weak->handleMicrophoneRouteRecoveryRequest(request);
    });

    dictationRecorder_->setLevelHandler([weak](double level) {
        if (weak) weak->handleDictationLevel(level);
    });
    dictationRecorder_->setWriteFailureHandler([weak](const RecordingCaptureFailure& failure) {
        if (weak) weak->handleDictationWriteFailure(failure);
    });
    dictationRecorder_->setInputFormatChangeHandler([weak] {
        if (weak) weak->handleDictationInputFormatChange();
    });

    audioDeviceObserver_ = dependencies_.components->makeDeviceObserver(
        [weak] {
            if (weak) weak->handleAudioDevicesChanged();
        },
        [weak](const CoreAudioOutputRouteMonitoringState& state) {
            if (weak) weak->handleOutputRouteMonitoringState(state);
        });
}

SessionStore::~SessionStore() = default;

std::optional<int64_t> SessionStore::availableStorageCapacity() const {
    if (dependencies_.availableStorageCapacity) return dependencies_.availableStorageCapacity();
    std::error_code ec;
    auto folder = platform::bundle::applicationSupportDirectory();
    auto library = folder / "Velnor.noindex";
    if (std::filesystem::is_directory(library, ec)) folder = library;
    return volumeAvailableBytes(folder.string());
}

// ---------------------------------------------------------------- capture callbacks

void SessionStore::handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent& event) {
    if (dependencies_.permissionManager) dependencies_.permissionManager->handleSystemAudioCaptureEvent(event);
    foregroundAudioMeters_->handleRecordingSystemAudioEvent(event);
}

// The handling of these events belongs to recording control, dictation and
// capture health; until they arrive the store notes each event.
void SessionStore::handleRecordingFailure(const RecordingCoordinatorFailure&) {
    storeLogger_.debug("recording failure reported by the recording driver");
}

void SessionStore::handleEchoCancellationFailover(const RecordingEchoCancellationFailover&) {
    storeLogger_.debug("echo cancellation failed open");
}

void SessionStore::handleMicrophoneCaptureStall(const MicrophoneCaptureInterruption&) {
    storeLogger_.debug("microphone capture stalled");
}

void SessionStore::handleMicrophoneRouteRecoveryRequest(const MicrophoneRouteRecoveryRequest&) {
    storeLogger_.debug("microphone route recovery requested");
}

void SessionStore::handleDictationLevel(double) {}

void SessionStore::handleDictationWriteFailure(const RecordingCaptureFailure&) {
    storeLogger_.debug("dictation write failed");
}

void SessionStore::handleDictationInputFormatChange() { storeLogger_.debug("dictation input format changed"); }

void SessionStore::handleAudioDevicesChanged() { storeLogger_.debug("audio devices changed"); }

void SessionStore::handleOutputRouteMonitoringState(const CoreAudioOutputRouteMonitoringState&) {
    storeLogger_.debug("output route monitoring state changed");
}

}  // namespace velnor
