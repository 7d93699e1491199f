#include "capture/session/managed_capture_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/driver/capture_health_telemetry.h"
#include "capture/driver/capture_route_sampler.h"
#include "capture/driver/capture_startup_priority_gate.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/sleep.h"
#include "platform/audio/audio_recorder.h"
#include "platform/foundation/clock.h"
#include "platform/log/log.h"
#include "speech/admission/local_speech_resource_admission.h"

namespace velnor::capture {

using platform::async::CancellationError;
using platform::async::isCancellation;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::foundation::PlatformError;
using Session = AppleManagedCaptureSession;
using Diag = RecordingStartupDiagnostics;

namespace {

const platform::log::Logger& nativeCaptureLog() {
    static const platform::log::Logger logger("NativeCapture");
    return logger;
}
const platform::log::Logger& captureSignposts() {
    static const platform::log::Logger logger("Capture");
    return logger;
}

// File sizes as the system shows them: decimal megabytes or gigabytes.
std::string fileByteCount(int64_t bytes) {
    char text[64];
    const double value = double(bytes);
    if (value < 1e9) std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    else std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
    std::string s = text;
    const auto space = s.find(' ');
    std::string number = s.substr(0, space);
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + s.substr(space);
}


bool hasAudio(const std::optional<RecordingCommittedAudioExtent>& extent) {
    if (!extent || extent->frameCount <= 0 || !(extent->sampleRate > 0)) return false;
    const double duration = double(extent->frameCount) / extent->sampleRate;
    return std::isfinite(duration) && duration > 0;
}

double levelFromPower(float power) {
    const double level = std::pow(10.0, double(power) / 20.0);
    if (!std::isfinite(level)) return 0;
    return std::clamp(level, 0.0, 1.0);
}

}  // namespace

// ------------------------------------------------------------------ events

AppleManagedCaptureEvents::AppleManagedCaptureEvents(FailureHandler onFailure, std::function<uint64_t()> hostTime)
    : onFailure_(std::move(onFailure)), hostTime_(std::move(hostTime)) {}

bool AppleManagedCaptureEvents::noteManagedRecorderFailure(const Guard&, const RecordingCaptureFailure& failure,
                                                           bool writerFailure, bool systemTrack) {
    if (writerFailure) {
        if (systemTrack) {
            value_.systemWriterFailed = true;
            value_.writerFinished = true;
        } else {
            value_.microphoneWriterFailed = true;
        }
    }
    const bool outOfSpace = isOutOfSpaceError(failure.domain, failure.code);
    const bool precedes =
        outOfSpace && (!value_.firstFailure || !isOutOfSpaceError(value_.firstFailure->domain, value_.firstFailure->code));
    if (systemTrack) {
        if (!value_.interruption) {
            value_.interruption = RecordingCaptureInterruption{
                value_.stopping ? RecordingCaptureInterruptionPhase::deliberateShutdown
                                : RecordingCaptureInterruptionPhase::activeCapture,
                failure.domain, failure.code, hostTime_()};
        } else if (precedes) {
            value_.interruption->errorDomain = failure.domain;
            value_.interruption->errorCode = failure.code;
        }
    }
    if (value_.firstFailure) {
        if (precedes) value_.firstFailure = failure;
        return false;
    }
    value_.firstFailure = failure;
    return !value_.stopping;
}

void AppleManagedCaptureEvents::record(const RecordingCaptureFailure& failure, bool writerFailure, bool systemTrack) {
    bool report;
    {
        Guard guard(lock_);
        report = noteManagedRecorderFailure(guard, failure, writerFailure, systemTrack);
    }
    if (report && onFailure_) onFailure_(failure);
}

void AppleManagedCaptureEvents::audioRecorderEncodeErrorDidOccur(const std::optional<PlatformError>& error) {
    const PlatformError cause = error.value_or(PlatformError(kNativeMicrophoneErrorDomain, 1));
    record(RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::microphone,
                                                     RecordingCaptureFailure::Origin::fileWriter, cause),
           true, false);
}

void AppleManagedCaptureEvents::audioRecorderDidFinishRecording(bool successfully) {
    if (successfully) {
        Guard guard(lock_);
        if (value_.stopping) return;  // the expected end of the recording
    }
    const PlatformError cause(kNativeMicrophoneErrorDomain, 2, "Microphone recording stopped unexpectedly.");
    const auto origin = successfully ? RecordingCaptureFailure::Origin::stream : RecordingCaptureFailure::Origin::fileWriter;
    record(RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::microphone, origin, cause), !successfully,
           false);
}

