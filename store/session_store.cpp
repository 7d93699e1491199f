#include "store/session_store.h"
#include "store/recording/echo_failover.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "capture/driver/capture_route_sampler.h"
#include "model/documents/text.h"
#include "platform/async/sleep.h"
#include "platform/bundle/directories.h"
#include "platform/defaults/standard_user_defaults.h"
#include "store/errors.h"
#include "store/session_store_p.h"
#include "store/recording/recording_failure.h"

namespace velnor {

namespace {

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
    // A store without its parts would fail later on a null object.
    if (!d.components) throw AreaUnavailableError("session store components");
    if (!d.modelContainer) throw AreaUnavailableError("library container");
    if (!d.recordingDriver) throw AreaUnavailableError("recording driver");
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
        std::string fullName(text::trimmed(gecos.substr(0, gecos.find(','))));
        if (!fullName.empty()) return fullName;
        return found->pw_name ? found->pw_name : "";
    }
    const char* user = ::getenv("USER");
    return user ? user : "";
}

SessionStore::SessionStore(SessionStoreDependencies dependencies, QObject* parent)
    : QObject(parent),
      SessionStorePublishedState(LocalUserProfile{LocalUserProfile::currentUserName(), std::nullopt}),
      d_(std::make_unique<SessionStoreState>()) {
    auto& d = *d_;
    d.dependencies = withDefaults(std::move(dependencies));
    auto& components = *d.dependencies.components;
    d.foregroundAudioMeters = components.makeForegroundAudioMeters();
    d.dictationSleepPreventer = components.makeSleepPreventer("Recording a live Velnor session");
    d.localSpeechInferenceArbiter = components.makeInferenceArbiter();
    d.additionalContextSummaryCoordinator = components.makeSummaryCoordinator();
    d.sessionPrep.sessionPrepRetrySleep = sleepOn(d.dependencies.clock);

    // The store commits explicitly; a model context never saves on its own.
    d.context = std::make_unique<platform::persistence::ModelContext>(d.dependencies.modelContainer);
    d.library = std::make_unique<LibraryArea>(*this);
    d.speech = std::make_unique<SpeechArea>(*this);
    d.clientEditor = std::make_unique<ClientEditorArea>(*this);
    d.retention = std::make_unique<RetentionArea>(*this);
    d.recording = std::make_unique<RecordingControlArea>(*this);
    d.dictations = std::make_unique<DictationArea>(*this);
    if (auto capture = components.makeCaptureArea(*this)) d.dependencies.areas.capture = std::move(capture);

    // Files staged by an earlier run and never saved are gone.
    if (d.dependencies.additionalContextFileStore) d.dependencies.additionalContextFileStore->purgeStaging();

    auto driver = d.dependencies.recordingDriver;
    RecordingStorageSafeguard safeguard;
    safeguard.availableBytes = d.dependencies.volumeAvailableBytes;
    // The pipeline is asked at each dictation start, not fixed here.
    d.dictationRecorder = components.makeDictationRecorder([driver] { return driver->capturePipeline(); },
                                                           std::move(safeguard));

    d.foregroundAudioMeters->setRecordingMeters(driver->liveAudioMeters());
    d.dictationRecorder->setLiveLevelProbe(d.foregroundAudioMeters->dictationProbe());

    // Callbacks hold the store weakly: a released store is never kept alive
    // by the drivers, and their late calls do nothing.
    QPointer<SessionStore> weak(this);
    auto& handlers = driver->handlers();
    handlers.systemAudioCaptureEventHandler = [weak](const SystemAudioCaptureEvent& event) {
        if (weak) weak->handleSystemAudioCaptureEvent(event);
    };
    handlers.recordingDidFail = [weak](const RecordingCoordinatorFailure& failure) {
        if (weak) weak->handleRecordingFailure(failure);
    };
    handlers.echoCancellationDidFailOpen = [weak](const RecordingEchoCancellationFailover& event) {
        if (!weak) return;
        // Handled on the main thread as a task of its own.
        auto failover = std::make_shared<const RecordingEchoCancellationFailover>(event);
        QMetaObject::invokeMethod(
            weak.data(),
            [weak, failover] {
                if (weak) weak->handleEchoCancellationFailover(*failover);
            },
            Qt::QueuedConnection);
    };
    handlers.microphoneCaptureDidStall = [weak](const MicrophoneCaptureInterruption& interruption) {
        if (weak) weak->handleMicrophoneCaptureStall(interruption);
    };
    handlers.microphoneRouteRecoveryRequested = [weak](const MicrophoneRouteRecoveryRequest& request) {
        if (weak) weak->handleMicrophoneRouteRecoveryRequest(request);
    };

    d.dictationRecorder->setLevelHandler([weak](double level) {
        if (weak) weak->handleDictationLevel(level);
    });
    d.dictationRecorder->setWriteFailureHandler([weak](const RecordingCaptureFailure& failure) {
        if (weak) weak->handleDictationWriteFailure(failure);
    });
    d.dictationRecorder->setInputFormatChangeHandler([weak] {
        if (weak) weak->handleDictationInputFormatChange();
    });

    d.audioDeviceObserver = components.makeDeviceObserver(
        [weak] {
            if (weak) weak->handleAudioDevicesChanged();
        },
        [weak](const CoreAudioOutputRouteMonitoringState& state) {
            if (weak) weak->handleOutputRouteMonitoringState(state);
        });
}

