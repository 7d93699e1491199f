#pragma once

// Small checks the diarization runtime runs before anything reaches the
// engine: the append's sample payload, the declared digest's form and the
// presence of a compiled model's files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "speech/records/diarization_records.h"

namespace velnor {

// The runtime's error: every check throws it and the operation turns it
// into a failure reply.
struct DiarizationWorkerRuntimeFailure {
    DiarizationWorkerFailure failure;
};

DiarizationWorkerRuntimeFailure makeDiarizationFailure(DiarizationWorkerFailureCode code,
                                                       DiarizationWorkerFailurePhase phase,
                                                       DiarizationWorkerRetryDisposition retry,
                                                       std::string message);

// Exactly sampleCount little-endian binary32 samples, all finite. Throws
// DiarizationWorkerRuntimeFailure (invalidPCM, audioValidation, resetAndReplay).
std::vector<float> decodeFloat32PCM(std::span<const uint8_t> payload, int64_t sampleCount);

// 64 characters of "0123456789abcdef".
bool isLowercaseSHA256Hex(std::string_view text) noexcept;

// True when the files a compiled model needs (its description and module) exist.
bool hasCompleteCompiledModel(const std::filesystem::path& directory);

}  // namespace velnor
