#include "platform/audio/fake_audio.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "platform/audio/audio_file.h"
#include "platform/dispatch/dispatch_queue.h"

namespace platform::audio {

using foundation::PlatformError;

// ---------------------------------------------------------------- devices

FakeAudioHardware::Key FakeAudioHardware::key(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    return {object, address.selector, address.scope};
}

AudioObjectID FakeAudioHardware::inputStreamID(AudioObjectID device, uint32_t index) {
    return device * 100 + 1 + index;
}
AudioObjectID FakeAudioHardware::outputStreamID(AudioObjectID device, uint32_t index) {
    return device * 100 + 51 + index;
}

void FakeAudioHardware::listDevicesLocked(const std::lock_guard<std::mutex>&) {
    values_[key(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices})] = devices_;
}

void FakeAudioHardware::addDevice(const Device& d) {
    {
        std::lock_guard lk(mutex_);
        auto set = [&](uint32_t selector, uint32_t scope, AudioPropertyValue v) {
            values_[key(d.id, {selector, scope})] = std::move(v);
        };
        set(kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, d.name);
        set(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, d.uid);
        set(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, d.transportType);
        AudioBufferLayout in;
        if (d.inputChannels > 0) in.channelsPerBuffer.push_back(d.inputChannels);
        set(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, in);
        AudioBufferLayout out;
        if (d.outputChannels > 0) out.channelsPerBuffer.push_back(d.outputChannels);
        set(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, out);
        std::vector<uint32_t> inStreams, outStreams;
        for (uint32_t i = 0; i < d.inputTerminalTypes.size(); ++i) {
            inStreams.push_back(inputStreamID(d.id, i));
            values_[key(inStreams.back(), {kAudioStreamPropertyTerminalType})] = d.inputTerminalTypes[i];
        }
        for (uint32_t i = 0; i < d.outputTerminalTypes.size(); ++i) {
            outStreams.push_back(outputStreamID(d.id, i));
            values_[key(outStreams.back(), {kAudioStreamPropertyTerminalType})] = d.outputTerminalTypes[i];
        }
        set(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, inStreams);
        set(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, outStreams);
        auto fmt = [](uint32_t channels) {
            AudioStreamDescription f;
            f.sampleRate = 48000;
            f.formatID = kAudioFormatLinearPCM;
            f.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
            f.bytesPerPacket = f.bytesPerFrame = 4 * channels;
            f.framesPerPacket = 1;
            f.channelsPerFrame = channels;
            f.bitsPerChannel = 32;
            return f;
        };
        if (d.inputChannels > 0) set(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, fmt(d.inputChannels));
        if (d.outputChannels > 0)
            set(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, fmt(d.outputChannels));
        if (d.selectedDataSources) set(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput, *d.selectedDataSources);
        for (auto& [source, kind] : d.dataSourceKinds)
            translations_[{key(d.id, {kAudioDevicePropertyDataSourceKindForID, kAudioObjectPropertyScopeOutput}), source}] =
                kind;
        devices_.erase(std::remove(devices_.begin(), devices_.end(), d.id), devices_.end());
        devices_.push_back(d.id);
        listDevicesLocked(lk);
    }
    changed(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
}

void FakeAudioHardware::removeDevice(AudioObjectID id) {
    {
        std::lock_guard lk(mutex_);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), id), devices_.end());
        for (auto it = values_.begin(); it != values_.end();) {
            if (std::get<0>(it->first) == id) it = values_.erase(it);
            else ++it;
        }
        listDevicesLocked(lk);
    }
    changed(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
}

void FakeAudioHardware::setDefaultInput(std::optional<AudioObjectID> id) {
    if (id) setValue(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice}, *id);
    else removeValue(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice});
}

void FakeAudioHardware::setDefaultOutput(std::optional<AudioObjectID> id) {
    if (id) setValue(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice}, *id);
    else removeValue(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice});
}

void FakeAudioHardware::setValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioPropertyValue value) {
    {
        std::lock_guard lk(mutex_);
        values_[key(object, address)] = std::move(value);
    }
    changed(object, address);
}