SessionStore::~SessionStore() = default;

// Never fails: inside the full-disk handler a failure here would replace
// the storage message, so any error reads as "unknown".
std::optional<int64_t> SessionStore::availableStorageCapacity() const noexcept {
    try {
        if (d_->dependencies.availableStorageCapacity) return d_->dependencies.availableStorageCapacity();
        std::error_code ec;
        auto folder = platform::bundle::applicationSupportDirectory();
        auto library = folder / "Velnor.noindex";
        if (std::filesystem::is_directory(library, ec)) folder = library;
        return volumeAvailableBytes(folder.string());
    } catch (...) {
        return std::nullopt;
    }
}


// ---------------------------------------------------------------- areas and collaborators

LibraryArea& SessionStore::library() noexcept { return *d_->library; }
SpeechArea& SessionStore::speech() noexcept { return *d_->speech; }
ClientEditorArea& SessionStore::clientEditor() noexcept { return *d_->clientEditor; }
RetentionArea& SessionStore::retention() noexcept { return *d_->retention; }
RecordingControlArea& SessionStore::recording() noexcept { return *d_->recording; }
DictationArea& SessionStore::dictations() noexcept { return *d_->dictations; }
RecordingControlState& SessionStore::recordingControl() noexcept { return d_->recordingControl; }
DictationState& SessionStore::dictation() noexcept { return d_->dictation; }
CaptureRecoveryState& SessionStore::captureRecovery() noexcept { return d_->captureRecovery; }
NoteGenerationState& SessionStore::noteGeneration() noexcept { return d_->noteGeneration; }
DocumentsState& SessionStore::documents() noexcept { return d_->documents; }
SessionPrepState& SessionStore::sessionPrep() noexcept { return d_->sessionPrep; }
const SessionPrepState& SessionStore::sessionPrep() const noexcept { return d_->sessionPrep; }
SessionStoreState& SessionStore::state() noexcept { return *d_; }
const SessionStoreState& SessionStore::state() const noexcept { return *d_; }

platform::persistence::ModelContainer& SessionStore::modelContainer() const noexcept {
    return *d_->dependencies.modelContainer;
}
platform::persistence::ModelContext& SessionStore::context() noexcept { return *d_->context; }
const SessionStoreDependencies& SessionStore::dependencies() const noexcept { return d_->dependencies; }
platform::foundation::Clock& SessionStore::clock() const noexcept { return *d_->dependencies.clock; }
DictationMeterState& SessionStore::dictationMeterState() noexcept { return d_->dictationMeterState; }
SessionRecordingDriving& SessionStore::recordingCoordinator() const noexcept { return *d_->dependencies.recordingDriver; }
ForegroundAudioMeters& SessionStore::foregroundAudioMeters() const noexcept { return *d_->foregroundAudioMeters; }
DictationRecordingDriver& SessionStore::dictationRecorder() const noexcept { return *d_->dictationRecorder; }
SessionSleepPreventer& SessionStore::dictationSleepPreventer() const noexcept { return *d_->dictationSleepPreventer; }
CoreAudioDeviceObserver* SessionStore::audioDeviceObserver() const noexcept { return d_->audioDeviceObserver.get(); }
LocalSpeechInferenceArbiter& SessionStore::localSpeechInferenceArbiter() const noexcept {
    return *d_->localSpeechInferenceArbiter;
}
AdditionalContextSummaryCoordinator& SessionStore::additionalContextSummaryCoordinator() const noexcept {
    return *d_->additionalContextSummaryCoordinator;
}
ReplicaSaveIntegration* SessionStore::replicaSaveIntegration() const noexcept { return d_->replicaSaveIntegration.get(); }
void SessionStore::setReplicaSaveIntegration(std::shared_ptr<ReplicaSaveIntegration> integration) {
    d_->replicaSaveIntegration = std::move(integration);
}
std::shared_ptr<ReplicaAppSettingsCoordinator> SessionStore::replicaSettingsCoordinator() const {
    return d_->replicaSettingsCoordinator.lock();
}
void SessionStore::setReplicaSettingsCoordinator(const std::shared_ptr<ReplicaAppSettingsCoordinator>& coordinator) {
    d_->replicaSettingsCoordinator = coordinator;
}
void SessionStore::setGeneratedDocumentNormalizer(DocumentNormalizer normalizer) {
    d_->normalizeDocuments = std::move(normalizer);
}
SessionStore::DocumentNormalizer SessionStore::generatedDocumentNormalizer() const { return d_->normalizeDocuments; }

