#include "platform/async/pool.h"

#include <QFutureWatcher>
#include <QObject>
#include <QThread>

#include <cassert>
#include <mutex>
#include <vector>

namespace platform::async::detail {

namespace {

// Frames whose owner went away while they waited. They are never resumed and
// never destroyed (their destructors may touch the owner); they are listed
// here so they stay reachable instead of turning up as leaks.
void keepForGood(std::coroutine_handle<> frame) {
    static std::mutex mu;
    static auto* kept = new std::vector<std::coroutine_handle<>>;
    std::lock_guard lk(mu);
    kept->push_back(frame);
}

// A child of the owner, so it goes with it: the watcher's signal then reaches
// no one, and the awaiting frame is kept for good.
class OwnedResumer : public QObject {
public:
    OwnedResumer(QObject* owner, const QFuture<void>& future, std::coroutine_handle<> awaiting)
        : QObject(owner), awaiting_(awaiting) {
        connect(&watcher_, &QFutureWatcherBase::finished, this, [this] {
            // Off the owner first: the resumed coroutine may destroy the owner,
            // and this object must outlive the slot it is running.
            setParent(nullptr);
            deleteLater();
            std::exchange(awaiting_, {}).resume();
        });
        watcher_.setFuture(future);
    }
    ~OwnedResumer() override {
        if (awaiting_) keepForGood(awaiting_);
    }

private:
    QFutureWatcher<void> watcher_;
    std::coroutine_handle<> awaiting_;
};

}  // namespace

void OwnedFutureAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
    assert(owner_ && owner_->thread() == QThread::currentThread() && "the owner lives on the awaiting thread");
    new OwnedResumer(owner_, future_, awaiting);
}

}  // namespace platform::async::detail
