#include "platform/async/thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>

namespace platform::async {

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

namespace detail {

QObject* currentThreadContext() {
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) return app;
    // Other loop threads get one plain object each, gone when the thread ends.
    thread_local std::unique_ptr<QObject> context;
    if (!context) context = std::make_unique<QObject>();
    return context.get();
}

void resumeOn(QObject* context, std::coroutine_handle<> h) {
    QMetaObject::invokeMethod(context, [h] { h.resume(); }, Qt::QueuedConnection);
}

}  // namespace detail
}  // namespace platform::async
