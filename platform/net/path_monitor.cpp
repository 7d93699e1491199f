#include "platform/net/path_monitor.h"

#include <QNetworkInformation>
#include <QObject>

namespace platform::net {

struct PathMonitor::State {
    std::unique_ptr<QObject> context;  // owns the connection; destroying it disconnects
};

PathMonitor::PathMonitor() : state_(std::make_unique<State>()) {}
PathMonitor::~PathMonitor() = default;

bool PathMonitor::start(Handler handler) {
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return false;
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info) return false;
    state_->context = std::make_unique<QObject>();
    auto deliver = [handler](QNetworkInformation::Reachability r) {
        handler(r == QNetworkInformation::Reachability::Online);
    };
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, state_->context.get(), deliver);
    QMetaObject::invokeMethod(
        state_->context.get(), [info, deliver] { deliver(info->reachability()); }, Qt::QueuedConnection);
    return true;
}

void PathMonitor::cancel() { state_->context.reset(); }

}  // namespace platform::net
