// The application shell end to end on an X server of its own (Xvfb) and the
// test sound server: a session recorded from the test microphone while
// another program's window is active shows the recording chip, whose End
// Session brings Velnor forward and stops and commits the recording;
// quitting during a second recording shows progress and leaves it paused
// with its audio committed; a new process lists both sessions. Real time,
// bounded throughout (ctest label "pulseaudio").

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <map>

#include "app/shell/velnor_app.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "speech/durable/durable_records.h"
#include "store/library/library_area.h"
#include "store/recording/recording_control_area.h"
#include "store/session_store.h"
#include "tests/app/e2e/e2e_support.h"
#include "tests/app/support/x_server.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using platform::foundation::UUID;

// Processes events until the condition holds; bounded.
template <class F>
bool processUntil(F condition, int milliseconds = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        if (condition()) return true;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return condition();
}

// Runs a main-thread task to its end while events are processed; bounded.
template <class T>
std::optional<T> await(QCoro::Task<T> task, int milliseconds = 30000) {
    std::optional<T> result;
    bool done = false;
    [](QCoro::Task<T> t, std::optional<T>& out, bool& finished) -> QCoro::Task<void> {
        out = co_await std::move(t);
        finished = true;
    }(std::move(task), result, done);
    processUntil([&] { return done; }, milliseconds);
    return result;
}

void await(QCoro::Task<void> task, int milliseconds = 30000) {
    bool done = false;
    [](QCoro::Task<void> t, bool& finished) -> QCoro::Task<void> {
        co_await std::move(t);
        finished = true;
    }(std::move(task), done);
    ASSERT_TRUE(processUntil([&] { return done; }, milliseconds));
}

void pause(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    processUntil([&] { return timer.elapsed() >= milliseconds; }, milliseconds + 1000);
}

// The visible top-level window with this title or object name.
QWidget* topLevel(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && (w->windowTitle() == name || w->objectName() == name)) return w;
    return nullptr;
}

QAbstractButton* buttonNamed(QWidget* root, const QString& accessibleName) {
    if (!root) return nullptr;
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->accessibleName() == accessibleName) return b;
    return nullptr;
}

std::optional<SessionListItem> listed(SessionStore& store, const UUID& id) {
    for (const auto& item : store.sessions())
        if (item.id == id) return item;
    return std::nullopt;
}

// The login password is never given: the lock stays on.
class RefusingAuthenticator final : public AppLockAuthenticating {
public:
    QCoro::Task<void> authenticate(std::string) override {
        ++prompts;
        throw AppLockAuthenticationError(AppLockAuthenticationError::Kind::failed);
        co_return;
    }
    int prompts = 0;
};

class ShellRecordingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = ensurePulseHarness();
        ASSERT_TRUE(why.empty()) << "no test sound server: " << why;
        ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "no X server";
        environment = QProcessEnvironment::systemEnvironment();
    }

    void TearDown() override {
        for (auto* process : {&player, &other}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    std::unique_ptr<VelnorApp> makeApp() {
        VelnorApp::Options options;
        options.makeSessionStore = e2eSessionStoreFactory(applicationSupport());
        options.defaults = defaults;
        options.profile = VelnorStorageProfile::makeStandard(applicationSupport());
        options.underTests = false;
        options.authenticator = authenticator;
        options.observeSystemEvents = false;
        options.brandFontFile = "";
        options.terminate = [this] { ++terminations; };
        return std::make_unique<VelnorApp>(std::move(options));
    }

    // Another program's window, given the input focus: Velnor is not active.
    void activateAnotherWindow() {
        if (!otherWindow.isEmpty()) {
            runProgram(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), otherWindow},
                       environment);
            ASSERT_TRUE(processUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }))
                << "Velnor stayed active";
            return;
        }
        other.setProcessEnvironment(environment);
        other.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--other-window")});
        ASSERT_TRUE(other.waitForStarted(10000));
        ASSERT_TRUE(processUntil([&] { return other.canReadLine() || other.state() == QProcess::NotRunning; }, 20000));
        otherWindow = QString::fromUtf8(other.readLine()).trimmed();
        ASSERT_FALSE(otherWindow.isEmpty()) << "the other window did not start";
        activateAnotherWindow();
    }

    // Clicks the chip's End Session as a user would, through the X server.
    void clickEndSession() {
        QWidget* chip = nullptr;
        ASSERT_TRUE(processUntil([&] { return (chip = topLevel(QStringLiteral("Velnor recording"))) != nullptr; }))
            << "no recording chip";
        QAbstractButton* end = nullptr;
        ASSERT_TRUE(processUntil([&] { return (end = buttonNamed(chip, QStringLiteral("End Session"))) != nullptr; }));
        pause(500);  // the chip's fade-in
        const QPoint at = end->mapToGlobal(end->rect().center());
        runProgram(QStringLiteral("xdotool"),
                   {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                    QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")},
                   environment);
    }

    bool stopped(SessionStore& store, const UUID& id) {
        return processUntil([&] {
            auto item = listed(store, id);
            return item && item->state != SessionState::recording && !store.hasActiveCaptureWork();
        });
    }

    void playTone() {
        const std::string tone = makeTempDir("tone") + "/tone.wav";
        writeToneFile(tone, 440, 0.5, 60);
        player.start(QStringLiteral("paplay"),
                     {QStringLiteral("--device=") + kTestMicrophoneSink, QString::fromStdString(tone)});
        ASSERT_TRUE(player.waitForStarted(5000));
    }

    UUID startRecording(SessionStore& store) {
        auto created = await(store.library().createSession());
        EXPECT_TRUE(created && *created);
        if (!created || !*created) return {};
        const UUID id = **created;
        await(store.recording().startTranscription(id, SessionRecordingMode::remote));
        EXPECT_TRUE(processUntil([&] {
            auto item = listed(store, id);
            return item && item->state == SessionState::recording;
        })) << (store.activeErrorAlert() ? store.activeErrorAlert()->message : std::string("not recording"));
        return id;
    }

    fs::path applicationSupport() const { return fs::path(testRoot()) / "XDG_DATA_HOME" / "Velnor"; }

    std::shared_ptr<RefusingAuthenticator> authenticator = std::make_shared<RefusingAuthenticator>();
    std::shared_ptr<platform::defaults::InMemoryUserDefaults> defaults =
        std::make_shared<platform::defaults::InMemoryUserDefaults>();
    QProcessEnvironment environment;
    QProcess player, other;
    QString otherWindow;
    int terminations = 0;
};

