#pragma once

// An X server of the test's own (Xvfb) and small helpers for driving other
// processes with real, bounded waits.

#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <memory>

namespace velnor::test {

// Waits in small real steps for a condition of another process; bounded.
template <class F>
bool waitUntil(F condition, int milliseconds = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        if (condition()) return true;
        QThread::msleep(50);
    }
    return condition();
}

// Runs a program to its end (20 s at most) and returns what it printed.
inline QString runProgram(const QString& program, const QStringList& arguments,
                          const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

class XServer {
public:
    XServer() {
        for (int attempt = 0; attempt < 40; ++attempt) {
            const int number = 100 + static_cast<int>((::getpid() * 7 + attempt * 13) % 800);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) continue;
            auto server = std::make_unique<QProcess>();
            server->setProcessChannelMode(QProcess::MergedChannels);
            server->start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),
                                                   QStringLiteral("0"), QStringLiteral("1600x1000x24"),
                                                   QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            if (!server->waitForStarted(5000)) return;
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (waitUntil([&] { return QFile::exists(socket) || server->state() == QProcess::NotRunning; }, 10000) &&
                server->state() == QProcess::Running) {
                display_ = QStringLiteral(":%1").arg(number);
                server_ = std::move(server);
                return;
            }
            server->kill();
            server->waitForFinished(2000);
        }
    }
    ~XServer() {
        if (server_) {
            server_->terminate();
            if (!server_->waitForFinished(5000)) server_->kill();
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    // ":N", empty when no server could start.
    const QString& display() const { return display_; }

private:
    std::unique_ptr<QProcess> server_;
    QString display_;
};

}  // namespace velnor::test
