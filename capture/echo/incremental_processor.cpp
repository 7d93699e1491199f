#include "capture/echo/incremental_processor.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "capture/echo/committed_window_reader.h"
#include "capture/echo/processor_error.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "capture/files/pcm16_writer.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/host_time.h"

namespace velnor::capture {

namespace {

using Error = RemoteEchoCancellationProcessorError;
using Kind = Error::Kind;
using State = RemoteEchoCancellationProcessorState;

constexpr double kCanonicalRate = 16000;
constexpr int64_t kFrame = 160;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

double ulp(double x) {
    double a = std::abs(x);
    return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

double hostSecondsSince(uint64_t now, uint64_t origin) {
    if (now >= origin) return double(platform::audio::hostTimeToNanos(now - origin)) / 1e9;
    return -double(platform::audio::hostTimeToNanos(origin - now)) / 1e9;
}

std::string standardized(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal().string();
}

int64_t wholeFramesAtLeastOne(int64_t frames) { return std::max(frames / kFrame * kFrame, kFrame); }

double quantumSeconds(double rate) { return std::max(std::ceil(rate * 0.004), 1.0) / rate; }

bool intervalIsUsable(const RecordingPostSessionAECInterval& interval) {
    return std::isfinite(interval.startSeconds) && std::isfinite(interval.endSeconds) && interval.startSeconds >= 0 &&
           interval.startSeconds < interval.endSeconds;
}

}  // namespace

std::string rawValue(RemoteEchoCancellationProcessorState state) {
    switch (state) {
    case State::ready: return "ready";
    case State::running: return "running";
    case State::finished: return "finished";
    case State::failedOpen: return "failedOpen";
    }
    return "ready";
}

int64_t tolerantFrameFloor(double x) {
    if (!std::isfinite(x) || !(x > 0)) return 0;
    if (x >= kTwoTo63) return kInt64Max;
    double nearest = std::round(x);
    if (std::abs(x - nearest) <= 4 * ulp(x)) return int64_t(nearest);
    return int64_t(std::floor(x));
}

int64_t canonicalFrameCount(int64_t frames, double sampleRate) {
    double r = std::round(sampleRate);
    if (r >= 1 && r <= 384000 && std::abs(sampleRate - r) <= std::max(4 * ulp(sampleRate), 1e-9) && frames >= 0) {
        int64_t rate = int64_t(r);
        int64_t quotient = frames / rate, remainder = frames % rate;
        if (quotient >= 576460752303424LL) return kInt64Max;
        return quotient * 16000 + remainder * 16000 / rate;
    }
    return tolerantFrameFloor(double(frames) * kCanonicalRate / sampleRate);
}

void validateCommittedExtent(const RecordingCommittedAudioExtent& extent, const std::string& label) {
    if (extent.frameCount < 0 || !std::isfinite(extent.sampleRate) || !(extent.sampleRate > 0) ||
        extent.sampleRate > 384000)
        throw Error(Kind::sourceExtentInvalid, "The committed " + label + " extent is invalid.");
}

bool isRetryableLiveSourceError(const std::exception& error) {
    auto* processorError = dynamic_cast<const Error*>(&error);
    return processorError &&
           (processorError->kind() == Kind::sourceUnavailable || processorError->kind() == Kind::sourceReadIncomplete);
}

RemoteEchoCancellationIncrementalProcessor::RemoteEchoCancellationIncrementalProcessor(
    Configuration configuration, std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine> engine,
    CommittedExtentProvider renderCommittedExtentProvider, CommittedExtentProvider captureCommittedExtentProvider,
    HostTimeProvider currentHostTimeProvider, platform::async::CancellationToken cancellation)
    : configuration_(std::move(configuration)),
      renderCommittedExtentProvider_(std::move(renderCommittedExtentProvider)),
      captureCommittedExtentProvider_(std::move(captureCommittedExtentProvider)),
      currentHostTimeProvider_(currentHostTimeProvider ? std::move(currentHostTimeProvider)
                                                       : HostTimeProvider([] { return platform::audio::currentHostTime(); })),
      cancellation_(std::move(cancellation)),
      engine_(std::move(engine)) {
    if (configuration_.renderStartSecondsRelativeToCapture) {
        alignment_.renderStartSecondsRelativeToCapture = *configuration_.renderStartSecondsRelativeToCapture;
    } else {
        alignment_.renderStartSecondsRelativeToCapture = hostSecondsSince(
            configuration_.renderTimelineOriginHostTime, configuration_.captureTimelineOriginHostTime);
    }
}

RemoteEchoCancellationIncrementalProcessor::~RemoteEchoCancellationIncrementalProcessor() = default;

void RemoteEchoCancellationIncrementalProcessor::validateConfiguration() const {
    auto fail = [](const char* text) { throw Error(Kind::invalidConfiguration, text); };
    if (!std::isfinite(alignment_.renderStartSecondsRelativeToCapture))
        fail("The system-audio alignment must be finite.");
    std::string cleaned = standardized(configuration_.cleanedCaptureURL);
    if (cleaned == standardized(configuration_.renderURL) || cleaned == standardized(configuration_.captureURL))
        fail("The cleaned microphone file must not overwrite either authoritative capture file.");
    if (configuration_.maximumCanonicalFramesPerRead < 1) fail("The echo-cancellation read size must be positive.");
    if (configuration_.maximumCanonicalFramesPerLiveInvocation < 1)
        fail("The echo-cancellation live batch size must be positive.");
    if (configuration_.maximumConsecutiveLiveReadRetries < 1)
        fail("The echo-cancellation live read retry limit must be positive.");
    if (!std::isfinite(configuration_.renderSilenceHoldbackSeconds) || configuration_.renderSilenceHoldbackSeconds < 0)
        fail("The system-audio silence holdback must be finite and nonnegative.");
}

int64_t RemoteEchoCancellationIncrementalProcessor::targetCanonicalFrameCount(
    const RecordingCommittedAudioExtent& capture, const std::optional<RecordingCommittedAudioExtent>& render,
    uint64_t hostTime, bool finishing) const {
    const double cR = capture.sampleRate;
    const double cD = cR > 0 ? std::max(double(capture.frameCount) / cR, 0.0) : 0.0;
    const double o = alignment_.renderStartSecondsRelativeToCapture;
    int64_t target;
    if (finishing) {
        double canonical = cD * kCanonicalRate;
        target = (!std::isfinite(canonical) || canonical >= kTwoTo63) ? outputFrameCount_
                                                                      : canonicalFrameCount(capture.frameCount, cR);
    } else {
        const double L = cR > 0 ? std::max(cD - quantumSeconds(cR), 0.0) : 0.0;
        double m = hostSecondsSince(hostTime, configuration_.captureTimelineOriginHostTime) -
                   configuration_.renderSilenceHoldbackSeconds;
        double candidate;
        if (!render) {
            m -= 0.004;
            candidate = std::max(o, m);
        } else {
            const double rR = render->sampleRate;
            const double qR = quantumSeconds(rR);
            const double renderDuration = rR > 0 ? double(render->frameCount) / rR : 0.0;
            const double reach = o + std::max(renderDuration - qR, 0.0);
            m -= qR;
            candidate = std::max(reach, m);
            if (o >= 0 && o > candidate) candidate = o;
        }
        double T = std::clamp(candidate, 0.0, L);
        if (std::isnan(candidate)) T = 0;
        double canonical = T * kCanonicalRate;
        target = (!std::isfinite(canonical) || canonical >= kTwoTo63)
                     ? outputFrameCount_
                     : tolerantFrameFloor(canonical) / kFrame * kFrame;
    }
    return std::max(target, outputFrameCount_);
}

void RemoteEchoCancellationIncrementalProcessor::openCleanedCaptureWriter() {
    if (outputWriter_) return;
    auto format = platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32, kCanonicalRate, 1, false);
    if (!format) throw Error(Kind::outputUnavailable, "The cleaned microphone format could not be created.");
    try {
        outputWriter_ = std::make_unique<PCM16AudioFileWriter>(configuration_.cleanedCaptureURL, *format);
    } catch (const std::exception& error) {
        throw Error(Kind::outputUnavailable, std::string("The cleaned microphone file could not be created: ") +
                                                 error.what());
    }
}

std::vector<float> RemoteEchoCancellationIncrementalProcessor::processBatch(
    const std::vector<float>& render, const std::vector<float>& capture, int64_t startFrame,
    const std::optional<RecordingCommittedAudioExtent>& renderExtent, bool zeroReference, bool finishing) {
    if (render.size() != capture.size())
        throw Error(Kind::internalInvariantViolation, "AEC render and microphone batches had different lengths.");
    std::vector<float> result(capture.size(), 0.0f);
    std::vector<float> renderFrame(kFrame), captureFrame(kFrame), outputFrame(kFrame);
    const double o = alignment_.renderStartSecondsRelativeToCapture;
    double renderEnd = o, renderHalo = 0;
    if (renderExtent && renderExtent->sampleRate > 0) {
        renderEnd = o + double(renderExtent->frameCount) / renderExtent->sampleRate;
        // A live frame whose resampling filter reached past the committed
        // render audio was cancelled against silence there: it is not covered.
        if (!finishing) renderHalo = quantumSeconds(renderExtent->sampleRate);
    }
    const int64_t total = int64_t(capture.size());
    for (int64_t p = 0; p < total; p += kFrame) {
        const int64_t n = std::min(kFrame, total - p);
        const double s = double(startFrame + p) / kCanonicalRate;
        const double e = s + double(n) / kCanonicalRate;
        if (configuration_.postSessionAECIntervals) {
            bool eligible = std::any_of(configuration_.postSessionAECIntervals->begin(),
                                        configuration_.postSessionAECIntervals->end(), [&](const auto& interval) {
                                            return intervalIsUsable(interval) && interval.startSeconds <= s &&
                                                   e <= interval.endSeconds;
                                        });
            if (!eligible) {
                std::copy_n(capture.begin() + p, n, result.begin() + p);
                wasPostSessionFrameEligible_ = false;
                continue;
            }
            if (!wasPostSessionFrameEligible_) engine_->resetAdaptiveState();
            wasPostSessionFrameEligible_ = true;
        }
        const double lastSample = double(startFrame + p + n - 1) / kCanonicalRate;
        const bool covered = !zeroReference && s >= o && renderEnd > lastSample + renderHalo;
        if (!covered) ++zeroReferenceTenMillisecondFrameCount_;

        std::fill(outputFrame.begin(), outputFrame.end(), 0.0f);
        std::fill(renderFrame.begin(), renderFrame.end(), 0.0f);
        std::fill(captureFrame.begin(), captureFrame.end(), 0.0f);
        std::copy_n(render.begin() + p, n, renderFrame.begin());
        std::copy_n(capture.begin() + p, n, captureFrame.begin());
        std::optional<std::string> failure;
        try {
            engine_->processFrame(renderFrame, captureFrame, outputFrame);
            if (!std::all_of(outputFrame.begin(), outputFrame.end(), [](float v) { return std::isfinite(v); }))
                failure = Error::invalidEngineOutput().what();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            outputFrame = captureFrame;
            ++fallbackTenMillisecondFrameCount_;
            if (!firstEngineErrorDescription_) firstEngineErrorDescription_ = *failure;
        }
        std::copy_n(outputFrame.begin(), n, result.begin() + p);
        ++processedTenMillisecondFrameCount_;
    }
    return result;
}

void RemoteEchoCancellationIncrementalProcessor::appendCleanedSamples(const std::vector<float>& samples) {
    auto format = platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32, kCanonicalRate, 1, false);
    std::unique_ptr<platform::audio::PCMBuffer> buffer;
    if (!samples.empty() && outputWriter_ && samples.size() < (size_t(1) << 32) && format)
        buffer = platform::audio::PCMBuffer::make(*format, uint32_t(samples.size()));
    if (!buffer) throw Error(Kind::outputUnavailable, "The cleaned microphone output buffer could not be created.");
    buffer->setFrameLength(uint32_t(samples.size()));
    float* data = buffer->floatChannelData(0);
    for (size_t i = 0; i < samples.size(); ++i) data[i] = std::clamp(samples[i], -1.0f, 1.0f);
    try {
        outputWriter_->append(*buffer);
    } catch (const std::exception& error) {
        throw Error(Kind::outputUnavailable, std::string("The cleaned microphone file could not be extended: ") +
                                                 error.what());
    }
    outputFrameCount_ = outputWriter_->fileFrameCount();
}

