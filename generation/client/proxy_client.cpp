#include "generation/client/proxy_client.h"

#include <algorithm>

#include "generation/client/proxy_failure.h"
#include "generation/errors.h"
#include "model/documents/text.h"

namespace velnor {

using platform::log::pub;

const std::vector<GenerationRoute>& generationRoutes() {
    using M = GenerationRouteMode;
    static const std::vector<GenerationRoute> routes = {
        {"generate-process-note", "process_note_generation", M::synchronous},
        {"generate-process-note-async", "process_note_generation", M::asynchronousSubmit},
        {"generation-job-status", "generation_job_status", M::statusPoll},
        {"generate-document", "document_generation", M::synchronous},
        {"generate-formulation", "formulation_generation", M::synchronous},
        {"generate-report", "report_generation", M::synchronous},
        {"generate-report-async", "report_generation", M::asynchronousSubmit},
        {"generate-session-prep", "session_prep_generation", M::asynchronousSubmit},
        {"generate-prior-context", "prior_context_generation", M::synchronous},
        {"classify-speaker-roles-async", "speaker_role_classification", M::asynchronousSubmit},
        {"summarize-additional-context", "additional_context_summary", M::synchronous},
        {"ask-velnor", "ask_velnor", M::synchronous},
    };
    return routes;
}

std::string generationRequestType(std::string_view route) {
    for (const auto& r : generationRoutes())
        if (route == r.route) return r.requestType;
    return {};
}

GenerationProxyClient::GenerationProxyClient(Dependencies dependencies)
    : deps_(std::move(dependencies)), logger_("NoteGeneration") {}

std::string GenerationProxyClient::configuredBaseURL() const {
    const auto base = deps_.configuration.proxyBaseURL ? deps_.configuration.proxyBaseURL() : std::nullopt;
    if (!base) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::missingProxyURL);
    const std::string trimmed(text::trimmed(*base));
    if (trimmed.empty() || !platform::net::isSecureOrLoopbackURL(trimmed))
        throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::missingProxyURL);
    return trimmed;
}

std::string GenerationProxyClient::checkConfigured(const std::optional<GenerationCredentials>& credentials) const {
    std::string base = configuredBaseURL();
    if (!credentials) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::missingAuthentication);
    return base;
}

ProxyLegalAcceptance GenerationProxyClient::currentLegalAcceptance() const {
    return velnor::currentLegalAcceptance(deps_.legalAcceptanceRecord, logger_);
}

platform::net::URLRequest GenerationProxyClient::makeRequest(const GenerationEnvelope& envelope,
                                                             const GenerationCredentials& credentials,
                                                             std::string body) const {
    std::string base = configuredBaseURL();
    // The route is one path component appended to the base address.
    while (!base.empty() && base.back() == '/') base.pop_back();
    platform::net::URLRequest request;
    request.url = base + "/" + envelope.route;
    request.httpMethod = "POST";
    request.timeoutInterval = kGenerationRequestTimeLimit;
    const auto& c = deps_.configuration;
    request.maximumResponseBytes = c.maximumResponseBytes;
    request.headers = {
        {"Content-Type", "application/json"},
        {"Idempotency-Key", envelope.requestID},
        {"Authorization", "Bearer " + credentials.authToken},
        {"X-Velnor-Install-ID", c.installID ? c.installID() : std::string()},
        {"X-Velnor-App-Version", c.appVersion ? c.appVersion() : std::string("unknown")},
        {"X-Velnor-Build-Number", c.buildVersion ? c.buildVersion() : std::string("unknown")},
        {"X-Velnor-Bundle-ID", c.bundleIdentifier.value_or("tarnwick.Velnor")},
        {"X-Velnor-Route", envelope.route},
        {"X-Velnor-Request-Type", generationRequestType(envelope.route)},
    };
    if (envelope.sessionID) request.headers.emplace_back("X-Velnor-Session-ID", *envelope.sessionID);
    if (envelope.sessionPrepMarker) request.headers.emplace_back("X-Velnor-Async-Generation", "session-prep-v1");
    request.httpBody = std::move(body);
    return request;
}

void GenerationProxyClient::logProxyResponse(const platform::net::DataResponse& answer, std::string_view requestID,
                                             std::string_view label) const {
    const auto& r = answer.response;
    logger_.info(
        "{} proxy response requestID={} status={} contentType={} proxyVersion={} awsRequestID={} "
        "apiGatewayRequestID={} responseBytes={}",
        pub(std::string(label)), pub(std::string(requestID)), static_cast<long>(r.statusCode),
        pub(r.value("Content-Type").value_or("unknown")), pub(r.value("x-velnor-proxy-version").value_or("missing")),
        pub(r.value("x-velnor-aws-request-id").value_or("missing")), pub(r.value("apigw-requestid").value_or("missing")),
        static_cast<long>(answer.data.size()));
}

void GenerationProxyClient::checkAnswer(const platform::net::DataResponse& answer, std::string_view requestID,
                                        std::string_view logLabel, std::string_view errorLabel) const {
    logProxyResponse(answer, requestID, logLabel);
    if (answer.response.statusCode < 200 || answer.response.statusCode > 299)
        throw makeProxyFailure(answer.data, answer.response, errorLabel);
}

void GenerationProxyClient::recordAudit(LocalAuditEventType type, std::string_view route,
                                        std::map<std::string, std::string> metadata) const {
    std::string operation(route);
    std::replace(operation.begin(), operation.end(), '-', '_');
    metadata["operation"] = operation;
    metadata["route"] = std::string(route);
    metadata["mode"] = "proxy";
    if (deps_.auditEventRecorder) deps_.auditEventRecorder(type, metadata);
}

void GenerationProxyClient::recordFailure(std::string_view route, const std::exception_ptr& error) const {
    recordAudit(LocalAuditEventType::aiGenerationFailed, route, {{"errorCategory", generationErrorCategory(error)}});
}

}  // namespace velnor
