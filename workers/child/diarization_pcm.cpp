#include "workers/child/diarization_pcm.h"

#include <array>
#include <bit>
#include <cstring>
#include <system_error>

namespace velnor {

DiarizationWorkerRuntimeFailure makeDiarizationFailure(DiarizationWorkerFailureCode code,
                                                       DiarizationWorkerFailurePhase phase,
                                                       DiarizationWorkerRetryDisposition retry,
                                                       std::string message) {
    return DiarizationWorkerRuntimeFailure{DiarizationWorkerFailure{code, phase, retry, std::move(message)}};
}

namespace {

[[noreturn]] void throwInvalidPCM(const char* message) {
    throw makeDiarizationFailure(DiarizationWorkerFailureCode::invalidPCM, DiarizationWorkerFailurePhase::audioValidation,
                                 DiarizationWorkerRetryDisposition::resetAndReplay, message);
}

}  // namespace

std::vector<float> decodeFloat32PCM(std::span<const uint8_t> payload, int64_t sampleCount) {
    if (sampleCount <= 0 || payload.size() != static_cast<uint64_t>(sampleCount) * 4u)
        throwInvalidPCM("The PCM payload has an invalid byte count.");
    std::vector<float> samples(static_cast<std::size_t>(sampleCount));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const uint8_t* b = payload.data() + 4 * i;
        const uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        samples[i] = std::bit_cast<float>(bits);
    }
    for (float sample : samples) {
        if ((std::bit_cast<uint32_t>(sample) & 0x7f800000u) == 0x7f800000u)
            throwInvalidPCM("The PCM payload contains a non-finite sample.");
    }
    return samples;
}

bool isLowercaseSHA256Hex(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool hasCompleteCompiledModel(const std::filesystem::path& directory) {
    // The files of a compiled model on this platform (platform/coreml).
    static constexpr std::array<const char*, 2> kRequired{"description.json", "model.pt"};
    for (const char* relative : kRequired) {
        std::error_code error;
        if (!std::filesystem::exists(directory / relative, error)) return false;
    }
    return true;
}

}  // namespace velnor
