#include "app/storage/recovery_backup.h"

#include <array>
#include <utility>

#include "platform/coding/errors.h"

namespace velnor {

namespace {

using Status = PersistenceRecoveryBackup::Status;
using Failure = PersistenceRecoveryBackup::Failure;

constexpr std::array<std::pair<Status, std::string_view>, 3> kStatuses{{
    {Status::complete, "complete"},
    {Status::partial, "partial"},
    {Status::failed, "failed"},
}};

constexpr std::array<std::pair<Failure, std::string_view>, 6> kFailures{{
    {Failure::setup, "setup"},
    {Failure::listing, "listing"},
    {Failure::missingStore, "missingStore"},
    {Failure::copy, "copy"},
    {Failure::manifest, "manifest"},
    {Failure::publish, "publish"},
}};

template <class E, size_t N>
std::string_view rawOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) noexcept {
    for (const auto& [e, raw] : table)
        if (e == value) return raw;
    return {};
}

template <class E, size_t N>
std::optional<E> caseOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw) noexcept {
    for (const auto& [e, r] : table)
        if (r == raw) return e;
    return std::nullopt;
}

}  // namespace

std::string_view PersistenceRecoveryBackup::rawValue(Status status) noexcept { return rawOf(kStatuses, status); }
std::string_view PersistenceRecoveryBackup::rawValue(Failure failure) noexcept { return rawOf(kFailures, failure); }

std::optional<Status> PersistenceRecoveryBackup::statusFromRawValue(std::string_view raw) noexcept {
    return caseOf(kStatuses, raw);
}
std::optional<Failure> PersistenceRecoveryBackup::failureFromRawValue(std::string_view raw) noexcept {
    return caseOf(kFailures, raw);
}

Status PersistenceRecoveryBackup::decodeStatus(std::string_view raw) {
    if (auto s = statusFromRawValue(raw)) return *s;
    throw platform::coding::DecodingError(platform::coding::DecodingError::Kind::dataCorrupted, "",
                                          "unknown recovery backup status '" + std::string(raw) + "'");
}

Failure PersistenceRecoveryBackup::decodeFailure(std::string_view raw) {
    if (auto f = failureFromRawValue(raw)) return *f;
    throw platform::coding::DecodingError(platform::coding::DecodingError::Kind::dataCorrupted, "",
                                          "unknown recovery backup failure '" + std::string(raw) + "'");
}

}  // namespace velnor