void FakeAudioHardware::removeValue(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    {
        std::lock_guard lk(mutex_);
        values_.erase(key(object, address));
    }
    changed(object, address);
}

void FakeAudioHardware::failWith(AudioObjectID object, const AudioObjectPropertyAddress& address, OSStatus status,
                                 Failing which) {
    std::lock_guard lk(mutex_);
    failures_[key(object, address)] = {status, which};
}

void FakeAudioHardware::overrideSize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t size) {
    std::lock_guard lk(mutex_);
    sizes_[key(object, address)] = size;
}

int FakeAudioHardware::readCount(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    std::lock_guard lk(mutex_);
    auto it = reads_.find(key(object, address));
    return it == reads_.end() ? 0 : it->second;
}

bool FakeAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    std::lock_guard lk(mutex_);
    auto k = key(object, address);
    return values_.count(k) > 0 || failures_.count(k) > 0;
}

OSStatus FakeAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                uint32_t& size) const {
    std::lock_guard lk(mutex_);
    auto k = key(object, address);
    if (auto f = failures_.find(k); f != failures_.end() && f->second.second != Failing::read) return f->second.first;
    if (auto s = sizes_.find(k); s != sizes_.end()) {
        size = s->second;
        return kAudioHardwareNoError;
    }
    auto v = values_.find(k);
    if (v == values_.end()) return kAudioHardwareUnknownPropertyError;
    size = propertyByteSize(v->second);
    return kAudioHardwareNoError;
}

AudioPropertyRead FakeAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     std::optional<uint32_t> qualifier) const {
    std::lock_guard lk(mutex_);
    auto k = key(object, address);
    ++reads_[k];
    if (auto f = failures_.find(k); f != failures_.end() && f->second.second != Failing::sizeQuery)
        return {f->second.first, {}};
    if (address.selector == kAudioDevicePropertyDataSourceKindForID) {
        auto t = translations_.find({k, qualifier.value_or(0)});
        if (t == translations_.end()) return {kAudioHardwareUnknownPropertyError, {}};
        return {kAudioHardwareNoError, t->second};
    }
    auto v = values_.find(k);
    if (v == values_.end()) return {kAudioHardwareUnknownPropertyError, {}};
    return {kAudioHardwareNoError, v->second};
}

uint64_t FakeAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                Listener listener) {
    std::lock_guard lk(mutex_);
    uint64_t token = nextToken_++;
    listeners_[token] = {object, address, std::move(listener)};
    return token;
}

void FakeAudioHardware::removePropertyListener(uint64_t token) {
    std::lock_guard lk(mutex_);
    listeners_.erase(token);
}

void FakeAudioHardware::changed(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::vector<Listener> due;
    {
        std::lock_guard lk(mutex_);
        for (auto& [token, r] : listeners_)
            if (r.object == object && r.address.selector == address.selector && r.address.scope == address.scope)
                due.push_back(r.listener);
    }
    for (auto& l : due) l();
}

// --------------------------------------------------------------- recorder

FakeAudioRecorder::FakeAudioRecorder(std::string path, AudioRecorderSettings settings,
                                     std::optional<AudioObjectID> device)
    : path_(std::move(path)), settings_(settings), device_(device) {}

FakeAudioRecorder::~FakeAudioRecorder() = default;

void FakeAudioRecorder::setPrepareResult(bool ok) {
    std::lock_guard lk(mutex_);
    prepareOK_ = ok;
}
void FakeAudioRecorder::setRecordResult(bool ok) {
    std::lock_guard lk(mutex_);
    recordOK_ = ok;
}

void FakeAudioRecorder::setEncodeErrorHandler(EncodeErrorHandler handler) {
    std::lock_guard lk(mutex_);
    encodeError_ = std::move(handler);
}
void FakeAudioRecorder::setFinishHandler(FinishHandler handler) {
    std::lock_guard lk(mutex_);
    finish_ = std::move(handler);
}
void FakeAudioRecorder::setMeteringEnabled(bool enabled) {
    std::lock_guard lk(mutex_);
    metering_ = enabled;
}
bool FakeAudioRecorder::meteringEnabled() const {
    std::lock_guard lk(mutex_);
    return metering_;
}

