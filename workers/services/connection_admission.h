#pragma once

// Which of a service process's connections may drive its worker generation:
// the first one that performs a handshake owns it for the life of the
// process; once the owner's connection is gone nobody is admitted any more,
// the former owner included, until a fresh service process starts.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::UUID;

class VelnorModelWorkerConnectionAdmission {
public:
    // One accepted connection's entry. Lock order: this entry's lock, then
    // the admission's; nothing else is held inside them.
    class Connection {
    public:
        explicit Connection(std::shared_ptr<VelnorModelWorkerConnectionAdmission> admission, UUID id = UUID::random());

        const UUID& id() const noexcept { return id_; }

        // For the connection's invalidation handler. True exactly once, when
        // this connection owned the admission and has just made it retiring:
        // the caller then ends the worker generation.
        bool invalidate();

        // The admission check before a request is relayed: refused once this
        // connection is invalidated; otherwise a handshake claims ownership
        // and any other request must come from the owner.
        bool admitHandshake() { return admit(true); }
        bool admitRequest() { return admit(false); }

    private:
        bool admit(bool claim);

        const std::shared_ptr<VelnorModelWorkerConnectionAdmission> admission_;
        const UUID id_;
        std::mutex lock_;
        bool invalidated_ = false;
    };

    // The three operations below neither take nor check the lock: the caller
    // holds lock() around each call.
    std::mutex& lock() noexcept { return lock_; }

    bool claimOwnership(const UUID& connection);
    bool isOwner(const UUID& connection) const;
    bool retireOwner(const UUID& connection);

private:
    std::mutex lock_;
    std::optional<UUID> owner_;  // set once, never cleared
    bool retiring_ = false;      // set once, only while owned
};

}  // namespace velnor
