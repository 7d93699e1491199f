#include "platform/async/testing.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <stdexcept>

#include "tests/support/test_time.h"
#include <string>

namespace platform::async::test {

void drainEvents(int maxPasses) {
    // Qt offers no public count of pending events; each pass delivers what is
    // queued now, and a resumed coroutine that posts again is met next pass.
    for (int i = 0; i < maxPasses; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

namespace detail {

struct Spinner::Loop {
    QEventLoop loop;
    QTimer cap;
};

Spinner::Spinner() : loop_(std::make_unique<Loop>()) {
    loop_->cap.setSingleShot(true);
    QObject::connect(&loop_->cap, &QTimer::timeout, &loop_->loop, &QEventLoop::quit);
}

Spinner::~Spinner() = default;

void Spinner::finish() {
    finished_ = true;
    loop_->loop.quit();
}

bool Spinner::run(std::chrono::milliseconds cap) {
    if (finished_) return true;
    // The cap is a real-time bound of a test: it stretches with the tests'
    // time factor, as every such bound does.
    loop_->cap.start(velnor::test::scaled(cap));
    loop_->loop.exec();
    loop_->cap.stop();
    return finished_;
}

void failTimedOut(std::chrono::milliseconds cap) {
    throw std::runtime_error("task did not finish within " + std::to_string(velnor::test::scaled(cap).count()) +
                             " ms of real time");
}

}  // namespace detail
}  // namespace platform::async::test
