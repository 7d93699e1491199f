#include "capture/legacy/microphone_recorder.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "capture/devices/core_audio_properties.h"
#include "capture/devices/live_audio_meter_probe.h"
#include "capture/files/pcm16_writer.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/async/sleep.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_input_engine.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/log/log.h"

namespace velnor::capture {

using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using platform::foundation::PlatformError;
using platform::foundation::UUID;
using platform::log::pub;

namespace {

const platform::log::Logger& micLog() {
    static const platform::log::Logger logger("tarnwick.Velnor", "AudioRecording");
    return logger;
}

constexpr uint64_t kLevelIntervalNanos = 300'000'000;
constexpr uint64_t kDiagnosticIntervalNanos = 30'000'000'000;
constexpr const char* kBacklogMessage = "Microphone failed to write audio quickly enough to keep the recording complete.";
constexpr const char* kCopyFailedMessage = "Microphone audio buffer could not be copied for asynchronous writing.";

// On the Qt main thread, or at once without an application.
void onMain(std::function<void()> fn) {
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    } else {
        fn();
    }
}

std::string boolText(bool b) { return b ? "true" : "false"; }

int roundedRate(double rate) {
    if (!std::isfinite(rate) || std::fabs(rate) > 1e9) return 0;
    return int(std::lround(rate));
}

double measureLevel(const PCMBuffer& buffer) {
    const uint32_t frames = buffer.frameLength();
    double sumSquares = 0;
    double peak = 0;
    size_t count = 0;
    for (size_t b = 0; b < buffer.bufferCount(); ++b) {
        const size_t n = size_t(frames) * buffer.channelsInBuffer(b);
        auto add = [&](double v) {
            sumSquares += v * v;
            peak = std::max(peak, std::fabs(v));
            ++count;
        };
        if (const float* f = buffer.floatChannelData(b)) {
            for (size_t i = 0; i < n; ++i) add(f[i]);
        } else if (const int16_t* s = buffer.int16ChannelData(b)) {
            for (size_t i = 0; i < n; ++i) add(s[i] / 32767.0);
        } else if (const int32_t* s32 = buffer.int32ChannelData(b)) {
            for (size_t i = 0; i < n; ++i) add(s32[i] / 2147483647.0);
        }
    }
    if (frames == 0 || count == 0) return 0;
    const double rms = std::sqrt(sumSquares / double(count));
    return std::min(1.0, std::max(0.0, std::max(10 * rms, 0.75 * peak)));
}

std::unique_ptr<PCMBuffer> copyBuffer(const PCMBuffer& source) {
    auto copy = PCMBuffer::make(source.format(), source.frameLength());
    if (!copy) return nullptr;
    copy->setFrameLength(source.frameLength());
    if (copy->bufferCount() != source.bufferCount()) return nullptr;
    for (size_t b = 0; b < source.bufferCount(); ++b) {
        if (copy->channelsInBuffer(b) != source.channelsInBuffer(b) || copy->byteSize(b) != source.byteSize(b))
            return nullptr;
        const size_t bytes = source.byteSize(b);
        if (bytes == 0) continue;
        if (!source.data(b) || !copy->data(b)) return nullptr;
        std::memcpy(copy->data(b), source.data(b), bytes);
    }
    return copy;
}

PlatformError errorObject(const std::exception& e) {
    if (auto* p = dynamic_cast<const PlatformError*>(&e)) return *p;
    if (auto* w = dynamic_cast<const PCM16WriterError*>(&e))
        return PlatformError("Velnor.PCM16AudioFileWriter", int(w->kind()), w->what());
    if (auto* c = dynamic_cast<const CoreAudioError*>(&e))
        return PlatformError(kOSStatusErrorDomain, c->status(), c->what());
    return PlatformError("Velnor.MicrophoneCapture", 0, e.what());
}

}  // namespace

// ------------------------------------------------------------- write loads

MicrophoneAudioFileWriteLoad MicrophoneAudioFileWriteLoad::of(const PCMBuffer& buffer) {
    MicrophoneAudioFileWriteLoad load;
    const double rate = buffer.format().sampleRate();
    constexpr uint64_t kTooLong = MicrophoneAudioFileWriteAdmissionState::kMaximumPendingDurationNanoseconds + 1;
    if (!std::isfinite(rate) || rate <= 0) {
        load.audioDurationNanoseconds = kTooLong;
    } else {
        const double nanos = std::ceil(double(buffer.frameLength()) / rate * 1e9);
        load.audioDurationNanoseconds = nanos > double(kTooLong - 1) ? kTooLong : uint64_t(nanos);
    }
    int64_t bytes = 512;
    for (size_t b = 0; b < buffer.bufferCount(); ++b) {
        const size_t size = buffer.byteSize(b);
        if (size > size_t(std::numeric_limits<int64_t>::max() - bytes)) {
            bytes = std::numeric_limits<int64_t>::max();
            break;
        }
        bytes += int64_t(size);
    }
    load.estimatedMemoryByteCount = bytes;
    return load;
}

