#pragma once

// Why a worker generation ended, kept in one file per worker kind until the
// next service process of that kind hands it to the application, and the
// per-kind generation lock that keeps two generations of a kind apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/files.h"
#include "platform/foundation/uuid.h"
#include "platform/log/log.h"
#include "workers/supervisor/frame_protocol.h"

namespace velnor {

using platform::foundation::Date;

enum class VelnorModelWorkerExitReason {
    requestedRetirement,
    connectionInvalidated,
    requestTimeout,
    childExited,
    protocolViolation,
    launchFailed,
    leaseUnavailable,
};

enum class VelnorModelWorkerTerminationKind { exited, signalled, unknown, notStarted };

std::string rawValue(VelnorModelWorkerExitReason reason);
std::optional<VelnorModelWorkerExitReason> exitReasonFromRaw(std::string_view raw);
std::string rawValue(VelnorModelWorkerTerminationKind kind);
std::optional<VelnorModelWorkerTerminationKind> terminationKindFromRaw(std::string_view raw);

struct VelnorModelWorkerExitReport {
    uint32_t schemaVersion = 1;
    UUID eventID;
    Date occurredAt;
    VelnorModelWorkerKind workerKind = VelnorModelWorkerKind::parakeet;
    std::optional<VelnorModelWorkerOperation> operation;
    VelnorModelWorkerExitReason reason = VelnorModelWorkerExitReason::childExited;
    bool killSignalSent = false;
    bool reapConfirmed = false;
    VelnorModelWorkerTerminationKind terminationKind = VelnorModelWorkerTerminationKind::unknown;
    std::optional<int32_t> terminationStatus;
    std::optional<UUID> workerGenerationID;

    bool operator==(const VelnorModelWorkerExitReport&) const = default;

    static constexpr auto fields() {
        using R = VelnorModelWorkerExitReport;
        using platform::foundation::field;
        return std::make_tuple(field("schemaVersion", &R::schemaVersion), field("eventID", &R::eventID),
                               field("occurredAt", &R::occurredAt), field("workerKind", &R::workerKind),
                               field("operation", &R::operation), field("reason", &R::reason),
                               field("killSignalSent", &R::killSignalSent), field("reapConfirmed", &R::reapConfirmed),
                               field("terminationKind", &R::terminationKind),
                               field("terminationStatus", &R::terminationStatus),
                               field("workerGenerationID", &R::workerGenerationID));
    }
};

Bytes encodeExitReport(const VelnorModelWorkerExitReport& report);
// Throws the coder's error.
VelnorModelWorkerExitReport decodeExitReport(std::span<const uint8_t> bytes);

inline constexpr std::string_view kSupervisorFolderName = "VelnorModelWorkerSupervisor";

// <base>/VelnorModelWorkerSupervisor created (with missing parents) and set
// to 0700 even when it existed wider; returns it open. An empty base is
// helperUnavailable; file-system failures are thrown unchanged.
platform::foundation::UniqueFd prepareSupervisorFolder(const std::filesystem::path& base);

// The exit report of one worker kind: "<kind>-previous-exit.plist" in the
// supervisor folder of the caches folder, 0600.
class VelnorModelWorkerExitReportStore {
public:
    // Prepares the folder; throws when that fails. cachesDirectory defaults
    // to the application's caches folder.
    explicit VelnorModelWorkerExitReportStore(VelnorModelWorkerKind kind,
                                              std::optional<std::filesystem::path> cachesDirectory = std::nullopt);

    const std::filesystem::path& reportPath() const noexcept { return reportPath_; }

    // Replaces the stored report atomically; a failure is logged, never thrown.
    void persist(const VelnorModelWorkerExitReport& report) const noexcept;

    // The stored report, or none when the file is missing, unreadable or does
    // not decode. Reading never removes it: a service attaches it to a reply
    // and acknowledges the hand-over once that reply was delivered.
    std::optional<VelnorModelWorkerExitReport> read() const noexcept;

    // Removes the file if it still holds the report with this event (schema
    // version 1); a report written meanwhile by a newer generation stays.
    // Call it only after the reply carrying the report reached the client,
    // so a reply lost on the way leaves the report for the next handshake.
    void acknowledgeHandOver(const UUID& eventID) const noexcept;

private:
    std::filesystem::path folder_;
    std::filesystem::path reportPath_;
    std::string fileName_;
    platform::log::Logger logger_;
};

// "<kind>-generation.lock" in the supervisor folder of the application
// support folder (prepared again on every call).
std::filesystem::path generationLockPath(VelnorModelWorkerKind kind,
                                         const std::filesystem::path& applicationSupportDirectory);

// Opens (creating 0600) the lock file read-write, close-on-exec, never
// through a symbolic link. Failures are systemCall("open", errno).
platform::foundation::UniqueFd openGenerationLockFile(VelnorModelWorkerKind kind,
                                                      const std::filesystem::path& applicationSupportDirectory);

}  // namespace velnor

namespace platform::foundation {
template <>
struct RawEnum<velnor::VelnorModelWorkerExitReason> {
    using Raw = std::string;
    static Raw toRaw(velnor::VelnorModelWorkerExitReason v) { return velnor::rawValue(v); }
    static std::optional<velnor::VelnorModelWorkerExitReason> fromRaw(const Raw& r) {
        return velnor::exitReasonFromRaw(r);
    }
};
template <>
struct RawEnum<velnor::VelnorModelWorkerTerminationKind> {
    using Raw = std::string;
    static Raw toRaw(velnor::VelnorModelWorkerTerminationKind v) { return velnor::rawValue(v); }
    static std::optional<velnor::VelnorModelWorkerTerminationKind> fromRaw(const Raw& r) {
        return velnor::terminationKindFromRaw(r);
    }
};
}  // namespace platform::foundation
