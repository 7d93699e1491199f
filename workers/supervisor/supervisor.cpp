#include "workers/supervisor/supervisor.h"

#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include <cstring>
#include <cmath>
#include <future>
#include <thread>
#include <utility>

#include "platform/bundle/directories.h"
#include "platform/bundle/install.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/foundation/files.h"
#include "workers/supervisor/payload_coding.h"
#include "workers/supervisor/transport_error.h"

extern char** environ;

namespace velnor {

namespace fs = std::filesystem;
using platform::foundation::Clock;
using platform::foundation::UniqueFd;
using TransportError = VelnorModelWorkerTransportError;
using Supervisor = VelnorDisposableModelWorkerSupervisor;

namespace {

constexpr double kHelloTimeoutSeconds = 10.0;
constexpr double kGenerationLockWaitSeconds = 2.0;
constexpr auto kGenerationLockRetryInterval = std::chrono::milliseconds(20);
constexpr auto kConfirmedRetirementExitDelay = std::chrono::seconds(2);
// Duplicates live high up, away from the numbers handed to the child.
constexpr int kFirstPrivateDescriptor = 100;

Clock::Duration seconds(double s) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

UniqueFd duplicateHigh(int fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateDescriptor);
    if (dup < 0) throw TransportError::systemCall("fcntl", errno);
    return UniqueFd(dup);
}

}  // namespace

struct Supervisor::ChildHandle {
    pid_t processIdentifier = -1;
    UniqueFd commandSocket;
    UniqueFd livenessWrite;
    UniqueFd leaseDescriptor;
    std::optional<Identity> identity;
    uint64_t sequenceNumber = 0;
};

struct Supervisor::DeadlineFence {
    enum class State { active, fired, completed };
    std::mutex lock;
    State state = State::active;
};

struct Supervisor::ExitCompletion {
    std::mutex lock;
    std::function<void()> action;

    void run() {
        std::function<void()> taken;
        {
            std::lock_guard g(lock);
            taken = std::move(action);
            action = nullptr;
        }
        if (taken) taken();
    }
};

double Supervisor::testRunTimeFactor() {
    const char* testRun = std::getenv("VELNOR_TEST_RUN");
    const char* factor = std::getenv("VELNOR_TEST_TIME_FACTOR");
    if (!testRun || std::string_view(testRun) != "1" || !factor) return 1;
    char* end = nullptr;
    const double value = std::strtod(factor, &end);
    return end != factor && *end == '\0' && value >= 1 && value <= 100 ? value : 1;
}

Supervisor::VelnorDisposableModelWorkerSupervisor(VelnorModelWorkerKind kind, std::string_view helperExecutableName,
                                                  ExitHandler exitHandler)
    : VelnorDisposableModelWorkerSupervisor(kind,
                                            Options{[&] {
                                                        auto path = platform::bundle::helperPath(helperExecutableName);
                                                        if (!path) throw TransportError::helperUnavailable();
                                                        return path->lexically_normal();
                                                    }(),
                                                    nullptr, nullptr, std::nullopt, std::nullopt, testRunTimeFactor()},
                                            std::move(exitHandler)) {}

Supervisor::VelnorDisposableModelWorkerSupervisor(VelnorModelWorkerKind kind, Options options, ExitHandler exitHandler)
    : kind_(kind),
      helper_(std::move(options.helperExecutable)),
      nonce_(UUID::random()),
      clock_(options.clock ? std::move(options.clock) : platform::foundation::SystemClock::shared()),
      sleeper_(options.sleeper ? std::move(options.sleeper)
                               : Sleeper([](Clock::Duration d) { std::this_thread::sleep_for(d); })),
      timeFactor_(options.timeFactor >= 1 && std::isfinite(options.timeFactor) ? options.timeFactor : 1),
      applicationSupport_(options.applicationSupportDirectory.value_or(platform::bundle::applicationSupportDirectory())),
      exitHandler_(std::move(exitHandler)),
      reportStore_(kind, options.cachesDirectory),
      logger_(std::string(platform::log::kModelWorkerSubsystem), rawValue(kind) + "-supervisor") {
    ioQueue_ = std::make_unique<platform::dispatch::DispatchQueue>("tarnwick.Velnor." + rawValue(kind) + "-supervisor-io",
                                                                   clock_);
    deadlineQueue_ = std::make_unique<platform::dispatch::DispatchQueue>(
        "tarnwick.Velnor." + rawValue(kind) + "-supervisor-deadline", clock_);
    // Reaping needs the child's status; an ignored SIGCHLD would throw it away.
    ::signal(SIGCHLD, SIG_DFL);
}

