#include "speechkit/shared/download_error.h"

namespace sondrel {

DownloadError::DownloadError(Kind kind, std::string description) : Error(description), kind_(kind) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.text_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path,
                                            std::shared_ptr<const platform::foundation::PlatformError> underlying) {
    const std::string why = underlying ? underlying->description() : std::string();
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + why);
    e.text_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.text_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse,
                    "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet);
    e.text_ = std::move(path);
    e.detail_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact,
                    "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    e.text_ = std::move(path);
    e.detail_ = std::move(reason);
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled, "Sondrel offline mode: " + operation + " blocked");
    e.text_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    std::string joined;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) joined += ", ";
        joined += missing[i];
    }
    DownloadError e(Kind::modelMissing, "Sondrel offline mode: required models missing for " + repo + ": " + joined);
    e.text_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

}  // namespace sondrel
