#pragma once

// The reply path of a child program's service object. It owns the service
// object's resource monitor (`resources`), created with it, so sampling runs
// before the first request arrives. Every reply record the child sends is
// encoded here: the resource window is closed just before the encoding and
// the reply carries the window's report as `resourceUsage`.

#include <memory>
#include <optional>
#include <type_traits>

#include "platform/coding/plist.h"
#include "workers/child/resource_monitor.h"
#include "workers/supervisor/frame_protocol.h"

namespace velnor {

// A reply record that reports the child's resource use.
template <class Reply>
concept VelnorModelWorkerResourceReporting =
    std::is_same_v<decltype(Reply::resourceUsage), std::optional<VelnorModelWorkerResourceUsage>>;

class VelnorModelWorkerReplyPath {
public:
    // Starts a resource monitor of its own unless one is given.
    explicit VelnorModelWorkerReplyPath(std::shared_ptr<VelnorModelWorkerResourceMonitor> resources = nullptr);

    VelnorModelWorkerResourceMonitor& resources() const noexcept { return *resources_; }

    // The reply as a binary property list, carrying the window since the
    // previous reply. Throws the encoder's error (the window is closed anyway).
    template <VelnorModelWorkerResourceReporting Reply>
    Bytes encode(Reply reply) const {
        reply.resourceUsage = resources_->takeUsage();
        return platform::coding::plist::encodeBinary(reply);
    }

private:
    std::shared_ptr<VelnorModelWorkerResourceMonitor> resources_;
};

}  // namespace velnor
