#include "capture/echo/aec3_processor.h"

#include "capture/echo/aec3_shim.h"

namespace velnor::capture {

namespace {

std::string genericDescription(AEC3Error::Kind kind) {
    return "The operation couldn\u2019t be completed. (VelnorAEC3.AEC3Error error " + std::to_string(int(kind)) + ".)";
}

}  // namespace

AEC3Error::AEC3Error(Kind kind) : velnor::Error(genericDescription(kind)), kind_(kind) {}

AEC3Error AEC3Error::invalidFrameSampleCount(std::string buffer, int expected, int actual) {
    AEC3Error error(Kind::invalidFrameSampleCount);
    error.buffer_ = std::move(buffer);
    error.expected_ = expected;
    error.actual_ = actual;
    return error;
}

AEC3Error AEC3Error::invalidStreamDelay(int milliseconds) {
    AEC3Error error(Kind::invalidStreamDelay);
    error.milliseconds_ = milliseconds;
    return error;
}

AEC3Error AEC3Error::nativeFailure(int32_t code, std::string message) {
    AEC3Error error(Kind::nativeFailure);
    error.code_ = code;
    error.nativeMessage_ = std::move(message);
    return error;
}

bool AEC3Error::operator==(const AEC3Error& other) const {
    return kind_ == other.kind_ && buffer_ == other.buffer_ && expected_ == other.expected_ &&
           actual_ == other.actual_ && milliseconds_ == other.milliseconds_ && code_ == other.code_ &&
           nativeMessage_ == other.nativeMessage_;
}

std::string_view AEC3Processor::nativeBuildIdentity() { return aec3_shim_build_identity(); }

AEC3Processor::AEC3Processor() {
    AEC3ShimProcessor* handle = nullptr;
    int32_t status = aec3_shim_create(&handle);
    if (status != kAEC3ShimSuccess) throw AEC3Error::nativeFailure(status, aec3_shim_status_name(status));
    if (handle == nullptr)
        throw AEC3Error::nativeFailure(kAEC3ShimInternalError, "native constructor returned no processor");
    nativeProcessor_ = handle;
}

AEC3Processor::~AEC3Processor() { aec3_shim_destroy(nativeProcessor_); }

void AEC3Processor::reset() {
    int32_t status;
    {
        std::lock_guard guard(lock_);
        status = aec3_shim_reset(nativeProcessor_);
    }
    if (status != kAEC3ShimSuccess) throw AEC3Error::nativeFailure(status, aec3_shim_status_name(status));
}

std::vector<int16_t> AEC3Processor::process(std::span<const int16_t> render, std::span<const int16_t> capture,
                                            int streamDelayMilliseconds) {
    if (render.size() != samplesPerFrame)
        throw AEC3Error::invalidFrameSampleCount("render", samplesPerFrame, int(render.size()));
    if (capture.size() != samplesPerFrame)
        throw AEC3Error::invalidFrameSampleCount("capture", samplesPerFrame, int(capture.size()));
    std::vector<int16_t> result(samplesPerFrame, 0);
    runNative(render.data(), capture.data(), result.data(), streamDelayMilliseconds);
    return result;
}

void AEC3Processor::process(std::span<const int16_t> render, std::span<const int16_t> capture,
                            std::span<int16_t> output, int streamDelayMilliseconds) {
    if (render.size() != samplesPerFrame)
        throw AEC3Error::invalidFrameSampleCount("render", samplesPerFrame, int(render.size()));
    if (capture.size() != samplesPerFrame)
        throw AEC3Error::invalidFrameSampleCount("capture", samplesPerFrame, int(capture.size()));
    if (output.size() != samplesPerFrame)
        throw AEC3Error::invalidFrameSampleCount("output", samplesPerFrame, int(output.size()));
    runNative(render.data(), capture.data(), output.data(), streamDelayMilliseconds);
}

void AEC3Processor::runNative(const int16_t* render, const int16_t* capture, int16_t* output, int delay) {
    if (delay < minimumStreamDelayMilliseconds || delay > maximumStreamDelayMilliseconds)
        throw AEC3Error::invalidStreamDelay(delay);
    int32_t status;
    {
        std::lock_guard guard(lock_);
        status = aec3_shim_process(nativeProcessor_, render, capture, uint32_t(delay), output);
    }
    if (status != kAEC3ShimSuccess) throw AEC3Error::nativeFailure(status, aec3_shim_status_name(status));
}

}  // namespace velnor::capture
