#include "generation/client/proxy_failure.h"

#include <algorithm>
#include <cctype>

#include "generation/wire.h"
#include "model/documents/text.h"
#include "platform/async/cancellation.h"
#include "platform/coding/errors.h"

namespace velnor {

namespace {
std::string lowerForFailure(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}
std::optional<std::string> nonEmptyHeader(const platform::net::HTTPURLResponse& response, std::string_view name) {
    auto v = response.value(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}
}  // namespace

std::string failureActionPhrase(std::string_view label) {
    const std::string l = lowerForFailure(label);
    if (contains(l, "ask velnor")) return "answer that question";
    if (contains(l, "report")) return "generate the report";
    if (contains(l, "document")) return "generate the client document";
    if (contains(l, "formulation")) return "generate the formulation";
    return "generate notes";
}

std::string temporarilyUnavailableMessage(std::string_view label, const std::optional<std::string>& requestID) {
    const std::string l = lowerForFailure(label);
    std::string text;
    if (contains(l, "prior context") || contains(l, "client context") || contains(l, "client history") ||
        contains(l, "client recap")) {
        text = "Velnor could not update this client's Running Formulation right now. Your session notes are still "
               "available, and Velnor will try again after the next successful note generation.";
    } else {
        text = "Velnor could not " + failureActionPhrase(label) + " right now. Try again in a few minutes.";
    }
    if (requestID) text += " If this keeps happening, contact Support with request ID " + *requestID + ".";
    return text;
}

bool isUnavailableProxyFailure(std::string_view message, const std::optional<std::string>& code, int status) {
    if (code == "generation_proxy_unhandled_error") return true;
    if (status >= 500) return true;
    const std::string m = lowerForFailure(text::trimmed(message));
    if (m == "the velnor generation proxy hit an unexpected error." ||
        m == "velnor could not complete this ai request right now. please try again later.")
        return true;
    return m.starts_with("openai returned http") || m.starts_with("openai returned empty");
}

std::string proxyHTTPFailureMessage(std::string_view data, const platform::net::HTTPURLResponse& response,
                                    std::string_view label) {
    const std::string base =
        "The " + std::string(label) + " proxy returned HTTP " + std::to_string(response.statusCode) + ".";
    std::string version;
    if (auto v = nonEmptyHeader(response, "x-velnor-proxy-version")) version = " Proxy version: " + *v;
    std::string ids;
    if (auto aws = nonEmptyHeader(response, "x-velnor-aws-request-id")) ids = "AWS request ID: " + *aws;
    if (auto gateway = nonEmptyHeader(response, "apigw-requestid")) {
        if (!ids.empty()) ids += " ";
        ids += "API Gateway request ID: " + *gateway;
    }
    const std::string idSuffix = ids.empty() ? std::string() : " " + ids;

    if (auto type = response.value("Content-Type"); type && contains(lowerForFailure(*type), "text/html"))
        return temporarilyUnavailableMessage(label, std::nullopt);

    if (const auto body = ProxyErrorResponseBody::decode(data)) {
        const std::string message(text::trimmed(body->error.value_or("")));
        if (!message.empty()) {
            if (response.statusCode == 404 && label == "formulation generation" && message == "Not Found")
                return "The deployed Velnor proxy does not yet support formulation generation. Deploy the current "
                       "AWS proxy package, then try again." +
                       idSuffix + version;
            std::optional<std::string> requestID;
            if (body->requestID && !body->requestID->empty()) requestID = body->requestID;
            if (isUnavailableProxyFailure(message, body->code, response.statusCode))
                return temporarilyUnavailableMessage(label, requestID);
            return requestID ? message + " Request ID: " + *requestID : message;
        }
    }
    const std::string textBody(text::trimmed(data));
    if (textBody.starts_with("<!DOCTYPE") || textBody.starts_with("<html"))
        return temporarilyUnavailableMessage(label, std::nullopt);
    if (response.statusCode < 500) return base + idSuffix + version;
    return temporarilyUnavailableMessage(label, std::nullopt);
}

OpenAINoteServiceError makeProxyFailure(std::string_view data, const platform::net::HTTPURLResponse& response,
                                        std::string_view label) {
    using K = OpenAINoteServiceError::Kind;
    const auto body = ProxyErrorResponseBody::decode(data);
    if (!body || !body->code) return OpenAINoteServiceError::apiFailure(proxyHTTPFailureMessage(data, response, label));
    const std::string& code = *body->code;
    if (code == "insufficient_therapeutic_content") return OpenAINoteServiceError(K::insufficientTherapeuticContent);
    if (code == "insufficient_source") return OpenAINoteServiceError::sourceOutcome(ProcessNoteSourceOutcome::insufficientSource);
    if (code == "workflow_mismatch") return OpenAINoteServiceError::sourceOutcome(ProcessNoteSourceOutcome::workflowMismatch);
    if (code == "note_generation_temporarily_unavailable")
        return OpenAINoteServiceError::apiFailure("Your transcript is saved. Try again in a few minutes.");
    if (code == "authentication_required" || code == "authentication_invalid")
        return OpenAINoteServiceError(K::authenticationRequired);
    return OpenAINoteServiceError::apiFailure(proxyHTTPFailureMessage(data, response, label));
}

std::string generationErrorCategory(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::coding::DecodingError&) {
        return "decode_error";
    } catch (const platform::net::URLError& e) {
        return "network_" + std::to_string(e.code());
    } catch (const OpenAINoteServiceError&) {
        return "velnor_generation_error";
    } catch (const platform::async::CancellationError&) {
        return "CancellationError";
    } catch (const NoteJobRecoveryError&) {
        return "NoteJobRecoveryError";
    } catch (const SessionPrepRecoveryFailure&) {
        return "SessionPrepRecoveryFailure";
    } catch (const ReportGenerationSourcePackError&) {
        return "ReportGenerationSourcePackError";
    } catch (...) {
        return "Error";
    }
}

bool isProcessNoteContentRefusal(const std::exception_ptr& error) {
    using K = OpenAINoteServiceError::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const OpenAINoteServiceError& e) {
        if (e.kind() == K::sourceOutcome || e.kind() == K::insufficientTherapeuticContent) return true;
        if (e.kind() == K::apiFailure || e.kind() == K::generationJobFailed)
            return e.text().starts_with(OpenAINoteServiceError::messageFor(K::insufficientTherapeuticContent));
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace velnor