MicrophoneAudioFileWriteAdmissionState::Admission MicrophoneAudioFileWriteAdmissionState::admit(
    const MicrophoneAudioFileWriteLoad& load) {
    if (isDisabled) return Admission::rejectedQuietly;
    uint64_t duration = 0;
    int64_t memory = 0;
    const bool durationOverflow =
        __builtin_add_overflow(pendingAudioDurationNanoseconds, load.audioDurationNanoseconds, &duration);
    const bool memoryOverflow =
        __builtin_add_overflow(pendingEstimatedMemoryByteCount, load.estimatedMemoryByteCount, &memory);
    if (durationOverflow || memoryOverflow || duration > kMaximumPendingDurationNanoseconds ||
        memory > kMaximumPendingMemoryBytes) {
        isDisabled = true;
        return Admission::exceeded;
    }
    if (pendingBufferCount == std::numeric_limits<int64_t>::max()) std::abort();
    ++pendingBufferCount;
    pendingAudioDurationNanoseconds = duration;
    pendingEstimatedMemoryByteCount = memory;
    peakPendingBufferCount = std::max(peakPendingBufferCount, pendingBufferCount);
    peakPendingAudioDurationNanoseconds = std::max(peakPendingAudioDurationNanoseconds, duration);
    peakPendingEstimatedMemoryByteCount = std::max(peakPendingEstimatedMemoryByteCount, memory);
    return Admission::admitted;
}

void MicrophoneAudioFileWriteAdmissionState::release(const MicrophoneAudioFileWriteLoad& load) {
    pendingBufferCount = std::max<int64_t>(0, pendingBufferCount - 1);
    pendingAudioDurationNanoseconds = pendingAudioDurationNanoseconds >= load.audioDurationNanoseconds
                                          ? pendingAudioDurationNanoseconds - load.audioDurationNanoseconds
                                          : 0;
    pendingEstimatedMemoryByteCount = std::max<int64_t>(0, pendingEstimatedMemoryByteCount - load.estimatedMemoryByteCount);
}

// --------------------------------------------------------------- summaries

MicrophoneRecorder::AudioFormatSummary MicrophoneRecorder::AudioFormatSummary::of(const AudioFormat& format) {
    return {roundedRate(format.sampleRate()), int(format.channelCount()), int(format.commonFormat()),
            format.isInterleaved()};
}

std::string MicrophoneRecorder::AudioFormatSummary::text() const {
    return fmt::format("{}Hz/{}ch/common={}/interleaved={}", sampleRate, channelCount, commonFormatRawValue,
                       boolText(isInterleaved));
}

std::string MicrophoneRecorder::StartupTimingDiagnostics::text() const {
    return fmt::format("frames={} sampleRate={} hostDuration={:.3f}s audioDuration={:.3f}s ratio={:.3f}",
                       writtenFrameCount, sampleRate, hostDurationSeconds, audioDurationSeconds,
                       audioToHostDurationRatio);
}

// ------------------------------------------------------------------- state

struct PendingAudioWriteBuffer {
    std::unique_ptr<PCMBuffer> buffer;
    MicrophoneAudioFileWriteLoad load;
    std::optional<std::string> url;
    UUID generation;
    std::function<void(const RecordingCaptureFailure&)> failureHandler;
    std::function<void()> inputFormatChangeHandler;
};

struct MicrophoneRecorder::State : std::enable_shared_from_this<MicrophoneRecorder::State> {
    explicit State(MicrophoneRecorderEnvironment env)
        : environment(std::move(env)), writerQueue("tarnwick.Velnor.microphone-writer") {}

    MicrophoneRecorderEnvironment environment;

    // Owner-set.
    mutable std::mutex ownerLock;
    std::shared_ptr<LiveAudioMeterProbe> liveLevelProbe;
    std::function<void(double)> levelHandler;
    std::function<void(const RecordingCaptureFailure&)> writeFailureHandler;
    std::function<void()> inputFormatChangeHandler;
    std::optional<uint32_t> deviceID;

    std::unique_ptr<platform::audio::AudioInputEngine> engine;  // start and stop only

    // Under audioFileLock.
    mutable std::mutex audioFileLock;
    std::unique_ptr<PCM16AudioFileWriter> writer;
    std::optional<std::string> audioFileURL;
    std::optional<UUID> activeCaptureGeneration;
    std::optional<UUID> writerGeneration;
    bool audioFileCreationFailed = false;
    MicrophoneAudioFileWriteAdmissionState admission;
    std::vector<std::unique_ptr<PendingAudioWriteBuffer>> pending;
    size_t pendingHead = 0;
    bool isDrainScheduled = false;
    RecordingCommittedAudioExtentState committed;

    // Callbacks in flight.
    std::mutex callbackLock;
    std::condition_variable callbacksDone;
    int64_t inputCallbacks = 0;

    platform::dispatch::DispatchQueue writerQueue;

    // Audio thread and start.
    uint64_t lastLevelEmitHostTime = 0;
    uint64_t lastDiagnosticHostTime = 0;

    // Under stateLock.
    mutable std::mutex stateLock;
    bool hasLoggedFirstCallback = false;
    bool hasLoggedNonSilentSignal = false;
    double maximumObservedLevel = 0;
    double lastObservedLevel = 0;
    std::optional<AudioFormatSummary> configuredTapFormat;
    std::optional<uint64_t> firstHostTime;
    std::optional<uint64_t> latestHostTime;
    double latestBufferDurationSeconds = 0;
    int sampleRate = 0;
    int channelCount = 0;
    int64_t writtenFrameCount = 0;
    int64_t failedWriteBufferCount = 0;
    int64_t droppedWriteBufferCount = 0;
    std::optional<std::string> firstWriteErrorMessage;

    uint64_t hostNow() const { return platform::audio::currentHostTime(environment.clock.get()); }
    void pause(std::chrono::nanoseconds d) const {
        if (environment.sleep) environment.sleep(d);
        else std::this_thread::sleep_for(d);
    }

