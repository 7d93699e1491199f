#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>

namespace platform::dispatch {

// Thrown by CancellationToken::throwIfCancelled.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("cancelled") {}
};

// Keeps an onCancel handler registered; destroying it removes the handler.
// After removal returns the handler is not running and will not run, unless
// removal happens inside the handler itself.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&&) noexcept = default;
    CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
    void reset() { callback_.reset(); }

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancellationRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
    std::unique_ptr<Callback> callback_;
};

// The observing side, for synchronous code without an event loop. A
// default-constructed token is never cancelled. Thread-safe; copies share state.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const noexcept { return token_.stop_requested(); }
    void throwIfCancelled() const {
        if (isCancelled()) throw CancelledError();
    }
    // Runs fn once when the source is cancelled, on the cancelling thread; at
    // once on this thread if it already is. Keep the registration alive for
    // as long as fn may run.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> fn) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::stop_token t) : token_(std::move(t)) {}
    std::stop_token token_;
};

// The cancelling side. cancel() is idempotent; handlers run once, on the
// first caller's thread, before cancel() returns.
class CancellationSource {
public:
    CancellationSource() = default;

    CancellationToken token() const { return CancellationToken(source_.get_token()); }
    void cancel() noexcept { source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

}  // namespace platform::dispatch
