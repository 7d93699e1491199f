#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/test_env.h"

// The Velnor program itself on an X server of its own (Xvfb), with fresh
// folders: the window it maps, the library it creates, one instance, and
// quitting by Ctrl+Q and by SIGTERM.

namespace {

namespace fs = std::filesystem;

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

QString run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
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
    const QString& display() const { return display_; }

private:
    std::unique_ptr<QProcess> server_;
    QString display_;
};

struct VelnorProcessTest : ::testing::Test {
    XServer x;
    fs::path home = velnor::test::makeTempDir("home");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    void SetUp() override {
        ASSERT_FALSE(x.display().isEmpty()) << "Xvfb could not start";
        environment.insert(QStringLiteral("DISPLAY"), x.display());
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("VELNOR_TEST_RUN"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const fs::path folder = home / name;
            fs::create_directories(folder);
            environment.insert(QString::fromLatin1(name), QString::fromStdString(folder.string()));
        }
    }

    std::unique_ptr<QProcess> start() {
        auto velnor = std::make_unique<QProcess>();
        velnor->setProcessEnvironment(environment);
        velnor->start(QStringLiteral(VELNOR_PROGRAM_PATH), {});
        EXPECT_TRUE(velnor->waitForStarted(10000));
        return velnor;
    }

    // The id of the mapped top-level window titled "Velnor" at 1320x880.
    QString mainWindow() {
        const QString tree = run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}, environment);
        const auto match = QRegularExpression(QStringLiteral("(0x[0-9a-f]+) \"Velnor\": \\(\"Velnor\" \"Velnor\"\\)\\s+1320x880"))
                               .match(tree);
        return match.hasMatch() ? match.captured(1) : QString();
    }

    fs::path library() const { return home / "XDG_DATA_HOME" / "Velnor" / "Velnor.noindex"; }
};

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(VelnorProcessTest, AFirstStartCreatesThePrivateLibraryAndMapsTheVelnorWindow) {
    auto velnor = start();
    QString window;
    ASSERT_TRUE(waitUntil([&] { return !(window = mainWindow()).isEmpty(); })) << "no 1320x880 window \"Velnor\"";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(library() / "Velnor.store"); }));
    EXPECT_EQ(modeOf(library()), 0700u);
    EXPECT_EQ(modeOf(library() / "Velnor.store"), 0600u);

    // A second start brings the first forward and ends.
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(VELNOR_PROGRAM_PATH), {});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardError()).contains(QStringLiteral("Velnor is already running")));
    EXPECT_EQ(velnor->state(), QProcess::Running);

    // Ctrl+Q quits through the delegate and exits 0.
    run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}, environment);
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+q")}, environment);
    ASSERT_TRUE(velnor->waitForFinished(20000)) << "Ctrl+Q did not quit";
    EXPECT_EQ(velnor->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velnor->exitCode(), 0);

    // A new start reopens that store; SIGTERM quits the same way.
    const auto created = fs::last_write_time(library() / "CloudStorageMode.json");
    auto again = start();
    ASSERT_TRUE(waitUntil([&] { return !mainWindow().isEmpty(); }));
    EXPECT_EQ(fs::last_write_time(library() / "CloudStorageMode.json"), created) << "the same library, not a new one";
    ::kill(static_cast<pid_t>(again->processId()), SIGTERM);
    ASSERT_TRUE(again->waitForFinished(20000));
    EXPECT_EQ(again->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(again->exitCode(), 0);
}

}  // namespace
