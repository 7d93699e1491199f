#include "speech/admission/local_model_worker_telemetry.h"

namespace velnor::LocalModelWorkerTelemetry {

std::string countBucket(int64_t n) {
    if (n < 1) return "0";
    if (n == 1) return "1";
    if (n <= 5) return "2_5";
    if (n <= 20) return "6_20";
    return "21_plus";
}

std::map<std::string, std::string> lifecycleEventProperties(const std::string& workerKind,
                                                            const std::optional<std::string>& operation) {
    std::map<std::string, std::string> properties{{"worker_kind", workerKind},
                                                  {"worker_lifecycle_event", "retry_started"}};
    if (operation) properties["worker_operation"] = *operation;
    return properties;
}

}  // namespace velnor::LocalModelWorkerTelemetry