bool FakeAudioRecorder::prepareToRecord() {
    std::lock_guard lk(mutex_);
    if (!prepareOK_) return false;
    if (file_) return true;
    try {
        file_ = CAFFileWriter::create(path_, settings_.sampleRate, std::max<uint32_t>(1, settings_.channelCount));
    } catch (const PlatformError&) {
        return false;
    }
    return true;
}

bool FakeAudioRecorder::record() {
    std::lock_guard lk(mutex_);
    if (!recordOK_ || ended_) return false;
    if (!file_) {
        try {
            file_ = CAFFileWriter::create(path_, settings_.sampleRate, std::max<uint32_t>(1, settings_.channelCount));
        } catch (const PlatformError&) {
            return false;
        }
    }
    recording_ = true;
    return true;
}

void FakeAudioRecorder::deliver(uint32_t frames, double amplitude) {
    std::lock_guard lk(mutex_);
    if (!recording_ || !file_) return;
    uint32_t channels = std::max<uint32_t>(1, settings_.channelCount);
    std::vector<int16_t> samples(size_t(frames) * channels,
                                 int16_t(std::lround(std::clamp(amplitude, -1.0, 1.0) * 32767.0)));
    try {
        file_->write(samples.data(), frames);
        frames_ += frames;
    } catch (const PlatformError&) {
    }
    pendingPower_ = powerFromRMS(std::fabs(amplitude));
}

void FakeAudioRecorder::setAveragePower(float power) {
    std::lock_guard lk(mutex_);
    pendingPower_ = power;
}

void FakeAudioRecorder::failEncode(std::optional<PlatformError> error) {
    EncodeErrorHandler handler;
    {
        std::lock_guard lk(mutex_);
        recording_ = false;
        handler = encodeError_;
    }
    if (handler) handler(std::move(error));
}

void FakeAudioRecorder::finishUnexpectedly(bool successfully) { end(successfully); }

void FakeAudioRecorder::end(bool successfully) {
    FinishHandler handler;
    {
        std::lock_guard lk(mutex_);
        if (ended_) return;
        ended_ = true;
        recording_ = false;
        if (file_) {
            try {
                file_->close();
            } catch (const PlatformError&) {
            }
        }
        handler = finish_;
    }
    if (handler) handler(successfully);
}

void FakeAudioRecorder::stop() {
    {
        std::lock_guard lk(mutex_);
        ++stops_;
        if (!recording_ && !file_) return;
    }
    end(true);
}

bool FakeAudioRecorder::isRecording() const {
    std::lock_guard lk(mutex_);
    return recording_;
}

int FakeAudioRecorder::stopCount() const {
    std::lock_guard lk(mutex_);
    return stops_;
}

int64_t FakeAudioRecorder::framesWritten() const {
    std::lock_guard lk(mutex_);
    return frames_;
}

void FakeAudioRecorder::updateMeters() {
    std::lock_guard lk(mutex_);
    power_ = metering_ ? pendingPower_ : kAudioRecorderMinimumPower;
}

float FakeAudioRecorder::averagePower(uint32_t channel) const {
    std::lock_guard lk(mutex_);
    return channel < std::max<uint32_t>(1, settings_.channelCount) ? power_ : kAudioRecorderMinimumPower;
}

float FakeAudioRecorder::peakPower(uint32_t channel) const { return averagePower(channel); }

void FakeAudioRecorderFactory::failNextMake(PlatformError error) {
    std::lock_guard lk(mutex_);
    makeError_ = std::move(error);
}
void FakeAudioRecorderFactory::setPrepareResult(bool ok) {
    std::lock_guard lk(mutex_);
    prepareOK_ = ok;
}
void FakeAudioRecorderFactory::setRecordResult(bool ok) {
    std::lock_guard lk(mutex_);
    recordOK_ = ok;
}

