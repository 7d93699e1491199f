#pragma once

// The one error of the storage-mode and store-location code. The cases carry
// no sentence of their own: a screen that shows one chooses its own words.

#include <optional>
#include <stdexcept>
#include <string>

#include "model/error.h"
#include <string_view>

namespace velnor {

class VelnorStorageError : public Error {
public:
    enum class Kind {
        invalidProfile,
        invalidPath,
        invalidMetadata,
        unsupportedSchema,
        identityMismatch,
        publicationIncomplete,
        missingWorkingStore,
        replicaRecoveryRequired,
        ioFailure,
        metadataBusy,
    };

    explicit VelnorStorageError(Kind kind);

    Kind kind() const noexcept { return kind_; }
    std::string rawValue() const { return std::string(rawValue(kind_)); }

    static std::string_view rawValue(Kind kind) noexcept;
    // Accepts exactly the ten raw values, nothing else.
    static std::optional<Kind> kindFromRawValue(std::string_view raw) noexcept;

    friend bool operator==(const VelnorStorageError& a, const VelnorStorageError& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

}  // namespace velnor
