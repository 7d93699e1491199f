#include "app/storage/recovery_backup.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/coding/errors.h"

namespace velnor {
namespace {

using Backup = PersistenceRecoveryBackup;

TEST(PersistenceRecoveryBackup, RawValuesRoundTripExactly) {
    for (auto s : {Backup::Status::complete, Backup::Status::partial, Backup::Status::failed})
        EXPECT_EQ(Backup::decodeStatus(Backup::rawValue(s)), s);
    const std::vector<std::pair<Backup::Failure, const char*>> failures = {
        {Backup::Failure::setup, "setup"},     {Backup::Failure::listing, "listing"},
        {Backup::Failure::missingStore, "missingStore"}, {Backup::Failure::copy, "copy"},
        {Backup::Failure::manifest, "manifest"}, {Backup::Failure::publish, "publish"},
    };
    for (const auto& [f, raw] : failures) {
        EXPECT_EQ(Backup::rawValue(f), raw);
        EXPECT_EQ(Backup::decodeFailure(raw), f);
    }
    // Unknown raw values, including a wrong letter case, are data corruption.
    const std::vector<std::function<void()>> refused = {
        [] { Backup::decodeFailure("MissingStore"); },
        [] { Backup::decodeFailure("missingstore"); },
        [] { Backup::decodeFailure(""); },
        [] { Backup::decodeStatus("Complete"); },
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            refused[i]();
            ADD_FAILURE() << "decoded";
        } catch (const platform::coding::DecodingError& e) {
            EXPECT_EQ(e.kind(), platform::coding::DecodingError::Kind::dataCorrupted);
        }
    }
}

TEST(PersistenceRecoveryBackup, EqualityComparesStatusDirectoryAndFailure) {
    const Backup partialCopy{Backup::Status::partial, std::nullopt, Backup::Failure::copy};
    EXPECT_EQ(partialCopy, (Backup{Backup::Status::partial, std::nullopt, Backup::Failure::copy}));
    EXPECT_NE(partialCopy, (Backup{Backup::Status::partial, std::nullopt, std::nullopt}));
    EXPECT_NE(partialCopy, (Backup{Backup::Status::partial, "/copies/1", Backup::Failure::copy}));
    EXPECT_NE(partialCopy, (Backup{Backup::Status::failed, std::nullopt, Backup::Failure::copy}));
}

}  // namespace
}  // namespace velnor