    std::string deviceDescription(uint32_t device) const;
    std::optional<AudioFormat> settleInputFormat(platform::audio::AudioInputEngine& engine);
    void startAttempt(const std::optional<std::string>& url, int64_t attempt);
    void handleInputBuffer(const PCMBuffer& buffer, const platform::audio::AudioTimeStamp& time, const UUID& generation,
                           const std::optional<std::string>& url,
                           const std::function<void(const RecordingCaptureFailure&)>& failureHandler,
                           const std::function<void()>& formatHandler, const std::shared_ptr<LiveAudioMeterProbe>& probe,
                           const std::optional<UUID>& probeCapture, const std::function<void(double)>& levelHandler);
    void enqueueForWriting(const PCMBuffer& buffer, const std::optional<std::string>& url, const UUID& generation,
                           const std::function<void(const RecordingCaptureFailure&)>& failureHandler,
                           const std::function<void()>& formatHandler);
    void drainPendingWrites();
    std::unique_ptr<PendingAudioWriteBuffer> takeNext();
    void writeOne(PendingAudioWriteBuffer& item);
    PCM16AudioFileWriter* writerForBuffer(const PendingAudioWriteBuffer& item);
    void releaseLoad(const MicrophoneAudioFileWriteLoad& load) {
        std::lock_guard lk(audioFileLock);
        admission.release(load);
    }
    void resetWritePipeline(const std::lock_guard<std::mutex>&);
    void resetStatistics(const std::lock_guard<std::mutex>&);
    void ensureFileExists(int sampleRate, int channelCount);

    struct Timing {
        std::optional<StartupTimingDiagnostics> timing;
        int64_t frames = 0;
    };
    Timing measureTiming() const;
    std::optional<StartupFrameVerification> formatCheck();
    std::optional<std::string> fileErrorCheck() const;
};

std::string MicrophoneRecorder::State::deviceDescription(uint32_t device) const {
    std::string text = fmt::format("id={}", device);
    const auto* hw = environment.hardware.get();
    if (!hw) return text + " name=Unknown uid=unknown transport=0 deviceFormat=unknown";
    auto readOr = [&](uint32_t selector, std::string fallback) {
        try {
            return readAudioObjectStringProperty(*hw, device, {selector});
        } catch (const std::exception&) {
            return fallback;
        }
    };
    text += " name=" + readOr(platform::audio::kAudioObjectPropertyName, "Unknown");
    text += " uid=" + readOr(platform::audio::kAudioDevicePropertyDeviceUID, "unknown");
    uint32_t transport = 0;
    try {
        transport = readDeviceTransportType(*hw, device);
    } catch (const std::exception&) {
    }
    text += fmt::format(" transport={} ", transport);
    try {
        auto f = readDeviceInputStreamFormat(*hw, device);
        text += fmt::format("deviceSampleRate={} deviceChannels={}", roundedRate(f.sampleRate), f.channelsPerFrame);
    } catch (const std::exception&) {
        text += "deviceFormat=unknown";
    }
    return text;
}

std::optional<AudioFormat> MicrophoneRecorder::State::settleInputFormat(platform::audio::AudioInputEngine& e) {
    auto summary = [](const std::optional<AudioFormat>& f) {
        return f ? std::optional<AudioFormatSummary>(AudioFormatSummary::of(*f)) : std::nullopt;
    };
    auto last = e.inputFormat();
    int equalReads = 1;
    for (int poll = 0; poll < 5; ++poll) {
        pause(std::chrono::milliseconds(25));
        auto next = e.inputFormat();
        equalReads = summary(next) == summary(last) ? equalReads + 1 : 1;
        last = next;
        if (equalReads >= 3) return last;
    }
    return last;
}

void MicrophoneRecorder::State::startAttempt(const std::optional<std::string>& url, int64_t attempt) {
    std::shared_ptr<LiveAudioMeterProbe> probe;
    std::function<void(double)> level;
    std::function<void(const RecordingCaptureFailure&)> failure;
    std::function<void()> formatChange;
    std::optional<uint32_t> device;
    {
        std::lock_guard lk(ownerLock);
        probe = liveLevelProbe;
        level = levelHandler;
        failure = writeFailureHandler;
        formatChange = inputFormatChangeHandler;
        device = deviceID;
    }
    if (!environment.engines) throw RecordingStartError(RecordingStartError::Kind::microphoneUnavailable);
    auto newEngine = environment.engines->makeEngine();
    auto* e = newEngine.get();
    engine = std::move(newEngine);
    const std::string requested = device ? deviceDescription(*device) : "default";
    if (device) {
        const auto status = e->setCurrentDevice(*device);
        if (status != 0) throw CoreAudioError(status, "AudioUnitSetProperty CurrentDevice");
        micLog().notice("Microphone recorder selected input device {}", pub(requested));
    }
    const auto initial = e->inputFormat();
    const auto settled = settleInputFormat(*e);
    const auto output = e->outputFormat();
    auto text = [](const std::optional<AudioFormat>& f) {
        return f ? AudioFormatSummary::of(*f).text() : std::string("none");
    };
    if (text(initial) != text(settled))
        micLog().notice("Microphone input format settled after device selection initial={} settled={}", pub(text(initial)),
                        pub(text(settled)));
    const auto tap = settled ? settled : output;
    if (!tap) throw RecordingStartError(RecordingStartError::Kind::microphoneUnavailable);
    lastLevelEmitHostTime = 0;
    lastDiagnosticHostTime = 0;
    const UUID generation = UUID::random();
    {
        std::lock_guard lk(audioFileLock);
        resetWritePipeline(lk);
        audioFileURL = url;
        writerGeneration = generation;
        activeCaptureGeneration = generation;
    }
    {
        std::lock_guard lk(stateLock);
        resetStatistics(lk);
        sampleRate = roundedRate(tap->sampleRate());
        channelCount = int(tap->channelCount());
        configuredTapFormat = AudioFormatSummary::of(*tap);
    }
    micLog().notice(
        "Microphone recorder prepared attempt={} requestedDevice={} inputFormat={} outputFormat={} tapFormat={} "
        "bufferSize={}",
        attempt, pub(requested), pub(text(settled)), pub(text(output)), pub(text(tap)), kTapBufferSize);
    std::optional<UUID> probeCapture;
    if (probe) probeCapture = probe->beginCapture();
    std::weak_ptr<State> weak = weak_from_this();
    e->installTap(kTapBufferSize, *tap,
                  [weak, generation, url, failure, formatChange, probe, probeCapture, level](
                      const PCMBuffer& buffer, const platform::audio::AudioTimeStamp& time) {
                      if (auto self = weak.lock())
                          self->handleInputBuffer(buffer, time, generation, url, failure, formatChange, probe,
                                                  probeCapture, level);
                  });
    e->prepare();
    e->start();
}

