#include "platform/audio/fake_input_engine.h"

namespace platform::audio {

class FakeAudioInputEngine final : public AudioInputEngine {
public:
    explicit FakeAudioInputEngine(std::shared_ptr<FakeAudioInputDevice> device) : d_(std::move(device)) {}
    ~FakeAudioInputEngine() override { stop(); }

    OSStatus setCurrentDevice(AudioObjectID device) override {
        std::lock_guard lk(d_->mutex_);
        d_->selected_.push_back(device);
        return d_->selectStatus_;
    }
    std::optional<AudioFormat> inputFormat() override {
        std::lock_guard lk(d_->mutex_);
        if (!d_->queuedFormats_.empty()) {
            auto f = d_->queuedFormats_.front();
            d_->queuedFormats_.pop_front();
            return f;
        }
        return d_->format_;
    }
    std::optional<AudioFormat> outputFormat() override {
        std::lock_guard lk(d_->mutex_);
        if (!d_->format_) return std::nullopt;
        return AudioFormat::standard(CommonFormat::float32, d_->format_->sampleRate(), d_->format_->channelCount(),
                                     false);
    }
    void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
        std::lock_guard lk(d_->mutex_);
        d_->tapSize_ = bufferSize;
        format_ = format;
        block_ = std::move(block);
    }
    void removeTap() override {
        std::lock_guard dl(d_->deliverMutex_);
        std::lock_guard lk(d_->mutex_);
        block_ = nullptr;
        if (token_ && d_->runningToken_ == token_) d_->runningBlock_ = nullptr;
    }
    void prepare() override {}
    void start() override {
        std::lock_guard lk(d_->mutex_);
        ++d_->startsAttempted_;
        if (!d_->startFailures_.empty()) {
            auto error = d_->startFailures_.front();
            d_->startFailures_.pop_front();
            throw error;
        }
        token_ = d_->nextToken_++;
        d_->runningToken_ = token_;
        d_->runningFormat_ = format_;
        d_->runningBlock_ = block_;
    }
    void stop() override {
        std::lock_guard dl(d_->deliverMutex_);
        std::lock_guard lk(d_->mutex_);
        if (token_ && d_->runningToken_ == token_) {
            d_->runningToken_ = 0;
            d_->runningBlock_ = nullptr;
            d_->runningFormat_.reset();
        }
        token_ = 0;
    }

private:
    std::shared_ptr<FakeAudioInputDevice> d_;
    std::optional<AudioFormat> format_;
    TapBlock block_;
    uint64_t token_ = 0;
};

std::unique_ptr<AudioInputEngine> FakeAudioInputDevice::makeEngine() {
    std::lock_guard lk(mutex_);
    ++enginesMade_;
    return std::make_unique<FakeAudioInputEngine>(shared_from_this());
}

void FakeAudioInputDevice::setInputFormat(std::optional<AudioFormat> format) {
    std::lock_guard lk(mutex_);
    format_ = std::move(format);
}
void FakeAudioInputDevice::queueInputFormats(std::vector<std::optional<AudioFormat>> formats) {
    std::lock_guard lk(mutex_);
    for (auto& f : formats) queuedFormats_.push_back(std::move(f));
}
void FakeAudioInputDevice::setSelectDeviceStatus(OSStatus status) {
    std::lock_guard lk(mutex_);
    selectStatus_ = status;
}
void FakeAudioInputDevice::queueStartFailure(foundation::PlatformError error) {
    std::lock_guard lk(mutex_);
    startFailures_.push_back(std::move(error));
}

bool FakeAudioInputDevice::deliver(uint32_t frames, uint64_t hostTime, float value, bool hostTimeValid) {
    return deliverIn(std::nullopt, frames, hostTime, value, hostTimeValid);
}

bool FakeAudioInputDevice::deliverInFormat(const AudioFormat& format, uint32_t frames, uint64_t hostTime, float value) {
    return deliverIn(format, frames, hostTime, value, true);
}

bool FakeAudioInputDevice::deliverIn(std::optional<AudioFormat> override, uint32_t frames, uint64_t hostTime,
                                     float value, bool hostTimeValid) {
    std::lock_guard dl(deliverMutex_);
    AudioInputEngine::TapBlock block;
    std::optional<AudioFormat> format;
    {
        std::lock_guard lk(mutex_);
        block = runningBlock_;
        format = runningFormat_;
    }
    if (!block || !format) return false;
    if (override) format = override;
    auto buffer = PCMBuffer::make(*format, frames);
    if (!buffer) return false;
    buffer->setFrameLength(frames);
    for (size_t b = 0; b < buffer->bufferCount(); ++b) {
        if (float* f = buffer->floatChannelData(b)) {
            for (size_t i = 0; i < size_t(frames) * buffer->channelsInBuffer(b); ++i) f[i] = value;
        } else if (int16_t* s = buffer->int16ChannelData(b)) {
            for (size_t i = 0; i < size_t(frames) * buffer->channelsInBuffer(b); ++i) s[i] = int16_t(value * 32767);
        }
    }
    block(*buffer, AudioTimeStamp{hostTime, hostTimeValid});
    return true;
}

std::optional<AudioFormat> FakeAudioInputDevice::runningTapFormat() const {
    std::lock_guard lk(mutex_);
    return runningFormat_;
}
bool FakeAudioInputDevice::isRunning() const {
    std::lock_guard lk(mutex_);
    return runningToken_ != 0;
}
int FakeAudioInputDevice::enginesMade() const {
    std::lock_guard lk(mutex_);
    return enginesMade_;
}
int FakeAudioInputDevice::startsAttempted() const {
    std::lock_guard lk(mutex_);
    return startsAttempted_;
}
std::vector<AudioObjectID> FakeAudioInputDevice::selectedDevices() const {
    std::lock_guard lk(mutex_);
    return selected_;
}
std::optional<uint32_t> FakeAudioInputDevice::lastTapBufferSize() const {
    std::lock_guard lk(mutex_);
    return tapSize_;
}

}  // namespace platform::audio