void AppleManagedCaptureEvents::noteSystemCaptureFailure(const RecordingCaptureFailure& failure) {
    const PlatformError cause(failure.domain, failure.code, failure.message);
    using O = RecordingCaptureFailure::Origin;
    const bool writerFailure = failure.origin == O::fileWriter || failure.origin == O::writerBacklog ||
                               failure.origin == O::inputFormat;
    record(RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::systemAudio, failure.origin, cause),
           writerFailure, true);
}

void AppleManagedCaptureEvents::noteMicrophoneStall() {
    const PlatformError cause(kNativeMicrophoneErrorDomain, 3,
                              "The microphone recording stopped advancing for more than 20 seconds.");
    record(RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::microphone,
                                                     RecordingCaptureFailure::Origin::inputStall, cause),
           false, false);
}

void AppleManagedCaptureEvents::noteLostSystemBuffers(const RecordingCaptureFailure& failure) {
    // Goes through the same bookkeeping as any system-track failure, also
    // when another failure came first: the lost audio then still marks the
    // system writer as failed (and stamps an interruption if none exists).
    noteSystemCaptureFailure(failure);
}

AppleManagedCaptureEvents::Snapshot AppleManagedCaptureEvents::snapshot() const {
    Guard guard(lock_);
    return value_;
}

bool AppleManagedCaptureEvents::hasFirstFailure() const {
    Guard guard(lock_);
    return value_.firstFailure.has_value();
}

void AppleManagedCaptureEvents::markStopping() {
    Guard guard(lock_);
    value_.stopping = true;
}

void AppleManagedCaptureEvents::markWriterFinished() {
    Guard guard(lock_);
    value_.writerFinished = true;
}

// ----------------------------------------------------------------- session

std::shared_ptr<Session> Session::create(Configuration configuration) {
    std::shared_ptr<Session> session(new Session(std::move(configuration)));
    if (session->c_.systemRecorder) {
        if (session->c_.meters) session->c_.systemRecorder->setLiveLevelProbe(session->c_.meters->system);
        std::weak_ptr<AppleManagedCaptureEvents> events = session->events_;
        session->c_.systemRecorder->setCaptureFailureHandler([events](const RecordingCaptureFailure& failure) {
            if (auto e = events.lock()) e->noteSystemCaptureFailure(failure);
        });
    }
    return session;
}

Session::AppleManagedCaptureSession(Configuration configuration)
    : c_(std::move(configuration)),
      clock_(c_.clock ? c_.clock : platform::foundation::SystemClock::shared()),
      gate_(c_.priorityGate ? *c_.priorityGate : CaptureStartupPriorityGate::shared()) {
    std::weak_ptr<platform::foundation::Clock> clock = clock_;
    events_ = std::make_shared<AppleManagedCaptureEvents>(c_.onFailure, [clock] {
        auto c = clock.lock();
        return c ? uint64_t(c->monotonic().count()) : 0;
    });
    lastMicrophoneProgress_ = continuousNow();
}

Session::~AppleManagedCaptureSession() {
    // A session dropped without its stop still leaves the shared sets.
    if (registered_) unregisterCapture();
    if (microphone_) microphone_->stop();
}

uint64_t Session::hostNow() const { return uint64_t(clock_->monotonic().count()); }
std::chrono::nanoseconds Session::continuousNow() const { return clock_->continuous(); }

std::shared_ptr<CaptureHealthTelemetry> Session::health() const {
    return c_.startupDiagnostics ? c_.startupDiagnostics->captureHealth() : nullptr;
}

void Session::registerCapture() {
    registered_ = true;
    gate_.begin(c_.generation);
    if (c_.resourceAdmission) c_.resourceAdmission->registerCapture(c_.generation);  // signals the change
}

void Session::unregisterCapture() {
    registered_ = false;
    if (c_.resourceAdmission) c_.resourceAdmission->unregisterCapture(c_.generation);
    gate_.end(c_.generation);
}

void Session::throwIfStopping(const CancellationToken& token) const {
    token.throwIfCancelled();
    if (stopTask_.isValid()) throw CancellationError();
}

