#pragma once

// What an unsuccessful answer of the generation service becomes: a typed
// failure with one sentence the user can act on.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "generation/errors.h"
#include "platform/net/url.h"

namespace velnor {

// The failure to throw for a non-2xx answer.
OpenAINoteServiceError makeProxyFailure(std::string_view data, const platform::net::HTTPURLResponse& response,
                                        std::string_view label);
std::string proxyHTTPFailureMessage(std::string_view data, const platform::net::HTTPURLResponse& response,
                                    std::string_view label);
bool isUnavailableProxyFailure(std::string_view message, const std::optional<std::string>& code, int status);
std::string temporarilyUnavailableMessage(std::string_view label, const std::optional<std::string>& requestID);
std::string failureActionPhrase(std::string_view label);

// The "errorCategory" of audit events: "decode_error", "network_<code>",
// "velnor_generation_error", or the error type's stable name.
std::string generationErrorCategory(const std::exception_ptr& error);

// A process-note failure recorded as a completed (refused) generation.
bool isProcessNoteContentRefusal(const std::exception_ptr& error);

}  // namespace velnor