Supervisor::~VelnorDisposableModelWorkerSupervisor() {
    {
        std::lock_guard g(lifecycleLock_);
        if (activeChildProcessIdentifier_) ::kill(*activeChildProcessIdentifier_, SIGKILL);
    }
    ioQueue_->async([this] {
        if (!child_) return;
        ::kill(child_->processIdentifier, SIGKILL);
        int status = 0;
        while (::waitpid(child_->processIdentifier, &status, 0) < 0 && errno == EINTR) {
        }
        child_.reset();
    });
    ioQueue_.reset();
    deadlineQueue_.reset();
}

void Supervisor::throwIfExitRequested() {
    std::lock_guard g(lifecycleLock_);
    if (requestedExitReason_) throw SupervisorFailure(SupervisorFailure::Kind::retirementRequested);
}

void Supervisor::request(VelnorModelWorkerOperation operation, Bytes primaryPayload,
                         std::optional<Bytes> secondaryPayload, double timeoutSeconds, Completion completion) {
    if (!(timeoutSeconds > 0) || !std::isfinite(timeoutSeconds)) {
        completion(std::make_exception_ptr(TransportError::invalidProtocol()));
        return;
    }
    const auto deadline = VelnorModelWorkerDeadline::after(*clock_, timeoutSeconds * timeFactor_);
    // The payloads move on into the frame: a request of tens of megabytes
    // is not copied on its way to the child.
    ioQueue_->async([this, operation, primary = std::move(primaryPayload), secondary = std::move(secondaryPayload),
                     deadline, completion = std::move(completion)]() mutable {
        relayRequest(operation, std::move(primary), std::move(secondary), deadline, completion);
    });
}

Supervisor::Response Supervisor::requestAndWait(VelnorModelWorkerOperation operation, Bytes primaryPayload,
                                                std::optional<Bytes> secondaryPayload, double timeoutSeconds) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    request(operation, std::move(primaryPayload), std::move(secondaryPayload), timeoutSeconds,
            [promise](Result r) { promise->set_value(std::move(r)); });
    Result r = future.get();
    if (auto* e = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*e);
    return std::move(std::get<Response>(r));
}

void Supervisor::relayRequest(VelnorModelWorkerOperation operation, Bytes primary,
                              std::optional<Bytes> secondary, VelnorModelWorkerDeadline deadline,
                              const Completion& completion) {
    Result result;
    try {
        // One generation per supervisor: once it has ended nothing starts again.
        if (terminationCommitted_) throw SupervisorFailure(SupervisorFailure::Kind::retirementRequested);
        throwIfExitRequested();
        ChildHandle& child = ensureChild(deadline);
        VelnorModelWorkerResponseFrame frame = exchange(operation, std::move(primary), std::move(secondary), deadline, child);
        result = Response{std::move(frame.payload), Identity{frame.childGenerationID, frame.childProcessIdentifier}};
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        endGeneration(exitReason(error), operation, kSupervisorExitFailure);
        result = error;
    }
    completion(std::move(result));
}

Supervisor::ChildHandle& Supervisor::ensureChild(VelnorModelWorkerDeadline deadline) {
    if (deadline.hasPassed(*clock_)) throw TransportError::deadlineExceeded();
    if (child_) return *child_;
    child_ = spawnChild(deadline);
    {
        std::lock_guard g(lifecycleLock_);
        activeChildProcessIdentifier_ = child_->processIdentifier;
    }
    throwIfExitRequested();
    const auto helloDeadline =
        VelnorModelWorkerDeadline::earlier(VelnorModelWorkerDeadline::after(*clock_, kHelloTimeoutSeconds * timeFactor_), deadline);
    const auto hello = exchange(VelnorModelWorkerOperation::hello, {}, std::nullopt, helloDeadline, *child_);
    child_->identity = Identity{hello.childGenerationID, hello.childProcessIdentifier};
    logger_.notice("Started disposable model child generation={} pid={}",
                   platform::log::pub(hello.childGenerationID.uuidString()), hello.childProcessIdentifier);
    return *child_;
}

