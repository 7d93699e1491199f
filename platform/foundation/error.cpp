#include "platform/foundation/error.h"

#include <cstring>

namespace platform::foundation {

namespace {
std::string whatText(const std::string& domain, long long code, const std::string& description) {
    std::string s = domain + " error " + std::to_string(code);
    if (!description.empty()) s += ": " + description;
    return s;
}
}  // namespace

PlatformError::PlatformError(std::string domain, long long code, std::string description,
                             std::map<std::string, std::string> userInfo,
                             std::shared_ptr<const PlatformError> underlying)
    : std::runtime_error(whatText(domain, code, description)),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

PlatformError PlatformError::posix(int err, const std::string& call) {
    return PlatformError(kPOSIXErrorDomain, err, call + ": " + std::strerror(err), {{"call", call}});
}

}  // namespace platform::foundation
