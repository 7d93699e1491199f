#include "platform/net/url.h"

#include <QHostAddress>
#include <QUrl>

namespace platform::net {

namespace {
std::string describe(URLError::Code code) {
    switch (code) {
    case URLError::cancelled: return "cancelled";
    case URLError::timedOut: return "The request timed out.";
    case URLError::cannotFindHost: return "A server with the specified hostname could not be found.";
    case URLError::cannotConnectToHost: return "Could not connect to the server.";
    case URLError::networkConnectionLost: return "The network connection was lost.";
    case URLError::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case URLError::badServerResponse: return "The server returned a bad response.";
    case URLError::dataLengthExceedsMaximum: return "The answer is larger than allowed.";
    case URLError::secureConnectionFailed: return "A secure connection could not be made.";
    default: return "The request failed.";
    }
}
}  // namespace

URLError::URLError(Code code, std::string description)
    : foundation::PlatformError(kURLErrorDomain, code, description.empty() ? describe(code) : std::move(description)) {}

bool headerNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

void URLRequest::setValue(const std::string& v, const std::string& field) {
    for (auto& [name, existing] : headers) {
        if (headerNameEquals(name, field)) {
            existing = v;
            return;
        }
    }
    headers.emplace_back(field, v);
}

std::optional<std::string> URLRequest::value(std::string_view field) const {
    for (const auto& [name, v] : headers)
        if (headerNameEquals(name, field)) return v;
    return std::nullopt;
}

std::optional<std::string> HTTPURLResponse::value(std::string_view field) const {
    for (const auto& [name, v] : headers)
        if (headerNameEquals(name, field)) return v;
    return std::nullopt;
}

bool isSecureOrLoopbackURL(std::string_view text) {
    const QUrl url(QString::fromUtf8(text.data(), qsizetype(text.size())), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace platform::net