std::unique_ptr<Supervisor::ChildHandle> Supervisor::spawnChild(VelnorModelWorkerDeadline deadline) {
    // Every descriptor is owned by a UniqueFd, so any failure closes them all.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw TransportError::systemCall("socketpair", errno);
    UniqueFd parentEnd(pair[0]), childEnd(pair[1]);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw TransportError::systemCall("pipe", errno);
    UniqueFd lifelineRead(pipeEnds[0]), lifelineWrite(pipeEnds[1]);

    UniqueFd lease = openGenerationLockFile(kind_, applicationSupport_);
    acquireGenerationLock(lease.get(), deadline);
    throwIfExitRequested();

    UniqueFd commandSocket = duplicateHigh(parentEnd.get());
    UniqueFd childSocket = duplicateHigh(childEnd.get());
    UniqueFd childLifeline = duplicateHigh(lifelineRead.get());
    UniqueFd livenessWrite = duplicateHigh(lifelineWrite.get());
    UniqueFd leaseDescriptor = duplicateHigh(lease.get());
    parentEnd.reset();
    childEnd.reset();
    lifelineRead.reset();
    lifelineWrite.reset();
    lease.reset();
    // Linux has no per-socket SIGPIPE switch; frames are sent with MSG_NOSIGNAL.

    const pid_t pid = launchChild(childSocket.get(), commandSocket.get(), childLifeline.get(), livenessWrite.get(),
                                  leaseDescriptor.get());
    childSocket.reset();
    childLifeline.reset();

    auto handle = std::make_unique<ChildHandle>();
    handle->processIdentifier = pid;
    handle->commandSocket = std::move(commandSocket);
    handle->livenessWrite = std::move(livenessWrite);
    handle->leaseDescriptor = std::move(leaseDescriptor);
    return handle;
}

pid_t Supervisor::launchChild(int childSocket, int parentSocket, int lifelineRead, int lifelineWrite,
                              int leaseDescriptor) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
        throw TransportError::systemCall("posix_spawn_init", rc);
    if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw TransportError::systemCall("posix_spawn_init", rc);
    }
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* s;
        ~Cleanup() {
            ::posix_spawn_file_actions_destroy(a);
            ::posix_spawnattr_destroy(s);
        }
    } cleanup{&actions, &attributes};

    // The child starts with 10, 11 and 12 only: no standard descriptors and
    // nothing else the service process happens to hold.
    int rc = ::posix_spawn_file_actions_adddup2(&actions, childSocket, 10);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, lifelineRead, 11);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, leaseDescriptor, 12);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclose(&actions, parentSocket);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclose(&actions, lifelineWrite);
    for (int fd = 0; fd <= 9 && rc == 0; ++fd) rc = ::posix_spawn_file_actions_addclose(&actions, fd);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 13);
    if (rc != 0) throw TransportError::systemCall("posix_spawn_file_actions", rc);

    // The I/O thread's signal mask must not leak into the child.
    sigset_t empty;
    sigemptyset(&empty);
    rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &empty);
    if (rc != 0) throw TransportError::systemCall("posix_spawnattr_setflags", rc);

    const std::string path = helper_.string();
    std::string argument = kDisposableModelWorkerArgument;
    char* argv[] = {const_cast<char*>(path.c_str()), argument.data(), nullptr};
    // The service's environment, with OpenMP workers that wait passively
    // (libgomp reads this only at start-up): an idle worker of a model
    // prediction must not spin on a core.
    // A transcription child receives whole windows of audio (tens of
    // megabytes): its allocator asks for transparent huge pages, so that a
    // fresh request buffer costs a few page faults instead of thousands. The
    // diarization child takes small appends under a memory ceiling and
    // keeps the default.
    std::vector<char*> environment;
    static char passiveWait[] = "OMP_WAIT_POLICY=PASSIVE";
    const bool hugePages = kind_ == VelnorModelWorkerKind::parakeet;
    std::string tunables = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "OMP_WAIT_POLICY=", 16) == 0) continue;
        if (hugePages && std::strncmp(*entry, "GLIBC_TUNABLES=", 15) == 0) {
            tunables = std::strstr(*entry, "glibc.malloc.hugetlb") ? std::string(*entry)
                                                                    : std::string(*entry) + ":glibc.malloc.hugetlb=1";
            continue;
        }
        environment.push_back(*entry);
    }
    environment.push_back(passiveWait);
    if (hugePages) environment.push_back(tunables.data());
    environment.push_back(nullptr);
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environment.data());
    if (rc != 0) throw TransportError::childLaunchFailed(rc);
    return pid;
}

