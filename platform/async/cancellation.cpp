#include "platform/async/cancellation.h"

namespace platform::async {

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> handler) const {
    if (!token_.stop_possible()) return {};
    return CancellationRegistration(
        std::make_unique<CancellationRegistration::Callback>(token_, std::move(handler)));
}

}  // namespace platform::async
