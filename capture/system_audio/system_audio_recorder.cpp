#include "capture/system_audio/system_audio_recorder.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/system_audio/capture_lease.h"
#include "platform/async/continuation.h"
#include "platform/async/shared_task.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/log/log.h"

namespace velnor::capture {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::audio::AudioSampleBuffer;
using platform::audio::AudioStreamDescription;
using platform::audio::SCStream;
using platform::audio::SCStreamOutputType;
using platform::foundation::PlatformError;
using platform::foundation::UUID;
using platform::log::pub;

namespace {

// The invalid-data-format status of the file interface and the parameter
// error: the statuses the write path reports for refused formats and sizes.
constexpr int32_t kInvalidDataFormatStatus = -66566;
constexpr int32_t kParameterErrorStatus = -50;
constexpr double kMaximumGapSeconds = 1800;
constexpr double kMaximumPaddingSeconds = 14400;
constexpr double kLargeGapSeconds = 60;
constexpr uint64_t kPreviewLevelIntervalNanos = 300'000'000;
constexpr uint64_t kActiveLevelIntervalNanos = 5'000'000'000;

const platform::log::Logger& recorderLog() {
    static const platform::log::Logger logger("ScreenCaptureKitSystemAudio");
    return logger;
}

std::string formatSeconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

AudioStreamDescription pcm16Format(int sampleRate, int channelCount) {
    uint32_t c = uint32_t(std::max(1, channelCount));
    AudioStreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = platform::audio::kAudioFormatLinearPCM;
    d.formatFlags = platform::audio::kFormatFlagIsSignedInteger | platform::audio::kFormatFlagIsPacked;
    d.bitsPerChannel = 16;
    d.framesPerPacket = 1;
    d.channelsPerFrame = c;
    d.bytesPerFrame = d.bytesPerPacket = 2 * c;
    return d;
}

// A failure reported through the handlers: the platform error and, for a
// status of the write path, that status.
struct WriterFailure {
    PlatformError error;
    std::optional<int32_t> status;
};

WriterFailure statusFailure(int32_t status, const std::string& operation) {
    std::string text = operation + " failed with OSStatus " + std::to_string(status);
    return {PlatformError(kOSStatusErrorDomain, status, text), status};
}

// A recorder-unavailable start error as a platform error, for the handlers.
PlatformError recorderUnavailableError(const std::string& message) {
    return PlatformError("Velnor.RecordingStart", 1, message);
}

}  // namespace

std::string streamFormatDescription(const AudioStreamDescription& d) {
    return std::to_string(std::llround(d.sampleRate)) + "Hz/" + std::to_string(d.channelsPerFrame) + "ch/format=" +
           std::to_string(d.formatID) + "/flags=" + std::to_string(d.formatFlags) +
           "/bytesPerFrame=" + std::to_string(d.bytesPerFrame) + "/bits=" + std::to_string(d.bitsPerChannel);
}

struct ScreenCaptureKitSystemAudioRecorder::State : std::enable_shared_from_this<State> {
    // Constant.
    bool excludesCurrentProcessAudio = true;
    Configuration configuration;
    ContentFilterProvider filter;
    SystemAudioRecorderEnvironment environment;
    std::shared_ptr<ScreenCaptureKitCaptureLease> lease;
    AudioStreamDescription recordingFormat;
    UUID ownerID = UUID::random();
    std::shared_ptr<platform::dispatch::DispatchQueue> writerQueue =
        std::make_shared<platform::dispatch::DispatchQueue>("tarnwick.Velnor.sck-system-audio-writer");
    std::shared_ptr<platform::dispatch::DispatchQueue> screenDiscardQueue =
        std::make_shared<platform::dispatch::DispatchQueue>("tarnwick.Velnor.sck-screen-discard");

    // Set by the owner before starting.
    std::shared_ptr<LiveAudioMeterProbe> probe;
    std::function<void(double)> levelHandler;
    std::function<void(double)> leaseWaitHandler;

    // stateLock
    mutable std::mutex stateLock;
    std::optional<UUID> liveMeterCaptureID;
    std::function<void(const PlatformError&)> failureHandler;
    std::function<void(const RecordingCaptureFailure&)> captureFailureHandler;
    std::shared_ptr<SCStream> stream;
    std::optional<std::pair<UUID, platform::async::SharedTask<RecorderWriteDiagnostics>>> stopOperation;
    std::shared_ptr<platform::audio::CAFFileWriter> file;
    bool captureLeaseHeld = false;
    int sampleRate = 0;
    int channelCount = 0;
    std::optional<uint64_t> timelineOrigin;
    std::optional<int64_t> recordingStartPresentation;  // ns on the host clock
    std::optional<int64_t> nextExpectedPresentation;
    uint64_t capturedFrames = 0;

    // writerStateLock
    mutable std::mutex writerStateLock;
    uint64_t timelinePaddingFrames = 0;
    double maximumWriteDurationSeconds = 0;
    uint64_t maximumTimelinePaddingFrames = 0;
    int64_t enqueued = 0;
    int64_t completed = 0;
    int64_t failed = 0;
    int64_t dropped = 0;
    bool writeDisabled = false;
    std::optional<std::string> firstWriteError;
    std::optional<RecordingCommittedAudioExtent> committed;

    // Writer queue only.
    std::optional<AudioStreamDescription> converterSource;
    std::vector<int16_t> outputBuffer;
    bool loggedFirstBuffer = false;
    bool loggedAudioSignal = false;
    uint64_t lastLevelEmitHostTime = 0;
    bool loggedLargePadding = false;

    uint64_t hostNow() const { return platform::audio::currentHostTime(environment.clock.get()); }
    int64_t hostNowNanos() const { return int64_t(platform::audio::hostTimeToNanos(hostNow())); }
    double rawSeconds() const {
        auto clock = environment.clock ? environment.clock : platform::foundation::SystemClock::shared();
        return std::chrono::duration<double>(clock->monotonicRaw()).count();
    }

    // ------------------------------------------------------------ start

