#include "speech/records/parakeet_failure.h"

#include <algorithm>

#include "platform/coding/errors.h"
#include "platform/coding/plist.h"

namespace velnor {

namespace {

namespace plist = platform::coding::plist;
using Domain = ParakeetWorkerUnderlyingErrorDomain;

constexpr std::array<int64_t, 11> kCoreMLCodes{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<int64_t, 22> kCocoaCodes{4,   255, 256, 257, 258, 259, 260, 261, 262, 263,  264,
                                              512, 513, 514, 516, 517, 518, 640, 642, 4864, 4865, 4866};
constexpr int64_t kPOSIXLowest = 1;
constexpr int64_t kPOSIXHighest = 107;

// The given error and three beneath it.
constexpr int kChainBudget = 4;

bool isAllowlisted(Domain domain, int64_t code) {
    switch (domain) {
        case Domain::coreML: return std::binary_search(kCoreMLCodes.begin(), kCoreMLCodes.end(), code);
        case Domain::cocoa: return std::binary_search(kCocoaCodes.begin(), kCocoaCodes.end(), code);
        case Domain::posix: return code >= kPOSIXLowest && code <= kPOSIXHighest;
    }
    return false;
}

std::optional<Domain> wireDomain(const std::string& platformDomain) {
    if (platformDomain == platform::foundation::kCoreMLErrorDomain) return Domain::coreML;
    if (platformDomain == platform::foundation::kCocoaErrorDomain) return Domain::cocoa;
    if (platformDomain == platform::foundation::kPOSIXErrorDomain) return Domain::posix;
    return std::nullopt;
}

// The record's plain form, decoded before the allow-list check.
struct UncheckedUnderlyingError {
    Domain domain = Domain::posix;
    int64_t code = 0;
    static constexpr auto fields() {
        using R = UncheckedUnderlyingError;
        using platform::foundation::field;
        return std::make_tuple(field("domain", &R::domain), field("code", &R::code));
    }
};

}  // namespace

std::optional<ParakeetWorkerUnderlyingError> ParakeetWorkerUnderlyingError::allowlisted(Domain domain, int64_t code) {
    if (!isAllowlisted(domain, code)) return std::nullopt;
    return ParakeetWorkerUnderlyingError{domain, code};
}

std::optional<ParakeetWorkerUnderlyingError> ParakeetWorkerUnderlyingError::derived(
    const platform::foundation::PlatformError& error) {
    const platform::foundation::PlatformError* current = &error;
    for (int examined = 1; current; ++examined) {
        if (auto domain = wireDomain(current->domain())) {
            if (auto pair = allowlisted(*domain, current->code())) return pair;
        }
        if (examined == kChainBudget) break;
        current = current->underlying();
    }
    return std::nullopt;
}

plist::PlistValue ParakeetWorkerUnderlyingError::encodePlist(const ParakeetWorkerUnderlyingError& value) {
    return plist::toPlist(UncheckedUnderlyingError{value.domain, value.code});
}

ParakeetWorkerUnderlyingError ParakeetWorkerUnderlyingError::decodePlist(const plist::PlistValue& value) {
    const auto unchecked = plist::fromPlist<UncheckedUnderlyingError>(value);
    auto pair = allowlisted(unchecked.domain, unchecked.code);
    if (!pair)
        throw platform::coding::DecodingError(platform::coding::DecodingError::Kind::dataCorrupted, "code",
                                              kNotAllowlistedDescription);
    return *pair;
}

}  // namespace velnor
