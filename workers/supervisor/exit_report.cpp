#include "workers/supervisor/exit_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/bundle/directories.h"
#include "platform/coding/plist.h"
#include "platform/foundation/error.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {

namespace fs = std::filesystem;
using platform::foundation::UniqueFd;

namespace {

using Reason = VelnorModelWorkerExitReason;
using Termination = VelnorModelWorkerTerminationKind;

constexpr std::array<std::pair<Reason, const char*>, 7> kReasons{{
    {Reason::requestedRetirement, "requested_retirement"},
    {Reason::connectionInvalidated, "connection_invalidated"},
    {Reason::requestTimeout, "request_timeout"},
    {Reason::childExited, "child_exited"},
    {Reason::protocolViolation, "protocol_violation"},
    {Reason::launchFailed, "launch_failed"},
    {Reason::leaseUnavailable, "lease_unavailable"},
}};

constexpr std::array<std::pair<Termination, const char*>, 4> kTerminations{{
    {Termination::exited, "exited"},
    {Termination::signalled, "signalled"},
    {Termination::unknown, "unknown"},
    {Termination::notStarted, "not_started"},
}};

// A report is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxReportFileBytes = 64 * 1024;

}  // namespace

std::string rawValue(VelnorModelWorkerExitReason reason) {
    for (const auto& [c, raw] : kReasons)
        if (c == reason) return raw;
    return {};
}
std::optional<VelnorModelWorkerExitReason> exitReasonFromRaw(std::string_view raw) {
    for (const auto& [c, r] : kReasons)
        if (raw == r) return c;
    return std::nullopt;
}
std::string rawValue(VelnorModelWorkerTerminationKind kind) {
    for (const auto& [c, raw] : kTerminations)
        if (c == kind) return raw;
    return {};
}
std::optional<VelnorModelWorkerTerminationKind> terminationKindFromRaw(std::string_view raw) {
    for (const auto& [c, r] : kTerminations)
        if (raw == r) return c;
    return std::nullopt;
}

Bytes encodeExitReport(const VelnorModelWorkerExitReport& report) {
    return platform::coding::plist::encodeBinary(report);
}
VelnorModelWorkerExitReport decodeExitReport(std::span<const uint8_t> bytes) {
    return platform::coding::plist::decodeBinary<VelnorModelWorkerExitReport>(bytes);
}

UniqueFd prepareSupervisorFolder(const fs::path& base) {
    if (base.empty()) throw VelnorModelWorkerTransportError::helperUnavailable();
    return platform::foundation::ensurePrivateDirectory((base / kSupervisorFolderName).string());
}

VelnorModelWorkerExitReportStore::VelnorModelWorkerExitReportStore(VelnorModelWorkerKind kind,
                                                                   std::optional<fs::path> cachesDirectory)
    : folder_(cachesDirectory.value_or(platform::bundle::cachesDirectory()) / kSupervisorFolderName),
      fileName_(rawValue(kind) + "-previous-exit.plist"),
      logger_(std::string(platform::log::kModelWorkerSubsystem), rawValue(kind) + "-exit-report") {
    prepareSupervisorFolder(folder_.parent_path());
    reportPath_ = folder_ / fileName_;
}

void VelnorModelWorkerExitReportStore::persist(const VelnorModelWorkerExitReport& report) const noexcept {
    try {
        const Bytes bytes = encodeExitReport(report);
        const UniqueFd dir = platform::foundation::openDirectory(folder_.string());
        // The temporary sibling is created 0600 and renamed over the target.
        platform::foundation::atomicReplaceFileAt(dir.get(), fileName_, bytes);
    } catch (...) {
        logger_.error("Could not persist the model-worker exit report");
    }
}

std::optional<VelnorModelWorkerExitReport> VelnorModelWorkerExitReportStore::read() const noexcept {
    try {
        const UniqueFd dir = platform::foundation::openDirectory(folder_.string());
        const Bytes bytes = platform::foundation::readFileAt(dir.get(), fileName_, kMaxReportFileBytes);
        return decodeExitReport(bytes);
    } catch (...) {
        return std::nullopt;
    }
}

void VelnorModelWorkerExitReportStore::acknowledgeHandOver(const UUID& eventID) const noexcept {
    UniqueFd dir;
    try {
        dir = platform::foundation::openDirectory(folder_.string());
        const auto report = decodeExitReport(platform::foundation::readFileAt(dir.get(), fileName_, kMaxReportFileBytes));
        if (report.schemaVersion != 1 || report.eventID != eventID) return;
    } catch (...) {
        return;
    }
    if (::unlinkat(dir.get(), fileName_.c_str(), 0) != 0 && errno != ENOENT)
        logger_.error("Could not consume the previous model-worker exit report");
}

fs::path generationLockPath(VelnorModelWorkerKind kind, const fs::path& applicationSupportDirectory) {
    prepareSupervisorFolder(applicationSupportDirectory);
    return applicationSupportDirectory / kSupervisorFolderName / (rawValue(kind) + "-generation.lock");
}

UniqueFd openGenerationLockFile(VelnorModelWorkerKind kind, const fs::path& applicationSupportDirectory) {
    const UniqueFd dir = prepareSupervisorFolder(applicationSupportDirectory);
    const std::string name = rawValue(kind) + "-generation.lock";
    try {
        UniqueFd fd = platform::foundation::openAt(dir.get(), name, O_RDWR | O_CREAT, 0600);
        // Only a regular file of ours may stand in for the lock.
        platform::foundation::tightenPrivateMode(fd.get());
        return fd;
    } catch (const platform::foundation::PlatformError& e) {
        throw VelnorModelWorkerTransportError::systemCall("open", static_cast<int32_t>(e.code()));
    }
}

}  // namespace velnor