void MicrophoneRecorder::State::handleInputBuffer(
    const PCMBuffer& buffer, const platform::audio::AudioTimeStamp& time, const UUID& generation,
    const std::optional<std::string>& url, const std::function<void(const RecordingCaptureFailure&)>& failureHandler,
    const std::function<void()>& formatHandler, const std::shared_ptr<LiveAudioMeterProbe>& probe,
    const std::optional<UUID>& probeCapture, const std::function<void(double)>& levelHandler) {
    {
        std::lock_guard lk(audioFileLock);
        if (activeCaptureGeneration != std::optional<UUID>(generation)) return;
        std::lock_guard cl(callbackLock);
        ++inputCallbacks;
    }
    struct Leave {
        State* s;
        ~Leave() {
            std::lock_guard cl(s->callbackLock);
            if (--s->inputCallbacks == 0) s->callbacksDone.notify_all();
        }
    } leave{this};

    const uint64_t hostTime = time.isHostTimeValid ? time.hostTime : hostNow();
    const uint32_t frames = buffer.frameLength();
    bool first = false;
    int rate = 0;
    int channels = 0;
    {
        std::lock_guard lk(stateLock);
        if (!firstHostTime) firstHostTime = hostTime;
        first = !hasLoggedFirstCallback;
        hasLoggedFirstCallback = true;
        sampleRate = roundedRate(buffer.format().sampleRate());
        channelCount = int(buffer.format().channelCount());
        latestHostTime = hostTime;
        latestBufferDurationSeconds = sampleRate > 0 ? double(frames) / buffer.format().sampleRate() : 0;
        writtenFrameCount += frames;
        rate = sampleRate;
        channels = channelCount;
    }
    if (first)
        micLog().notice("Microphone input received first callback hostTime={} frames={} sampleRate={} channels={}",
                        hostTime, frames, rate, channels);
    if (url) enqueueForWriting(buffer, url, generation, failureHandler, formatHandler);

    const uint64_t levelTime = time.hostTime != 0 && time.isHostTimeValid ? time.hostTime : hostNow();
    if (lastLevelEmitHostTime != 0 && levelTime - lastLevelEmitHostTime < platform::audio::nanosToHostTime(kLevelIntervalNanos)) {
        if (probe && probeCapture && probe->shouldSample(*probeCapture, levelTime))
            probe->publish(measureLevel(buffer), levelTime, *probeCapture);
        return;
    }
    lastLevelEmitHostTime = levelTime;
    const double level = measureLevel(buffer);
    if (probe && probeCapture && probe->shouldSample(*probeCapture, levelTime))
        probe->publish(level, levelTime, *probeCapture);
    bool logNonSilent = false;
    int64_t written = 0;
    double peak = 0;
    {
        std::lock_guard lk(stateLock);
        lastObservedLevel = level;
        maximumObservedLevel = std::max(maximumObservedLevel, level);
        if (!hasLoggedNonSilentSignal && level >= 0.001) {
            hasLoggedNonSilentSignal = true;
            logNonSilent = true;
        }
        written = writtenFrameCount;
        peak = maximumObservedLevel;
    }
    if (logNonSilent) micLog().notice("Microphone input received non-silent signal frames={} level={}", frames, pub(level));
    if (lastDiagnosticHostTime == 0 ||
        levelTime - lastDiagnosticHostTime >= platform::audio::nanosToHostTime(kDiagnosticIntervalNanos)) {
        lastDiagnosticHostTime = levelTime;
        micLog().notice("Microphone recording diagnostic frames={} duration={}s level={} peakObservedLevel={}", written,
                        pub(rate > 0 ? double(written) / rate : 0.0), pub(level), pub(peak));
    }
    if (levelHandler) {
        std::weak_ptr<State> weak = weak_from_this();
        auto handler = levelHandler;
        onMain([weak, handler, generation, level] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lk(self->audioFileLock);
                if (self->activeCaptureGeneration != std::optional<UUID>(generation)) return;
            }
            handler(level);
        });
    }
}

// ---------------------------------------------------------- write pipeline