    QCoro::Task<void> acquireCaptureLease(CancellationToken token);
    QCoro::Task<void> start(std::optional<std::string> destination, std::shared_ptr<RecordingStartupDiagnostics> d,
                            CancellationToken token);
    QCoro::Task<void> startSteps(std::optional<std::string> destination, std::shared_ptr<RecordingStartupDiagnostics> d,
                                 CancellationToken token);
    void resetWriterStatistics();
    void createDestinationFile(const std::string& path);

    // ------------------------------------------------------------- stop

    QCoro::Task<RecorderWriteDiagnostics> stop();
    QCoro::Task<RecorderWriteDiagnostics> finishStop();
    RecorderWriteDiagnostics writeDiagnostics() const;
    RecorderWriteDiagnostics finalizeCapture();
    void logWriterSummary();

    // ------------------------------------------------------ stream paths

    void handleSampleBuffer(SCStream& stream, const AudioSampleBuffer& buffer, SCStreamOutputType type);
    void handleStreamStop(SCStream& stream, const PlatformError& error);
    bool shouldMeasureLevel(bool fileOpen);
    static double audioLevel(const AudioSampleBuffer& buffer, const AudioStreamDescription& d);
    void writeAudioBuffers(const AudioSampleBuffer& buffer, platform::audio::CAFFileWriter& file,
                           const AudioStreamDescription& d, uint32_t frames, uint64_t gap);
    std::optional<std::string> checkTimelinePadding(uint64_t gap, double rate, bool& large);
    int32_t ensureConverter(const AudioStreamDescription& d);
    int32_t convertAndWrite(const AudioSampleBuffer& buffer, platform::audio::CAFFileWriter& file, uint32_t frames,
                            int64_t& position, std::optional<PlatformError>& error);
    int32_t writeSilence(platform::audio::CAFFileWriter& file, uint64_t frames, int64_t& position,
                         std::optional<PlatformError>& error);
    bool recordWriteOutcome(int32_t status);
    void recordDroppedBuffer(const std::string& message);
    void updateCommittedExtent(int64_t position);
    void reportWriterFailure(const WriterFailure& failure);
    void raiseLongestWrite(double startSeconds);
};

namespace {

// The stream's output receiver and delegate; holds the recorder weakly.
class StreamReceiver final : public platform::audio::SCStreamOutput, public platform::audio::SCStreamDelegate {
public:
    explicit StreamReceiver(std::weak_ptr<ScreenCaptureKitSystemAudioRecorder::State> state)
        : state_(std::move(state)) {}
    void streamDidOutputSampleBuffer(SCStream& stream, const AudioSampleBuffer& buffer,
                                     SCStreamOutputType type) override;
    void streamDidStopWithError(SCStream& stream, const PlatformError& error) override;

private:
    std::weak_ptr<ScreenCaptureKitSystemAudioRecorder::State> state_;
};

}  // namespace

// ---------------------------------------------------------------- lease

QCoro::Task<void> ScreenCaptureKitSystemAudioRecorder::State::acquireCaptureLease(CancellationToken token) {
    token.throwIfCancelled();
    auto request = UUID::random();
    auto self = shared_from_this();

    // The acquirer and the ten-second timer race; the first to finish
    // settles `first` (1 acquired, 2 timed out, 3 cancelled).
    platform::async::Promise<int> first;
    auto settle = std::make_shared<std::atomic<bool>>(false);
    auto decide = [settle, c = first.continuation()](int which) mutable {
        if (!settle->exchange(true)) c.resume(which);
    };
    // The timer also ends as soon as the lease is taken.
    platform::async::CancellationSource timerStop;
    platform::async::LinkedCancellation acquirerToken{token};
    platform::async::LinkedCancellation timerToken{token, timerStop.token()};
    auto acquirerWork = [self, request, decide](CancellationToken t) -> QCoro::Task<void> {
        auto acquire = self->lease->acquire(self->ownerID, request, t);
        co_await acquire;
        auto decideCopy = decide;
        decideCopy(1);
    };
    auto timerWork = [self, decide](CancellationToken t) -> QCoro::Task<void> {
        auto decideCopy = decide;
        try {
            auto sleep = platform::async::sleepFor(std::chrono::nanoseconds(kLeaseTimeoutNanoseconds), t,
                                                   self->environment.clock);
            co_await sleep;
            decideCopy(2);
        } catch (const CancellationError&) {
            decideCopy(3);
        }
    };
    auto acquirer = platform::async::TaskHandle<void>::start([acquirerWork, t = acquirerToken.token()](CancellationToken own) {
        (void)own;
        return acquirerWork(t);
    });
    auto timer = platform::async::TaskHandle<void>::start([timerWork, t = timerToken.token()](CancellationToken own) {
        (void)own;
        return timerWork(t);
    });
    int which = co_await first;
    if (which != 1) {
        // The acquirer's own wait ends through a withdrawn request.
        lease->cancelWaiting(ownerID, request);
        auto acquired = acquirer.result();
        co_await acquired;
        lease->cancelWaiting(ownerID, request);
        if (which == 2)
            throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable,
                                      "ScreenCaptureKit system audio capture is busy. Stop the current audio meter or "
                                      "recording and try again.");
        throw CancellationError();
    }
    timerStop.cancel();
    {
        std::lock_guard lk(stateLock);
        captureLeaseHeld = true;
    }
    if (token.isCancelled()) {
        bool release = false;
        {
            std::lock_guard lk(stateLock);
            if (captureLeaseHeld) {
                captureLeaseHeld = false;
                release = true;
            }
        }
        if (release) lease->release(ownerID);
        throw CancellationError();
    }
}

// ---------------------------------------------------------------- start

void ScreenCaptureKitSystemAudioRecorder::State::resetWriterStatistics() {
    std::lock_guard lk(writerStateLock);
    timelinePaddingFrames = 0;
    maximumTimelinePaddingFrames = 0;
    maximumWriteDurationSeconds = 0;
    enqueued = completed = failed = dropped = 0;
    writeDisabled = false;
    firstWriteError.reset();
    committed.reset();
}

