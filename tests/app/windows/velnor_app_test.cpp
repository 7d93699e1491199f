#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <deque>
#include <filesystem>
#include <fstream>

#include "app/shell/velnor_app.h"
#include "model/schema.h"
#include "platform/persistence/container.h"
#include "platform/async/continuation.h"
#include "platform/async/testing.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "tests/app/windows/screen_reading.h"
#include "tests/store/doubles/fakes.h"
#include "tests/support/test_env.h"
#include "ui/shell_screens.h"

namespace velnor {
namespace {

using platform::async::test::drainEvents;

// The shell's widget classes carry no meta-object of their own, so Qt's
// findChild cannot tell them apart: look by C++ type.
template <class T>
T* findWidget(QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>())
        if (auto* t = dynamic_cast<T*>(w)) return t;
    return nullptr;
}

template <class T>
T* findVisibleWidget(QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>())
        if (auto* t = dynamic_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

class ScriptedAuthenticator final : public AppLockAuthenticating {
public:
    QCoro::Task<void> authenticate(std::string) override {
        ++prompts;
        platform::async::Promise<> answer;
        pending.push_back(answer.continuation());
        co_await answer;
    }
    int prompts = 0;
    std::deque<platform::async::Continuation<>> pending;
};

struct VelnorAppTest : ::testing::Test {
    std::shared_ptr<platform::defaults::InMemoryUserDefaults> defaults =
        std::make_shared<platform::defaults::InMemoryUserDefaults>();
    std::shared_ptr<ScriptedAuthenticator> authenticator = std::make_shared<ScriptedAuthenticator>();
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    test::CallLog calls = std::make_shared<std::vector<std::string>>();
    int terminations = 0;
    bool composed = true;
    std::filesystem::path support = test::makeTempDir("support");

    std::unique_ptr<VelnorApp> makeApp() {
        VelnorApp::Options options;
        options.defaults = defaults;
        options.profile = VelnorStorageProfile::makeStandard(support);
        options.authenticator = authenticator;
        options.clock = clock;
        options.underTests = false;
        options.observeSystemEvents = false;
        options.brandFontFile = "";
        options.terminate = [this] { ++terminations; };
        if (composed) {
            options.makeSessionStore = [this](std::shared_ptr<platform::persistence::ModelContainer> container,
                                              std::shared_ptr<CloudSyncController> cloud) {
                SessionStoreDependencies d;
                d.modelContainer = std::move(container);
                d.cloudSyncController = std::move(cloud);
                d.permissionManager = std::make_shared<test::FakePermissionManager>(calls);
                d.recordingDriver = std::make_shared<test::FakeRecordingDriver>();
                d.additionalContextFileStore = std::make_shared<test::FakeAdditionalContextFileStore>();
                d.components = std::make_shared<test::FakeComponentFactory>(calls);
                d.clock = clock;
                return std::make_shared<SessionStore>(std::move(d));
            };
        }
        return std::make_unique<VelnorApp>(std::move(options));
    }

    void waitForOpen(VelnorApp& app) {
        for (int i = 0; i < 500 && app.runtime().isOpening(); ++i) QTest::qWait(10);
        drainEvents();
        ASSERT_FALSE(app.runtime().isOpening());
    }

    QAction* item(QWidget* window, const QString& title) {
        for (QAction* a : window->findChildren<QAction*>())
            if (a->text() == title) return a;
        return nullptr;
    }

    void protect() {
        defaults->set(platform::defaults::Value(std::string("Dr Ames")), "tarnwick.Velnor.practitionerTitle");
        defaults->set(platform::defaults::Value(true), "tarnwick.Velnor.demoTour.completed");
        defaults->set(platform::defaults::Value(true), "tarnwick.Velnor.appLock.enabled");
    }
};

TEST_F(VelnorAppTest, TheMainWindowIsVelnorAtItsSizeAndShowsTheLibraryOnceOpen) {
    auto app = makeApp();
    QWidget* window = app->openWindow(VelnorApp::kMainWindowID);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velnor"));
    EXPECT_EQ(window->objectName(), QStringLiteral("velnor-main"));
    EXPECT_EQ(window->size(), QSize(1320, 880));
    EXPECT_EQ(window->minimumSize(), QSize(1000, 700));
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed()) << "a quit goes through the delegate";
    EXPECT_NE(dynamic_cast<ui::OpeningScreen*>(app->rootScreenWidget()), nullptr);
    waitForOpen(*app);
    EXPECT_TRUE(app->runtime().isLibraryReady());
    EXPECT_NE(dynamic_cast<ui::LibraryPlaceholder*>(app->rootScreenWidget()), nullptr);
    EXPECT_EQ(app->openWindow(VelnorApp::kMainWindowID), window) << "a single instance";

    QWidget* settings = app->openWindow(VelnorApp::kSettingsWindowID);
    EXPECT_EQ(settings->windowTitle(), QStringLiteral("Velnor Settings"));
    EXPECT_EQ(settings->size(), QSize(1075, 563));
    QWidget* consent = app->openWindow(VelnorApp::kConsentFormWindowID);
    EXPECT_EQ(consent->windowTitle(), QStringLiteral("Client Consent Form"));
    EXPECT_EQ(consent->size(), QSize(760, 860));
}

TEST_F(VelnorAppTest, WithoutACompositionTheRuntimeUnavailableScreenShows) {
    composed = false;
    auto app = makeApp();
    app->openWindow(VelnorApp::kMainWindowID);
    waitForOpen(*app);
    auto* screen = dynamic_cast<ui::PersistenceRecoveryScreen*>(app->rootScreenWidget());
    ASSERT_NE(screen, nullptr);
    screen->resize(900, 500);
    const std::string text = test::readText(test::screenshot(*screen), "runtime-unavailable");
    EXPECT_NE(text.find("could not initialise its runtime"), std::string::npos) << text;
}

TEST_F(VelnorAppTest, AStoreOfANewerSchemaShowsTheFailureWithItsReasonAndKeepsItsBytes) {
    VelnorStorageProfile::makeStandard(support);
    const std::filesystem::path store = support / "Velnor.noindex" / "Velnor.store";
    {
        namespace pp = platform::persistence;
        const auto& latest = velnorVersionedSchema(15);
        pp::VersionedSchema newer{{16, 0, 0}, latest.entities};
        pp::ModelContainer(pp::Schema(newer), pp::ModelConfiguration::atURL("Velnor", store.string()));
    }
    const auto read = [&] {
        std::ifstream in(store, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read();
    auto app = makeApp();
    app->openWindow(VelnorApp::kMainWindowID);
    waitForOpen(*app);
    ASSERT_TRUE(app->runtime().persistenceStartupFailure());
    const std::string reason = app->runtime().persistenceStartupFailure()->errorDescription;
    auto* screen = dynamic_cast<ui::PersistenceRecoveryScreen*>(app->rootScreenWidget());
    ASSERT_NE(screen, nullptr);
    bool shown = false;
    for (QLabel* label : screen->findChildren<QLabel*>())
        shown = shown || (label->isVisibleTo(screen) && label->text() == QString::fromStdString(reason));
    EXPECT_TRUE(shown) << reason;
    screen->resize(900, 500);
    const std::string text = test::readText(test::screenshot(*screen), "newer-schema");
    EXPECT_NE(text.find("could not open your library"), std::string::npos) << text;
    EXPECT_FALSE(app->runtime().store());
    EXPECT_EQ(read(), before) << "the store's bytes stay as they were";
}

TEST_F(VelnorAppTest, MenusFollowTheLockAndHaveCtrlShortcuts) {
    auto app = makeApp();
    QWidget* window = app->openWindow(VelnorApp::kMainWindowID);
    waitForOpen(*app);
    QAction* settings = item(window, QStringLiteral("Settings…"));
    QAction* lock = item(window, QStringLiteral("Lock"));
    QAction* quit = item(window, QStringLiteral("Quit Velnor"));
    QAction* replay = item(window, QStringLiteral("Replay Welcome Tour"));
    ASSERT_TRUE(settings && lock && quit && replay);
    EXPECT_EQ(settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(lock->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_FALSE(lock->isVisible()) << "no protection";
    EXPECT_FALSE(settings->isEnabled()) << "onboarding not complete";
    EXPECT_FALSE(replay->isEnabled()) << "the tour was never completed";

    protect();
    drainEvents();
    EXPECT_TRUE(app->appLockController().isLockScreenRequired()) << "switching protection on locks";
    EXPECT_TRUE(lock->isVisible());
    EXPECT_FALSE(lock->isEnabled()) << "already locked";
    EXPECT_FALSE(replay->isEnabled());
}

TEST_F(VelnorAppTest, ReturnOnTheLockScreenUnlocksThroughTheAuthenticator) {
    protect();
    auto app = makeApp();
    QWidget* window = app->openWindow(VelnorApp::kMainWindowID);
    waitForOpen(*app);
    ASSERT_TRUE(app->appLockController().isLockScreenRequired());
    auto* screen = findWidget<ui::AppLockScreen>(window);
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->isVisible());
    EXPECT_EQ(findWidget<ui::LibraryPlaceholder>(window), nullptr) << "nothing of the library behind the lock";
    // The lock at launch opened the prompt by itself; the user cancels it.
    for (auto& c : authenticator->pending) c.resumeThrowing(platform::async::CancellationError());
    authenticator->pending.clear();
    drainEvents();
    EXPECT_EQ(app->appLockController().state(), AppLockState::locked);
    EXPECT_FALSE(app->appLockController().errorMessage());
    const int before = authenticator->prompts;
    QTest::keyClick(screen, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(authenticator->prompts, before + 1);
    ASSERT_FALSE(authenticator->pending.empty());
    auto current = authenticator->pending.back();
    authenticator->pending.pop_back();
    current.resume();
    for (auto& c : authenticator->pending) c.resumeThrowing(platform::async::CancellationError());
    authenticator->pending.clear();
    drainEvents();
    EXPECT_FALSE(app->appLockController().isLockScreenRequired());
    EXPECT_NE(findVisibleWidget<ui::LibraryPlaceholder>(window), nullptr);

    app->appLockController().lock(false);
    drainEvents();
    EXPECT_TRUE(screen->isVisible());
}

TEST_F(VelnorAppTest, ClosingTheMainWindowQuitsThroughTheDelegateOnce) {
    auto app = makeApp();
    QWidget* window = app->openWindow(VelnorApp::kMainWindowID);
    waitForOpen(*app);
    window->close();
    for (int i = 0; i < 300 && terminations == 0; ++i) QTest::qWait(10);
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(app->delegate().isReplyingToTermination());
    EXPECT_TRUE(window->isVisible()) << "the close was handed to the delegate";
    app->requestTermination();
    drainEvents();
    EXPECT_EQ(terminations, 1) << "a second request starts nothing";
}

TEST_F(VelnorAppTest, QuittingBeforeAnyStoreRepliesAtOnce) {
    composed = false;
    auto app = makeApp();
    app->requestTermination();
    EXPECT_EQ(terminations, 1);
}

TEST_F(VelnorAppTest, ProtectedSystemEventsLockOnlyWhileProtected) {
    auto app = makeApp();
    app->openWindow(VelnorApp::kMainWindowID);
    waitForOpen(*app);
    AppLockController& lock = app->appLockController();
    app->delegate().protectedSystemEvent();
    EXPECT_FALSE(lock.isLockScreenRequired());
    protect();
    drainEvents();
    ASSERT_TRUE(lock.isLockScreenRequired());
    lock.authenticate();  // returns at once when the automatic prompt is already open
    drainEvents();
    for (auto& c : authenticator->pending) c.resume();
    authenticator->pending.clear();
    drainEvents();
    ASSERT_FALSE(lock.isLockScreenRequired());
    app->delegate().protectedSystemEvent();
    EXPECT_TRUE(lock.isLockScreenRequired());
    for (auto& c : authenticator->pending) c.resumeThrowing(platform::async::CancellationError());
    authenticator->pending.clear();
    drainEvents();
}

}  // namespace
}  // namespace velnor