void MicrophoneRecorder::State::enqueueForWriting(const PCMBuffer& buffer, const std::optional<std::string>& url,
                                                  const UUID& generation,
                                                  const std::function<void(const RecordingCaptureFailure&)>& failureHandler,
                                                  const std::function<void()>& formatHandler) {
    const auto load = MicrophoneAudioFileWriteLoad::of(buffer);
    using Admission = MicrophoneAudioFileWriteAdmissionState::Admission;
    Admission answer = Admission::rejectedQuietly;
    MicrophoneAudioFileWriteAdmissionState before;
    {
        std::lock_guard lk(audioFileLock);
        if (writerGeneration == std::optional<UUID>(generation) && audioFileURL == url) {
            before = admission;
            answer = admission.admit(load);
        }
    }
    if (answer == Admission::rejectedQuietly) return;
    if (answer == Admission::exceeded) {
        int64_t dropped = 0;
        {
            std::lock_guard lk(stateLock);
            dropped = ++droppedWriteBufferCount;
            if (!firstWriteErrorMessage) firstWriteErrorMessage = kBacklogMessage;
        }
        micLog().error(
            "Microphone writer backlog exceeded bounded audio load; disabling further microphone file writes count={} "
            "pendingBuffers={} pendingDurationMs={} pendingEstimatedMemoryBytes={} incomingDurationMs={} "
            "incomingEstimatedMemoryBytes={}",
            dropped, before.pendingBufferCount, before.pendingAudioDurationNanoseconds / 1'000'000,
            before.pendingEstimatedMemoryByteCount, load.audioDurationNanoseconds / 1'000'000,
            load.estimatedMemoryByteCount);
        if (failureHandler) {
            RecordingCaptureFailure f{RecordingCaptureTrack::microphone, RecordingCaptureFailure::Origin::writerBacklog,
                                      kMicrophoneCaptureErrorDomain, 0, kBacklogMessage};
            auto handler = failureHandler;
            onMain([handler, f] { handler(f); });
        }
        return;
    }
    auto copy = copyBuffer(buffer);
    if (!copy) {
        releaseLoad(load);
        int64_t dropped = 0;
        {
            std::lock_guard lk(stateLock);
            dropped = ++droppedWriteBufferCount;
            if (!firstWriteErrorMessage) firstWriteErrorMessage = kCopyFailedMessage;
        }
        {
            std::lock_guard lk(audioFileLock);
            if (admission.isDisabled) return;
            admission.isDisabled = true;
        }
        micLog().error("Microphone buffer copy failed; disabling further microphone file writes count={}", dropped);
        if (failureHandler) {
            RecordingCaptureFailure f{RecordingCaptureTrack::microphone, RecordingCaptureFailure::Origin::fileWriter,
                                      kMicrophoneCaptureErrorDomain, 0, kCopyFailedMessage};
            auto handler = failureHandler;
            onMain([handler, f] { handler(f); });
        }
        return;
    }
    auto item = std::make_unique<PendingAudioWriteBuffer>();
    item->buffer = std::move(copy);
    item->load = load;
    item->url = url;
    item->generation = generation;
    item->failureHandler = failureHandler;
    item->inputFormatChangeHandler = formatHandler;
    bool schedule = false;
    {
        std::lock_guard lk(audioFileLock);
        pending.push_back(std::move(item));
        if (!isDrainScheduled) {
            isDrainScheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        std::weak_ptr<State> weak = weak_from_this();
        writerQueue.async([weak] {
            if (auto self = weak.lock()) self->drainPendingWrites();
        });
    }
}

std::unique_ptr<PendingAudioWriteBuffer> MicrophoneRecorder::State::takeNext() {
    std::lock_guard lk(audioFileLock);
    if (pendingHead < pending.size()) {
        auto item = std::move(pending[pendingHead]);
        ++pendingHead;
        if (pendingHead >= 1024 && pendingHead * 2 >= pending.size()) {
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pendingHead));
            pendingHead = 0;
        }
        return item;
    }
    pending.clear();
    pendingHead = 0;
    isDrainScheduled = false;
    return nullptr;
}

void MicrophoneRecorder::State::drainPendingWrites() {
    while (auto item = takeNext()) writeOne(*item);
}

PCM16AudioFileWriter* MicrophoneRecorder::State::writerForBuffer(const PendingAudioWriteBuffer& item) {
    {
        std::lock_guard lk(audioFileLock);
        if (writerGeneration != std::optional<UUID>(item.generation) || audioFileURL != item.url || admission.isDisabled)
            return nullptr;
        if (writer) return writer.get();
        if (audioFileCreationFailed) return nullptr;
    }
    std::unique_ptr<PCM16AudioFileWriter> created;
    try {
        created = std::make_unique<PCM16AudioFileWriter>(*item.url, item.buffer->format());
    } catch (...) {
        std::lock_guard lk(audioFileLock);
        audioFileCreationFailed = true;
        throw;
    }
    std::string sourceText = AudioFormatSummary::of(item.buffer->format()).text();
    std::string fileText = AudioFormatSummary::of(created->processingFormat()).text();
    PCM16AudioFileWriter* result = nullptr;
    {
        std::lock_guard lk(audioFileLock);
        if (writerGeneration == std::optional<UUID>(item.generation) && audioFileURL == item.url &&
            !audioFileCreationFailed && !admission.isDisabled) {
            writer = std::move(created);
            result = writer.get();
        }
    }
    if (result)
        micLog().notice("Microphone recording file opened sourceFormat={} fileFormat={}", pub(sourceText), pub(fileText));
    return result;
}

