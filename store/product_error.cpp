#include "store/product_error.h"

namespace velnor {

std::map<std::string, std::string> productErrorProperties(const ProductErrorReport& report) {
    std::map<std::string, std::string> properties{{"subsystem", report.subsystem},
                                                  {"operation", report.operation},
                                                  {"stage", report.stage},
                                                  {"error_code", report.code},
                                                  {"retryability", report.retryability},
                                                  {"recovery", report.recovery}};
    if (report.category) properties["error_category"] = *report.category;
    if (report.correlationID) properties["correlation_id"] = report.correlationID->lowercaseString();
    return properties;
}

}  // namespace velnor
