#include "workers/child/reply_path.h"

namespace velnor {

VelnorModelWorkerReplyPath::VelnorModelWorkerReplyPath(std::shared_ptr<VelnorModelWorkerResourceMonitor> resources)
    : resources_(resources ? std::move(resources) : std::make_shared<VelnorModelWorkerResourceMonitor>()) {}

}  // namespace velnor
