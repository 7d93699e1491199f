#pragma once

// What local speech admission needs of product analytics. The real service
// belongs to the analytics area; until it is wired, the default drops every
// event (nothing is claimed to be sent).

#include <map>
#include <string>

namespace velnor {

inline constexpr const char* kSessionResourceSummaryEvent = "session_resource_summary";
inline constexpr const char* kLocalModelWorkerLifecycleEvent = "local_model_worker_lifecycle";

class ProductAnalyticsSink {
public:
    using Properties = std::map<std::string, std::string>;
    virtual ~ProductAnalyticsSink() = default;
    // Queue an event for upload; return at once; never fail.
    virtual void track(const std::string& name, const Properties& properties) = 0;
    // The same for events the sink validates per name before queueing.
    virtual void submit(const std::string& name, const Properties& properties) = 0;
};

// Drops everything: analytics not available.
class UnavailableProductAnalytics final : public ProductAnalyticsSink {
public:
    void track(const std::string&, const Properties&) override {}
    void submit(const std::string&, const Properties&) override {}
};

// The telemetry's emit: a summary reaches analytics only when it validates.
// Returns whether it was handed on.
bool emitSessionResourceSummary(ProductAnalyticsSink& analytics, const std::map<std::string, std::string>& properties);

}  // namespace velnor
