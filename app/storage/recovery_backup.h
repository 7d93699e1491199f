#pragma once

// The outcome of a recovery copy of the library's store files, carried by a
// start-up failure and shown on the recovery screen. The store files
// themselves never move: a copy only ever adds files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/fields.h"

namespace velnor {

struct PersistenceRecoveryBackup {
    enum class Status { complete, partial, failed };
    enum class Failure { setup, listing, missingStore, copy, manifest, publish };

    Status status = Status::failed;
    std::optional<std::filesystem::path> directory;
    std::optional<Failure> failure;

    bool operator==(const PersistenceRecoveryBackup&) const = default;

    static std::string_view rawValue(Status status) noexcept;
    static std::string_view rawValue(Failure failure) noexcept;
    // Exact, case-sensitive.
    static std::optional<Status> statusFromRawValue(std::string_view raw) noexcept;
    static std::optional<Failure> failureFromRawValue(std::string_view raw) noexcept;
    // As above, but a raw value that names no case throws
    // platform::coding::DecodingError (dataCorrupted).
    static Status decodeStatus(std::string_view raw);
    static Failure decodeFailure(std::string_view raw);
};

}  // namespace velnor

template <>
struct platform::foundation::RawEnum<velnor::PersistenceRecoveryBackup::Status> {
    using Raw = std::string;
    static Raw toRaw(velnor::PersistenceRecoveryBackup::Status s) {
        return std::string(velnor::PersistenceRecoveryBackup::rawValue(s));
    }
    static std::optional<velnor::PersistenceRecoveryBackup::Status> fromRaw(const Raw& raw) {
        return velnor::PersistenceRecoveryBackup::statusFromRawValue(raw);
    }
};

template <>
struct platform::foundation::RawEnum<velnor::PersistenceRecoveryBackup::Failure> {
    using Raw = std::string;
    static Raw toRaw(velnor::PersistenceRecoveryBackup::Failure f) {
        return std::string(velnor::PersistenceRecoveryBackup::rawValue(f));
    }
    static std::optional<velnor::PersistenceRecoveryBackup::Failure> fromRaw(const Raw& raw) {
        return velnor::PersistenceRecoveryBackup::failureFromRawValue(raw);
    }
};