TEST_F(ShellRecordingEndToEnd, TheChipEndsRecordingsAlsoWhileLockedQuittingPausesTheLastAndANewProcessListsThem) {
    auto app = makeApp();
    QWidget* main = app->openWindow(VelnorApp::kMainWindowID);
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(processUntil([&] {
        auto store = app->runtime().store();
        return store && store->bootRecoveryState() == SessionStoreBootRecoveryState::ready;
    })) << "the library did not open";
    std::shared_ptr<SessionStore> store = app->runtime().store();
    EXPECT_TRUE(store->availableStorageCapacity().has_value()) << "the library volume's free space";

    activateAnotherWindow();
    playTone();
    const UUID first = startRecording(*store);

    // The chip floats over the other window; its End Session brings Velnor
    // forward and asks there to confirm the end of the session.
    pause(2000);
    clickEndSession();
    ASSERT_TRUE(processUntil([&] {
        return store->isPresentingStopConfirmation() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    })) << "End Session did not bring Velnor forward with the confirmation; active "
        << (QGuiApplication::applicationState() == Qt::ApplicationActive);
    EXPECT_EQ(store->selectedSessionID(), std::optional<UUID>(first));
    // The main window's confirmation belongs to the library view, which is
    // not built: its "End Session" is the store's stop of the session.
    await(store->recording().stopSession(first));
    ASSERT_TRUE(stopped(*store, first)) << "the confirmed end did not stop the recording";
    EXPECT_EQ(topLevel(QStringLiteral("Velnor recording")), nullptr) << "the chip is gone";
    EXPECT_NE(listed(*store, first)->state, SessionState::paused);

    // Locked: End Session asks "Stop recording?" and stops without unlocking
    // or bringing Velnor forward.
    int asked = 0;
    app->delegate().askStopRecordingWhileLocked = [&] {
        ++asked;
        return true;
    };
    defaults->set(platform::defaults::Value(std::string("Dr Ames")), "tarnwick.Velnor.practitionerTitle");
    defaults->set(platform::defaults::Value(true), "tarnwick.Velnor.demoTour.completed");
    defaults->set(platform::defaults::Value(true), "tarnwick.Velnor.appLock.enabled");
    ASSERT_TRUE(processUntil([&] { return app->appLockController().isLockScreenRequired(); }));
    activateAnotherWindow();
    const UUID whileLocked = startRecording(*store);
    pause(2000);
    clickEndSession();
    ASSERT_TRUE(stopped(*store, whileLocked)) << "End Session did not stop the recording while locked";
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(app->appLockController().isLockScreenRequired()) << "still locked";
    EXPECT_NE(QGuiApplication::applicationState(), Qt::ApplicationActive) << "Velnor stayed behind";

    // A second recording; quitting shows progress and leaves it paused.
    const UUID second = startRecording(*store);
    pause(2000);
    app->requestTermination();
    EXPECT_NE(topLevel(QStringLiteral("velnor-quitting")), nullptr) << "no progress while quitting";
    ASSERT_TRUE(processUntil([&] { return terminations == 1; }, 40000)) << "the quit never finished";
    EXPECT_EQ(topLevel(QStringLiteral("velnor-quitting")), nullptr);
    EXPECT_FALSE(store->hasActiveCaptureWork());
    store.reset();
    app.reset();
    player.kill();
    player.waitForFinished(5000);

    // A new process on the same folders lists both, with their audio.
    QProcess lister;
    lister.setProcessEnvironment(environment);
    lister.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--list-library"), QString::fromStdString(applicationSupport().string())});
    ASSERT_TRUE(lister.waitForFinished(60000));
    const QString err = QString::fromUtf8(lister.readAllStandardError());
    ASSERT_EQ(lister.exitCode(), 0) << err.toStdString();
    std::map<std::string, LibraryListing> sessions;
    for (const auto& line : QString::fromUtf8(lister.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        if (auto entry = LibraryListing::parse(line.toStdString())) sessions[entry->id] = *entry;
    }
    ASSERT_EQ(sessions.count(first.uuidString()), 1u) << err.toStdString();
    ASSERT_EQ(sessions.count(second.uuidString()), 1u) << err.toStdString();
    ASSERT_EQ(sessions.count(whileLocked.uuidString()), 1u) << err.toStdString();
    EXPECT_NE(sessions[whileLocked.uuidString()].state, "recording");
    EXPECT_GE(sessions[whileLocked.uuidString()].microphoneSeconds, 1.5);
    const auto& ended = sessions[first.uuidString()];
    const auto& paused = sessions[second.uuidString()];
    EXPECT_NE(ended.state, "recording");
    EXPECT_NE(ended.state, "paused");
    EXPECT_EQ(paused.state, "paused");
    EXPECT_GE(ended.microphoneSeconds, 1.5) << "the first recording's audio";
    EXPECT_GE(paused.microphoneSeconds, 1.5) << "the paused recording's audio";
    EXPECT_TRUE(ended.allSegmentsEnded);
    EXPECT_TRUE(paused.allSegmentsEnded);
}

}  // namespace
}  // namespace velnor::test
