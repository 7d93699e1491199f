#include "platform/dispatch/cancellation.h"

namespace platform::dispatch {

CancellationRegistration CancellationToken::onCancel(std::function<void()> fn) const {
    return CancellationRegistration(std::make_unique<CancellationRegistration::Callback>(token_, std::move(fn)));
}

}  // namespace platform::dispatch