void Supervisor::acquireGenerationLock(int descriptor, VelnorModelWorkerDeadline deadline) {
    const auto lockDeadline = VelnorModelWorkerDeadline::earlier(
        VelnorModelWorkerDeadline::after(*clock_, kGenerationLockWaitSeconds), deadline);
    for (;;) {
        throwIfExitRequested();
        if (deadline.hasPassed(*clock_)) throw TransportError::deadlineExceeded();
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK && !lockDeadline.hasPassed(*clock_)) {
            sleeper_(kGenerationLockRetryInterval);
            continue;
        }
        throw TransportError::leaseUnavailable(err);
    }
}

VelnorModelWorkerResponseFrame Supervisor::exchange(VelnorModelWorkerOperation operation, Bytes primary,
                                                    std::optional<Bytes> secondary,
                                                    VelnorModelWorkerDeadline deadline, ChildHandle& child) {
    const double remaining = deadline.remainingSeconds(*clock_);
    if (remaining <= 0) throw TransportError::deadlineExceeded();

    const uint64_t sequenceNumber = ++child.sequenceNumber;
    VelnorModelWorkerRequestFrame request;
    request.protocolVersion = kModelWorkerFrameProtocolVersion;
    request.supervisorNonce = nonce_;
    request.sequenceNumber = sequenceNumber;
    request.workerKind = kind_;
    request.operation = operation;
    request.secondaryPayload = std::move(secondary);
    // The primary payload moves into the encoded frame instead of being copied.
    const Bytes encoded = encodeMovingData(request, "primaryPayload", std::move(primary));

    auto fence = std::make_shared<DeadlineFence>();
    const pid_t pid = child.processIdentifier;
    // The timer is the only way out of a blocked read or write: it kills the child.
    platform::dispatch::DispatchTimer timer(
        *deadlineQueue_,
        [this, weakFence = std::weak_ptr<DeadlineFence>(fence), pid] {
            auto f = weakFence.lock();
            if (!f) return;
            {
                std::lock_guard g(f->lock);
                if (f->state != DeadlineFence::State::active) return;
                f->state = DeadlineFence::State::fired;
            }
            std::lock_guard g(lifecycleLock_);
            if (activeChildProcessIdentifier_ && *activeChildProcessIdentifier_ == pid) ::kill(pid, SIGKILL);
        },
        platform::dispatch::DispatchTimer::Clock::boottime);
    timer.schedule(seconds(remaining));

    try {
        writeFrame(child.commandSocket.get(), encoded);
        VelnorModelWorkerResponseFrame response = readResponseFrame(child.commandSocket.get());
        if (deadline.hasPassed(*clock_)) throw TransportError::deadlineExceeded();
        {
            std::lock_guard g(fence->lock);
            if (fence->state == DeadlineFence::State::fired)
                throw SupervisorFailure(SupervisorFailure::Kind::requestTimedOut);
            fence->state = DeadlineFence::State::completed;
        }
        if (response.protocolVersion != kModelWorkerFrameProtocolVersion || response.supervisorNonce != nonce_ ||
            response.sequenceNumber != sequenceNumber || response.workerKind != kind_ ||
            response.operation != operation || response.childProcessIdentifier != pid)
            throw TransportError::invalidProtocol();
        if (child.identity && (response.childGenerationID != child.identity->generationID ||
                               response.childProcessIdentifier != child.identity->processIdentifier))
            throw TransportError::invalidChildIdentity();
        timer.cancel();
        return response;
    } catch (...) {
        bool fired;
        {
            std::lock_guard g(fence->lock);
            if (fence->state == DeadlineFence::State::active) fence->state = DeadlineFence::State::completed;
            fired = fence->state == DeadlineFence::State::fired;
        }
        timer.cancel();
        if (fired) throw SupervisorFailure(SupervisorFailure::Kind::requestTimedOut);
        throw;
    }
}