void MicrophoneRecorder::State::writeOne(PendingAudioWriteBuffer& item) {
    try {
        auto* w = writerForBuffer(item);
        if (!w) {
            releaseLoad(item.load);
            return;
        }
        const auto result = w->append(*item.buffer);
        const double rate = w->processingFormat().sampleRate();
        std::lock_guard lk(audioFileLock);
        if (result.fileFrameCount > 0 && std::isfinite(rate) && rate > 0) {
            if (!committed.extent || committed.extent->frameCount <= result.fileFrameCount)
                committed.extent = RecordingCommittedAudioExtent{result.fileFrameCount, rate};
        }
        admission.release(item.load);
    } catch (const std::exception& e) {
        const auto* writerError = dynamic_cast<const PCM16WriterError*>(&e);
        if (item.inputFormatChangeHandler && writerError &&
            writerError->kind() == PCM16WriterError::Kind::sourceFormatChanged) {
            bool report = false;
            {
                std::lock_guard lk(audioFileLock);
                if (!admission.isDisabled) {
                    admission.isDisabled = true;
                    report = true;
                }
                admission.release(item.load);
            }
            if (report) {
                micLog().error(
                    "Microphone input format changed during active file capture; suspending this segment and requesting "
                    "an audio-route recovery");
                auto handler = item.inputFormatChangeHandler;
                onMain([handler] { handler(); });
            }
            return;
        }
        int64_t failed = 0;
        {
            std::lock_guard lk(stateLock);
            failed = ++failedWriteBufferCount;
            if (!firstWriteErrorMessage) firstWriteErrorMessage = std::string(e.what());
        }
        bool report = false;
        {
            std::lock_guard lk(audioFileLock);
            if (!admission.isDisabled) {
                admission.isDisabled = true;
                report = true;
            }
            admission.release(item.load);
        }
        if (!report) return;
        micLog().error("Microphone file write failed; disabling further microphone file writes count={} error={}", failed,
                       pub(std::string(e.what())));
        if (item.failureHandler) {
            auto f = RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::microphone,
                                                                RecordingCaptureFailure::Origin::fileWriter,
                                                                errorObject(e));
            auto handler = item.failureHandler;
            onMain([handler, f] { handler(f); });
        }
    }
}

void MicrophoneRecorder::State::resetWritePipeline(const std::lock_guard<std::mutex>&) {
    writer.reset();
    activeCaptureGeneration.reset();
    writerGeneration.reset();
    audioFileURL.reset();
    audioFileCreationFailed = false;
    admission = {};
    pending.clear();
    pendingHead = 0;
    isDrainScheduled = false;
    committed.extent.reset();
}

void MicrophoneRecorder::State::resetStatistics(const std::lock_guard<std::mutex>&) {
    hasLoggedFirstCallback = false;
    hasLoggedNonSilentSignal = false;
    maximumObservedLevel = 0;
    lastObservedLevel = 0;
    configuredTapFormat.reset();
    firstHostTime.reset();
    latestHostTime.reset();
    latestBufferDurationSeconds = 0;
    sampleRate = 0;
    channelCount = 0;
    writtenFrameCount = 0;
    failedWriteBufferCount = 0;
    droppedWriteBufferCount = 0;
    firstWriteErrorMessage.reset();
}

void MicrophoneRecorder::State::ensureFileExists(int rate, int channels) {
    std::optional<std::string> url;
    bool hasWriter = false;
    {
        std::lock_guard lk(audioFileLock);
        url = audioFileURL;
        hasWriter = writer != nullptr;
    }
    if (!url || hasWriter || ::access(url->c_str(), F_OK) == 0) return;
    const double fileRate = rate < 1 ? 16000.0 : double(rate);
    const uint32_t sourceChannels = uint32_t(std::max(1, channels));
    try {
        PCM16AudioFileWriter::createEmptyFile(*url, sourceChannels, fileRate);
        micLog().notice(
            "Microphone recording created empty PCM16 file for zero-frame capture sampleRate={} sourceChannels={} "
            "storedChannels=1",
            pub(fileRate), sourceChannels);
    } catch (const std::exception& e) {
        int64_t failed = 0;
        {
            std::lock_guard lk(stateLock);
            failed = ++failedWriteBufferCount;
            if (!firstWriteErrorMessage) firstWriteErrorMessage = std::string(e.what());
        }
        micLog().error("Microphone empty file creation failed count={} error={}", failed, pub(std::string(e.what())));
    }
}

// -------------------------------------------------------------- verifying

MicrophoneRecorder::State::Timing MicrophoneRecorder::State::measureTiming() const {
    std::lock_guard lk(stateLock);
    Timing t;
    t.frames = writtenFrameCount;
    if (writtenFrameCount <= 0 || sampleRate <= 0 || !firstHostTime || !latestHostTime || *latestHostTime < *firstHostTime)
        return t;
    const double host = latestBufferDurationSeconds + platform::audio::hostTicksToSeconds(*latestHostTime - *firstHostTime);
    if (!(host > 0)) return t;
    const double audio = double(writtenFrameCount) / double(sampleRate);
    t.timing = StartupTimingDiagnostics{writtenFrameCount, sampleRate, host, audio, audio / host};
    return t;
}

std::optional<MicrophoneRecorder::StartupFrameVerification> MicrophoneRecorder::State::formatCheck() {
    std::optional<AudioFormatSummary> configured;
    {
        std::lock_guard lk(stateLock);
        configured = configuredTapFormat;
    }
    if (!engine || !configured || configured->sampleRate < 1 || configured->channelCount < 1) return std::nullopt;
    auto now = engine->inputFormat();
    if (!now) return std::nullopt;
    auto actual = AudioFormatSummary::of(*now);
    if (actual.sampleRate > 0 && actual.channelCount != 0 &&
        (actual.sampleRate != configured->sampleRate || actual.channelCount != configured->channelCount)) {
        StartupFrameVerification v;
        v.kind = StartupFrameVerification::Kind::formatChanged;
        v.expected = configured;
        v.actual = actual;
        return v;
    }
    return std::nullopt;
}

std::optional<std::string> MicrophoneRecorder::State::fileErrorCheck() const {
    { std::lock_guard lk(audioFileLock); }
    std::lock_guard lk(stateLock);
    return firstWriteErrorMessage;
}

