#pragma once

// The model hub's error with its user-facing texts, and the progress value
// handed to every progress handler of the package.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"
#include "speechkit/error.h"

namespace sondrel {

class DownloadError : public Error {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::shared_ptr<const platform::foundation::PlatformError> underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const noexcept { return kind_; }
    int statusCode() const noexcept { return statusCode_; }
    // The message, path, snippet, reason, operation or repository of the case.
    const std::string& text() const noexcept { return text_; }
    const std::string& detail() const noexcept { return detail_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    const platform::foundation::PlatformError* underlying() const noexcept { return underlying_.get(); }

private:
    DownloadError(Kind kind, std::string description);

    Kind kind_;
    int statusCode_ = 0;
    std::string text_;
    std::string detail_;
    std::vector<std::string> missing_;
    std::shared_ptr<const platform::foundation::PlatformError> underlying_;
};

struct DownloadPhase {
    struct Listing {
        bool operator==(const Listing&) const = default;
    };
    struct Downloading {
        int completedFiles = 0;
        int totalFiles = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Compiling {
        std::string modelName;
        bool operator==(const Compiling&) const = default;
    };
    std::variant<Listing, Downloading, Compiling> value;
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
};

// Callable from any thread.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace sondrel
