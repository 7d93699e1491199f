#pragma once

// One echo canceller over 10 ms frames of 16 kHz mono 16-bit audio: the far
// side (render: the system audio) and the near side (capture: the
// microphone) in, 160 cleaned capture samples out. Frame sizes and the
// stream delay are checked before the lock and before any native call, so a
// refused frame leaves the adaptive state as it was. Native calls on one
// processor are serialised under its own lock.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"

struct AEC3ShimProcessor;

namespace velnor::capture {

// Carries no sentence of its own: what() is the generic description of the
// case, as the platform gives it for an error without one.
class AEC3Error : public velnor::Error {
public:
    enum class Kind { invalidFrameSampleCount, invalidStreamDelay, nativeFailure };
    static AEC3Error invalidFrameSampleCount(std::string buffer, int expected, int actual);
    static AEC3Error invalidStreamDelay(int milliseconds);
    static AEC3Error nativeFailure(int32_t code, std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& buffer() const noexcept { return buffer_; }
    int expected() const noexcept { return expected_; }
    int actual() const noexcept { return actual_; }
    int milliseconds() const noexcept { return milliseconds_; }
    int32_t code() const noexcept { return code_; }
    const std::string& nativeMessage() const noexcept { return nativeMessage_; }
    bool operator==(const AEC3Error& other) const;

private:
    explicit AEC3Error(Kind kind);
    Kind kind_;
    std::string buffer_;
    int expected_ = 0;
    int actual_ = 0;
    int milliseconds_ = 0;
    int32_t code_ = 0;
    std::string nativeMessage_;
};

class AEC3Processor {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameDurationMilliseconds = 10;
    static constexpr int samplesPerFrame = 160;
    static constexpr int minimumStreamDelayMilliseconds = 0;
    static constexpr int maximumStreamDelayMilliseconds = 500;
    // The shim's build identity: interface version, library and its mode.
    static std::string_view nativeBuildIdentity();

    AEC3Processor();  // throws AEC3Error
    ~AEC3Processor();
    AEC3Processor(const AEC3Processor&) = delete;
    AEC3Processor& operator=(const AEC3Processor&) = delete;

    // Back to a fresh adaptive state; after a failure the old one stays.
    void reset();
    std::vector<int16_t> process(std::span<const int16_t> render, std::span<const int16_t> capture,
                                 int streamDelayMilliseconds);
    // Allocates nothing; output may be the capture samples.
    void process(std::span<const int16_t> render, std::span<const int16_t> capture, std::span<int16_t> output,
                 int streamDelayMilliseconds);

private:
    void runNative(const int16_t* render, const int16_t* capture, int16_t* output, int delay);
    AEC3ShimProcessor* nativeProcessor_ = nullptr;
    std::mutex lock_;
};

}  // namespace velnor::capture
