#include "generation/client/connection_monitor.h"

#include "platform/net/path_monitor.h"

namespace velnor {

GenerationConnectionMonitor::GenerationConnectionMonitor(bool startsMonitoring) {
    if (!startsMonitoring) return;
    monitor_ = std::make_unique<platform::net::PathMonitor>();
    std::weak_ptr<bool> alive = alive_;
    monitor_->start([this, alive](bool satisfied) {
        if (alive.lock()) apply(satisfied);
    });
}

GenerationConnectionMonitor::~GenerationConnectionMonitor() {
    alive_.reset();
    if (monitor_) monitor_->cancel();
}

void GenerationConnectionMonitor::apply(bool satisfied) {
    if (!satisfied) {
        connected_ = false;
        return;
    }
    const bool recovered = !connected_;
    connected_ = true;
    if (recovered) {
        ++recoveryGeneration_;
        if (observer_) observer_(recoveryGeneration_);
    }
}

}  // namespace velnor
