#include "platform/defaults/standard_user_defaults.h"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "platform/bundle/directories.h"
#include "platform/coding/errors.h"
#include "platform/defaults/property_list.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"

namespace platform::defaults {

namespace {

// Far beyond any real preference file; keeps a stray huge file from being
// read into memory.
constexpr size_t kMaxFileBytes = 64u * 1024 * 1024;

// Only the error's domain and code: paths, keys and values stay out of logs.
void report(const char* what, const std::exception& e) {
    if (auto* pe = dynamic_cast<const foundation::PlatformError*>(&e)) {
        std::fprintf(stderr, "Velnor preferences: %s (%s %lld)\n", what, pe->domain().c_str(), pe->code());
    } else if (dynamic_cast<const coding::CodingError*>(&e)) {
        std::fprintf(stderr, "Velnor preferences: %s (not a valid property list)\n", what);
    } else {
        std::fprintf(stderr, "Velnor preferences: %s\n", what);
    }
}

Dictionary load(const std::filesystem::path& file) {
    try {
        auto bytes = foundation::readFile(file.string(), kMaxFileBytes);
        return decodePropertyList(bytes);
    } catch (const foundation::PlatformError& e) {
        if (e.domain() == foundation::kPOSIXErrorDomain && e.code() == ENOENT) return {};
        report("could not read the preference file; starting empty", e);
        return {};
    } catch (const coding::DecodingError& e) {
        report("could not read the preference file; starting empty", e);
        return {};
    }
}

}  // namespace

StandardUserDefaults::StandardUserDefaults(std::filesystem::path file)
    : DictionaryUserDefaults(load(std::filesystem::absolute(file))), file_(std::filesystem::absolute(file)) {}

StandardUserDefaults& StandardUserDefaults::shared() {
    static StandardUserDefaults* store = new StandardUserDefaults(bundle::preferencesDirectory() / kFileName);
    return *store;
}

void StandardUserDefaults::persist(const Dictionary& values) {
    try {
        auto bytes = encodeBinaryPropertyList(values);
        auto folder = foundation::ensurePrivateDirectory(file_.parent_path().string());
        foundation::atomicReplaceFileAt(folder.get(), file_.filename().string(), bytes);
    } catch (const std::exception& e) {
        report("could not save preferences", e);
    }
}

}  // namespace platform::defaults