QCoro::Task<void> ScreenCaptureKitSystemAudioRecorder::State::start(std::optional<std::string> destination,
                                                                    std::shared_ptr<RecordingStartupDiagnostics> d,
                                                                    CancellationToken token) {
    auto self = shared_from_this();
    {
        auto previous = stop();
        co_await previous;
    }
    double t0 = rawSeconds();
    std::exception_ptr leaseError;
    try {
        auto acquire = acquireCaptureLease(token);
        co_await acquire;
    } catch (...) {
        leaseError = std::current_exception();
    }
    double leaseWait = std::max(0.0, rawSeconds() - t0);
    if (d && d->captureHealth()) d->captureHealth()->recordLeaseWait(leaseWait);
    if (leaseWaitHandler) leaseWaitHandler(leaseWait);
    if (leaseError) std::rethrow_exception(leaseError);

    std::exception_ptr failure;
    try {
        auto steps = startSteps(std::move(destination), d, token);
        co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (d) d->recordError(failure);
        auto stopping = stop();
        co_await stopping;
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> ScreenCaptureKitSystemAudioRecorder::State::startSteps(std::optional<std::string> destination,
                                                                         std::shared_ptr<RecordingStartupDiagnostics> d,
                                                                         CancellationToken token) {
    auto self = shared_from_this();
    resetWriterStatistics();
    {
        std::lock_guard lk(stateLock);
        sampleRate = configuration.sampleRate;
        channelCount = configuration.channelCount;
        timelineOrigin.reset();
        recordingStartPresentation.reset();
        nextExpectedPresentation.reset();
        capturedFrames = 0;
        liveMeterCaptureID = probe ? std::optional<UUID>(probe->beginCapture()) : std::nullopt;
    }
    {
        // No buffer can be in flight: no stream runs.
        auto reset = [self] {
            self->loggedFirstBuffer = self->loggedAudioSignal = self->loggedLargePadding = false;
            self->lastLevelEmitHostTime = 0;
        };
        writerQueue->sync(reset);
    }
    if (d) {
        d->enterStage(RecordingStartupDiagnostics::Stage::systemSourceLookup);
        d->noteSystemFileOpened(false);
    }

    // The shareable content.
    platform::async::Promise<platform::audio::SCShareableContent> contentPromise;
    environment.capture->getShareableContent(
        [c = contentPromise.continuation()](std::optional<platform::audio::SCShareableContent> content,
                                            std::optional<PlatformError> error) mutable {
            if (error) c.resumeThrowing(*error);
            else if (content) c.resume(std::move(*content));
            else c.resumeThrowing(PlatformError(platform::audio::kSCStreamErrorDomain, -3811, "No shareable content."));
        });
    platform::audio::SCShareableContent content = co_await contentPromise;
    token.throwIfCancelled();

    if (content.displays.empty()) {
        if (d) d->setReason(RecordingStartupDiagnostics::Reason::noShareableDisplay);
        throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable,
                                  "ScreenCaptureKit could not find a display to anchor system audio capture.");
    }
    auto display = content.displays.front();
    std::optional<platform::audio::SCRunningApplication> own;
    for (auto& app : content.applications)
        if (app.processID == int32_t(::getpid())) {
            own = app;
            break;
        }
    platform::audio::SCContentFilter contentFilter;
    if (filter) {
        contentFilter = filter(content, display);
    } else {
        contentFilter.display = display;
        if (excludesCurrentProcessAudio && own) contentFilter.excludedApplications.push_back(*own);
    }

    platform::audio::SCStreamConfiguration config;
    config.streamName = "Velnor System Audio";
    config.width = config.height = configuration.width;
    config.minimumFrameIntervalSeconds = 1;
    config.queueDepth = 3;
    config.showsCursor = false;
    config.capturesAudio = true;
    config.captureMicrophone = false;
    config.excludesCurrentProcessAudio = excludesCurrentProcessAudio;
    config.sampleRate = configuration.sampleRate;
    config.channelCount = configuration.channelCount;

    recorderLog().notice(
        "Starting ScreenCaptureKit system audio capture requestedSampleRate={} requestedChannels={} "
        "destinationFormat={}",
        configuration.sampleRate, configuration.channelCount, pub(streamFormatDescription(recordingFormat)));

    auto receiver = std::make_shared<StreamReceiver>(weak_from_this());
    auto stream = environment.capture->makeStream(contentFilter, config, receiver);
    if (configuration.discardsScreenOutput)
        stream->addStreamOutput(receiver, SCStreamOutputType::screen, screenDiscardQueue);
    stream->addStreamOutput(receiver, SCStreamOutputType::audio, writerQueue);

    if (destination) {
        if (d) d->enterStage(RecordingStartupDiagnostics::Stage::systemFileOpen);
        createDestinationFile(*destination);
        if (d) d->noteSystemFileOpened(true);
    }

    {
        int64_t now = hostNowNanos();
        std::lock_guard lk(stateLock);
        recordingStartPresentation = now;
        nextExpectedPresentation = now;
        timelineOrigin = platform::audio::nanosToHostTime(uint64_t(now));
        this->stream = stream;
    }
    if (d) d->enterStage(RecordingStartupDiagnostics::Stage::systemStreamStart);

    platform::async::Promise<> started;
    stream->startCapture([c = started.continuation()](std::optional<PlatformError> error) mutable {
        if (error) c.resumeThrowing(*error);
        else c.resume();
    });
    co_await started;
    token.throwIfCancelled();

    int actualRate = 0, actualChannels = 0;
    {
        std::lock_guard lk(stateLock);
        actualRate = sampleRate;
        actualChannels = channelCount;
    }
    recorderLog().notice(
        "Started ScreenCaptureKit system audio capture requestedSampleRate={} requestedChannels={} "
        "actualSampleRate={} actualChannels={} excludesCurrentProcessAudio={}",
        configuration.sampleRate, configuration.channelCount, actualRate, actualChannels, excludesCurrentProcessAudio);
}

void ScreenCaptureKitSystemAudioRecorder::State::createDestinationFile(const std::string& path) {
    std::shared_ptr<platform::audio::CAFFileWriter> created;
    try {
        created = platform::audio::CAFFileWriter::create(path, recordingFormat.sampleRate,
                                                         recordingFormat.channelsPerFrame);
    } catch (const PlatformError& e) {
        throw PlatformError(kOSStatusErrorDomain, e.code(),
                            "ExtAudioFileCreateWithURL(ScreenCaptureKit) failed with OSStatus " +
                                std::to_string(e.code()),
                            {}, std::make_shared<PlatformError>(e));
    }
    if (!created)
        throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable,
                                  "ScreenCaptureKit system audio file could not be created.");
    {
        std::lock_guard lk(stateLock);
        file = created;
    }
    recorderLog().notice("Created ScreenCaptureKit system audio destination file with matching direct-write client "
                         "format={}",
                         pub(streamFormatDescription(recordingFormat)));
}

