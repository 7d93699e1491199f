#pragma once

// The part of a model-worker service that owns its disposable child: one
// generation per service process, started when the first request needs it,
// introduced by a hello that binds the supervisor's nonce, fed one framed
// request at a time under a deadline, and ended exactly once: the child is
// killed and reaped, the exit report written, and the process ended through
// the exit handler (0 after a termination the service asked for, 70 after a
// failure).

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/log/log.h"
#include "workers/supervisor/deadline.h"
#include "workers/supervisor/exit_report.h"
#include "workers/supervisor/frame_protocol.h"

namespace velnor {

inline constexpr const char* kDisposableModelWorkerArgument = "--velnor-disposable-model-worker";
inline constexpr int32_t kSupervisorExitOrderly = 0;
inline constexpr int32_t kSupervisorExitFailure = 70;

// Failures of the supervisor itself (not of the transport).
class SupervisorFailure : public std::exception {
public:
    enum class Kind {
        requestTimedOut,      // the deadline timer fired during the exchange
        retirementRequested,  // the generation is ending or has ended; no more work
    };
    explicit SupervisorFailure(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override {
        return kind_ == Kind::requestTimedOut ? "requestTimedOut" : "retirementRequested";
    }

private:
    Kind kind_;
};

class VelnorDisposableModelWorkerSupervisor {
public:
    struct Identity {
        UUID generationID;
        int32_t processIdentifier = 0;
        bool operator==(const Identity&) const = default;
    };

    struct Response {
        Bytes payload;
        Identity identity;
    };

    // Either the response or what the request threw.
    using Result = std::variant<Response, std::exception_ptr>;
    using Completion = std::function<void(Result)>;
    using ExitHandler = std::function<void(int32_t status)>;
    using ReportHandler = std::function<void(const VelnorModelWorkerExitReport&)>;
    using Sleeper = std::function<void(platform::foundation::Clock::Duration)>;

    struct Options {
        std::filesystem::path helperExecutable;
        // Deadlines, timers, the lock polling and the delayed exit read this clock.
        std::shared_ptr<platform::foundation::Clock> clock;
        // Waits between generation-lock attempts; defaults to a real sleep.
        Sleeper sleeper;
        // Default to the application's folders.
        std::optional<std::filesystem::path> applicationSupportDirectory;
        std::optional<std::filesystem::path> cachesDirectory;
        // Multiplies every request and hello timeout; 1 in the product. Test
        // runs on loaded machines raise it (VELNOR_TEST_TIME_FACTOR).
        double timeFactor = 1;
    };

    // VELNOR_TEST_TIME_FACTOR when VELNOR_TEST_RUN is "1" and it is a number
    // from 1 to 100; otherwise 1.
    static double testRunTimeFactor();

    // The helper is found in the install tree's helpers folder. Throws when
    // the report store cannot be prepared or no helper folder exists; the
    // service then ends itself with status 70.
    VelnorDisposableModelWorkerSupervisor(VelnorModelWorkerKind kind, std::string_view helperExecutableName,
                                          ExitHandler exitHandler);
    VelnorDisposableModelWorkerSupervisor(VelnorModelWorkerKind kind, Options options, ExitHandler exitHandler);
    // Kills a child that is still running and waits for the queues; a real
    // service never gets here, as it ends through the exit handler.
    ~VelnorDisposableModelWorkerSupervisor();

    VelnorDisposableModelWorkerSupervisor(const VelnorDisposableModelWorkerSupervisor&) = delete;
    VelnorDisposableModelWorkerSupervisor& operator=(const VelnorDisposableModelWorkerSupervisor&) = delete;

    VelnorModelWorkerKind workerKind() const noexcept { return kind_; }
    const UUID& supervisorNonce() const noexcept { return nonce_; }
    const std::filesystem::path& helperExecutable() const noexcept { return helper_; }
    const VelnorModelWorkerExitReportStore& reportStore() const noexcept { return reportStore_; }

    // Relays one request; completion runs exactly once, on the I/O queue.
    // A timeout that is not positive and finite fails at once (in the calling
    // thread) with invalidProtocol and touches nothing. Requests are served
    // in the order queued; the deadline is fixed here, so queueing counts.
    void request(VelnorModelWorkerOperation operation, Bytes primaryPayload, std::optional<Bytes> secondaryPayload,
                 double timeoutSeconds, Completion completion);
    // The same, waiting for the outcome; rethrows the failure.
    Response requestAndWait(VelnorModelWorkerOperation operation, Bytes primaryPayload,
                            std::optional<Bytes> secondaryPayload, double timeoutSeconds);

    // Ends the generation for the service: the first reason and the first
    // handler count; the child is killed at once and the rest happens on the
    // I/O queue. With a report handler the process ends 2 seconds after the
    // handler got the report, or at the next termination request if sooner.
    void requestTermination(VelnorModelWorkerExitReason reason, std::optional<VelnorModelWorkerOperation> operation,
                            ReportHandler retirementReportHandler = {});

private:
    struct ChildHandle;
    struct DeadlineFence;
    struct ExitCompletion;

    void relayRequest(VelnorModelWorkerOperation operation, Bytes primary, std::optional<Bytes> secondary,
                      VelnorModelWorkerDeadline deadline, const Completion& completion);
    ChildHandle& ensureChild(VelnorModelWorkerDeadline deadline);
    std::unique_ptr<ChildHandle> spawnChild(VelnorModelWorkerDeadline deadline);
    pid_t launchChild(int childSocket, int parentSocket, int lifelineRead, int lifelineWrite, int leaseDescriptor);
    void acquireGenerationLock(int descriptor, VelnorModelWorkerDeadline deadline);
    VelnorModelWorkerResponseFrame exchange(VelnorModelWorkerOperation operation, Bytes primary,
                                            std::optional<Bytes> secondary, VelnorModelWorkerDeadline deadline,
                                            ChildHandle& child);
    VelnorModelWorkerExitReason exitReason(const std::exception_ptr& error);
    void endGeneration(VelnorModelWorkerExitReason reason, std::optional<VelnorModelWorkerOperation> operation,
                       int32_t exitStatus);
    void throwIfExitRequested();

    // Touched only on the I/O queue.
    bool terminationCommitted_ = false;
    std::unique_ptr<ChildHandle> child_;

    const VelnorModelWorkerKind kind_;
    std::filesystem::path helper_;
    const UUID nonce_;
    std::shared_ptr<platform::foundation::Clock> clock_;
    Sleeper sleeper_;
    double timeFactor_;
    std::filesystem::path applicationSupport_;
    ExitHandler exitHandler_;
    VelnorModelWorkerExitReportStore reportStore_;
    platform::log::Logger logger_;

    std::mutex lifecycleLock_;
    std::optional<VelnorModelWorkerExitReason> requestedExitReason_;  // lock
    std::optional<pid_t> activeChildProcessIdentifier_;                // lock
    ReportHandler retirementReportHandler_;                            // lock
    std::shared_ptr<ExitCompletion> pendingExitConfirmation_;         // lock

    // Last, so they are gone before anything their work touches.
    std::unique_ptr<platform::dispatch::DispatchQueue> deadlineQueue_;
    std::unique_ptr<platform::dispatch::DispatchQueue> ioQueue_;
};

}  // namespace velnor
