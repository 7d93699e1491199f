#include "platform/system/process_activity.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QVariant>

namespace platform::system {

namespace {

// A logind call that does not answer in this time is treated as no logind.
constexpr int kInhibitTimeoutMilliseconds = 2000;

class InhibitorActivity final : public ActivityToken {
public:
    explicit InhibitorActivity(QDBusUnixFileDescriptor fd) : fd_(std::move(fd)) {}
    bool holdsLock() const override { return fd_.isValid(); }

private:
    QDBusUnixFileDescriptor fd_;  // closing it releases the lock
};

class NoActivity final : public ActivityToken {
public:
    bool holdsLock() const override { return false; }
};

}  // namespace

std::shared_ptr<ActivityToken> beginActivity(uint64_t options, const std::string& reason) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::make_shared<NoActivity>();
    QString what = QStringLiteral("sleep");
    if (options & kActivityIdleDisplaySleepDisabled) what += QStringLiteral(":idle");
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                  QStringLiteral("/org/freedesktop/login1"),
                                                  QStringLiteral("org.freedesktop.login1.Manager"),
                                                  QStringLiteral("Inhibit"));
    message << what << QStringLiteral("Velnor") << QString::fromStdString(reason) << QStringLiteral("block");
    QDBusMessage reply = bus.call(message, QDBus::Block, kInhibitTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::make_shared<NoActivity>();
    auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!fd.isValid()) return std::make_shared<NoActivity>();
    return std::make_shared<InhibitorActivity>(std::move(fd));
}

void endActivity(const std::shared_ptr<ActivityToken>&) {
    // The lock goes with the token's last reference; the caller drops it.
}

SessionSleepPreventer::SessionSleepPreventer(std::string activityReason, Begin begin, End end)
    : activityReason_(std::move(activityReason)), begin_(std::move(begin)), end_(std::move(end)) {}

SessionSleepPreventer::~SessionSleepPreventer() { end(); }

void SessionSleepPreventer::begin() {
    if (activity_) return;
    activity_ = begin_(kActivityOptions, activityReason_);
}

void SessionSleepPreventer::end() {
    if (!activity_) return;
    auto held = std::move(activity_);
    activity_.reset();
    end_(held);
}

}  // namespace platform::system
