#include "store/services/capture_start.h"

namespace velnor {

std::shared_ptr<CaptureStartupPriorityGate> CaptureStartupPriorityGate::shared() {
    static const auto gate = std::make_shared<CaptureStartupPriorityGate>();
    return gate;
}

}  // namespace velnor