// ----------------------------------------------------------------- stop

QCoro::Task<RecorderWriteDiagnostics> ScreenCaptureKitSystemAudioRecorder::State::stop() {
    UUID id;
    std::optional<platform::async::SharedTask<RecorderWriteDiagnostics>> operation;
    std::optional<platform::async::Continuation<>> begin;
    {
        std::lock_guard lk(stateLock);
        if (!stopOperation) {
            // The stop's body waits for `gate`, opened once the lock is
            // released: it takes the lock itself.
            platform::async::Promise<> gate;
            begin = gate.continuation();
            auto self = shared_from_this();
            auto body = [self, gate]() -> QCoro::Task<RecorderWriteDiagnostics> {
                co_await gate;
                auto finishing = self->finishStop();
                co_return co_await finishing;
            };
            stopOperation.emplace(UUID::random(), platform::async::SharedTask<RecorderWriteDiagnostics>(body()));
        }
        id = stopOperation->first;
        operation = stopOperation->second;
    }
    if (begin) begin->resume();
    auto value = operation->value();
    RecorderWriteDiagnostics result = co_await value;
    {
        std::lock_guard lk(stateLock);
        if (stopOperation && stopOperation->first == id) stopOperation.reset();
    }
    co_return result;
}

QCoro::Task<RecorderWriteDiagnostics> ScreenCaptureKitSystemAudioRecorder::State::finishStop() {
    auto self = shared_from_this();
    std::shared_ptr<SCStream> running;
    bool leaseHeld = false;
    bool fileOpen = false;
    {
        std::lock_guard lk(stateLock);
        running = stream;
    }
    {
        std::lock_guard lk(stateLock);
        leaseHeld = captureLeaseHeld;
    }
    {
        std::lock_guard lk(stateLock);
        fileOpen = file != nullptr;
    }
    if (!running && !fileOpen && !leaseHeld) co_return writeDiagnostics();

    recorderLog().notice("Stopping ScreenCaptureKit system audio capture");
    if (running) {
        platform::async::Promise<std::optional<PlatformError>> stopped;
        running->stopCapture([c = stopped.continuation()](std::optional<PlatformError> error) mutable {
            c.resume(std::move(error));
        });
        std::optional<PlatformError> stopError = co_await stopped;
        if (stopError)
            recorderLog().error("ScreenCaptureKit stopCapture failed error={}", pub(std::string(stopError->what())));
        try {
            running->removeStreamOutput(SCStreamOutputType::audio);
        } catch (const PlatformError& e) {
            recorderLog().error("ScreenCaptureKit output removal failed error={}", pub(std::string(e.what())));
        }
        if (configuration.discardsScreenOutput) {
            try {
                running->removeStreamOutput(SCStreamOutputType::screen);
            } catch (const PlatformError& e) {
                recorderLog().error("ScreenCaptureKit output removal failed error={}", pub(std::string(e.what())));
            }
        }
    }

    // Every buffer queued before this point is written first.
    platform::async::Promise<RecorderWriteDiagnostics> finalized;
    writerQueue->async([self, c = finalized.continuation()]() mutable { c.resume(self->finalizeCapture()); });
    RecorderWriteDiagnostics diagnostics = co_await finalized;
    platform::async::Promise<> screenDrained;
    screenDiscardQueue->async([c = screenDrained.continuation()]() mutable { c.resume(); });
    co_await screenDrained;

    bool release = false;
    {
        std::lock_guard lk(stateLock);
        if (captureLeaseHeld) {
            captureLeaseHeld = false;
            release = true;
        }
    }
    if (release) lease->release(ownerID);
    co_return diagnostics;
}

RecorderWriteDiagnostics ScreenCaptureKitSystemAudioRecorder::State::writeDiagnostics() const {
    std::lock_guard lk(writerStateLock);
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    RecorderWriteDiagnostics r;
    r.failedWriteBufferCount = failed;
    r.droppedWriteBufferCount = dropped;
    r.maximumWriteDurationSeconds = maximumWriteDurationSeconds;
    r.timelinePaddingFrameCount = int64_t(std::min(timelinePaddingFrames, kMax));
    r.maximumTimelinePaddingFrameCount = int64_t(std::min(maximumTimelinePaddingFrames, kMax));
    r.firstErrorMessage = firstWriteError;
    return r;
}

void ScreenCaptureKitSystemAudioRecorder::State::logWriterSummary() {
    int rate = 0, channels = 0;
    {
        std::lock_guard lk(stateLock);
        rate = sampleRate;
        channels = channelCount;
    }
    int64_t e, c, f, dr;
    uint64_t padding;
    std::optional<std::string> first;
    {
        std::lock_guard lk(writerStateLock);
        e = enqueued;
        c = completed;
        f = failed;
        dr = dropped;
        padding = timelinePaddingFrames;
        first = firstWriteError;
    }
    if (e < 1 && dr < 1 && f < 1) return;
    double paddingSeconds = rate < 1 ? 0 : double(padding) / rate;
    recorderLog().notice(
        "ScreenCaptureKit system audio writer summary requestedSampleRate={} requestedChannels={} actualSampleRate={} "
        "actualChannels={} enqueued={} completed={} failed={} dropped={} timelinePaddingFrames={} "
        "timelinePaddingSeconds={} firstError={}",
        configuration.sampleRate, configuration.channelCount, rate, channels, e, c, f, dr, padding, pub(paddingSeconds),
        pub(first.value_or("none")));
}

