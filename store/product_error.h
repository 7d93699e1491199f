#pragma once

// The properties of a "product_error" analytics event. A report carries no
// free text: each field is the wire text of its fixed vocabulary.

#include <map>
#include <optional>
#include <string>

#include "platform/foundation/uuid.h"

namespace velnor {

struct ProductErrorReport {
    std::string subsystem;     // "recording", "persistence", ...
    std::string operation;     // "start_recording", "monitor_output_route", ...
    std::string stage;         // "request", "recovery", ...
    std::string code;          // "recording_start_failed", ...
    std::string retryability;  // "retryable", "not_retryable", "unknown"
    std::string recovery;      // "user_retry", "degraded_mode", ...
    std::optional<std::string> category;  // "service_unavailable", ...
    std::optional<platform::foundation::UUID> correlationID;
};

// The six fixed keys, then "error_category" and "correlation_id" (lower
// case) when present.
std::map<std::string, std::string> productErrorProperties(const ProductErrorReport& report);

}  // namespace velnor
