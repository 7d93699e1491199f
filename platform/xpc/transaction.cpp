#include "platform/xpc/transaction.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/xpc/transaction_observer.h"

namespace platform::xpc {

namespace {

struct Transactions {
    std::mutex mutex;
    std::int64_t open = 0;
    int nextToken = 1;
    std::map<int, std::function<void()>> observers;
};

Transactions& transactions() {
    static auto* shared = new Transactions;  // outlives every thread that may end a transaction
    return *shared;
}

}  // namespace

void transactionBegin() {
    auto& t = transactions();
    std::lock_guard lock(t.mutex);
    ++t.open;
}

void transactionEnd() {
    auto& t = transactions();
    std::vector<std::function<void()>> toNotify;
    {
        std::lock_guard lock(t.mutex);
        if (t.open == 0) return;
        if (--t.open > 0) return;
        for (auto& [token, observer] : t.observers) toNotify.push_back(observer);
    }
    for (auto& observer : toNotify) observer();
}

std::int64_t openTransactionCount() {
    auto& t = transactions();
    std::lock_guard lock(t.mutex);
    return t.open;
}

namespace detail {

int addTransactionsEndedObserver(std::function<void()> observer) {
    auto& t = transactions();
    std::lock_guard lock(t.mutex);
    int token = t.nextToken++;
    t.observers.emplace(token, std::move(observer));
    return token;
}

void removeTransactionsEndedObserver(int token) {
    auto& t = transactions();
    std::lock_guard lock(t.mutex);
    t.observers.erase(token);
}

}  // namespace detail
}  // namespace platform::xpc