void RemoteEchoCancellationIncrementalProcessor::failOpen(const std::string& reason) {
    outputWriter_.reset();
    state_ = State::failedOpen;
    fatalErrorDescription_ = reason;
}

RemoteEchoCancellationProcessorSnapshot RemoteEchoCancellationIncrementalProcessor::start() {
    if (state_ == State::finished || state_ == State::failedOpen) return snapshot();
    auto began = std::chrono::steady_clock::now();
    if (!engineHasBeenReset_) {
        engine_->resetAdaptiveState();
        engineHasBeenReset_ = true;
    }
    try {
        validateConfiguration();
        openCleanedCaptureWriter();
    } catch (const std::exception& error) {
        failOpen(error.what());
    }
    processingDurationSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return snapshot();
}

RemoteEchoCancellationProcessorSnapshot RemoteEchoCancellationIncrementalProcessor::processAvailableAudio(
    bool finishing) {
    if (state_ == State::finished || state_ == State::failedOpen || cancellation_.isCancelled()) return snapshot();
    auto began = std::chrono::steady_clock::now();
    if (!engineHasBeenReset_) {
        engine_->resetAdaptiveState();
        engineHasBeenReset_ = true;
    }
    try {
        runPass(finishing);
    } catch (const std::exception& error) {
        if (!finishing && isRetryableLiveSourceError(error)) {
            ++consecutiveLiveReadRetryCount_;
            if (consecutiveLiveReadRetryCount_ >= configuration_.maximumConsecutiveLiveReadRetries)
                failOpen("An AEC source did not become readable after " +
                         std::to_string(consecutiveLiveReadRetryCount_) + " live attempts: " + error.what());
        } else {
            failOpen(error.what());
        }
    }
    processingDurationSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return snapshot();
}

