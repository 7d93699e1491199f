#include "app/shell/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

namespace velnor {

struct SingleInstance::State {
    QLocalServer server;
    std::function<void()> raise;
};

namespace {

QString socketName(const std::string& key) {
    // In the abstract namespace: nothing on disk to go stale after a crash.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex().left(32);
    return QStringLiteral("velnor-") + QString::number(::geteuid()) + QLatin1Char('-') + QString::fromLatin1(digest);
}

constexpr int kConnectMilliseconds = 1000;

}  // namespace

SingleInstance::SingleInstance(const std::string& key) : s_(std::make_unique<State>()) {
    const QString name = socketName(key);
    {
        QLocalSocket probe;
        probe.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        probe.connectToServer(name);
        if (probe.waitForConnected(kConnectMilliseconds)) {
            another_ = true;
            probe.write("raise\n");
            probe.waitForBytesWritten(kConnectMilliseconds);
            probe.disconnectFromServer();
            return;
        }
    }
    s_->server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!s_->server.listen(name)) {
        // Someone took the name in between: treat it as running.
        another_ = true;
        return;
    }
    State* state = s_.get();
    QObject::connect(&s_->server, &QLocalServer::newConnection, &s_->server, [state] {
        while (QLocalSocket* peer = state->server.nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [state, peer] {
                if (peer->readAll().contains("raise") && state->raise) state->raise();
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::onRaiseRequest(std::function<void()> raise) { s_->raise = std::move(raise); }

}  // namespace velnor