VelnorModelWorkerExitReason Supervisor::exitReason(const std::exception_ptr& error) {
    {
        std::lock_guard g(lifecycleLock_);
        if (requestedExitReason_) return *requestedExitReason_;
    }
    try {
        std::rethrow_exception(error);
    } catch (const TransportError& e) {
        switch (e.kind()) {
        case TransportError::Kind::deadlineExceeded: return VelnorModelWorkerExitReason::requestTimeout;
        case TransportError::Kind::leaseUnavailable: return VelnorModelWorkerExitReason::leaseUnavailable;
        case TransportError::Kind::childLaunchFailed: return VelnorModelWorkerExitReason::launchFailed;
        case TransportError::Kind::invalidProtocol:
        case TransportError::Kind::invalidChildIdentity: return VelnorModelWorkerExitReason::protocolViolation;
        default: break;
        }
    } catch (const SupervisorFailure&) {
        return VelnorModelWorkerExitReason::requestTimeout;
    } catch (...) {
    }
    return child_ ? VelnorModelWorkerExitReason::childExited : VelnorModelWorkerExitReason::launchFailed;
}

void Supervisor::endGeneration(VelnorModelWorkerExitReason reason, std::optional<VelnorModelWorkerOperation> operation,
                               int32_t exitStatus) {
    if (terminationCommitted_) return;
    terminationCommitted_ = true;

    VelnorModelWorkerExitReport report;
    report.schemaVersion = 1;
    report.workerKind = kind_;
    report.operation = operation;
    report.reason = reason;
    if (child_) {
        const pid_t pid = child_->processIdentifier;
        {
            std::lock_guard g(lifecycleLock_);
            if (activeChildProcessIdentifier_ && *activeChildProcessIdentifier_ == pid) {
                activeChildProcessIdentifier_.reset();
                report.killSignalSent = ::kill(pid, SIGKILL) == 0;
            }
        }
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        report.reapConfirmed = waited == pid;
        if (waited != pid || (status & 0x7f) == 0x7f) {
            report.terminationKind = VelnorModelWorkerTerminationKind::unknown;
        } else if ((status & 0x7f) != 0) {
            report.terminationKind = VelnorModelWorkerTerminationKind::signalled;
            report.terminationStatus = status & 0x7f;
        } else {
            report.terminationKind = VelnorModelWorkerTerminationKind::exited;
            report.terminationStatus = (status >> 8) & 0xff;
        }
        if (child_->identity) report.workerGenerationID = child_->identity->generationID;
        logger_.fault("Disposable model child terminated reason={} reaped={}", platform::log::pub(rawValue(reason)),
                      report.reapConfirmed);
    } else {
        report.terminationKind = VelnorModelWorkerTerminationKind::notStarted;
    }
    report.eventID = UUID::random();
    report.occurredAt = clock_->now();
    reportStore_.persist(report);
    // The generation lock goes only now: the next generation of this kind
    // cannot start (and hand over reports) before this report is on disk.
    child_.reset();

    auto completion = std::make_shared<ExitCompletion>();
    completion->action = [this, exitStatus] { exitHandler_(exitStatus); };
    ReportHandler handler;
    {
        std::lock_guard g(lifecycleLock_);
        handler = std::move(retirementReportHandler_);
        retirementReportHandler_ = nullptr;
        if (handler) pendingExitConfirmation_ = completion;
    }
    if (handler) {
        handler(report);
        deadlineQueue_->asyncAfter(deadlineQueue_->now() + kConfirmedRetirementExitDelay,
                                   [completion] { completion->run(); });
    } else {
        completion->run();
    }
}

void Supervisor::requestTermination(VelnorModelWorkerExitReason reason,
                                    std::optional<VelnorModelWorkerOperation> operation,
                                    ReportHandler retirementReportHandler) {
    std::shared_ptr<ExitCompletion> pending;
    {
        std::lock_guard g(lifecycleLock_);
        if (pendingExitConfirmation_) {
            pending = pendingExitConfirmation_;
        } else {
            if (retirementReportHandler && !retirementReportHandler_)
                retirementReportHandler_ = std::move(retirementReportHandler);
            if (!requestedExitReason_) requestedExitReason_ = reason;
            if (activeChildProcessIdentifier_) ::kill(*activeChildProcessIdentifier_, SIGKILL);
        }
    }
    if (pending) {
        pending->run();
        return;
    }
    ioQueue_->async([this, reason, operation] { endGeneration(reason, operation, kSupervisorExitOrderly); });
}

}  // namespace velnor
