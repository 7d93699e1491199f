#include "generation/client/transport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "generation/errors.h"
#include "model/documents/text.h"
#include "platform/async/completion.h"
#include "platform/net/url_session.h"

namespace velnor {

using platform::net::DataResponse;
using platform::net::URLError;

GenerationHTTPTransport GenerationHTTPTransport::standard() {
    return GenerationHTTPTransport{
        [](platform::net::URLRequest request, platform::async::CancellationToken token) -> QCoro::Task<DataResponse> {
            try {
                co_return co_await platform::net::URLSession::shared().data(std::move(request), token);
            } catch (const URLError& e) {
                if (e.urlCode() == URLError::dataLengthExceedsMaximum)
                    throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::invalidResponse);
                throw;
            }
        }};
}

namespace {
QCoro::Task<void> runExchange(GenerationHTTPTransport::DataFunction data, platform::net::URLRequest request,
                              platform::async::CancellationToken token,
                              std::shared_ptr<platform::async::detail::Completion<DataResponse>> done) {
    try {
        done->complete(co_await data(std::move(request), token));
    } catch (...) {
        done->fail(std::current_exception());
    }
}

QCoro::Task<void> runTimer(GenerationPollingClock clock, double hardDeadline, platform::async::CancellationToken token,
                           std::shared_ptr<platform::async::detail::Completion<DataResponse>> done) {
    try {
        co_await clock.sleep(std::max(0.0, hardDeadline - clock.now()), token);
    } catch (...) {
        co_return;  // cancelled: the exchange won
    }
    if (!token.isCancelled()) done->fail(std::make_exception_ptr(URLError(URLError::timedOut)));
}
}  // namespace

QCoro::Task<DataResponse> GenerationHTTPTransport::send(platform::net::URLRequest request,
                                                        GenerationRequestBudget budget, double timeout,
                                                        platform::async::CancellationToken token) const {
    using Failure = GenerationJobPollerFailure;
    token.throwIfCancelled();
    const double remaining = budget.timeLeft();
    const double limit = (std::isfinite(timeout) && timeout >= 0) ? timeout : 0;
    const double effective = std::min(limit, remaining);
    if (effective <= 0) throw Failure(Failure::Kind::deadlineExceeded);
    request.timeoutInterval = effective;
    const double hardDeadline = budget.clock.now() + effective;

    auto done = std::make_shared<platform::async::detail::Completion<DataResponse>>();
    platform::async::CancellationSource exchangeCancel, timerCancel;
    // The caller's cancellation reaches both children.
    auto forward = token.onCancel([exchangeCancel, timerCancel]() mutable {
        exchangeCancel.cancel();
        timerCancel.cancel();
    });
    auto exchange = runExchange(data, std::move(request), exchangeCancel.token(), done);
    auto timer = runTimer(budget.clock, hardDeadline, timerCancel.token(), done);
    std::exception_ptr failure;
    std::optional<DataResponse> answer;
    try {
        answer = co_await platform::async::detail::Completion<DataResponse>::wait(done, true);
    } catch (...) {
        failure = std::current_exception();
    }
    // The loser ends now; both children are awaited so none outlives the send.
    exchangeCancel.cancel();
    timerCancel.cancel();
    co_await exchange;
    co_await timer;
    forward.remove();
    token.throwIfCancelled();
    if (failure) std::rethrow_exception(failure);
    if (budget.clock.now() >= budget.deadline) throw Failure(Failure::Kind::deadlineExceeded);
    co_return std::move(*answer);
}

bool isTransientConnectivityError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const URLError& e) {
        switch (e.urlCode()) {
        case URLError::timedOut:
        case URLError::cannotFindHost:
        case URLError::cannotConnectToHost:
        case URLError::networkConnectionLost:
        case URLError::dnsLookupFailed:
        case URLError::resourceUnavailable:
        case URLError::notConnectedToInternet: return true;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

bool isRetryableGenerationFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionPrepRecoveryFailure& e) {
        if (e.kind() != SessionPrepRecoveryFailure::Kind::rejected) return true;
        return e.status() == 429 || (e.status() >= 500 && e.status() <= 599);
    } catch (...) {
    }
    if (isTransientConnectivityError(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const OpenAINoteServiceError& e) {
        return e.kind() == OpenAINoteServiceError::Kind::generationJobFailed;
    } catch (const NoteJobRecoveryError& e) {
        return e.kind() == NoteJobRecoveryError::Kind::waitingForConnection;
    } catch (...) {
        return false;
    }
}

bool isSessionPrepConnectivityFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionPrepRecoveryFailure& e) {
        if (e.kind() == SessionPrepRecoveryFailure::Kind::pending) return true;
    } catch (const NoteJobRecoveryError& e) {
        if (e.kind() == NoteJobRecoveryError::Kind::waitingForConnection) return true;
    } catch (...) {
    }
    return isTransientConnectivityError(error);
}

namespace {
std::optional<double> readDecimal(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);  // the C locale is the process default
    if (end != begin + text.size()) return std::nullopt;
    // strtod also reads hexadecimal floats, which a decimal reader does not.
    if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
    return value;
}

std::optional<double> readHTTPDate(const std::string& text) {
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char day[4] = {}, month[4] = {};
    int dd = 0, yyyy = 0, hh = 0, mm = 0, ss = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", day, &dd, month, &yyyy, &hh, &mm, &ss,
                    &consumed) != 7 ||
        consumed != static_cast<int>(text.size()))
        return std::nullopt;
    const auto dayIt = std::find_if(std::begin(kDays), std::end(kDays), [&](const char* d) { return std::string(d) == day; });
    const auto monIt = std::find_if(std::begin(kMonths), std::end(kMonths), [&](const char* m) { return std::string(m) == month; });
    if (dayIt == std::end(kDays) || monIt == std::end(kMonths)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = yyyy - 1900;
    tm.tm_mon = static_cast<int>(monIt - std::begin(kMonths));
    tm.tm_mday = dd;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    if (dd < 1 || dd > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    return static_cast<double>(timegm(&tm));
}
}  // namespace

double retryAfterDelay(const std::optional<std::string>& headerValue, platform::foundation::Date now) {
    if (!headerValue) return 1;
    const std::string text(text::trimmed(*headerValue));
    double candidate;
    if (const auto number = readDecimal(text)) {
        candidate = *number;
    } else if (const auto date = readHTTPDate(text)) {
        candidate = *date - now.timeIntervalSince(platform::foundation::Date::fromUnixSeconds(0));
    } else {
        return 1;
    }
    if (!std::isfinite(candidate) || candidate < 0) return 1;
    return std::clamp(candidate, 0.5, 10.0);
}

std::vector<std::string> formURLEncoded(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto encode = [](const std::string& s) {
        static const std::string kAllowed = "-._~!$&'()*+,;=:@/?";
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string::npos) {
                out.push_back(static_cast<char>(c));
            } else {
                static const char* hex = "0123456789ABCDEF";
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
        std::string replaced;
        for (char c : out) {
            if (c == '+') replaced += "%2B";
            else replaced.push_back(c);
        }
        return replaced;
    };
    std::vector<std::string> out;
    for (const auto& [k, v] : entries) out.push_back(encode(k) + "=" + encode(v));
    return out;
}

}  // namespace velnor
