#include "capture/echo/aec3_shim.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

struct AEC3ShimProcessor {
    webrtc::AudioProcessing* processing = nullptr;  // owned
    // 16 kHz, one channel, 160 samples: the stream of every call.
    webrtc::AudioFrame render;
    webrtc::AudioFrame capture;
};

namespace {

constexpr int kShimSampleRate = 16000;
std::atomic<int32_t> failingBuilds{0};

// The library's own results: success, or a parameter it clamped and went on
// with (a warning, not a failure).
bool libraryAccepted(int result) {
    return result == webrtc::AudioProcessing::kNoError || result == webrtc::AudioProcessing::kBadStreamParameterWarning;
}

// Only the echo canceller runs: extended filter, delay-agnostic, no drift
// compensation; every other component off.
webrtc::AudioProcessing* buildEngine() {
    if (failingBuilds.load() > 0) {
        failingBuilds.fetch_sub(1);
        return nullptr;
    }
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return nullptr;
    webrtc::StreamConfig stream(kShimSampleRate, 1, false);
    webrtc::ProcessingConfig processing = {{stream, stream, stream, stream}};
    if (apm->Initialize(processing) != webrtc::AudioProcessing::kNoError) return nullptr;
    if (apm->high_pass_filter()->Enable(false) != 0 || apm->noise_suppression()->Enable(false) != 0 ||
        apm->gain_control()->Enable(false) != 0 || apm->level_estimator()->Enable(false) != 0 ||
        apm->voice_detection()->Enable(false) != 0 || apm->echo_control_mobile()->Enable(false) != 0)
        return nullptr;
    webrtc::EchoCancellation* aec = apm->echo_cancellation();
    if (aec->enable_drift_compensation(false) != 0 || aec->Enable(true) != 0 || !aec->is_enabled()) return nullptr;
    return apm.release();
}

void prepareFrame(webrtc::AudioFrame& frame) {
    frame.sample_rate_hz_ = kShimSampleRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = kAEC3ShimSamplesPerFrame;
    std::memset(frame.data_, 0, sizeof(frame.data_));
}

void zeroBuffers(AEC3ShimProcessor* handle) {
    prepareFrame(handle->render);
    prepareFrame(handle->capture);
}

// A frame the library is about to see: the fields it checks are exactly ours.
bool frameIsWellFormed(const webrtc::AudioFrame& frame) {
    return frame.sample_rate_hz_ == kShimSampleRate && frame.num_channels_ == 1 &&
           frame.samples_per_channel_ == kAEC3ShimSamplesPerFrame;
}

}  // namespace

extern "C" {

int32_t aec3_shim_create(AEC3ShimProcessor** handle) {
    if (handle == nullptr) return kAEC3ShimInvalidArgument;
    *handle = nullptr;
    try {
        auto* created = new (std::nothrow) AEC3ShimProcessor();
        if (created == nullptr) return kAEC3ShimAllocationFailed;
        created->processing = buildEngine();
        zeroBuffers(created);
        if (created->processing == nullptr) {
            delete created;
            return kAEC3ShimInternalError;
        }
        *handle = created;
        return kAEC3ShimSuccess;
    } catch (const std::bad_alloc&) {
        return kAEC3ShimAllocationFailed;
    } catch (...) {
        return kAEC3ShimInternalError;
    }
}

int32_t aec3_shim_reset(AEC3ShimProcessor* handle) {
    if (handle == nullptr) return kAEC3ShimInvalidArgument;
    try {
        webrtc::AudioProcessing* fresh = buildEngine();
        if (fresh == nullptr) return kAEC3ShimInternalError;
        delete handle->processing;
        handle->processing = fresh;
        zeroBuffers(handle);
        return kAEC3ShimSuccess;
    } catch (const std::bad_alloc&) {
        return kAEC3ShimAllocationFailed;
    } catch (...) {
        return kAEC3ShimInternalError;
    }
}

int32_t aec3_shim_process(AEC3ShimProcessor* handle, const int16_t* render, const int16_t* capture,
                          uint32_t streamDelayMilliseconds, int16_t* output) {
    if (streamDelayMilliseconds > kAEC3ShimMaximumStreamDelayMilliseconds || handle == nullptr || render == nullptr ||
        capture == nullptr || output == nullptr)
        return kAEC3ShimInvalidArgument;
    if (handle->processing == nullptr) return kAEC3ShimInternalError;
    try {
        constexpr size_t bytes = kAEC3ShimSamplesPerFrame * sizeof(int16_t);
        // The library may have touched the frames' fields; restate them.
        prepareFrame(handle->render);
        prepareFrame(handle->capture);
        std::memcpy(handle->render.data_, render, bytes);
        std::memcpy(handle->capture.data_, capture, bytes);
        if (!frameIsWellFormed(handle->render)) return kAEC3ShimInvalidArgument;
        if (!libraryAccepted(handle->processing->ProcessReverseStream(&handle->render))) return kAEC3ShimRenderFailed;
        if (!libraryAccepted(handle->processing->set_stream_delay_ms(int(streamDelayMilliseconds))))
            return kAEC3ShimStreamDelayFailed;
        if (!frameIsWellFormed(handle->capture)) return kAEC3ShimInvalidArgument;
        if (!libraryAccepted(handle->processing->ProcessStream(&handle->capture))) return kAEC3ShimCaptureFailed;
        if (!frameIsWellFormed(handle->capture)) return kAEC3ShimInternalError;
        std::memmove(output, handle->capture.data_, bytes);
        return kAEC3ShimSuccess;
    } catch (const std::bad_alloc&) {
        return kAEC3ShimAllocationFailed;
    } catch (...) {
        return kAEC3ShimInternalError;
    }
}

void aec3_shim_destroy(AEC3ShimProcessor* handle) {
    if (handle == nullptr) return;
    delete handle->processing;
    delete handle;
}

const char* aec3_shim_build_identity(void) {
    return "VelnorAEC3/1 webrtc-audio-processing/0.3 echo-canceller=aec extended-filter=on delay-agnostic=on "
           "rate=16000 frame=160";
}

const char* aec3_shim_status_name(int32_t status) {
    switch (status) {
    case kAEC3ShimSuccess: return "success";
    case kAEC3ShimInvalidArgument: return "invalid argument";
    case kAEC3ShimAllocationFailed: return "allocation failed";
    case kAEC3ShimRenderFailed: return "render processing failed";
    case kAEC3ShimCaptureFailed: return "capture processing failed";
    case kAEC3ShimStreamDelayFailed: return "stream-delay configuration failed";
    case kAEC3ShimInternalError: return "internal error";
    default: return "unknown status";
    }
}

void aec3_shim_fail_next_builds_for_testing(int32_t count) { failingBuilds.store(count); }

}  // extern "C"
