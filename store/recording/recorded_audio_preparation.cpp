#include "store/recording/recorded_audio_preparation.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <future>
#include <optional>
#include <type_traits>

#include "capture/echo/audio_preparation.h"
#include "model/documents/blob_codec.h"
#include "platform/async/cancellation.h"
#include "platform/async/pool.h"
#include "platform/async/thread.h"
#include "platform/coding/json.h"
#include "speech/durable/checkpoint_store.h"
#include "store/errors.h"
#include "store/recording/capture_route_switch.h"
#include "store/recording/microphone_switch.h"
#include "store/recording/output_route.h"
#include "store/recording/recording_control_area.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using Segments = std::vector<RecordingSegmentMetadata>;

struct RecordedAudioPreparation::Shared {
    QPointer<SessionStore> store;  // read on the main thread only
    platform::async::CancellationSource lifetime;  // cancelled when the area goes
};

namespace {

constexpr const char* kCheckpointFolder = "transcription-v2";

// Runs fn on the main thread and waits for it; its error is rethrown on the
// calling thread. The main thread only awaits the pool, so it is free.
template <class F>
auto onMainThread(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (platform::async::isMainThread()) return fn();
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    auto call = [&] {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                value.emplace(fn());
            }
        } catch (...) {
            error = std::current_exception();
        }
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), call, Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
}

// Parameters by value: the coroutine outlives the Task it returns.
QCoro::Task<void> cancelAndSignal(std::shared_ptr<SpeechOrchestrationArea> speech, UUID sessionID,
                                  std::shared_ptr<std::promise<void>> done) {
    try {
        auto cancelling = speech->cancelTranscription(sessionID, false);
        co_await cancelling;
        done->set_value();
    } catch (...) {
        done->set_exception(std::current_exception());
    }
}

std::string recordIDText(const platform::persistence::PersistentIdentifier& id) {
    return id.entityName + "/" + std::to_string(id.primaryKey);
}

// The store's side of one preparation run. Called on the pool thread; every
// store access hops to the main thread, where the store may have gone.
class StoreAudioPreparationHost final : public capture::AudioPreparationHost {
public:
    StoreAudioPreparationHost(QPointer<SessionStore> store, Segments starting, CancellationToken token)
        : store_(std::move(store)), committed_(std::move(starting)), token_(std::move(token)) {}

    bool isCurrentTranscriptionPipelineToken(const UUID& token, const UUID& sessionID) override {
        return onMainThread([&] { return store().speech().isCurrentTranscriptionPipelineToken(token, sessionID); });
    }

    std::optional<capture::AudioPreparationBinding> bindRecords(const UUID& sessionID, const UUID& token) override {
        return onMainThread([&]() -> std::optional<capture::AudioPreparationBinding> {
            try {
                binding_ = store().speech().bindAudioPreparation(token, sessionID);
            } catch (const SessionPipelineError& e) {
                if (e.kind() != SessionPipelineError::Kind::sessionUnavailable) throw;
                return std::nullopt;
            }
            return capture::AudioPreparationBinding{sessionID, token, recordIDText(binding_->sessionRecordID),
                                                    recordIDText(binding_->audioAssetRecordID)};
        });
    }

    void cancelTranscription(const UUID& sessionID) override {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        onMainThread([&] {
            auto speech = store().dependencies().areas.speech;
            // Runs on by itself; the pool thread waits for its signal.
            cancelAndSignal(std::move(speech), sessionID, done);
        });
        finished.get();
    }

    void ensureCurrent(const capture::AudioPreparationBinding&) override {
        onMainThread([&] { store().speech().checkAudioPreparationCurrent(*binding_, token_); });
    }

    void persistSegments(const capture::AudioPreparationBinding&, const Segments& segments) override {
        onMainThread([&] {
            Segments committed;
            store().speech().commitPreparedRecordingSegments(*binding_, committed_, segments, committed, token_);
            committed_ = std::move(committed);
        });
    }

    void resetTranscriptionCheckpoint(const capture::AudioPreparationBinding& binding,
                                      const std::string& recordingDirectory) override {
        ensureCurrent(binding);
        TranscriptionCheckpointStore(recordingDirectory + "/" + kCheckpointFolder).remove(binding.sessionID);
    }

