#include "capture/system_audio/capture_lease.h"

#include "platform/async/continuation.h"

namespace velnor::capture {

using platform::async::CancellationToken;
using platform::foundation::UUID;

struct ScreenCaptureKitCaptureLease::Waiter {
    UUID owner;
    UUID request;
    platform::async::Continuation<> continuation;
};

std::shared_ptr<ScreenCaptureKitCaptureLease> ScreenCaptureKitCaptureLease::shared() {
    static auto lease = std::make_shared<ScreenCaptureKitCaptureLease>();
    return lease;
}

ScreenCaptureKitCaptureLease::ScreenCaptureKitCaptureLease() = default;
ScreenCaptureKitCaptureLease::~ScreenCaptureKitCaptureLease() = default;

QCoro::Task<void> ScreenCaptureKitCaptureLease::acquire(UUID owner, CancellationToken token) {
    auto request = UUID::random();
    auto inner = acquire(owner, request, token);
    co_await inner;
}

QCoro::Task<void> ScreenCaptureKitCaptureLease::acquire(UUID owner, UUID request, CancellationToken token) {
    platform::async::Promise<> granted;
    {
        std::lock_guard lk(mutex_);
        if (activeOwner_ == owner) {
            activeRequest_ = request;
            co_return;
        }
        if (!activeOwner_) {
            activeOwner_ = owner;
            activeRequest_ = request;
            co_return;
        }
        // Appended before the cancellation handler can run, so a handler
        // that runs at once still finds the entry.
        waiters_.push_back(std::make_shared<Waiter>(Waiter{owner, request, granted.continuation()}));
    }
    // The handler withdraws this request only; a request that was granted
    // meanwhile is left to its caller, who sees the cancellation.
    auto registration = token.onCancel([this, owner, request] { withdraw(owner, request, std::nullopt); });
    co_await granted;
    registration.remove();
}

void ScreenCaptureKitCaptureLease::release(const UUID& owner) {
    std::vector<std::shared_ptr<Waiter>> resume;
    {
        std::lock_guard lk(mutex_);
        if (activeOwner_ != owner) return;
        grantNextWaiter(lk, resume);
    }
    for (auto& w : resume) w->continuation.resume();
}

void ScreenCaptureKitCaptureLease::cancelWaiting(const UUID& owner, const UUID& request) {
    withdraw(owner, std::nullopt, request);
}

void ScreenCaptureKitCaptureLease::withdraw(const UUID& owner, std::optional<UUID> request,
                                            std::optional<UUID> handOnRequest) {
    std::vector<std::shared_ptr<Waiter>> resume;
    {
        std::lock_guard lk(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if ((*it)->owner == owner && (!request || (*it)->request == *request)) {
                resume.push_back(*it);
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
        if (handOnRequest && activeOwner_ == owner && activeRequest_ == *handOnRequest) grantNextWaiter(lk, resume);
    }
    for (auto& w : resume) w->continuation.resume();
}

void ScreenCaptureKitCaptureLease::grantNextWaiter(const std::lock_guard<std::mutex>&,
                                                   std::vector<std::shared_ptr<Waiter>>& resume) {
    if (waiters_.empty()) {
        activeOwner_.reset();
        activeRequest_.reset();
        return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    activeOwner_ = next->owner;
    activeRequest_ = next->request;
    resume.push_back(next);
}

std::optional<UUID> ScreenCaptureKitCaptureLease::activeOwner() const {
    std::lock_guard lk(mutex_);
    return activeOwner_;
}

std::vector<UUID> ScreenCaptureKitCaptureLease::waitingOwners() const {
    std::lock_guard lk(mutex_);
    std::vector<UUID> v;
    for (auto& w : waiters_) v.push_back(w->owner);
    return v;
}

}  // namespace velnor::capture