platform::defaults::UserDefaults& SessionStore::defaults() const {
    if (d_->dependencies.defaults) return *d_->dependencies.defaults;
    return platform::defaults::StandardUserDefaults::shared();
}

void SessionStore::willChange(StoreProperty property) {
    if (property == StoreProperty::selectedSessionID) d_->selectionBeforeAssignment = selectedSessionID();
    emit propertyWillChange(property);
}

void SessionStore::didChange(StoreProperty property) {
    emit propertyChanged(property);
    if (property == StoreProperty::selectedSessionID) d_->library->selectionDidChange(d_->selectionBeforeAssignment);
}

bool SessionStore::hasActiveCaptureWork() const { return d_->recording->hasActiveCaptureWork(); }

// ---------------------------------------------------------------- capture callbacks

void SessionStore::handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent& event) {
    if (d_->dependencies.permissionManager) d_->dependencies.permissionManager->handleSystemAudioCaptureEvent(event);
    d_->foregroundAudioMeters->handleRecordingSystemAudioEvent(event);
}

// The handling of these events belongs to recording control, dictation and
// capture health; until they arrive the store notes each event.
// The driver's reports run later on the main thread as tasks of their own;
// a store gone by then does nothing.
void SessionStore::handleRecordingFailure(const RecordingCoordinatorFailure& failure) {
    QPointer<SessionStore> weak(this);
    QTimer::singleShot(0, this, [weak, failure] {
        if (!weak) return;
        // The toolbar shows the failed recording's sources as unavailable.
        weak->d_->foregroundAudioMeters->setFailedRecordingGeneration(failure.captureGeneration);
        weak->d_->foregroundAudioMeters->refreshPresentation();
        auto handling = handleRecordingCoordinatorFailure(*weak, failure);  // runs on by itself
    });
}

void SessionStore::handleEchoCancellationFailover(const RecordingEchoCancellationFailover& failover) {
    // Runs on as a task of its own; it holds the store weakly across waits.
    handleEchoCancellationFailOpen(*this, failover);
}

void SessionStore::handleMicrophoneCaptureStall(const MicrophoneCaptureInterruption& interruption) {
    QPointer<SessionStore> weak(this);
    QTimer::singleShot(0, this, [weak, interruption] {
        if (!weak) return;
        auto handling = velnor::handleMicrophoneCaptureStall(*weak, interruption);  // runs on by itself
    });
}

void SessionStore::handleMicrophoneRouteRecoveryRequest(const MicrophoneRouteRecoveryRequest& request) {
    QPointer<SessionStore> weak(this);
    QTimer::singleShot(0, this, [weak, request] {
        if (!weak) return;
        auto handling = velnor::handleMicrophoneRouteRecoveryRequest(*weak, request);  // runs on by itself
    });
}

void SessionStore::handleDictationLevel(double level) { d_->dictations->handleDictationLevel(level); }

// Only the fixed message reaches the dictation record.
void SessionStore::handleDictationWriteFailure(const RecordingCaptureFailure&) {
    d_->dictations->scheduleDictationCaptureFailure("Velnor could not continue saving dictation audio.");
}

void SessionStore::handleDictationInputFormatChange() {
    d_->dictations->scheduleDictationCaptureFailure("The microphone changed during dictation.");
}

void SessionStore::handleAudioDevicesChanged() {
    // The running captures' health records note the new routes (a legacy
    // dictation has none).
    const auto sample = [this](const std::shared_ptr<capture::CaptureHealthTelemetry>& record) {
        if (!record) return;
        if (d_->dependencies.requestCaptureRouteSample)
            d_->dependencies.requestCaptureRouteSample(record);
        else
            capture::CaptureRouteSampler::shared().request(record);
    };
    sample(recordingCoordinator().activeCaptureHealth());
    sample(dictationRecorder().captureHealthForActiveSegment());
    // Each change gets its own follow-up, run later on the main thread; a
    // store gone by then does nothing.
    QPointer<SessionStore> weak(this);
    QTimer::singleShot(0, this, [weak] {
        if (weak) weak->library().followUpAudioDeviceChange();
    });
}

void SessionStore::handleOutputRouteMonitoringState(const CoreAudioOutputRouteMonitoringState& state) {
    recordingControl().lastOutputRouteMonitoringState = state;
    d_->storeLogger.debug("output route monitoring state changed");
}

}  // namespace velnor
