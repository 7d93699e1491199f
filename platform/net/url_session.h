#pragma once

// One HTTP exchange at a time per call, over QNetworkAccessManager, as an
// awaitable: redirects are never followed (a 3xx answer is returned as it
// is, so credentials never travel to another address), the request's time
// limit ends it with timedOut, an answer over the size cap fails with
// dataLengthExceedsMaximum, and cancellation aborts it with CancellationError.
// HTTP error statuses are answers, not failures.

#include <memory>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/net/url.h"

class QNetworkAccessManager;

namespace platform::net {

class URLSession {
public:
    // Its manager lives on the constructing thread; use the session there.
    URLSession();
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // The main thread's session, made on first use and kept for the process.
    static URLSession& shared();

    QCoro::Task<DataResponse> data(URLRequest request, async::CancellationToken token = {});

private:
    std::unique_ptr<QNetworkAccessManager> manager_;
};

}  // namespace platform::net
