#pragma once

// Small enumerations of individual model families that the model-name
// catalogue needs to pick files.

namespace sondrel {

// Encoder precision of the unified Parakeet models.
enum class UnifiedEncoderPrecision { int8, fp16 };

// PocketTTS model precision and where its models run.
enum class PocketTtsPrecision { fp16, int8 };
enum class PocketTtsModelPlacement { gpu, ane, aneState };

}  // namespace sondrel