std::unique_ptr<AudioRecorder> FakeAudioRecorderFactory::makeRecorder(const std::string& path,
                                                                      const AudioRecorderSettings& settings,
                                                                      std::optional<AudioObjectID> device) {
    std::lock_guard lk(mutex_);
    if (makeError_) {
        auto e = std::move(*makeError_);
        makeError_.reset();
        throw e;
    }
    auto r = std::make_unique<FakeAudioRecorder>(path, settings, device);
    r->setPrepareResult(prepareOK_);
    r->setRecordResult(recordOK_);
    made_.push_back(r.get());
    return r;
}

std::vector<FakeAudioRecorder*> FakeAudioRecorderFactory::recorders() const {
    std::lock_guard lk(mutex_);
    return made_;
}

FakeAudioRecorder* FakeAudioRecorderFactory::last() const {
    std::lock_guard lk(mutex_);
    return made_.empty() ? nullptr : made_.back();
}

// --------------------------------------------------------- system audio

FakeAudioBufferScript::FakeAudioBufferScript(double sampleRate, uint32_t channels, uint64_t startHostTime)
    : rate_(sampleRate), channels_(channels), nextHostTime_(startHostTime) {}

AudioSampleBuffer FakeAudioBufferScript::next(uint32_t frames, float amplitude, double frequencyHz) {
    AudioSampleBuffer b;
    AudioStreamDescription d;
    d.sampleRate = rate_;
    d.formatID = kAudioFormatLinearPCM;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels_;
    if (int16_) {
        d.formatFlags = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
        d.bitsPerChannel = 16;
        d.bytesPerFrame = d.bytesPerPacket = 2 * channels_;
    } else {
        d.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
        d.bitsPerChannel = 32;
        d.bytesPerFrame = d.bytesPerPacket = 4 * channels_;
    }
    b.description = d;
    b.frameCount = frames;
    b.presentationTime = MediaTime::fromHostTime(nextHostTime_);
    std::vector<uint8_t> bytes(size_t(frames) * d.bytesPerFrame);
    for (uint32_t f = 0; f < frames; ++f) {
        double v = amplitude;
        if (frequencyHz != 0) {
            v = amplitude * std::sin(phase_);
            phase_ += 2 * std::numbers::pi * frequencyHz / rate_;
        }
        for (uint32_t c = 0; c < channels_; ++c) {
            size_t at = (size_t(f) * channels_ + c);
            if (int16_) {
                int16_t s = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
                std::memcpy(bytes.data() + at * 2, &s, 2);
            } else {
                float s = float(v);
                std::memcpy(bytes.data() + at * 4, &s, 4);
            }
        }
    }
    b.buffers.push_back(std::move(bytes));
    if (rate_ > 0) nextHostTime_ += uint64_t(std::llround(double(frames) * 1e9 / rate_));
    return b;
}

void FakeAudioBufferScript::delay(uint64_t nanoseconds) { nextHostTime_ += nanoseconds; }

void FakeAudioBufferScript::changeFormat(double sampleRate, uint32_t channels) {
    rate_ = sampleRate;
    channels_ = channels;
}

void FakeAudioBufferScript::useInt16Samples(bool on) { int16_ = on; }

AudioSampleBuffer FakeAudioBufferScript::zeroFrames(uint64_t hostTime) {
    FakeAudioBufferScript s(48000, 2, hostTime);
    auto b = s.next(0);
    return b;
}

AudioSampleBuffer FakeAudioBufferScript::withoutDescription(uint32_t frames, uint64_t hostTime) {
    AudioSampleBuffer b;
    b.frameCount = frames;
    b.presentationTime = MediaTime::fromHostTime(hostTime);
    return b;
}

AudioSampleBuffer FakeAudioBufferScript::unreadableList(const AudioSampleBuffer& from) {
    AudioSampleBuffer b = from;
    b.bufferListReadable = false;
    b.buffers.clear();
    return b;
}

AudioSampleBuffer FakeAudioBufferScript::withoutValidTime(const AudioSampleBuffer& from) {
    AudioSampleBuffer b = from;
    b.presentationTime = MediaTime{};
    return b;
}

