#pragma once

// The system's will-sleep notice, after the workspace's will-sleep
// notification: logind's PrepareForSleep(true) signal on the system bus
// (or on a given bus), accepted only from the owner of
// "org.freedesktop.login1". Without a bus nothing is observed and nothing
// is reported. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::system {

class LogindSleepNotifications {
public:
    // The system bus ($DBUS_SYSTEM_BUS_ADDRESS or the standard one).
    LogindSleepNotifications();
    // The bus at this address (tests run a private bus).
    explicit LogindSleepNotifications(const std::string& busAddress);
    ~LogindSleepNotifications();
    LogindSleepNotifications(const LogindSleepNotifications&) = delete;
    LogindSleepNotifications& operator=(const LogindSleepNotifications&) = delete;

    // Whether a bus was reached.
    bool isConnected() const;
    // Calls handler on the main thread at every will-sleep notice until the
    // returned token is dropped.
    std::shared_ptr<void> observeWillSleep(std::function<void()> handler);

    struct Impl;

private:
    std::shared_ptr<Impl> d_;
};

}  // namespace platform::system