TaskHandle<void> Session::startWatchdog(bool startup) {
    std::weak_ptr<CaptureHealthTelemetry> weakHealth = health();
    auto clock = clock_;
    return TaskHandle<void>::start([weakHealth, clock, startup](CancellationToken token) -> QCoro::Task<void> {
        try {
            co_await platform::async::sleepFor(kSlowPhase, token, clock);
        } catch (const CancellationError&) {
            co_return;
        }
        if (token.isCancelled()) co_return;
        if (auto h = weakHealth.lock()) h->recordWait(startup);
        if (startup) nativeCaptureLog().info("Native capture startup is awaiting macOS");
        else nativeCaptureLog().info("Native capture shutdown is awaiting macOS");
    });
}

QCoro::Task<Session::Started> Session::start(double readinessTimeoutSeconds, CancellationToken token) {
    auto self = shared_from_this();
    if (starting_ || stopTask_.isValid()) throw CancellationError();
    co_return co_await runStart(readinessTimeoutSeconds, token);
}

QCoro::Task<Session::Started> Session::runStart(double readinessTimeoutSeconds, CancellationToken token) {
    starting_ = true;
    const auto diagnostics = c_.startupDiagnostics;
    const auto healthRecord = health();
    if (healthRecord && c_.requestsRouteSample) CaptureRouteSampler::shared().request(healthRecord);
    auto signpost = std::make_unique<platform::log::Signpost>(captureSignposts(), "Capture startup");
    auto watchdog = startWatchdog(true);
    registerCapture();

    std::exception_ptr error;
    try {
        throwIfStopping(token);
        // Storage.
        const auto freeBytes = c_.safeguard.availableBytes(c_.files.directory);
        if (healthRecord) {
            CaptureHealthTelemetry::Lock guard(healthRecord->lock());
            healthRecord->recordDiskSample(guard, freeBytes, true);
        }
        if (!freeBytes) throw RecordingStartError(RecordingStartError::Kind::diskUnavailable);
        if (*freeBytes <= c_.safeguard.minimumFreeBytes)
            throw RecordingStartError(RecordingStartError::Kind::insufficientStorage,
                                      fileByteCount(c_.safeguard.minimumFreeBytes));
        // Destinations: a capture never writes over a file.
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(c_.files.therapistTrackURL, ec)) ||
            std::filesystem::exists(std::filesystem::symlink_status(c_.files.clientTrackURL, ec)))
            throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable,
                                      "A capture destination already exists.");
        // Storage guard.
        {
            std::weak_ptr<Session> weak = weak_from_this();
            auto safeguard = c_.safeguard;
            auto directory = c_.files.directory;
            auto clock = clock_;
            guardTask_ = TaskHandle<void>::start([weak, safeguard, directory, healthRecord,
                                                  clock](CancellationToken loopToken) -> QCoro::Task<void> {
                for (;;) {
                    const auto available = safeguard.availableBytes(directory);
                    if (healthRecord) {
                        CaptureHealthTelemetry::Lock guard(healthRecord->lock());
                        healthRecord->recordDiskSample(guard, available, false);
                    }
                    if (!available || *available > safeguard.minimumFreeBytes) {
                        try {
                            co_await platform::async::sleepFor(safeguard.interval, loopToken, clock);
                        } catch (const CancellationError&) {
                            co_return;
                        }
                        continue;
                    }
                    if (loopToken.isCancelled()) co_return;
                    RecordingStorageStop storageStop{*available, safeguard.minimumFreeBytes, clock->now()};
                    if (auto session = weak.lock()) co_await session->handleStorageStop(storageStop);
                    co_return;
                }
            });
        }
        if (c_.systemExpected && std::filesystem::path(c_.files.clientTrackURL).extension() != ".caf")
            throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable,
                                      "PCM system capture requires its own CAF destination.");
        // Microphone.
        if (c_.microphoneExpected) {
            if (diagnostics) {
                diagnostics->enterStage(Diag::Stage::microphoneStart);
                diagnostics->noteMicrophoneReady(false);  // "unknown" becomes "none_committed"
            }
            if (!c_.microphoneRecorders)
                throw RecordingStartError(RecordingStartError::Kind::microphoneUnavailable);
            platform::audio::AudioRecorderSettings settings;  // 48 kHz mono 16-bit little-endian integer PCM
            auto recorder = c_.microphoneRecorders->makeRecorder(c_.files.therapistTrackURL, settings);
            std::weak_ptr<AppleManagedCaptureEvents> events = events_;
            recorder->setEncodeErrorHandler([events](std::optional<PlatformError> e) {
                if (auto ev = events.lock()) ev->audioRecorderEncodeErrorDidOccur(e);
            });
            recorder->setFinishHandler([events](bool successfully) {
                if (auto ev = events.lock()) ev->audioRecorderDidFinishRecording(successfully);
            });
            recorder->setMeteringEnabled(true);
            if (!recorder->prepareToRecord()) throw RecordingStartError(RecordingStartError::Kind::microphoneUnavailable);
            microphone_ = std::move(recorder);
            microphoneHostTime_ = hostNow();
            if (!microphone_->record()) throw RecordingStartError(RecordingStartError::Kind::microphoneUnavailable);
            startMeterTask();
        }
        // System audio.
        if (c_.systemExpected) {
            systemStartTask_.emplace();
            std::exception_ptr systemError;
            {
                platform::async::LinkedCancellation linked{token, systemStartTask_->token()};
                try {
                    std::optional<std::string> path = c_.files.clientTrackURL;
                    auto systemStart = c_.systemRecorder->startRecording(path, diagnostics, linked.token());
                    co_await systemStart;
                } catch (...) {
                    systemError = std::current_exception();
                }
            }
            systemStartTask_.reset();
            if (systemError) std::rethrow_exception(systemError);
            throwIfStopping(token);
        }
        if (c_.microphoneExpected && diagnostics)
            diagnostics->enterStage(c_.systemExpected ? Diag::Stage::postSystemMicrophoneReadiness
                                                      : Diag::Stage::microphoneReadiness);
        const Started started = co_await readiness(readinessTimeoutSeconds, token);
        gate_.end(c_.generation);
        throwIfStopping(token);
        finishStartup();
        if (c_.microphoneExpected) {
            lastMicrophoneProgress_ = continuousNow();
            std::weak_ptr<Session> weak = weak_from_this();
            auto clock = clock_;
            healthTask_ = TaskHandle<void>::start([weak, clock](CancellationToken loopToken) -> QCoro::Task<void> {
                for (;;) {
                    {
                        auto session = weak.lock();
                        if (!session) co_return;
                        session->checkMicrophoneProgress();
                    }
                    try {
                        co_await platform::async::sleepFor(kStallCheckInterval, loopToken, clock);
                    } catch (const CancellationError&) {
                        co_return;
                    }
                }
            });
        }
        watchdog.cancel();
        signpost->end();
        co_return started;
    } catch (...) {
        error = std::current_exception();
    }

    // Failure: stop first, then throw.
    if (diagnostics) diagnostics->recordError(error);
    finishStartup();
    std::string reason = isCancellation(error) ? "cancelled" : "startup_failure";
    auto stopping = stop(reason);
    const Stopped stopped = co_await stopping;
    watchdog.cancel();
    signpost->end();
    if (stopped.storageStop)
        throw PlatformError(platform::foundation::kCocoaErrorDomain, 640, kLowStorageStopMessage);
    if (c_.systemExpected && isScreenCapturePermissionDeclined(error))
        throw RecordingStartError(RecordingStartError::Kind::systemAudioPermissionDenied);
    std::rethrow_exception(error);
}