void RemoteEchoCancellationIncrementalProcessor::runPass(bool finishing) {
    validateConfiguration();
    std::optional<RecordingCommittedAudioExtent> capture = captureCommittedExtentProvider_();
    if (!capture) {
        if (!finishing) return;
        throw Error(Kind::sourceUnavailable, "The committed microphone extent is unavailable.");
    }
    validateCommittedExtent(*capture, "microphone");
    std::optional<RecordingCommittedAudioExtent> render = renderCommittedExtentProvider_();
    if (render) validateCommittedExtent(*render, "system audio");
    if (cancellation_.isCancelled()) return;

    const uint64_t hostTime = currentHostTimeProvider_();
    const int64_t target = targetCanonicalFrameCount(*capture, render, hostTime, finishing);
    int64_t endFrame = target;
    std::optional<double> horizon;
    if (finishing) {
        if (outputFrameCount_ >= target) {
            consecutiveLiveReadRetryCount_ = 0;
            outputWriter_.reset();
            state_ = State::finished;
            return;
        }
    } else {
        endFrame = std::min(outputFrameCount_ + wholeFramesAtLeastOne(configuration_.maximumCanonicalFramesPerLiveInvocation),
                            target);
        if (outputFrameCount_ >= endFrame) {
            consecutiveLiveReadRetryCount_ = 0;
            return;
        }
        horizon = hostSecondsSince(hostTime, configuration_.captureTimelineOriginHostTime) -
                  configuration_.renderSilenceHoldbackSeconds;
    }
    openCleanedCaptureWriter();
    state_ = State::running;
    const int64_t readSize = wholeFramesAtLeastOne(configuration_.maximumCanonicalFramesPerRead);
    while (outputFrameCount_ < endFrame && !cancellation_.isCancelled()) {
        int64_t count = std::min(endFrame - outputFrameCount_, readSize);
        if (!finishing) {
            count = count / kFrame * kFrame;
            if (count == 0) break;
        }
        CanonicalWindowRequest captureRead{configuration_.captureURL, EchoSourceKind::microphone, capture->frameCount,
                                           capture->sampleRate, outputFrameCount_, count, 0.0, finishing, std::nullopt};
        std::vector<float> captureSamples = readCanonicalWindow(captureRead, cancellation_);
        std::vector<float> renderSamples;
        bool zeroReference = false;
        if (render) {
            CanonicalWindowRequest renderRead{configuration_.renderURL,
                                              EchoSourceKind::systemAudio,
                                              render->frameCount,
                                              render->sampleRate,
                                              outputFrameCount_,
                                              count,
                                              alignment_.renderStartSecondsRelativeToCapture,
                                              finishing,
                                              finishing ? std::nullopt : horizon};
            renderSamples = readCanonicalWindow(renderRead, cancellation_);
        } else {
            renderSamples.assign(size_t(count), 0.0f);
            zeroReference = true;
        }
        std::vector<float> cleaned =
            processBatch(renderSamples, captureSamples, outputFrameCount_, render, zeroReference, finishing);
        appendCleanedSamples(cleaned);
        consecutiveLiveReadRetryCount_ = 0;
    }
    if (finishing && !cancellation_.isCancelled()) {
        if (outputFrameCount_ != target)
            throw Error(Kind::outputUnavailable, "The cleaned microphone file did not reach its final committed extent.");
        outputWriter_.reset();
        state_ = State::finished;
    }
}

RemoteEchoCancellationProcessorSnapshot RemoteEchoCancellationIncrementalProcessor::snapshot() const {
    RemoteEchoCancellationProcessorSnapshot result;
    result.state = state_;
    result.cleanedCaptureURL = configuration_.cleanedCaptureURL;
    if (outputFrameCount_ >= 1) result.committedExtent = RecordingCommittedAudioExtent{outputFrameCount_, kCanonicalRate};
    result.outputFrameCount = outputFrameCount_;
    result.processedTenMillisecondFrameCount = processedTenMillisecondFrameCount_;
    result.fallbackTenMillisecondFrameCount = fallbackTenMillisecondFrameCount_;
    result.zeroReferenceTenMillisecondFrameCount = zeroReferenceTenMillisecondFrameCount_;
    result.processingDurationSeconds = processingDurationSeconds_;
    result.firstEngineErrorDescription = firstEngineErrorDescription_;
    result.fatalErrorDescription = fatalErrorDescription_;
    return result;
}

}  // namespace velnor::capture
