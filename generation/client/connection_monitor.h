#pragma once

// Tells the interface that the network came back: recoveryGeneration rises
// each time the path becomes usable while it was counted as unusable (also
// on the first usable update). Changes apply on the monitor's own (main)
// thread.

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::net {
class PathMonitor;
}

namespace velnor {

class GenerationConnectionMonitor {
public:
    // Starts monitoring with the platform's path monitor when asked; no backend: nothing changes.
    explicit GenerationConnectionMonitor(bool startsMonitoring);
    ~GenerationConnectionMonitor();

    uint64_t recoveryGeneration() const noexcept { return recoveryGeneration_; }
    bool connected() const noexcept { return connected_; }
    // Called after each change of recoveryGeneration.
    void onRecovery(std::function<void(uint64_t)> observer) { observer_ = std::move(observer); }

    // One path update (the path monitor's handler, and tests).
    void apply(bool satisfied);

private:
    uint64_t recoveryGeneration_ = 0;
    bool connected_ = false;
    std::function<void(uint64_t)> observer_;
    std::unique_ptr<platform::net::PathMonitor> monitor_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velnor
