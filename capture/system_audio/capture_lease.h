#pragma once

// The one system-audio capture lease of the process: a recorder takes it
// before it builds its stream and gives it back after its stream is gone;
// recorders that ask while it is taken wait in arrival order, and the lease
// passes straight from the releasing owner to the oldest waiter.
//
// Owners are per recorder; each acquire is also a request of its own, so a
// late cancellation of an abandoned request of a recorder withdraws only
// that request and never hands on the lease the recorder took again under
// a newer request. Thread-safe; waiters resume on the thread they awaited
// from, after the lease state was updated.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"

namespace velnor::capture {

class ScreenCaptureKitCaptureLease {
public:
    using UUID = platform::foundation::UUID;

    static std::shared_ptr<ScreenCaptureKitCaptureLease> shared();
    ScreenCaptureKitCaptureLease();
    ~ScreenCaptureKitCaptureLease();

    // Returns when owner holds the lease under request, or, without the
    // lease, when the wait was cancelled through token: callers check their
    // token after it returns and give back what they may hold. Never throws.
    QCoro::Task<void> acquire(UUID owner, UUID request, platform::async::CancellationToken token = {});
    QCoro::Task<void> acquire(UUID owner, platform::async::CancellationToken token = {});
    // Passes the lease on when owner holds it; otherwise nothing.
    void release(const UUID& owner);
    // Withdraws every waiting request of owner (each returns without the
    // lease) and passes the lease on when owner holds it under request.
    void cancelWaiting(const UUID& owner, const UUID& request);

    // For tests and diagnostics.
    std::optional<UUID> activeOwner() const;
    std::vector<UUID> waitingOwners() const;

private:
    struct Waiter;
    void grantNextWaiter(const std::lock_guard<std::mutex>&, std::vector<std::shared_ptr<Waiter>>& resume);
    void withdraw(const UUID& owner, std::optional<UUID> request, std::optional<UUID> handOnRequest);

    mutable std::mutex mutex_;
    std::optional<UUID> activeOwner_;
    std::optional<UUID> activeRequest_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velnor::capture
