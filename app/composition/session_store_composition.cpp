#include "app/composition/session_store_composition.h"

#include "app/composition/production_store_components.h"
#include "app/shell/startup_lifecycle_diagnostics.h"
#include "capture/devices/input_device_listing.h"
#include "capture/files/library_file_cleanup.h"
#include "capture/session/session_recording_driver.h"
#include "platform/async/sleep.h"
#include "platform/audio/pulse_audio.h"
#include "platform/bundle/directories.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/files.h"
#include "platform/system/logind_sleep_notifications.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/admission/transcription_compute_headroom.h"
#include "speech/session_transcription/range_executor.h"
#include "speech/session_transcription/session_transcription_controller.h"
#include "speech/transcription_client/parakeet_worker_client.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "store/clients/context_files.h"
#include "store/dictation/controller_transcription.h"
#include "store/session_store.h"

namespace velnor {

namespace {

namespace fs = std::filesystem;
using platform::async::CancellationToken;

constexpr double kRetainedAudioRetryWindowSeconds = 604'800;  // seven days
constexpr const char* kLibraryFolderName = "Velnor.noindex";

// The local transcription road of saved dictations: the transcription
// service over the worker client, its leases and the session transcription
// controller. Members go in reverse order, the controller first.
struct TranscriptionRoad {
    std::shared_ptr<LocalSpeechInferenceArbiter> arbiter = std::make_shared<LocalSpeechInferenceArbiter>();
    std::shared_ptr<XPCParakeetTranscriptionService> service;
    std::shared_ptr<TranscriptionWorkerLeaseCoordinator> leases;
    std::shared_ptr<SessionTranscriptionController> controller;

    TranscriptionRoad() {
        auto& admission = LocalSpeechResourceAdmission::shared();
        XPCParakeetTranscriptionService::Dependencies dependencies;
        dependencies.client = ParakeetWorkerClient::shared();
        dependencies.inferenceArbiter = arbiter.get();
        dependencies.resourceAdmission = &admission;
        service = std::make_shared<XPCParakeetTranscriptionService>(std::move(dependencies));

        TranscriptionWorkerLeaseCoordinator::Configuration leaseConfiguration;
        leaseConfiguration.service = service.get();
        leaseConfiguration.sleep = [](double seconds, CancellationToken token) {
            return platform::async::sleepFor(
                std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(seconds)),
                std::move(token));
        };
        leaseConfiguration.now = [] {
            return std::chrono::duration<double>(platform::foundation::SystemClock::shared()->monotonic()).count();
        };
        leases = std::make_shared<TranscriptionWorkerLeaseCoordinator>(std::move(leaseConfiguration));

        SessionTranscriptionController::Configuration configuration;
        configuration.transcriptionService = service;
        configuration.workerLeases = leases;
        configuration.executor = std::make_shared<TranscriptionServiceRangeExecutor>(service);
        configuration.resourceAdmission = &admission;
        controller = std::make_shared<SessionTranscriptionController>(std::move(configuration));
    }
};

// On Linux nothing asks the user for the microphone or system audio; the
// store keeps the system-audio events for the meters.
class SystemPermissionManager final : public PermissionManager {
public:
    void handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent&) override {}
};

// The will-sleep notice of a capturing dictation: logind's, on the system bus.
class LogindSystemSleepNotifications final : public SystemSleepNotifications {
public:
    std::shared_ptr<void> observeWillSleep(std::function<void()> handler) override {
        return logind_.observeWillSleep(std::move(handler));
    }

private:
    platform::system::LogindSleepNotifications logind_;
};

TranscriptionComputeHeadroomSnapshot storeHeadroom() {
    const auto measured = TranscriptionComputeHeadroom::evaluate();
    return {measured.hasHeadroom, measured.reason, measured.telemetrySummary};
}

}  // namespace

SessionStoreFolders SessionStoreFolders::fromEnvironment() {
    return under(platform::bundle::applicationSupportDirectory());
}

SessionStoreFolders SessionStoreFolders::under(const fs::path& applicationSupport) {
    return {applicationSupport, applicationSupport / kLibraryFolderName};
}

SessionStoreDependencies makeSessionStoreDependencies(const SessionStoreFolders& folders) {
    SessionStoreDependencies d;
    // The library folder is made private (0700) when missing, at every use.
    const capture::LocalFileStore files(
        [library = folders.library.string()] {
            platform::foundation::ensurePrivateDirectory(library);
            return library;
        },
        kRetainedAudioRetryWindowSeconds);
    auto hardware = platform::audio::pulseAudioHardware();
    // The road holds the arbiter that the store's own permits come from;
    // the controller keeps the whole road alive.
    auto road = std::make_shared<TranscriptionRoad>();

    d.permissionManager = std::make_shared<SystemPermissionManager>();
    d.recordingDriver = std::make_shared<capture::SessionRecordingDriver>();
    d.additionalContextFileStore = std::make_shared<LocalClientAdditionalContextFileStore>(
        folders.applicationSupport / "AdditionalContextFiles", std::make_shared<AdditionalContextTextExtractor>(),
        platform::foundation::SystemClock::shared());
    d.fileStore = std::make_shared<capture::SessionStoreFileStore>(files);
    d.transcriptionHeadroom = storeHeadroom;
    d.dictationTranscription = std::make_shared<ControllerDictationTranscription>(
        std::shared_ptr<SessionTranscriptionController>(road, road->controller.get()));
    d.systemSleepNotifications = std::make_shared<LogindSystemSleepNotifications>();
    d.captureRecoveryRetrySleep = [](std::chrono::nanoseconds duration, CancellationToken token) {
        return platform::async::sleepFor(duration, std::move(token));
    };
    d.recordingControl.files = files;
    // The free space the store's storage checks compare with: the library's volume.
    d.availableStorageCapacity = [support = folders.applicationSupport] {
        return StartupLifecycleDiagnostics::availableStorageCapacity(support);
    };
    d.recordingControl.listInputDevices = capture::inputDeviceListing(hardware);
    d.components = std::make_shared<ProductionStoreComponentFactory>(road->arbiter, hardware);
    return d;
}

std::shared_ptr<SessionStore> makeProductionSessionStore(
    std::shared_ptr<platform::persistence::ModelContainer> container, std::shared_ptr<CloudSyncController> controller,
    const SessionStoreFolders& folders) {
    auto d = makeSessionStoreDependencies(folders);
    d.modelContainer = std::move(container);
    d.cloudSyncController = std::move(controller);
    return std::make_shared<SessionStore>(std::move(d));
}

}  // namespace velnor
