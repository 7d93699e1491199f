#include "platform/system/logind_sleep_notifications.h"

#include <QDBusConnection>
#include <QObject>
#include <QUuid>

#include <map>

namespace platform::system {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

// Receives the signal; the bus calls its slot by name.
class SleepSignalReceiver final : public QObject {
    Q_OBJECT
public:
    std::map<uint64_t, std::function<void()>> handlers;
    uint64_t nextID = 1;

public slots:
    void prepareForSleep(bool start) {
        if (!start) return;  // waking up
        // A handler may drop its own or another's token.
        auto current = handlers;
        for (auto& [id, handler] : current)
            if (handlers.count(id) && handler) handler();
    }
};

}  // namespace

struct LogindSleepNotifications::Impl {
    explicit Impl(QDBusConnection bus) : bus(std::move(bus)) {}
    ~Impl() {
        if (!ownName.isEmpty()) QDBusConnection::disconnectFromBus(ownName);
    }
    QDBusConnection bus;
    QString ownName;  // a connection of our own, closed at the end
    SleepSignalReceiver receiver;
    bool connected = false;
};

LogindSleepNotifications::LogindSleepNotifications()
    : d_(std::make_shared<Impl>(QDBusConnection::systemBus())) {
    // The sender is named: a signal of any other peer is not delivered.
    d_->connected = d_->bus.isConnected() &&
                    d_->bus.connect(kService, kPath, kInterface, kSignal, &d_->receiver, SLOT(prepareForSleep(bool)));
}

LogindSleepNotifications::LogindSleepNotifications(const std::string& busAddress)
    : d_(std::make_shared<Impl>(QDBusConnection(QString()))) {
    const QString name = QStringLiteral("velnor-logind-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    d_->bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
    d_->ownName = name;
    d_->connected = d_->bus.isConnected() &&
                    d_->bus.connect(kService, kPath, kInterface, kSignal, &d_->receiver, SLOT(prepareForSleep(bool)));
}

LogindSleepNotifications::~LogindSleepNotifications() = default;

bool LogindSleepNotifications::isConnected() const { return d_->connected; }

std::shared_ptr<void> LogindSleepNotifications::observeWillSleep(std::function<void()> handler) {
    const uint64_t id = d_->receiver.nextID++;
    d_->receiver.handlers[id] = std::move(handler);
    std::weak_ptr<Impl> weak = d_;
    // Not null: holders test the token to know an observation is kept.
    return std::shared_ptr<void>(new int(0), [weak, id](void* token) {
        delete static_cast<int*>(token);
        if (auto d = weak.lock()) d->receiver.handlers.erase(id);
    });
}

}  // namespace platform::system

#include "logind_sleep_notifications.moc"