FakeSCStream::FakeSCStream(SCContentFilter filter, SCStreamConfiguration configuration,
                           std::weak_ptr<SCStreamDelegate> delegate)
    : filter_(std::move(filter)), configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

void FakeSCStream::holdStart(bool hold) {
    std::lock_guard lk(mutex_);
    holdStart_ = hold;
}
void FakeSCStream::holdStop(bool hold) {
    std::lock_guard lk(mutex_);
    holdStop_ = hold;
}
void FakeSCStream::failNextStart(PlatformError error) {
    std::lock_guard lk(mutex_);
    startError_ = std::move(error);
}
void FakeSCStream::failNextStop(PlatformError error) {
    std::lock_guard lk(mutex_);
    stopError_ = std::move(error);
}
void FakeSCStream::failAddOutput(SCStreamOutputType type, PlatformError error) {
    std::lock_guard lk(mutex_);
    addFailures_.insert_or_assign(type, std::move(error));
}
void FakeSCStream::failRemoveOutput(SCStreamOutputType type, PlatformError error) {
    std::lock_guard lk(mutex_);
    removeFailures_.insert_or_assign(type, std::move(error));
}

void FakeSCStream::completeStart(std::optional<PlatformError> error) {
    SCCompletion c;
    {
        std::lock_guard lk(mutex_);
        c = std::move(pendingStart_);
        pendingStart_ = nullptr;
        if (c) running_ = !error;
    }
    if (c) c(std::move(error));
}

void FakeSCStream::completeStop(std::optional<PlatformError> error) {
    SCCompletion c;
    {
        std::lock_guard lk(mutex_);
        c = std::move(pendingStop_);
        pendingStop_ = nullptr;
        if (c) running_ = false;
    }
    if (c) c(std::move(error));
}

bool FakeSCStream::deliver(const AudioSampleBuffer& buffer) {
    Output out;
    {
        std::lock_guard lk(mutex_);
        auto it = outputs_.find(SCStreamOutputType::audio);
        if (it == outputs_.end()) return false;
        out = it->second;
    }
    auto self = shared_from_this();
    out.queue->async([self, out, buffer] { out.output->streamDidOutputSampleBuffer(*self, buffer, SCStreamOutputType::audio); });
    return true;
}

bool FakeSCStream::deliverScreenFrame() {
    Output out;
    {
        std::lock_guard lk(mutex_);
        auto it = outputs_.find(SCStreamOutputType::screen);
        if (it == outputs_.end()) return false;
        out = it->second;
    }
    auto self = shared_from_this();
    out.queue->async([self, out] {
        AudioSampleBuffer frame;
        out.output->streamDidOutputSampleBuffer(*self, frame, SCStreamOutputType::screen);
    });
    return true;
}

void FakeSCStream::stopWithError(PlatformError error) {
    {
        std::lock_guard lk(mutex_);
        running_ = false;
    }
    if (auto d = delegate_.lock()) d->streamDidStopWithError(*this, error);
}

void FakeSCStream::stopWithError(SCStreamErrorCode code) {
    stopWithError(makeStreamError(code, "The stream stopped."));
}

bool FakeSCStream::isRunning() const {
    std::lock_guard lk(mutex_);
    return running_;
}
int FakeSCStream::startCount() const {
    std::lock_guard lk(mutex_);
    return starts_;
}
int FakeSCStream::stopCount() const {
    std::lock_guard lk(mutex_);
    return stops_;
}
bool FakeSCStream::hasOutput(SCStreamOutputType type) const {
    std::lock_guard lk(mutex_);
    return outputs_.count(type) > 0;
}
std::shared_ptr<dispatch::DispatchQueue> FakeSCStream::queue(SCStreamOutputType type) const {
    std::lock_guard lk(mutex_);
    auto it = outputs_.find(type);
    return it == outputs_.end() ? nullptr : it->second.queue;
}

void FakeSCStream::addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                   std::shared_ptr<dispatch::DispatchQueue> queue) {
    std::lock_guard lk(mutex_);
    if (auto f = addFailures_.find(type); f != addFailures_.end()) throw f->second;
    if (outputs_.count(type)) throw makeStreamError(SCStreamErrorCode::internalError, "The output was added already.");
    outputs_[type] = {std::move(output), std::move(queue)};
}