// ------------------------------------------------------------------ public

MicrophoneRecorder::MicrophoneRecorder(MicrophoneRecorderEnvironment environment)
    : s_(std::make_shared<State>(std::move(environment))) {}

MicrophoneRecorder::~MicrophoneRecorder() { stop(false); }

void MicrophoneRecorder::setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) {
    std::lock_guard lk(s_->ownerLock);
    s_->liveLevelProbe = std::move(probe);
}
void MicrophoneRecorder::setLevelHandler(std::function<void(double)> handler) {
    std::lock_guard lk(s_->ownerLock);
    s_->levelHandler = std::move(handler);
}
void MicrophoneRecorder::setWriteFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler) {
    std::lock_guard lk(s_->ownerLock);
    s_->writeFailureHandler = std::move(handler);
}
void MicrophoneRecorder::setInputFormatChangeHandler(std::function<void()> handler) {
    std::lock_guard lk(s_->ownerLock);
    s_->inputFormatChangeHandler = std::move(handler);
}
void MicrophoneRecorder::setDeviceID(std::optional<uint32_t> device) {
    std::lock_guard lk(s_->ownerLock);
    s_->deviceID = device;
}
std::optional<uint32_t> MicrophoneRecorder::deviceID() const {
    std::lock_guard lk(s_->ownerLock);
    return s_->deviceID;
}
std::shared_ptr<LiveAudioMeterProbe> MicrophoneRecorder::liveLevelProbe() const {
    std::lock_guard lk(s_->ownerLock);
    return s_->liveLevelProbe;
}

