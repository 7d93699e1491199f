#include "app/shell/private_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ranges>
#include <utility>
#include <vector>

#include "app/storage/storage_error.h"
#include "platform/coding/errors.h"
#include "platform/defaults/property_list.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/uuid.h"

namespace velnor {

namespace pf = platform::foundation;
namespace pd = platform::defaults;

namespace {

constexpr size_t kMaxPreferenceFileBytes = 64u * 1024u * 1024u;

[[noreturn]] void throwPosix(int err, const char* call) {
    // An error number we cannot name reads as a plain I/O error.
    throw pf::PlatformError::posix(err > 0 ? err : EIO, call);
}

std::vector<std::string> nonEmptyComponents(const std::string& path) {
    std::vector<std::string> out;
    for (auto part : path | std::views::split('/')) {
        if (!std::ranges::empty(part)) out.emplace_back(std::ranges::begin(part), std::ranges::end(part));
    }
    return out;
}

pf::detail::FileSyscalls completed(pf::detail::FileSyscalls calls) {
    const auto real = pf::detail::realFileSyscalls();
    if (!calls.openat) calls.openat = real.openat;
    if (!calls.fchmod) calls.fchmod = real.fchmod;
    if (!calls.write) calls.write = real.write;
    if (!calls.fsync) calls.fsync = real.fsync;
    if (!calls.renameat) calls.renameat = real.renameat;
    return calls;
}

// The error's domain reduced to "cocoa", "posix" or "adapter", and its code.
std::pair<const char*, long long> classify(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const pf::PlatformError& e) {
        if (e.domain() == pf::kCocoaErrorDomain) return {"cocoa", e.code()};
        if (e.domain() == pf::kPOSIXErrorDomain) return {"posix", e.code()};
        return {"adapter", e.code()};
    } catch (const VelnorStorageError& e) {
        return {"adapter", static_cast<long long>(e.kind())};
    } catch (const VelnorPrivateDefaultsError& e) {
        return {"adapter", static_cast<long long>(e.kind())};
    } catch (const platform::coding::EncodingError& e) {
        return {"adapter", static_cast<long long>(e.kind())};
    } catch (...) {
        return {"adapter", 0};
    }
}

// Codes only: a preference value or key never reaches the log.
void reportFailure(const char* stage, std::exception_ptr error) {
    const auto [domain, code] = classify(error);
    const std::string line =
        std::string("PRIVATE_PREFS_FAILURE:") + stage + ":" + domain + ":" + std::to_string(code) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

bool isValidPreferences(const pd::Dictionary& candidate) {
    return pd::isValidPropertyListValue(pd::Value(candidate));
}

}  // namespace

VelnorPrivateDefaultsError::VelnorPrivateDefaultsError(Kind kind)
    : Error("VelnorPrivateDefaultsError.invalidPreferences"), kind_(kind) {}

VelnorPrivateDefaults::VelnorPrivateDefaults(std::shared_ptr<const ReplicaFileBoundary> boundary,
                                             std::string relativePath, std::string domainName,
                                             FileSyscalls syscalls)
    : boundary_(std::move(boundary)),
      relativePath_(std::move(relativePath)),
      domainName_(std::move(domainName)),
      syscalls_(completed(std::move(syscalls))) {
    const auto path = boundary_->resolveRelativePath(relativePath_, false);
    std::vector<uint8_t> bytes;
    try {
        bytes = pf::readFile(path.string(), kMaxPreferenceFileBytes);
    } catch (const pf::PlatformError& e) {
        if (e.domain() == pf::kPOSIXErrorDomain && e.code() == ENOENT) return;
        throw;
    }
    values_ = pd::decodePropertyList(bytes);
}

std::optional<pd::Value> VelnorPrivateDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return std::nullopt;
}

pd::Dictionary VelnorPrivateDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    Dictionary merged = values_;
    merged.insert(registered_.begin(), registered_.end());  // keeps persisted entries
    return merged;
}

void VelnorPrivateDefaults::set(std::optional<Value> value, const std::string& key) {
    storeValue(std::move(value), key);
}

void VelnorPrivateDefaults::registerDefaults(const Dictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) registered_.insert_or_assign(key, value);
}

