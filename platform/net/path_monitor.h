#pragma once

// Network path updates (usable or not) from QNetworkInformation. Where no
// backend loads, the monitor reports nothing.

#include <functional>
#include <memory>

namespace platform::net {

class PathMonitor {
public:
    using Handler = std::function<void(bool satisfied)>;
    // Create and use on a thread with a Qt event loop.
    PathMonitor();
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Delivers the current path once and every change after it; false when
    // no backend could be loaded (then nothing is ever delivered).
    bool start(Handler handler);
    void cancel();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::net