void MicrophoneRecorder::start(const std::optional<std::string>& url, int64_t attempt) {
    std::exception_ptr last;
    try {
        s_->startAttempt(url, attempt);
        return;
    } catch (...) {
        last = std::current_exception();
    }
    for (int i = 0; i < 3; ++i) {
        stop(false);
        if (i == 2) break;
        bool formatError = false;
        std::string description;
        try {
            std::rethrow_exception(last);
        } catch (const PlatformError& e) {
            formatError = e.domain() == platform::audio::kAVAudioEngineErrorDomain &&
                          e.code() == platform::audio::kAudioEngineFormatNotSupportedError;
            description = e.what();
        } catch (...) {
        }
        if (!formatError) break;
        micLog().error(
            "Microphone recorder start attempt={} failed with recoverable audio format error={}; retrying with refreshed "
            "device format",
            attempt + i, pub(description));
        s_->pause(std::chrono::milliseconds(50));
        try {
            s_->startAttempt(url, attempt + i + 1);
            micLog().notice("Microphone recorder recovered after format retry attempt={} initialAttempt={}", attempt + i + 1,
                            attempt);
            return;
        } catch (...) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

RecorderWriteDiagnostics MicrophoneRecorder::stop(bool createEmptyFileIfNeeded) {
    auto& s = *s_;
    {
        std::lock_guard lk(s.audioFileLock);
        s.activeCaptureGeneration.reset();
    }
    int rate = 0, channels = 0;
    {
        std::lock_guard lk(s.stateLock);
        rate = s.sampleRate;
        channels = s.channelCount;
        if (rate >= 1) {
            const double duration = double(s.writtenFrameCount) / rate;
            micLog().notice(
                "Microphone recording stop requested frames={} duration={}s sampleRate={} channels={} lastLevel={} "
                "peakObservedLevel={} nonSilentSignal={} writeFailures={} droppedWrites={}",
                s.writtenFrameCount, pub(duration), rate, channels, pub(s.lastObservedLevel), pub(s.maximumObservedLevel),
                s.hasLoggedNonSilentSignal, s.failedWriteBufferCount, s.droppedWriteBufferCount);
            if (s.writtenFrameCount > 0 && s.maximumObservedLevel < 0.01)
                micLog().error(
                    "Microphone recording stayed very quiet frames={} duration={}s peakObservedLevel={}; selected input "
                    "may be muted, distant, or not the expected AirPods microphone",
                    s.writtenFrameCount, pub(duration), pub(s.maximumObservedLevel));
        }
    }
    if (auto probe = liveLevelProbe()) probe->reset();
    if (s.engine) {
        s.engine->removeTap();
        s.engine->stop();
        s.engine.reset();
    }
    {
        std::unique_lock cl(s.callbackLock);
        s.callbacksDone.wait(cl, [&] { return s.inputCallbacks == 0; });
    }
    s.writerQueue.sync([] {});
    {
        MicrophoneAudioFileWriteAdmissionState peak;
        {
            std::lock_guard lk(s.audioFileLock);
            peak = s.admission;
        }
        if (peak.peakPendingBufferCount > 0)
            micLog().notice("Microphone writer queue drained peakBuffers={} peakDurationMs={} peakEstimatedMemoryBytes={}",
                            peak.peakPendingBufferCount, peak.peakPendingAudioDurationNanoseconds / 1'000'000,
                            peak.peakPendingEstimatedMemoryByteCount);
    }
    if (createEmptyFileIfNeeded) s.ensureFileExists(rate, channels);
    RecorderWriteDiagnostics result;
    {
        std::lock_guard lk(s.stateLock);
        result.failedWriteBufferCount = s.failedWriteBufferCount;
        result.droppedWriteBufferCount = s.droppedWriteBufferCount;
        result.firstErrorMessage = s.firstWriteErrorMessage;
    }
    std::unique_ptr<PCM16AudioFileWriter> closing;
    {
        std::lock_guard lk(s.audioFileLock);
        closing = std::move(s.writer);
        s.resetWritePipeline(lk);
    }
    closing.reset();  // closes the file outside the lock
    {
        std::lock_guard lk(s.stateLock);
        s.resetStatistics(lk);
    }
    return result;
}

int MicrophoneRecorder::sampleRate() const {
    std::lock_guard lk(s_->stateLock);
    return s_->sampleRate;
}
int MicrophoneRecorder::channelCount() const {
    std::lock_guard lk(s_->stateLock);
    return s_->channelCount;
}
int64_t MicrophoneRecorder::writtenFrameCount() const {
    std::lock_guard lk(s_->stateLock);
    return s_->writtenFrameCount;
}
std::optional<uint64_t> MicrophoneRecorder::firstHostTime() const {
    std::lock_guard lk(s_->stateLock);
    return s_->firstHostTime;
}
std::optional<uint64_t> MicrophoneRecorder::latestHostTime() const {
    std::lock_guard lk(s_->stateLock);
    return s_->latestHostTime;
}
std::optional<std::string> MicrophoneRecorder::firstWriteErrorMessage() const {
    std::lock_guard lk(s_->stateLock);
    return s_->firstWriteErrorMessage;
}
std::optional<RecordingCommittedAudioExtent> MicrophoneRecorder::committedAudioExtent() const {
    std::lock_guard lk(s_->audioFileLock);
    return s_->committed.extent;
}
MicrophoneAudioFileWriteAdmissionState MicrophoneRecorder::admissionState() const {
    std::lock_guard lk(s_->audioFileLock);
    return s_->admission;
}
bool MicrophoneRecorder::isCapturing() const {
    std::lock_guard lk(s_->audioFileLock);
    return s_->activeCaptureGeneration.has_value();
}

QCoro::Task<MicrophoneRecorder::StartupFrameVerification> MicrophoneRecorder::verifyStartupFrames(
    double timeoutSeconds, bool requireCommittedFileFrames) {
    using Kind = StartupFrameVerification::Kind;
    auto s = s_;
    const double ratio = timeoutSeconds / kVerificationPollSeconds;
    if (!std::isfinite(ratio) || ratio > 1e9) std::abort();
    const int64_t passes = std::max<int64_t>(1, int64_t(std::ceil(ratio - 1e-9)));
    bool framesSeen = false;
    std::optional<StartupTimingDiagnostics> lastTiming;
    auto fileFailed = [](std::string message) {
        StartupFrameVerification v;
        v.kind = Kind::fileWriteFailed;
        v.message = std::move(message);
        return v;
    };
    auto plausible = [](const StartupTimingDiagnostics& t) {
        return t.audioToHostDurationRatio >= kMinimumPlausibleRatio && t.audioToHostDurationRatio <= kMaximumPlausibleRatio;
    };
    for (int64_t pass = 0; pass < passes; ++pass) {
        if (requireCommittedFileFrames) {
            if (auto message = s->fileErrorCheck()) co_return fileFailed(*message);
        }
        if (pass == 0 || !framesSeen) {
            if (auto changed = s->formatCheck()) co_return *changed;
        }
        const auto measured = s->measureTiming();
        framesSeen = framesSeen || measured.frames > 0;
        if (measured.timing) lastTiming = measured.timing;
        if (measured.timing && measured.timing->hostDurationSeconds >= kConclusiveHostDurationSeconds) {
            if (!plausible(*measured.timing)) {
                StartupFrameVerification v;
                v.kind = Kind::unstable;
                v.timing = measured.timing;
                co_return v;
            }
            if (!requireCommittedFileFrames) {
                StartupFrameVerification v;
                v.kind = Kind::stable;
                v.timing = measured.timing;
                co_return v;
            }
            std::optional<RecordingCommittedAudioExtent> extent;
            {
                std::lock_guard lk(s->audioFileLock);
                extent = s->committed.extent;
            }
            if (auto message = s->fileErrorCheck()) co_return fileFailed(*message);
            if (extent && extent->frameCount >= 1) {
                StartupFrameVerification v;
                v.kind = Kind::stable;
                v.timing = measured.timing;
                co_return v;
            }
        }
        try {
            auto pause = platform::async::sleepFor(std::chrono::milliseconds(50), {}, s->environment.clock);
            co_await pause;
        } catch (...) {
        }
    }
    int64_t frames = 0;
    {
        std::lock_guard lk(s->stateLock);
        frames = s->writtenFrameCount;
    }
    if (!framesSeen && frames < 1) co_return StartupFrameVerification{Kind::noFrames, {}, {}, {}, {}};
    if (requireCommittedFileFrames) {
        std::optional<RecordingCommittedAudioExtent> extent;
        {
            std::lock_guard lk(s->audioFileLock);
            extent = s->committed.extent;
        }
        if (auto message = s->fileErrorCheck()) co_return fileFailed(*message);
        if (!extent || extent->frameCount <= 0)
            co_return StartupFrameVerification{Kind::noCommittedFileFrames, {}, {}, {}, {}};
    }
    StartupFrameVerification v;
    v.kind = Kind::stable;
    if (lastTiming && lastTiming->hostDurationSeconds >= kConclusiveHostDurationSeconds && !plausible(*lastTiming))
        v.kind = Kind::unstable;
    v.timing = lastTiming;
    co_return v;
}

MicrophoneRecorderEnvironment defaultMicrophoneRecorderEnvironment() {
    MicrophoneRecorderEnvironment env;
    env.engines = platform::audio::pulseAudioInputEngineFactory();
    env.hardware = platform::audio::pulseAudioHardware();
    return env;
}

}  // namespace velnor::capture
