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

#include "tests/app/support/x_server.h"
#include "tests/support/test_env.h"

// The Velnor program itself on an X server of its own (Xvfb), with fresh
// folders: the window it maps, the library it creates, one instance, and
// quitting by Ctrl+Q and by SIGTERM.

namespace {

namespace fs = std::filesystem;

using velnor::test::waitUntil;
using velnor::test::XServer;

QString run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    return velnor::test::runProgram(program, arguments, environment);
}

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