std::optional<RecordingTrackFileMetadata> Session::microphoneFile() const {
    return RecordingTrackFileMetadata::read(c_.files.therapistTrackURL);
}

bool Session::microphoneReady() const {
    if (!microphone_ || !microphone_->isRecording()) return false;
    const auto file = microphoneFile();
    return file && file->frameCount > 0;
}

bool Session::systemReady() const { return c_.systemRecorder && hasAudio(c_.systemRecorder->committedAudioExtent()); }

QCoro::Task<Session::Started> Session::readiness(double readinessTimeoutSeconds, CancellationToken token) {
    const auto diagnostics = c_.startupDiagnostics;
    const auto healthRecord = health();
    const double seconds = std::max(readinessTimeoutSeconds, kMinimumReadinessSeconds);
    const auto deadline =
        continuousNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    for (;;) {
        throwIfStopping(token);
        if (auto first = events_->snapshot().firstFailure) throw RecordingCaptureFailureError(*first);
        const bool mic = !c_.microphoneExpected || microphoneReady();
        const bool system = !c_.systemExpected || systemReady();
        if (healthRecord) {
            if (c_.microphoneExpected && mic) healthRecord->markMicrophoneReady();
            if (c_.systemExpected && system) healthRecord->markSystemAudioReady();
        }
        if (c_.microphoneExpected && diagnostics) diagnostics->noteMicrophoneReady(mic);
        if (mic && system) {
            Started started;
            started.microphoneHostTime = microphoneHostTime_;
            if (c_.systemExpected) started.systemHostTime = c_.systemRecorder->timelineOriginHostTime();
            if (started.microphoneHostTime && started.systemHostTime)
                started.earliestHostTime = std::min(*started.microphoneHostTime, *started.systemHostTime);
            else if (started.microphoneHostTime) started.earliestHostTime = *started.microphoneHostTime;
            else if (started.systemHostTime) started.earliestHostTime = *started.systemHostTime;
            else started.earliestHostTime = hostNow();
            co_return started;
        }
        if (diagnostics)
            diagnostics->enterStage(mic              ? Diag::Stage::systemStreamStart
                                    : c_.systemExpected ? Diag::Stage::postSystemMicrophoneReadiness
                                                        : Diag::Stage::microphoneReadiness);
        if (continuousNow() >= deadline) {
            if (diagnostics) diagnostics->setReason(Diag::Reason::noCommittedFrames);
            throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable,
                                      "Native audio capture did not become ready.");
        }
        co_await platform::async::sleepFor(kReadinessPoll, token, clock_);
    }
}