RecorderWriteDiagnostics ScreenCaptureKitSystemAudioRecorder::State::finalizeCapture() {
    auto diagnostics = writeDiagnostics();
    logWriterSummary();
    std::shared_ptr<platform::audio::CAFFileWriter> taken;
    {
        std::lock_guard lk(stateLock);
        stream.reset();
        taken = std::move(file);
        file.reset();
        liveMeterCaptureID.reset();
        recordingStartPresentation.reset();
        nextExpectedPresentation.reset();
        timelineOrigin.reset();
        capturedFrames = 0;
    }
    if (probe) probe->reset();
    if (taken) {
        try {
            taken->close();
        } catch (const PlatformError& e) {
            recorderLog().error("ScreenCaptureKit system audio file close failed error={}", pub(std::string(e.what())));
        }
    }
    converterSource.reset();
    outputBuffer.clear();
    outputBuffer.shrink_to_fit();
    resetWriterStatistics();
    loggedFirstBuffer = loggedAudioSignal = loggedLargePadding = false;
    lastLevelEmitHostTime = 0;
    return diagnostics;
}

// -------------------------------------------------------- stream paths

void StreamReceiver::streamDidOutputSampleBuffer(SCStream& stream, const AudioSampleBuffer& buffer,
                                                 SCStreamOutputType type) {
    if (auto s = state_.lock()) s->handleSampleBuffer(stream, buffer, type);
}

void StreamReceiver::streamDidStopWithError(SCStream& stream, const PlatformError& error) {
    if (auto s = state_.lock()) s->handleStreamStop(stream, error);
}

void ScreenCaptureKitSystemAudioRecorder::State::handleStreamStop(SCStream& stopped, const PlatformError& error) {
    std::function<void(const PlatformError&)> onFailure;
    std::function<void(const RecordingCaptureFailure&)> onCaptureFailure;
    {
        std::unique_lock lk(stateLock);
        if (!stream || stream.get() != &stopped) {
            lk.unlock();
            recorderLog().notice("Ignoring failure callback from a retired ScreenCaptureKit stream");
            return;
        }
        onFailure = failureHandler;
        onCaptureFailure = captureFailureHandler;
    }
    recorderLog().error("ScreenCaptureKit system audio stream stopped with error={}", pub(std::string(error.what())));
    if (onFailure) onFailure(error);
    if (onCaptureFailure)
        onCaptureFailure(RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::systemAudio,
                                                                   RecordingCaptureFailure::Origin::stream, error));
}

bool ScreenCaptureKitSystemAudioRecorder::State::shouldMeasureLevel(bool fileOpen) {
    uint64_t interval = kPreviewLevelIntervalNanos;
    if (fileOpen) {
        if (loggedAudioSignal) return false;
        interval = kActiveLevelIntervalNanos;
    }
    uint64_t now = hostNow();
    if (lastLevelEmitHostTime != 0 && now < lastLevelEmitHostTime + platform::audio::nanosToHostTime(interval))
        return false;
    lastLevelEmitHostTime = now;
    return true;
}

double ScreenCaptureKitSystemAudioRecorder::State::audioLevel(const AudioSampleBuffer& buffer,
                                                              const AudioStreamDescription& d) {
    double level = 0;
    for (auto& bytes : buffer.buffers) {
        if (bytes.empty()) continue;
        double rms = 0;
        if (d.formatFlags & platform::audio::kFormatFlagIsFloat) {
            size_t n = bytes.size() / 4;
            float sum = 0;
            for (size_t i = 0; i < n; ++i) {
                float v;
                std::memcpy(&v, bytes.data() + 4 * i, 4);
                sum += v * v;
            }
            float mean = sum / float(n < 2 ? 1 : n);
            rms = std::sqrt(mean);
        } else if (d.bitsPerChannel == 16) {
            size_t n = bytes.size() / 2;
            double sum = 0;
            for (size_t i = 0; i < n; ++i) {
                int16_t v;
                std::memcpy(&v, bytes.data() + 2 * i, 2);
                double x = double(v) / 32767.0;
                sum += x * x;
            }
            rms = std::sqrt(sum / double(n < 2 ? 1 : n));
        } else {
            continue;
        }
        level = std::max(level, std::clamp(3 * rms, 0.0, 1.0));
    }
    return level;
}

