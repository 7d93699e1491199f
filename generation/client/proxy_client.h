#pragma once

// What every request to the generation service shares: the injected
// configuration, the request envelope (address, method, time limit, headers
// in order), the answer check and its log line, the legal-acceptance block,
// and the audit events.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generation/client/clock.h"
#include "generation/client/transport.h"
#include "generation/wire.h"
#include "platform/log/log.h"
#include "platform/net/url.h"

namespace velnor {

// Proof of the signed-in account; requests use its bearer token.
struct GenerationCredentials {
    std::string authToken;
};

enum class GenerationRouteMode { synchronous, asynchronousSubmit, statusPoll };

struct GenerationRoute {
    const char* route;
    const char* requestType;
    GenerationRouteMode mode;
};

// Every route of the service with its request type, in index order.
const std::vector<GenerationRoute>& generationRoutes();
// The request type of a route; empty for an unknown route.
std::string generationRequestType(std::string_view route);

enum class LocalAuditEventType { aiGenerationRequested, aiGenerationCompleted, aiGenerationFailed };

// Injected facts of the installation and build.
struct GenerationServiceConfiguration {
    // The service base address; none (or not https, loopback excepted) means not configured.
    std::function<std::optional<std::string>()> proxyBaseURL = [] { return std::optional<std::string>(); };
    std::function<std::string()> installID = [] { return std::string(); };
    std::function<std::string()> appVersion = [] { return std::string("unknown"); };
    std::function<std::string()> buildVersion = [] { return std::string("unknown"); };
    std::optional<std::string> bundleIdentifier;
    // Answers with a longer body fail as invalidResponse.
    std::size_t maximumResponseBytes = 16u << 20;
};

// What one request Part supplies to the envelope.
struct GenerationEnvelope {
    std::string route;
    std::string requestID;
    std::optional<std::string> sessionID;  // canonical upper-case UUID text
    bool sessionPrepMarker = false;        // "X-Velnor-Async-Generation" on the prep submit
};

inline constexpr double kGenerationRequestTimeLimit = 60;

class GenerationProxyClient {
public:
    using AuditRecorder = std::function<void(LocalAuditEventType, const std::map<std::string, std::string>&)>;
    using AnalyticsRecorder = std::function<void(const std::string& event, const std::map<std::string, std::string>&)>;

    struct Dependencies {
        GenerationServiceConfiguration configuration;
        LegalAcceptanceReader legalAcceptanceRecord;
        // No audit store or analytics service exists yet: by default nothing is recorded.
        AuditRecorder auditEventRecorder = [](LocalAuditEventType, const std::map<std::string, std::string>&) {};
        AnalyticsRecorder analytics = [](const std::string&, const std::map<std::string, std::string>&) {};
        GenerationHTTPTransport transport = GenerationHTTPTransport::standard();
        GenerationPollingClock clock = GenerationPollingClock::live();
    };

    explicit GenerationProxyClient(Dependencies dependencies);

    const platform::log::Logger& logger() const noexcept { return logger_; }
    const GenerationHTTPTransport& transport() const noexcept { return deps_.transport; }
    const GenerationPollingClock& clock() const noexcept { return deps_.clock; }

    // The configured base address, or missingProxyURL; a base address that
    // is not https (loopback http excepted) counts as none, so a bearer token
    // and clinical text never travel in the clear.
    std::string configuredBaseURL() const;
    // Base address, then credentials; throws missingProxyURL / missingAuthentication.
    std::string checkConfigured(const std::optional<GenerationCredentials>& credentials) const;
    ProxyLegalAcceptance currentLegalAcceptance() const;

    // The POST of envelope.route with the encoded body, 60-second limit and
    // the header list in order.
    platform::net::URLRequest makeRequest(const GenerationEnvelope& envelope, const GenerationCredentials& credentials,
                                          std::string body) const;

    // Logs the answer, then throws the failure of a non-2xx status.
    void checkAnswer(const platform::net::DataResponse& answer, std::string_view requestID, std::string_view logLabel,
                     std::string_view errorLabel) const;
    void logProxyResponse(const platform::net::DataResponse& answer, std::string_view requestID,
                          std::string_view label) const;

    // Audit events carry "operation" (route with underscores), "route" and "mode" "proxy".
    void recordAudit(LocalAuditEventType type, std::string_view route,
                     std::map<std::string, std::string> metadata = {}) const;
    void recordFailure(std::string_view route, const std::exception_ptr& error) const;

private:
    Dependencies deps_;
    platform::log::Logger logger_;
};

}  // namespace velnor
