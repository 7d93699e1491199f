#pragma once

// The native shim: the only code that calls webrtc-audio-processing. A plain
// C interface over an opaque handle; every library error and exception ends
// here as a small status code.
//
// Debian 12 ships webrtc-audio-processing 0.3, whose canceller is the
// classic AEC (not AEC3): the shim runs it with the extended filter and
// delay-agnostic mode, 16 kHz mono, 10 ms frames. That library aborts the
// process on a failed internal check, so every argument is checked here
// before any library call.

#include <cstdint>

extern "C" {

struct AEC3ShimProcessor;

// Status codes.
enum : int32_t {
    kAEC3ShimSuccess = 0,
    kAEC3ShimInvalidArgument = 1,
    kAEC3ShimAllocationFailed = 2,
    kAEC3ShimRenderFailed = 3,
    kAEC3ShimCaptureFailed = 4,
    kAEC3ShimStreamDelayFailed = 5,
    kAEC3ShimInternalError = 6,
};

inline constexpr uint32_t kAEC3ShimSamplesPerFrame = 160;
inline constexpr uint32_t kAEC3ShimMaximumStreamDelayMilliseconds = 500;

int32_t aec3_shim_create(AEC3ShimProcessor** handle);
int32_t aec3_shim_reset(AEC3ShimProcessor* handle);
// render and capture hold 160 samples each; output has room for 160 and may
// be the same memory as either input.
int32_t aec3_shim_process(AEC3ShimProcessor* handle, const int16_t* render, const int16_t* capture,
                          uint32_t streamDelayMilliseconds, int16_t* output);
void aec3_shim_destroy(AEC3ShimProcessor* handle);
const char* aec3_shim_build_identity(void);
const char* aec3_shim_status_name(int32_t status);

// Tests only: the next `count` engine builds yield no instance.
void aec3_shim_fail_next_builds_for_testing(int32_t count);

}  // extern "C"