void ScreenCaptureKitSystemAudioRecorder::State::handleSampleBuffer(SCStream& from, const AudioSampleBuffer& buffer,
                                                                    SCStreamOutputType type) {
    if (type != SCStreamOutputType::audio || !buffer.isValid) return;
    {
        std::lock_guard lk(stateLock);
        if (!stream || stream.get() != &from) return;
    }
    if (!buffer.description) {
        recordDroppedBuffer("ScreenCaptureKit audio buffer did not include a stream description.");
        return;
    }
    const AudioStreamDescription& d = *buffer.description;
    uint32_t frames = buffer.frameCount;
    if (frames == 0) return;
    auto presentation = buffer.presentationTime.nanoseconds();
    long long r0 = std::llround(d.sampleRate);
    uint32_t c0 = d.channelsPerFrame;

    uint64_t gap = 0;
    {
        std::lock_guard lk(stateLock);
        int rate = r0 >= 1 ? int(r0) : configuration.sampleRate;
        sampleRate = rate;
        channelCount = c0 != 0 ? int(c0) : configuration.channelCount;
        if (!presentation) presentation = hostNowNanos();
        auto expected = nextExpectedPresentation ? nextExpectedPresentation : recordingStartPresentation;
        if (expected && rate >= 1 && *presentation > *expected) {
            double s = double(*presentation - *expected) / 1e9;
            if (std::isfinite(s) && s > 0) {
                double g = std::round(s * rate);  // halves away from zero
                double threshold = std::max(1024.0, 2.0 * frames);
                if (g > threshold) gap = uint64_t(g);
            }
        }
        if (!timelineOrigin) {
            int64_t origin = *presentation;
            if (gap > 0 && rate >= 1) origin -= int64_t(std::llround(double(gap) * 1e9 / rate));
            timelineOrigin = platform::audio::nanosToHostTime(uint64_t(std::max<int64_t>(0, origin)));
        }
        capturedFrames += frames;
        nextExpectedPresentation =
            rate >= 1 ? *presentation + int64_t(std::llround(double(frames) * 1e9 / rate)) : *presentation;
    }
    if (!loggedFirstBuffer) {
        loggedFirstBuffer = true;
        recorderLog().notice(
            "ScreenCaptureKit received first system audio buffer frames={} sampleRate={} channels={} flags={}", frames,
            int64_t(r0), c0, d.formatFlags);
    }
    std::shared_ptr<platform::audio::CAFFileWriter> openFile;
    std::optional<UUID> captureID;
    {
        std::lock_guard lk(stateLock);
        openFile = file;
    }
    {
        std::lock_guard lk(stateLock);
        captureID = liveMeterCaptureID;
    }
    uint64_t h = hostNow();
    bool probeDue = captureID && probe && probe->shouldSample(*captureID, h);
    bool ownDue = shouldMeasureLevel(openFile != nullptr);
    bool levelDue = ownDue || probeDue;
    if (!levelDue && !openFile) return;
    if (!buffer.bufferListReadable) {
        if (openFile) recordDroppedBuffer("ScreenCaptureKit audio buffer list size could not be read.");
        return;
    }
    if (levelDue) {
        double level = audioLevel(buffer, d);
        if (!loggedAudioSignal && level > 0.001) {
            loggedAudioSignal = true;
            recorderLog().notice("ScreenCaptureKit system audio received non-silent signal frames={} level={}", frames,
                                 pub(level));
        }
        if (probeDue && captureID && probe) probe->publish(level, h, *captureID);
        if (!openFile) {
            if (levelHandler) {
                if (auto* app = QCoreApplication::instance()) {
                    auto handler = levelHandler;
                    QMetaObject::invokeMethod(app, [handler, level] { handler(level); }, Qt::QueuedConnection);
                }
            }
            return;
        }
    }
    if (!openFile) return;
    writeAudioBuffers(buffer, *openFile, d, frames, gap);
}

std::optional<std::string> ScreenCaptureKitSystemAudioRecorder::State::checkTimelinePadding(uint64_t gap, double rate,
                                                                                          bool& large) {
    double total = double(timelinePaddingFrames + gap);
    double s = double(gap) / rate;
    large = false;
    if (s > kMaximumGapSeconds)
        return "ScreenCaptureKit system audio timeline gap was too large to pad safely: " + formatSeconds(s) + "s.";
    if (total / rate > kMaximumPaddingSeconds)
        return "ScreenCaptureKit system audio accumulated too much timeline padding: " + formatSeconds(total / rate) +
               "s.";
    large = s >= kLargeGapSeconds;
    return std::nullopt;
}

void ScreenCaptureKitSystemAudioRecorder::State::raiseLongestWrite(double startSeconds) {
    double seconds = std::max(0.0, rawSeconds() - startSeconds);
    std::lock_guard lk(writerStateLock);
    maximumWriteDurationSeconds = std::max(maximumWriteDurationSeconds, seconds);
}

void ScreenCaptureKitSystemAudioRecorder::State::writeAudioBuffers(const AudioSampleBuffer& buffer,
                                                                   platform::audio::CAFFileWriter& openFile,
                                                                   const AudioStreamDescription& d, uint32_t frames,
                                                                   uint64_t gap) {
    double t0 = rawSeconds();
    {
        std::unique_lock lk(writerStateLock);
        if (writeDisabled) {
            lk.unlock();
            raiseLongestWrite(t0);
            return;
        }
        if (gap > 0) {
            double q = std::max(1.0, double(std::llround(d.sampleRate)));
            bool large = false;
            auto message = checkTimelinePadding(gap, q, large);
            if (message) {
                ++dropped;
                writeDisabled = true;
                if (!firstWriteError) firstWriteError = *message;
                lk.unlock();
                recorderLog().error("ScreenCaptureKit system audio timeline padding failed {}", pub(*message));
                reportWriterFailure({recorderUnavailableError(*message), std::nullopt});
                raiseLongestWrite(t0);
                return;
            }
            if (large && !loggedLargePadding) {
                loggedLargePadding = true;
                recorderLog().error(
                    "ScreenCaptureKit system audio inserted large timeline silence padding frames={} seconds={}", gap,
                    pub(double(gap) / q));
            }
            timelinePaddingFrames += gap;
            maximumTimelinePaddingFrames = std::max(maximumTimelinePaddingFrames, gap);
        }
        ++enqueued;
    }
    int64_t position = openFile.length();
    std::optional<PlatformError> error;
    int32_t status = ensureConverter(d);
    if (status != 0) {
        bool first = recordWriteOutcome(status);
        recorderLog().error(
            "ScreenCaptureKit system audio PCM16 converter setup failed status={} sourceFormat={} destinationFormat={}",
            status, pub(streamFormatDescription(d)), pub(streamFormatDescription(recordingFormat)));
        if (first) reportWriterFailure(statusFailure(status, "ScreenCaptureKit system audio PCM16 converter setup"));
        raiseLongestWrite(t0);
        return;
    }
    if (gap > 0) {
        status = writeSilence(openFile, gap, position, error);
        if (status != 0) {
            bool first = recordWriteOutcome(status);
            recorderLog().error("ScreenCaptureKit system audio silence padding write failed status={}", status);
            if (first)
                reportWriterFailure(error ? WriterFailure{*error, std::nullopt}
                                          : statusFailure(status, "ScreenCaptureKit system audio PCM16 silence write"));
            raiseLongestWrite(t0);
            return;
        }
        updateCommittedExtent(position);
    }
    status = convertAndWrite(buffer, openFile, frames, position, error);
    if (status != 0)
        recorderLog().error(
            "ScreenCaptureKit system audio file write failed; disabling further system audio file writes status={}",
            status);
    else
        updateCommittedExtent(position);
    bool first = recordWriteOutcome(status);
    if (first)
        reportWriterFailure(error ? WriterFailure{*error, std::nullopt}
                                  : statusFailure(status, "ScreenCaptureKit system audio PCM16 conversion or file write"));
    raiseLongestWrite(t0);
}