void VelnorPrivateDefaults::storeValue(std::optional<Value> value, const std::string& key) {
    // Held across the save and the announcements, so two saves never
    // interleave and observers see changes in the order they were written.
    std::lock_guard lock(mutex_);
    Dictionary candidate = values_;
    if (value) candidate.insert_or_assign(key, std::move(*value));
    else candidate.erase(key);

    const char* stage = "validate";
    try {
        (void)boundary_->resolveRelativePath(relativePath_, false);
        if (!isValidPreferences(candidate)) throw VelnorPrivateDefaultsError();
        stage = "encode";
        const auto bytes = pd::encodeBinaryPropertyList(candidate);
        stage = "write";
        writeAtomically(bytes);
    } catch (...) {
        reportFailure(stage, std::current_exception());
        return;
    }
    values_ = std::move(candidate);
    publishChange(key);
}

void VelnorPrivateDefaults::replaceValues(const Dictionary& newValues, const std::set<std::string>& keys) {
    std::lock_guard lock(mutex_);
    Dictionary candidate = values_;
    for (const auto& key : keys) {
        if (auto it = newValues.find(key); it != newValues.end()) candidate.insert_or_assign(key, it->second);
        else candidate.erase(key);
    }
    if (!isValidPreferences(candidate)) throw VelnorPrivateDefaultsError();

    std::vector<std::string> changed;  // ascending, as the set is ordered
    for (const auto& key : keys) {
        const auto before = values_.find(key);
        const auto after = candidate.find(key);
        const bool inBefore = before != values_.end();
        const bool inAfter = after != candidate.end();
        if (inBefore != inAfter || (inBefore && !(before->second == after->second))) changed.push_back(key);
    }
    if (changed.empty()) return;

    writeAtomically(pd::encodeBinaryPropertyList(candidate));
    values_ = std::move(candidate);
    for (const auto& key : std::views::reverse(changed)) publishChange(key);
}

void VelnorPrivateDefaults::writeAtomically(std::span<const uint8_t> bytes) {
    const auto components = nonEmptyComponents(relativePath_);
    if (components.empty()) throwPosix(EINVAL, "relativePath");
    const std::string& fileName = components.back();
    std::string folderPath;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (!folderPath.empty()) folderPath += '/';
        folderPath += components[i];
    }

    const std::filesystem::path folder =
        folderPath.empty() ? boundary_->rootURL() : boundary_->resolveRelativePath(folderPath, false);
    (void)boundary_->resolveRelativePath(relativePath_, false);

    const auto& sys = syscalls_;
    pf::UniqueFd dir(sys.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!dir) throwPosix(errno, "open");

    // A fresh name per save, so a temporary left by an interrupted save
    // never blocks this one.
    const std::string temp = "Preferences-" + pf::UUID::random().lowercaseString() + ".tmp";
    pf::UniqueFd file(sys.openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 pf::kPrivateFileMode));
    if (!file) throwPosix(errno, "openat");

    auto failRemovingTemp = [&](int err, const char* call) {
        file.reset();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throwPosix(err, call);
    };

    // The creation mode went through the umask; this one does not.
    if (sys.fchmod(file.get(), pf::kPrivateFileMode) != 0) failRemovingTemp(errno, "fchmod");

    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = sys.write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failRemovingTemp(errno, "write");
        if (n == 0) failRemovingTemp(EIO, "write");
        written += static_cast<size_t>(n);
    }
    if (sys.fsync(file.get()) != 0) failRemovingTemp(errno, "fsync");
    if (::close(file.release()) != 0) failRemovingTemp(errno, "close");

    if (sys.renameat(dir.get(), temp.c_str(), dir.get(), fileName.c_str()) != 0) failRemovingTemp(errno, "renameat");
    // The new file is in place now; a failed folder sync still fails the save.
    if (sys.fsync(dir.get()) != 0) throwPosix(errno, "fsync");
}

std::optional<pd::Dictionary> VelnorPrivateDefaults::persistentDomain(const std::string& name) const {
    if (name != domainName_) return std::nullopt;
    std::lock_guard lock(mutex_);
    return values_;
}

void VelnorPrivateDefaults::setPersistentDomain(const Dictionary& domain, const std::string& name) {
    if (name != domainName_) throw std::logic_error("Private preferences rejected another domain.");
    std::set<std::string> keys;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : registered_) keys.insert(key);
        for (const auto& [key, value] : values_) keys.insert(key);
    }
    for (const auto& [key, value] : domain) keys.insert(key);
    for (const auto& key : keys) {
        if (auto it = domain.find(key); it != domain.end()) storeValue(it->second, key);
        else storeValue(std::nullopt, key);
    }
}

void VelnorPrivateDefaults::removePersistentDomain(const std::string& name) { setPersistentDomain({}, name); }

}  // namespace velnor
