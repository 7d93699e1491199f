#pragma once

// Labels of the "local_model_worker_lifecycle" analytics event that the
// transcription controller reports: buckets and fixed labels only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velnor::LocalModelWorkerTelemetry {

// "0" below 1, "1", "2_5", "6_20", "21_plus".
std::string countBucket(int64_t count);

// worker_kind ("parakeet" or "diarization"), "worker_lifecycle_event"
// "retry_started", and "worker_operation" only when an operation is given.
std::map<std::string, std::string> lifecycleEventProperties(const std::string& workerKind,
                                                            const std::optional<std::string>& operation);

}  // namespace velnor::LocalModelWorkerTelemetry