    void trackSessionAnalyticsEvent(const std::string& name, const UUID& sessionID,
                                    const capture::AnalyticsProperties& properties) override {
        onMainThread([&] {
            if (!store_) return;
            store_->dependencies().areas.speech->trackSessionAnalyticsEvent(name, sessionID, properties);
        });
    }

private:
    SessionStore& store() {
        if (!store_) throw CancellationError();
        return *store_;
    }

    QPointer<SessionStore> store_;
    std::optional<SpeechArea::AudioPreparationBinding> binding_;  // main thread
    Segments committed_;  // the stored list the next commit replaces; main thread
    CancellationToken token_;
};

}  // namespace

RecordedAudioPreparation::RecordedAudioPreparation(SessionStore& store)
    : store_(store), shared_(std::make_shared<Shared>()) {
    shared_->store = &store;
}

RecordedAudioPreparation::~RecordedAudioPreparation() { shared_->lifetime.cancel(); }

void RecordedAudioPreparation::evaluateAutomaticMicrophoneRouteSwitch(const UUID& sessionID, int reason) {
    microphone_switch::evaluateAutomaticMicrophoneRouteSwitch(
        store_, sessionID, microphone_switch::reasonFromReviewCode(reason), std::nullopt, std::nullopt);
}

void RecordedAudioPreparation::handleMicrophoneCaptureInterruption(const UUID& sessionID) {
    microphone_switch::handleMicrophoneCaptureInterruption(store_, sessionID);
}

void RecordedAudioPreparation::scheduleEchoCancellationRouteEvaluation(const UUID& sessionID) {
    output_route::scheduleEchoCancellationRouteEvaluation(store_, sessionID, 0, std::nullopt);
}

QCoro::Task<bool> RecordedAudioPreparation::performUserMicrophoneRouteSwitch(UUID sessionID, uint32_t deviceID,
                                                                           std::string deviceUID, UUID token) {
    AudioInputDeviceReference reference{deviceID, deviceUID, {}};
    for (const auto& listed : store_.availableMicrophones())
        if (listed.id == deviceID) reference.name = listed.name;
    const CaptureRouteMicrophoneSelection selection{deviceID, reference};
    QPointer<SessionStore> weak(&store_);
    auto operation = [weak, sessionID, selection, token]() -> QCoro::Task<void> {
        if (!weak) co_return;
        co_await capture_route_switch::performCaptureRouteSwitch(*weak, sessionID, selection,
                                                                 CaptureRouteSwitchTrigger::manual(), token, std::nullopt);
    };
    co_await store_.recording().withCaptureStartupPriority(sessionID, operation);
    co_return true;
}

QCoro::Task<void> RecordedAudioPreparation::prepareRecordedAudio(UUID sessionID, UUID pipelineToken,
                                                                 SpeechPipelineRunOptions options) {
    const auto& files = store_.dependencies().recordingControl.files;
    if (!files) throw AreaUnavailableError("recording files");
    Segments segments;
    if (auto asset = store_.fetchSessionAudioAssetRecord(sessionID); asset && asset->recordingSegmentsData) {
        const auto& data = *asset->recordingSegmentsData;
        segments = platform::coding::json::decode<Segments>(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    auto preparing = prepareRecordedAudioForTranscription(sessionID, pipelineToken, std::move(segments),
                                                          files->sessionDirectory(sessionID),
                                                          options.startsTranscriptionScheduler);
    co_await preparing;
}

QCoro::Task<Segments> RecordedAudioPreparation::prepareRecordedAudioForTranscription(
    UUID sessionID, UUID pipelineToken, Segments segments, std::string recordingDirectory, bool allowsPCMRecovery) {
    capture::AudioPreparationRunner runner;
    runner.recoveryAEC = store_.dependencies().recoveryAEC;
    const auto token = shared_->lifetime.token();
    auto host = std::make_shared<StoreAudioPreparationHost>(shared_->store, segments, token);
    auto work = [runner = std::move(runner), host, shared = shared_, sessionID, pipelineToken,
                 segments = std::move(segments), recordingDirectory = std::move(recordingDirectory), allowsPCMRecovery,
                 token] {
        return runner.prepareRecordedAudio(*host, sessionID, pipelineToken, segments, recordingDirectory,
                                           allowsPCMRecovery, token);
    };
    auto prepared = co_await platform::async::runOnPool(&store_, std::move(work));
    co_return prepared;
}

}  // namespace velnor
