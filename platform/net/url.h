#pragma once

// HTTP requests, answers and transport errors with the meaning the callers
// were written for: ordered request headers, case-insensitive answer
// headers, and URL error codes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::net {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// A transport failure; code() is one of the URL error codes below.
class URLError : public foundation::PlatformError {
public:
    enum Code : long long {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };
    explicit URLError(Code code, std::string description = {});
    Code urlCode() const noexcept { return static_cast<Code>(code()); }
};

struct URLRequest {
    std::string url;
    std::string httpMethod = "GET";
    std::vector<std::pair<std::string, std::string>> headers;  // in the order set
    std::string httpBody;
    double timeoutInterval = 60;  // seconds for the whole exchange
    // Answers with a longer body fail with dataLengthExceedsMaximum.
    std::size_t maximumResponseBytes = 32u << 20;

    // Replaces a header of the same name (any case) in place, else appends.
    void setValue(const std::string& value, const std::string& field);
    std::optional<std::string> value(std::string_view field) const;
};

struct HTTPURLResponse {
    std::string url;
    int statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    // The header's value, the name matched without regard to case.
    std::optional<std::string> value(std::string_view field) const;
};

struct DataResponse {
    std::string data;
    HTTPURLResponse response;
};

// Whether two header names are equal without regard to ASCII case.
bool headerNameEquals(std::string_view a, std::string_view b);

// https, or http to a loopback host (127.0.0.0/8, ::1, localhost).
bool isSecureOrLoopbackURL(std::string_view url);

}  // namespace platform::net
