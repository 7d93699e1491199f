#include "platform/audio/fake_device_io.h"

namespace platform::audio {

void FakeAudioDeviceIO::failNextCreate(OSStatus status, bool withProcedure) {
    std::lock_guard lk(mutex_);
    createFailure_ = {status, withProcedure};
}

void FakeAudioDeviceIO::createWithoutProcedure() {
    std::lock_guard lk(mutex_);
    createWithoutProcedure_ = true;
}

void FakeAudioDeviceIO::failStarts(std::optional<OSStatus> status) {
    std::lock_guard lk(mutex_);
    startFailure_ = status;
}

bool FakeAudioDeviceIO::deliver(AudioObjectID device, std::span<const AudioBufferView> input,
                                const AudioTimeStamp& time) {
    AudioDeviceIOBlock block;
    {
        std::lock_guard lk(mutex_);
        for (const auto& [id, p] : procedures_)
            if (p.device == device && p.running) block = p.block;
    }
    if (!block) return false;
    block(input, time);
    return true;
}

bool FakeAudioDeviceIO::isRunning(AudioObjectID device) const {
    std::lock_guard lk(mutex_);
    for (const auto& [id, p] : procedures_)
        if (p.device == device && p.running) return true;
    return false;
}

size_t FakeAudioDeviceIO::procedureCount() const {
    std::lock_guard lk(mutex_);
    return procedures_.size();
}

int FakeAudioDeviceIO::startCount() const {
    std::lock_guard lk(mutex_);
    return starts_;
}

int FakeAudioDeviceIO::destroyCount() const {
    std::lock_guard lk(mutex_);
    return destroys_;
}

OSStatus FakeAudioDeviceIO::createIOProcIDWithBlock(AudioDeviceIOProcID& procID, AudioObjectID device,
                                                    AudioDeviceIOBlock block) {
    std::lock_guard lk(mutex_);
    procID = 0;
    if (createWithoutProcedure_) {
        createWithoutProcedure_ = false;
        return 0;
    }
    if (createFailure_) {
        const auto [status, withProcedure] = *createFailure_;
        createFailure_.reset();
        if (withProcedure) {
            procID = nextID_++;
            procedures_[procID] = {device, std::move(block), false};
        }
        return status;
    }
    procID = nextID_++;
    procedures_[procID] = {device, std::move(block), false};
    return 0;
}

OSStatus FakeAudioDeviceIO::start(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lk(mutex_);
    auto it = procedures_.find(procID);
    if (it == procedures_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    ++starts_;
    if (startFailure_) return *startFailure_;
    it->second.running = true;
    return 0;
}

OSStatus FakeAudioDeviceIO::stop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lk(mutex_);
    auto it = procedures_.find(procID);
    if (it == procedures_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    it->second.running = false;
    return 0;
}

OSStatus FakeAudioDeviceIO::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lk(mutex_);
    auto it = procedures_.find(procID);
    if (it == procedures_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    procedures_.erase(it);
    ++destroys_;
    return 0;
}

}  // namespace platform::audio
