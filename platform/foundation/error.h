#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::foundation {

// Error domains that cross process boundaries are reduced to these words.
inline constexpr const char* kCocoaErrorDomain = "cocoa";
inline constexpr const char* kPOSIXErrorDomain = "posix";
inline constexpr const char* kCoreMLErrorDomain = "core_ml";

// An error with a domain, a code, free-form user info and an optional
// underlying error, like the platform errors the callers were written for.
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string domain, long long code, std::string description = {},
                  std::map<std::string, std::string> userInfo = {},
                  std::shared_ptr<const PlatformError> underlying = nullptr);

    const std::string& domain() const noexcept { return domain_; }
    long long code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }
    const std::map<std::string, std::string>& userInfo() const noexcept { return userInfo_; }
    const PlatformError* underlying() const noexcept { return underlying_.get(); }
    std::shared_ptr<const PlatformError> underlyingShared() const noexcept { return underlying_; }

    // Builds a POSIX-domain error for a failing call; description names the call.
    static PlatformError posix(int err, const std::string& call);

private:
    std::string domain_;
    long long code_;
    std::string description_;
    std::map<std::string, std::string> userInfo_;
    std::shared_ptr<const PlatformError> underlying_;
};

}  // namespace platform::foundation