bool Session::verifyCommittedAudio(RecordingCaptureTrack track) const {
    if (events_->hasFirstFailure() || stopTask_.isValid()) return false;
    if (track == RecordingCaptureTrack::systemAudio) return systemReady();
    return microphoneReady();
}

std::optional<RecordingCommittedAudioExtent> Session::committedAudioExtent(RecordingCaptureTrack track) const {
    if (track == RecordingCaptureTrack::systemAudio) {
        if (!c_.systemExpected || !c_.systemRecorder) return std::nullopt;
        return c_.systemRecorder->committedAudioExtent();
    }
    if (!c_.microphoneExpected) return std::nullopt;
    const auto file = microphoneFile();
    if (!file || file->frameCount <= 0) return std::nullopt;
    return RecordingCommittedAudioExtent{file->frameCount, file->sampleRate};
}

QCoro::Task<void> Session::waitForStartup() {
    if (!starting_) co_return;
    platform::async::Promise<void> promise;
    startupWaiters_.push_back(promise.continuation());
    co_await promise;
}

void Session::finishStartup() {
    starting_ = false;
    auto waiters = std::move(startupWaiters_);
    startupWaiters_.clear();
    for (auto& waiter : waiters) waiter.resume();
}

void Session::startMeterTask() {
    if (!c_.meters) return;
    const auto captureID = c_.meters->microphone->beginCapture();
    std::weak_ptr<Session> weak = weak_from_this();
    auto clock = clock_;
    meterTask_ = TaskHandle<void>::start([weak, clock, captureID](CancellationToken token) -> QCoro::Task<void> {
        for (;;) {
            {
                auto session = weak.lock();
                if (!session) co_return;
                session->meterRound(captureID);
            }
            try {
                co_await platform::async::sleepFor(kMeterInterval, token, clock);
            } catch (const CancellationError&) {
                co_return;
            }
        }
    });
}

void Session::meterRound(const platform::foundation::UUID& captureID) {
    const uint64_t host = hostNow();
    if (!microphone_) return;
    const bool due = c_.meters->microphone->shouldSample(captureID, host);
    if (!due && !c_.onMicrophoneLevel) return;
    microphone_->updateMeters();
    const double level = levelFromPower(microphone_->averagePower(0));
    if (due) c_.meters->microphone->publish(level, host, captureID);
    if (c_.onMicrophoneLevel) c_.onMicrophoneLevel(level);
}

void Session::checkMicrophoneProgress() {
    if (stopTask_.isValid() || events_->hasFirstFailure()) return;
    const auto file = microphoneFile();
    const int64_t frames = file ? file->frameCount : 0;
    if (frames > lastMicrophoneFrames_) {
        lastMicrophoneFrames_ = frames;
        lastMicrophoneProgress_ = continuousNow();
        return;
    }
    if (continuousNow() - lastMicrophoneProgress_ > kStallThreshold) events_->noteMicrophoneStall();
}

QCoro::Task<void> Session::handleStorageStop(RecordingStorageStop storageStop) {
    auto self = shared_from_this();
    if (stopTask_.isValid()) co_return;
    storageStop_ = storageStop;
    std::string reason = "storage_guard";
    auto stopping = stop(reason);
    co_await stopping;
    const PlatformError cause(platform::foundation::kCocoaErrorDomain, 640, kLowStorageStopMessage);
    const auto failure = RecordingCaptureFailure::rootCaptureError(
        c_.systemExpected ? RecordingCaptureTrack::systemAudio : RecordingCaptureTrack::microphone,
        RecordingCaptureFailure::Origin::fileWriter, cause);
    if (c_.onFailure) c_.onFailure(failure);  // reported although the capture is stopping
}