int32_t ScreenCaptureKitSystemAudioRecorder::State::ensureConverter(const AudioStreamDescription& d) {
    const auto& out = recordingFormat;
    bool isFloat = d.formatFlags & platform::audio::kFormatFlagIsFloat;
    bool supported = d.formatID == platform::audio::kAudioFormatLinearPCM &&
                     !(d.formatFlags & platform::audio::kFormatFlagIsBigEndian) &&
                     ((isFloat && d.bitsPerChannel == 32) || (!isFloat && d.bitsPerChannel == 16));
    if (d.formatID != platform::audio::kAudioFormatLinearPCM || !std::isfinite(d.sampleRate) ||
        std::fabs(d.sampleRate - out.sampleRate) > 0.000001 || d.channelsPerFrame != out.channelsPerFrame ||
        d.framesPerPacket != 1)
        return kInvalidDataFormatStatus;
    if (converterSource) {
        const auto& s = *converterSource;
        bool same = std::fabs(s.sampleRate - d.sampleRate) <= 0.5 && s.formatID == d.formatID &&
                    s.formatFlags == d.formatFlags && s.framesPerPacket == 1 && s.bytesPerPacket == d.bytesPerPacket &&
                    s.bytesPerFrame == d.bytesPerFrame && s.channelsPerFrame == d.channelsPerFrame &&
                    s.bitsPerChannel == d.bitsPerChannel;
        return same ? 0 : kInvalidDataFormatStatus;
    }
    // Float32 or Int16, interleaved or not, little-endian: what the
    // converter takes.
    if (!supported) return kInvalidDataFormatStatus;
    converterSource = d;
    return 0;
}

int32_t ScreenCaptureKitSystemAudioRecorder::State::convertAndWrite(const AudioSampleBuffer& buffer,
                                                                    platform::audio::CAFFileWriter& openFile,
                                                                    uint32_t frames, int64_t& position,
                                                                    std::optional<PlatformError>& error) {
    if (frames == 0 || !converterSource) return kParameterErrorStatus;
    const auto& d = *converterSource;
    uint32_t channels = recordingFormat.channelsPerFrame;
    uint64_t bytes = uint64_t(frames) * recordingFormat.bytesPerFrame;
    if (recordingFormat.bytesPerFrame == 0 || bytes > 4'294'967'295ull) return kParameterErrorStatus;
    if (outputBuffer.size() < size_t(frames) * channels) outputBuffer.resize(size_t(frames) * channels);

    bool isFloat = d.formatFlags & platform::audio::kFormatFlagIsFloat;
    bool nonInterleaved = d.formatFlags & platform::audio::kFormatFlagIsNonInterleaved;
    uint32_t sampleBytes = isFloat ? 4 : 2;
    size_t expectedBuffers = nonInterleaved ? channels : 1;
    if (buffer.buffers.size() != expectedBuffers) return kInvalidDataFormatStatus;
    size_t perBuffer = size_t(frames) * sampleBytes * (nonInterleaved ? 1 : channels);
    for (auto& b : buffer.buffers)
        if (b.size() < perBuffer) return kInvalidDataFormatStatus;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            const uint8_t* src = nonInterleaved ? buffer.buffers[c].data() + size_t(f) * sampleBytes
                                                : buffer.buffers[0].data() + (size_t(f) * channels + c) * sampleBytes;
            int16_t sample;
            if (isFloat) {
                float v;
                std::memcpy(&v, src, 4);
                if (!std::isfinite(v)) v = 0;
                v = std::clamp(v, -1.0f, 1.0f);
                sample = int16_t(std::lrint(v < 0 ? v * 32768.0f : v * 32767.0f));
            } else {
                std::memcpy(&sample, src, 2);
            }
            outputBuffer[size_t(f) * channels + c] = sample;
        }
    }
    int64_t a = openFile.length();
    try {
        openFile.write(outputBuffer.data(), frames);
    } catch (const PlatformError& e) {
        error = e;
        return int32_t(e.code() != 0 ? e.code() : kInvalidDataFormatStatus);
    }
    int64_t b = openFile.length();
    if (b != a + int64_t(frames)) return kInvalidDataFormatStatus;
    position = b;
    return 0;
}

