// logind's will-sleep signal on a private bus: a dbus-daemon of the test's
// own stands in for the system bus, and a connection owning
// "org.freedesktop.login1" plays logind. Every wait is bounded.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>

#include "platform/system/logind_sleep_notifications.h"

namespace platform::system {
namespace {

// A private bus for one test.
class PrivateBus {
public:
    PrivateBus() {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000)) return;
        QElapsedTimer timer;
        timer.start();
        while (!daemon_.canReadLine() && timer.elapsed() < 5000) daemon_.waitForReadyRead(100);
        address_ = daemon_.readLine().trimmed().toStdString();
    }
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished(2000);
    }
    const std::string& address() const { return address_; }

private:
    QProcess daemon_;
    std::string address_;
};

// A peer of the bus that sends the signal.
class Peer {
public:
    Peer(const std::string& address, const QString& name, bool ownsLogind)
        : name_(name), bus_(QDBusConnection::connectToBus(QString::fromStdString(address), name)) {
        if (ownsLogind) owns_ = bus_.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~Peer() { QDBusConnection::disconnectFromBus(name_); }
    bool owns() const { return owns_; }
    // Sends PrepareForSleep(start) and returns once the bus has it.
    void prepareForSleep(bool start) {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("PrepareForSleep"));
        signal << start;
        bus_.send(signal);
        // A call on the same connection is answered after the signal went out.
        bus_.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                 QStringLiteral("/org/freedesktop/DBus"),
                                                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
                  QDBus::Block, 5000);
    }

private:
    QString name_;
    QDBusConnection bus_;
    bool owns_ = false;
};

bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (timer.elapsed() > 10000) return false;
    }
    return true;
}

TEST(LogindSleepNotifications, OnlyLogindsGoingToSleepReachesTheObserversStillHeld) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "no private dbus-daemon";
    LogindSleepNotifications notifications(bus.address());
    ASSERT_TRUE(notifications.isConnected());
    int first = 0, second = 0;
    auto firstToken = notifications.observeWillSleep([&] { ++first; });
    ASSERT_TRUE(firstToken);

    Peer logind(bus.address(), "logind", true);
    ASSERT_TRUE(logind.owns());
    Peer impostor(bus.address(), "impostor", false);

    logind.prepareForSleep(true);
    ASSERT_TRUE(spinUntil([&] { return first == 1; })) << "the will-sleep notice";

    // Waking up, and the same signal from a peer that is not logind, are
    // not will-sleep notices; logind's next one is.
    logind.prepareForSleep(false);
    impostor.prepareForSleep(true);
    logind.prepareForSleep(true);
    ASSERT_TRUE(spinUntil([&] { return first >= 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(first, 2);

    // A dropped token ends its observation.
    auto secondToken = notifications.observeWillSleep([&] { ++second; });
    firstToken.reset();
    logind.prepareForSleep(true);
    ASSERT_TRUE(spinUntil([&] { return second == 1; }));
    EXPECT_EQ(first, 2);
}

TEST(LogindSleepNotifications, WithoutABusNothingIsObservedAndNothingFails) {
    LogindSleepNotifications notifications("unix:path=/nonexistent/velnor-test-bus");
    EXPECT_FALSE(notifications.isConnected());
    int calls = 0;
    auto token = notifications.observeWillSleep([&] { ++calls; });
    EXPECT_TRUE(token);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace platform::system
