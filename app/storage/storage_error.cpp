#include "app/storage/storage_error.h"

#include <array>
#include <utility>

namespace velnor {

namespace {

using Kind = VelnorStorageError::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 10> kRawValues{{
    {Kind::invalidProfile, "invalidProfile"},
    {Kind::invalidPath, "invalidPath"},
    {Kind::invalidMetadata, "invalidMetadata"},
    {Kind::unsupportedSchema, "unsupportedSchema"},
    {Kind::identityMismatch, "identityMismatch"},
    {Kind::publicationIncomplete, "publicationIncomplete"},
    {Kind::missingWorkingStore, "missingWorkingStore"},
    {Kind::replicaRecoveryRequired, "replicaRecoveryRequired"},
    {Kind::ioFailure, "ioFailure"},
    {Kind::metadataBusy, "metadataBusy"},
}};

}  // namespace

VelnorStorageError::VelnorStorageError(Kind kind)
    : Error("VelnorStorageError." + std::string(rawValue(kind))), kind_(kind) {}

std::string_view VelnorStorageError::rawValue(Kind kind) noexcept {
    for (const auto& [k, raw] : kRawValues)
        if (k == kind) return raw;
    return {};
}

std::optional<VelnorStorageError::Kind> VelnorStorageError::kindFromRawValue(std::string_view raw) noexcept {
    for (const auto& [k, text] : kRawValues)
        if (text == raw) return k;
    return std::nullopt;
}

}  // namespace velnor
