#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <initializer_list>
#include <stop_token>
#include <vector>

namespace platform::async {

// Thrown by sleeps and awaited operations that end early because their task
// was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Whether a caught failure is a CancellationError.
bool isCancellation(const std::exception_ptr& error);

// Keeps a cancellation handler registered; destroying it or calling remove()
// unregisters the handler. If the handler is running on another thread at that
// moment, removal waits for it to return (so its captures stay valid).
class [[nodiscard]] CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&&) noexcept = default;
    CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
    ~CancellationRegistration() = default;

    void remove() { callback_.reset(); }
    bool isRegistered() const noexcept { return callback_ != nullptr; }

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancellationRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
    std::unique_ptr<Callback> callback_;
};

// The side of cancellation a task sees. Cheap to copy; all copies share the
// state of the source they came from. A default token is never cancelled.
// Thread-safe.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const noexcept { return token_.stop_requested(); }
    // Throws CancellationError if cancelled.
    void throwIfCancelled() const;

    // Runs handler once when the token is cancelled, on the cancelling thread;
    // runs it right away (on this thread) if the token is already cancelled.
    // Handlers should be short and must not block; post work elsewhere.
    CancellationRegistration onCancel(std::function<void()> handler) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}
    std::stop_token token_;
};

// The side that cancels. Copies share one state; cancelling is idempotent and
// may happen on any thread. Destroying a source does not cancel.
class CancellationSource {
public:
    CancellationSource() = default;

    void cancel() noexcept { source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }
    CancellationToken token() const noexcept { return CancellationToken(source_.get_token()); }

private:
    std::stop_source source_;
};

// A token cancelled as soon as any of the given tokens is. Keeps its
// registrations for as long as it lives, so hold it while the token is used.
class LinkedCancellation {
public:
    explicit LinkedCancellation(std::initializer_list<CancellationToken> tokens);
    LinkedCancellation(const LinkedCancellation&) = delete;
    LinkedCancellation& operator=(const LinkedCancellation&) = delete;

    CancellationToken token() const noexcept { return source_.token(); }

private:
    CancellationSource source_;
    std::vector<CancellationRegistration> registrations_;
};

}  // namespace platform::async
