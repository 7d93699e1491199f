#pragma once

// The one seam through which generation requests are sent, its budgeted
// send, and the shared rules callers apply to failures.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "generation/client/clock.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/date.h"
#include "platform/net/url.h"

namespace velnor {

struct GenerationHTTPTransport {
    using DataFunction = std::function<QCoro::Task<platform::net::DataResponse>(platform::net::URLRequest,
                                                                                platform::async::CancellationToken)>;
    DataFunction data;

    // The shared session; an answer over the request's size cap fails as invalidResponse.
    static GenerationHTTPTransport standard();

    // Bounds one attempt by its own limit and by the budget: fails with
    // deadlineExceeded (nothing sent, or an answer at or past the deadline),
    // URLError timedOut (the limit ran out first), or cancellation.
    QCoro::Task<platform::net::DataResponse> send(platform::net::URLRequest request, GenerationRequestBudget budget,
                                                  double timeout, platform::async::CancellationToken token = {}) const;
};

bool isTransientConnectivityError(const std::exception_ptr& error);
bool isRetryableGenerationFailure(const std::exception_ptr& error);
bool isSessionPrepConnectivityFailure(const std::exception_ptr& error);

// Seconds to wait for a "Retry-After" value: 1 without a usable value,
// else a number or an HTTP date, kept within 0.5 and 10.
double retryAfterDelay(const std::optional<std::string>& headerValue, platform::foundation::Date now);

// key=value texts, percent-encoded with "+" as %2B, in the map's order.
std::vector<std::string> formURLEncoded(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace velnor
