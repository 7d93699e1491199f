#include "app/storage/service_addresses.h"

#include <QString>

#include "platform/bundle/info.h"

namespace velnor {

namespace {

std::optional<QUrl> parsedURL(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

}  // namespace

#ifndef VELNOR_PROXY_BASE_URL
#define VELNOR_PROXY_BASE_URL ""
#endif

const char* defaultProxyBaseURL() { return VELNOR_PROXY_BASE_URL; }

std::optional<QUrl> proxyBaseURL() {
    const auto value = platform::bundle::infoString(kProxyBaseURLInfoKey);
    const QString text = QString::fromStdString(value ? *value : std::string(defaultProxyBaseURL())).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return parsedURL(text);
}

std::optional<QUrl> replicaAPIBaseURL(const ReplicaEndpointValidator& endpoint) {
    const auto value = platform::bundle::infoString(kReplicaAPIBaseURLInfoKey);
    if (!value) return std::nullopt;
    const QString text = QString::fromStdString(*value).trimmed();
    if (text.isEmpty() || text.startsWith(QStringLiteral("$("))) return std::nullopt;
    const auto url = parsedURL(text);
    if (!url) return std::nullopt;
    try {
        return endpoint.validatedBaseURL(*url);
    } catch (const std::exception&) {
        // A refused address is simply not configured.
        return std::nullopt;
    }
}

std::array<std::string, 32> sha256HexComponents(const platform::crypto::SHA256Digest& digest) {
    std::array<std::string, 32> out;
    for (size_t i = 0; i < digest.size(); ++i) out[i] = platform::crypto::hex(std::span(&digest[i], 1));
    return out;
}

}  // namespace velnor
