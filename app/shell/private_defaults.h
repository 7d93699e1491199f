#pragma once

// A preference store kept in one private file under an application-owned
// folder, instead of the user's shared preferences. Every change is written
// through at once (temporary sibling, sync, rename, folder sync) and only
// then becomes visible to lookups and observers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

#include "model/error.h"
#include "app/storage/file_boundary.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/file_syscalls.h"

namespace velnor {

// The dictionary to be written is not a valid binary property list.
class VelnorPrivateDefaultsError : public Error {
public:
    enum class Kind { invalidPreferences };

    explicit VelnorPrivateDefaultsError(Kind kind = Kind::invalidPreferences);
    Kind kind() const noexcept { return kind_; }

    friend bool operator==(const VelnorPrivateDefaultsError& a, const VelnorPrivateDefaultsError& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

class VelnorPrivateDefaults final : public platform::defaults::UserDefaults {
public:
    using Value = platform::defaults::Value;
    using Dictionary = platform::defaults::Dictionary;
    using FileSyscalls = platform::foundation::detail::FileSyscalls;

    // Reads the file at relativePath under the boundary's root once; a missing
    // file starts empty. A file that exists but cannot be read or is not a
    // property-list dictionary throws (the boundary's error, a PlatformError
    // or a DecodingError), so that a later save never overwrites it blindly.
    // `syscalls` replaces the file calls of a save (tests); missing entries
    // are the real calls.
    VelnorPrivateDefaults(std::shared_ptr<const ReplicaFileBoundary> boundary, std::string relativePath,
                          std::string domainName, FileSyscalls syscalls = {});

    std::optional<Value> object(const std::string& key) const override;
    Dictionary dictionaryRepresentation() const override;
    // The single-key change (storeValue): never throws. A failed save leaves
    // the stored value as it was, notifies no one and writes one diagnostic
    // line "PRIVATE_PREFS_FAILURE:<stage>:<domain>:<code>" to standard error.
    void set(std::optional<Value> value, const std::string& key) override;
    // Kept in memory only: never written, never published.
    void registerDefaults(const Dictionary& defaults) override;

    void storeValue(std::optional<Value> value, const std::string& key);

    // Makes each key of `keys` equal to its entry in newValues (absent when
    // there is none) with one write, and only when some key actually
    // changes. Observers hear of each changed key, in descending order,
    // after the write. Throws VelnorPrivateDefaultsError, the encoder's
    // error, the boundary's error or a PlatformError of the write; nothing
    // changes then.
    void replaceValues(const Dictionary& newValues, const std::set<std::string>& keys);

    // Replaces the preference file with bytes.
    void writeAtomically(std::span<const uint8_t> bytes);

    // Every change is already on disk.
    bool synchronize() const noexcept { return true; }

    const std::string& domainName() const noexcept { return domainName_; }
    // A copy of the persisted values (registered defaults excluded) for the
    // store's own domain; none for any other name.
    std::optional<Dictionary> persistentDomain(const std::string& name) const;
    // Own domain only (another name throws std::logic_error): every key of
    // the persisted values, the registered defaults and `domain` is stored
    // one by one, from `domain` or as a removal.
    void setPersistentDomain(const Dictionary& domain, const std::string& name);
    void removePersistentDomain(const std::string& name);

private:
    std::shared_ptr<const ReplicaFileBoundary> boundary_;
    std::string relativePath_;
    std::string domainName_;
    FileSyscalls syscalls_;

    mutable std::recursive_mutex mutex_;
    Dictionary values_;
    Dictionary registered_;
};

}  // namespace velnor
