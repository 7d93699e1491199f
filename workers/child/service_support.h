#pragma once

// What both model-worker children's request services need: one thread per
// request, and the one client connection the first handshake binds.

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/foundation/uuid.h"

namespace velnor {

// Runs each piece of work on a thread of its own. Finished threads are
// joined when the next one starts, so they do not pile up; the rest are
// joined on destruction, so declare it after everything the work uses.
class RequestThreads {
public:
    RequestThreads() = default;
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;
    ~RequestThreads();

    void start(std::function<void()> work);

private:
    struct Task {
        std::thread thread;
        bool done = false;
    };
    std::mutex mu_;
    std::list<Task> tasks_;
};

// The client connection a worker serves: the first handshake binds it, and
// only the same client and binding pass afterwards.
class ClientBinding {
public:
    // True when this binds, or repeats the binding already made.
    bool bind(const platform::foundation::UUID& clientInstanceID,
              const platform::foundation::UUID& connectionBindingID);
    bool isBound(const platform::foundation::UUID& clientInstanceID,
                 const platform::foundation::UUID& connectionBindingID) const;

private:
    mutable std::mutex mu_;
    std::optional<std::pair<platform::foundation::UUID, platform::foundation::UUID>> bound_;
};

}  // namespace velnor
