#pragma once

#include <functional>

namespace platform::xpc::detail {

// Listeners are told when the last open transaction ends.
int addTransactionsEndedObserver(std::function<void()> observer);
void removeTransactionsEndedObserver(int token);

}  // namespace platform::xpc::detail