QCoro::Task<Session::Stopped> Session::stop(std::string reason) {
    auto self = shared_from_this();
    if (!stopTask_.isValid()) {
        if (reason == "deliberate_shutdown" && events_->hasFirstFailure()) reason = "capture_failure";
        stopReason_ = reason;
        stopBegan_ = std::chrono::duration<double>(clock_->monotonicRaw()).count();
        events_->markStopping();
        if (systemStartTask_) systemStartTask_->cancel();
        guardTask_ = {};
        meterTask_ = {};
        healthTask_ = {};
        if (microphone_) microphone_->stop();
        const uint64_t endedAt = hostNow();
        stopTask_ = platform::async::SharedTask<Stopped>(shutdown(endedAt));
    }
    auto value = stopTask_.value();
    co_return co_await value;
}

QCoro::Task<Session::Stopped> Session::shutdown(uint64_t endedAtHostTime) {
    auto self = shared_from_this();
    platform::log::Signpost signpost(captureSignposts(), "Capture shutdown");
    auto watchdog = startWatchdog(false);
    auto startup = waitForStartup();
    co_await startup;
    auto completing = completeStop(endedAtHostTime);
    Stopped stopped = co_await completing;
    watchdog.cancel();
    signpost.end();
    co_return stopped;
}

QCoro::Task<Session::Stopped> Session::completeStop(uint64_t endedAtHostTime) {
    if (microphone_) microphone_->stop();
    RecorderWriteDiagnostics systemWrite;
    if (c_.systemRecorder) {
        auto stopping = c_.systemRecorder->stopRecording();
        systemWrite = co_await stopping;
    }
    if (c_.systemExpected) {
        if (systemWrite.failedWriteBufferCount > 0 || systemWrite.droppedWriteBufferCount > 0) {
            const RecordingStartError lost(RecordingStartError::Kind::recorderUnavailable,
                                           systemWrite.firstErrorMessage.value_or(kSystemAudioIncompleteMessage));
            RecordingCaptureFailure failure;
            failure.track = RecordingCaptureTrack::systemAudio;
            failure.origin = RecordingCaptureFailure::Origin::fileWriter;
            const auto classified = Diag::classify(std::make_exception_ptr(lost));
            failure.domain = classified.domain;
            failure.code = classified.code;
            failure.message = lost.message();
            events_->noteLostSystemBuffers(failure);
        }
        events_->markWriterFinished();
    }
    std::optional<RecordingTrackFileMetadata> microphoneMetadata, systemMetadata;
    if (c_.microphoneExpected) microphoneMetadata = microphoneFile();
    if (c_.systemExpected) systemMetadata = RecordingTrackFileMetadata::read(c_.files.clientTrackURL);
    const auto snapshot = events_->snapshot();
    std::string label = stopReason_;
    if (storageStop_) label = "storage_guard";
    else if (snapshot.firstFailure && isOutOfSpaceError(snapshot.firstFailure->domain, snapshot.firstFailure->code))
        label = "storage_writer";
    if (auto healthRecord = health()) {
        const double stopSeconds =
            stopBegan_ ? std::max(0.0, std::chrono::duration<double>(clock_->monotonicRaw()).count() - *stopBegan_) : 0.0;
        std::optional<AnalyticsProperties> properties;
        {
            CaptureHealthTelemetry::Lock guard(healthRecord->lock());
            properties = healthRecord->summaryProperties(guard, microphoneMetadata, systemMetadata,
                                                         snapshot.microphoneWriterFailed, snapshot.systemWriterFailed,
                                                         systemWrite, label, stopSeconds);
        }
        if (properties) healthRecord->emitValidated(ProductAnalyticsEventName::recordingCaptureHealth, *properties);
    }
    microphone_.reset();
    if (registered_) unregisterCapture();
    if (c_.meters) c_.meters->microphone->reset();
    Stopped stopped;
    stopped.endedAtHostTime = endedAtHostTime;
    stopped.events = events_->snapshot();
    stopped.storageStop = storageStop_;
    stopped.microphoneMetadata = microphoneMetadata;
    stopped.systemMetadata = systemMetadata;
    stopped.systemWriteDiagnostics = systemWrite;
    co_return stopped;
}

}  // namespace velnor::capture