int32_t ScreenCaptureKitSystemAudioRecorder::State::writeSilence(platform::audio::CAFFileWriter& openFile,
                                                                 uint64_t frames, int64_t& position,
                                                                 std::optional<PlatformError>& error) {
    uint64_t chunk = uint64_t(std::max(1, configuration.sampleRate));
    uint32_t channels = recordingFormat.channelsPerFrame;
    uint64_t remaining = frames;
    while (remaining > 0) {
        uint64_t n = std::min(chunk, remaining);
        uint64_t bytes = n * recordingFormat.bytesPerFrame;
        if (recordingFormat.bytesPerFrame == 0 || bytes == 0 || bytes > 4'294'967'295ull) return kParameterErrorStatus;
        if (outputBuffer.size() < n * channels) outputBuffer.resize(n * channels);
        std::fill(outputBuffer.begin(), outputBuffer.begin() + long(n * channels), int16_t(0));
        int64_t a = openFile.length();
        try {
            openFile.write(outputBuffer.data(), uint32_t(n));
        } catch (const PlatformError& e) {
            error = e;
            return int32_t(e.code() != 0 ? e.code() : kInvalidDataFormatStatus);
        }
        int64_t b = openFile.length();
        if (b != a + int64_t(n)) return kInvalidDataFormatStatus;
        position = b;
        remaining -= n;
    }
    return 0;
}

bool ScreenCaptureKitSystemAudioRecorder::State::recordWriteOutcome(int32_t status) {
    std::lock_guard lk(writerStateLock);
    ++completed;
    if (status == 0) return false;
    ++failed;
    bool wasEnabled = !writeDisabled;
    writeDisabled = true;
    if (!firstWriteError)
        firstWriteError = "ScreenCaptureKit system audio file write failed with status " + std::to_string(status) + ".";
    return wasEnabled;
}

void ScreenCaptureKitSystemAudioRecorder::State::recordDroppedBuffer(const std::string& message) {
    std::lock_guard lk(writerStateLock);
    ++dropped;
    if (!firstWriteError) firstWriteError = message;
}

void ScreenCaptureKitSystemAudioRecorder::State::updateCommittedExtent(int64_t position) {
    double rate = recordingFormat.sampleRate;
    if (position <= 0 || !std::isfinite(rate) || rate <= 0) return;
    std::lock_guard lk(writerStateLock);
    if (!committed || position >= committed->frameCount) committed = RecordingCommittedAudioExtent{position, rate};
}

void ScreenCaptureKitSystemAudioRecorder::State::reportWriterFailure(const WriterFailure& failure) {
    std::function<void(const PlatformError&)> onFailure;
    std::function<void(const RecordingCaptureFailure&)> onCaptureFailure;
    {
        std::lock_guard lk(stateLock);
        onFailure = failureHandler;
        onCaptureFailure = captureFailureHandler;
    }
    if (onFailure) onFailure(failure.error);
    if (onCaptureFailure)
        onCaptureFailure(RecordingCaptureFailure::rootCaptureError(
            RecordingCaptureTrack::systemAudio, RecordingCaptureFailure::Origin::fileWriter, failure.error, failure.status));
}

// ------------------------------------------------------------- recorder

SystemAudioRecorderEnvironment defaultSystemAudioRecorderEnvironment() {
    SystemAudioRecorderEnvironment e;
    e.capture = platform::audio::pulseSystemAudioCapture();
    return e;
}

ScreenCaptureKitSystemAudioRecorder::ScreenCaptureKitSystemAudioRecorder(bool excludesCurrentProcessAudio,
                                                                         Configuration configuration,
                                                                         ContentFilterProvider filter,
                                                                         SystemAudioRecorderEnvironment environment)
    : state_(std::make_shared<State>()) {
    state_->excludesCurrentProcessAudio = excludesCurrentProcessAudio;
    state_->configuration = configuration;
    state_->filter = std::move(filter);
    state_->environment = std::move(environment);
    state_->lease = state_->environment.lease ? state_->environment.lease : ScreenCaptureKitCaptureLease::shared();
    state_->recordingFormat = pcm16Format(configuration.sampleRate, configuration.channelCount);
    state_->sampleRate = configuration.sampleRate;
    state_->channelCount = configuration.channelCount;
}

ScreenCaptureKitSystemAudioRecorder::~ScreenCaptureKitSystemAudioRecorder() = default;

void ScreenCaptureKitSystemAudioRecorder::setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) {
    state_->probe = std::move(probe);
}
void ScreenCaptureKitSystemAudioRecorder::setLevelHandler(std::function<void(double)> handler) {
    state_->levelHandler = std::move(handler);
}
void ScreenCaptureKitSystemAudioRecorder::setFailureHandler(std::function<void(const PlatformError&)> handler) {
    std::lock_guard lk(state_->stateLock);
    state_->failureHandler = std::move(handler);
}
void ScreenCaptureKitSystemAudioRecorder::setCaptureFailureHandler(
    std::function<void(const RecordingCaptureFailure&)> handler) {
    std::lock_guard lk(state_->stateLock);
    state_->captureFailureHandler = std::move(handler);
}
void ScreenCaptureKitSystemAudioRecorder::setLeaseWaitHandler(std::function<void(double)> handler) {
    state_->leaseWaitHandler = std::move(handler);
}

int ScreenCaptureKitSystemAudioRecorder::sampleRate() const {
    std::lock_guard lk(state_->stateLock);
    return state_->sampleRate;
}
int ScreenCaptureKitSystemAudioRecorder::channelCount() const {
    std::lock_guard lk(state_->stateLock);
    return state_->channelCount;
}
std::optional<uint64_t> ScreenCaptureKitSystemAudioRecorder::timelineOriginHostTime() const {
    std::lock_guard lk(state_->stateLock);
    return state_->timelineOrigin;
}
std::optional<RecordingCommittedAudioExtent> ScreenCaptureKitSystemAudioRecorder::committedAudioExtent() const {
    std::lock_guard lk(state_->writerStateLock);
    return state_->committed;
}
uint64_t ScreenCaptureKitSystemAudioRecorder::capturedFrameCount() const {
    std::lock_guard lk(state_->stateLock);
    return state_->capturedFrames;
}
const ScreenCaptureKitSystemAudioRecorder::Configuration& ScreenCaptureKitSystemAudioRecorder::configuration() const {
    return state_->configuration;
}
const AudioStreamDescription& ScreenCaptureKitSystemAudioRecorder::recordingFormat() const {
    return state_->recordingFormat;
}
const UUID& ScreenCaptureKitSystemAudioRecorder::captureLeaseOwnerID() const { return state_->ownerID; }

QCoro::Task<void> ScreenCaptureKitSystemAudioRecorder::startRecording(std::optional<std::string> destination,
                                                                      std::shared_ptr<RecordingStartupDiagnostics> d,
                                                                      CancellationToken token) {
    auto state = state_;
    auto starting = state->start(std::move(destination), std::move(d), token);
    co_await starting;
}

QCoro::Task<RecorderWriteDiagnostics> ScreenCaptureKitSystemAudioRecorder::stopRecording() {
    auto state = state_;
    auto stopping = state->stop();
    RecorderWriteDiagnostics result = co_await stopping;
    co_return result;
}

bool isScreenCapturePermissionDeclined(const RecordingCaptureFailure& failure) {
    return failure.domain == platform::audio::kSCStreamErrorDomain &&
           failure.code == int64_t(platform::audio::SCStreamErrorCode::userDeclined);
}

bool isScreenCapturePermissionDeclined(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RecordingCaptureFailureError& e) {
        return isScreenCapturePermissionDeclined(e.failure());
    } catch (const PlatformError& e) {
        return e.domain() == platform::audio::kSCStreamErrorDomain &&
               e.code() == int64_t(platform::audio::SCStreamErrorCode::userDeclined);
    } catch (...) {
        return false;
    }
}

}  // namespace velnor::capture
