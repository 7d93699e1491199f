#pragma once

#include <cstdint>

namespace platform::xpc {

// A service holds at least one open transaction while it has work the system
// must not cut short; a service process whose launcher is gone ends only
// once it has no open connection and no open transaction. Process-wide,
// callable from any thread. An end without a matching begin is ignored.
void transactionBegin();
void transactionEnd();
std::int64_t openTransactionCount();

}  // namespace platform::xpc
