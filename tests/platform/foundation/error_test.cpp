#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "platform/foundation/error.h"

using platform::foundation::kCocoaErrorDomain;
using platform::foundation::kPOSIXErrorDomain;
using platform::foundation::PlatformError;

TEST(PlatformError, CarriesDomainCodeUserInfoAndUnderlyingChain) {
    auto root = std::make_shared<const PlatformError>(PlatformError::posix(ENOSPC, "write"));
    auto middle = std::make_shared<const PlatformError>(kCocoaErrorDomain, 640, "out of space",
                                                        std::map<std::string, std::string>{}, root);
    const PlatformError top("adapter", -7, "save failed", {{"stage", "write"}}, middle);

    EXPECT_EQ(top.domain(), "adapter");
    EXPECT_EQ(top.code(), -7);
    EXPECT_EQ(top.description(), "save failed");
    EXPECT_EQ(top.userInfo().at("stage"), "write");
    EXPECT_STREQ(top.what(), "adapter error -7: save failed");

    ASSERT_NE(top.underlying(), nullptr);
    EXPECT_EQ(top.underlying()->domain(), kCocoaErrorDomain);
    EXPECT_EQ(top.underlying()->code(), 640);
    ASSERT_NE(top.underlying()->underlying(), nullptr);
    EXPECT_EQ(top.underlying()->underlying()->code(), ENOSPC);
    EXPECT_EQ(top.underlying()->underlying()->underlying(), nullptr);
    // The chain is shared, not copied: the same object is reachable from a copy.
    const PlatformError copy = top;
    EXPECT_EQ(copy.underlyingShared(), middle);
}

TEST(PlatformError, PosixNamesTheCallAndKeepsErrno) {
    const PlatformError e = PlatformError::posix(EWOULDBLOCK, "flock");
    EXPECT_EQ(e.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(e.code(), EWOULDBLOCK);
    EXPECT_EQ(e.userInfo().at("call"), "flock");
    EXPECT_EQ(e.description().rfind("flock: ", 0), 0u) << e.description();
    EXPECT_EQ(e.underlying(), nullptr);

    // Thrown and caught as the standard exception it derives from.
    try {
        throw PlatformError::posix(ENOENT, "openat");
    } catch (const std::runtime_error& caught) {
        EXPECT_NE(std::string(caught.what()).find("openat"), std::string::npos);
    }
}