void FakeSCStream::removeStreamOutput(SCStreamOutputType type) {
    std::lock_guard lk(mutex_);
    if (auto f = removeFailures_.find(type); f != removeFailures_.end()) throw f->second;
    if (!outputs_.erase(type)) throw makeStreamError(SCStreamErrorCode::internalError, "There is no such output.");
}

void FakeSCStream::startCapture(SCCompletion completion) {
    std::optional<PlatformError> error;
    {
        std::lock_guard lk(mutex_);
        ++starts_;
        if (holdStart_) {
            pendingStart_ = std::move(completion);
            return;
        }
        error = std::move(startError_);
        startError_.reset();
        running_ = !error;
    }
    completion(std::move(error));
}

void FakeSCStream::stopCapture(SCCompletion completion) {
    std::optional<PlatformError> error;
    {
        std::lock_guard lk(mutex_);
        ++stops_;
        if (holdStop_) {
            pendingStop_ = std::move(completion);
            return;
        }
        error = std::move(stopError_);
        stopError_.reset();
        running_ = false;
    }
    completion(std::move(error));
}

FakeSystemAudioCapture::FakeSystemAudioCapture() {
    content_.displays.push_back({1, 64, 64});
    content_.applications.push_back({int32_t(::getpid()), "tarnwick.Velnor", "Velnor"});
}

void FakeSystemAudioCapture::setContent(SCShareableContent content) {
    std::lock_guard lk(mutex_);
    content_ = std::move(content);
    contentError_.reset();
}
void FakeSystemAudioCapture::failContent(PlatformError error) {
    std::lock_guard lk(mutex_);
    contentError_ = std::move(error);
}
void FakeSystemAudioCapture::holdContent(bool hold) {
    std::lock_guard lk(mutex_);
    holdContent_ = hold;
}
void FakeSystemAudioCapture::holdStarts(bool hold) {
    std::lock_guard lk(mutex_);
    holdStarts_ = hold;
}
void FakeSystemAudioCapture::holdStops(bool hold) {
    std::lock_guard lk(mutex_);
    holdStops_ = hold;
}

void FakeSystemAudioCapture::releaseContent() {
    std::vector<ContentCompletion> due;
    SCShareableContent content;
    std::optional<PlatformError> error;
    {
        std::lock_guard lk(mutex_);
        due.swap(pendingContent_);
        content = content_;
        error = contentError_;
    }
    for (auto& c : due) {
        if (error) c(std::nullopt, error);
        else c(content, std::nullopt);
    }
}

std::vector<std::shared_ptr<FakeSCStream>> FakeSystemAudioCapture::streams() const {
    std::lock_guard lk(mutex_);
    return streams_;
}
std::shared_ptr<FakeSCStream> FakeSystemAudioCapture::lastStream() const {
    std::lock_guard lk(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}
int FakeSystemAudioCapture::contentRequests() const {
    std::lock_guard lk(mutex_);
    return contentRequests_;
}

void FakeSystemAudioCapture::getShareableContent(ContentCompletion completion) {
    SCShareableContent content;
    std::optional<PlatformError> error;
    {
        std::lock_guard lk(mutex_);
        ++contentRequests_;
        if (holdContent_) {
            pendingContent_.push_back(std::move(completion));
            return;
        }
        content = content_;
        error = contentError_;
    }
    if (error) completion(std::nullopt, error);
    else completion(content, std::nullopt);
}

std::shared_ptr<SCStream> FakeSystemAudioCapture::makeStream(const SCContentFilter& filter,
                                                             const SCStreamConfiguration& configuration,
                                                             std::weak_ptr<SCStreamDelegate> delegate) {
    auto s = std::make_shared<FakeSCStream>(filter, configuration, std::move(delegate));
    std::lock_guard lk(mutex_);
    s->holdStart(holdStarts_);
    s->holdStop(holdStops_);
    streams_.push_back(s);
    return s;
}

}  // namespace platform::audio
