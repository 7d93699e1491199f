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

LinkedCancellation::LinkedCancellation(std::initializer_list<CancellationToken> tokens) {
    registrations_.reserve(tokens.size());
    for (const auto& token : tokens)
        registrations_.push_back(token.onCancel([source = source_]() mutable { source.cancel(); }));
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace platform::async
