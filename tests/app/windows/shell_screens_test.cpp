#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "tests/app/windows/screen_reading.h"
#include "ui/shell_screens.h"

namespace velnor {
namespace {

bool hasLabel(QWidget& screen, const QString& text) {
    for (QLabel* label : screen.findChildren<QLabel*>())
        if (label->isVisibleTo(&screen) && label->text() == text) return true;
    return false;
}

QPushButton* button(QWidget& screen, const QString& text) {
    for (QPushButton* b : screen.findChildren<QPushButton*>())
        if (b->isVisibleTo(&screen) && b->text() == text) return b;
    return nullptr;
}

TEST(ShellScreens, TheOpeningScreenShowsProgressAndReadsOpeningYourLibrary) {
    ui::OpeningScreen screen;
    screen.resize(700, 400);
    auto* progress = screen.findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->maximum(), 0) << "indeterminate";
    EXPECT_TRUE(hasLabel(screen, QStringLiteral("Opening your library…")));
    const std::string text = test::readText(test::screenshot(screen), "opening");
    EXPECT_NE(text.find("Opening your library"), std::string::npos) << text;
}

TEST(ShellScreens, TheFailureScreenShowsWhatTheFailureCarries) {
    using Status = ui::RecoveryScreenModel::BackupStatus;
    {
        ui::PersistenceRecoveryScreen plain({"Velnor could not initialise its runtime.", std::nullopt, std::nullopt}, nullptr);
        plain.resize(900, 500);
        EXPECT_TRUE(hasLabel(plain, QStringLiteral("Velnor could not open your library.")));
        EXPECT_FALSE(hasLabel(plain, QStringLiteral("Recovery Error")));
        EXPECT_EQ(button(plain, QStringLiteral("Reveal Recovery Files")), nullptr);
        const std::string text = test::readText(test::screenshot(plain), "failure");
        EXPECT_NE(text.find("could not open your library"), std::string::npos) << text;
        EXPECT_NE(text.find("started in recovery mode"), std::string::npos) << text;
        EXPECT_NE(text.find("could not initialise its runtime"), std::string::npos) << text;
    }
    {
        std::string revealed;
        ui::PersistenceRecoveryScreen partial(
            {"broken", std::string("no recovery runtime"), ui::RecoveryScreenModel::Backup{Status::partial, "/tmp/copies"}},
            [&](const std::string& folder) { revealed = folder; });
        EXPECT_TRUE(hasLabel(partial, QStringLiteral("Recovery Error")));
        EXPECT_TRUE(hasLabel(partial, QStringLiteral("Recovery files")));
        EXPECT_TRUE(hasLabel(partial, QStringLiteral("/tmp/copies")));
        QPushButton* reveal = button(partial, QStringLiteral("Reveal Recovery Files"));
        ASSERT_NE(reveal, nullptr);
        reveal->click();
        EXPECT_EQ(revealed, "/tmp/copies");
    }
    {
        ui::PersistenceRecoveryScreen complete({"x", std::nullopt, ui::RecoveryScreenModel::Backup{Status::complete, "/c"}},
                                               nullptr);
        EXPECT_TRUE(hasLabel(complete, QStringLiteral("Backup")));
        ui::PersistenceRecoveryScreen noFolder({"x", std::nullopt, ui::RecoveryScreenModel::Backup{Status::failed, {}}},
                                               nullptr);
        EXPECT_TRUE(hasLabel(noFolder, QStringLiteral(
                                           "Velnor could not create a recovery backup. Your original files remain in place.")));
        EXPECT_EQ(button(noFolder, QStringLiteral("Reveal Recovery Files")), nullptr);
    }
}

TEST(ShellScreens, TheLibraryChoiceOffersWhatTheRuntimeAllows) {
    int started = 0, recovered = 0;
    std::vector<bool> signIns;
    ui::LibraryChoiceScreen screen({[&](bool google) { signIns.push_back(google); }, [&] { ++recovered; },
                                    [&] { ++started; }});
    screen.resize(900, 600);
    ui::LibraryChoiceModel model;
    model.canStartNewLibrary = true;
    model.recoveryMessage = "Recovery was interrupted. Sign in to the same account to resume it.";
    screen.setModel(model);
    EXPECT_EQ(button(screen, QStringLiteral("Sign In with Apple")), nullptr) << "no cloud controller";
    ASSERT_NE(button(screen, QStringLiteral("Start a New Local Library")), nullptr);
    button(screen, QStringLiteral("Start a New Local Library"))->click();
    EXPECT_EQ(started, 1);
    const std::string text = test::readText(test::screenshot(screen), "choice");
    EXPECT_NE(text.find("Set up this Mac"), std::string::npos) << text;
    EXPECT_NE(text.find("start a new local library"), std::string::npos) << text;

    model.hasCloud = true;
    model.webSignInIdle = false;
    model.canStartNewLibrary = false;
    screen.setModel(model);
    ASSERT_NE(button(screen, QStringLiteral("Sign In with Google")), nullptr);
    EXPECT_FALSE(button(screen, QStringLiteral("Sign In with Google"))->isEnabled());
    EXPECT_EQ(button(screen, QStringLiteral("Start a New Local Library")), nullptr);

    model.signedIn = true;
    screen.setModel(model);
    QPushButton* recover = button(screen, QStringLiteral("Recover on This Mac…"));
    ASSERT_NE(recover, nullptr);
    EXPECT_FALSE(recover->isEnabled()) << "no replication service in this build";
    EXPECT_TRUE(hasLabel(screen, QStringLiteral("Cloud recovery is not enabled in this build.")));
    model.replicaServiceConfigured = true;
    screen.setModel(model);
    bool answer = false;
    screen.confirmReplacement = [&] { return answer; };
    button(screen, QStringLiteral("Recover on This Mac…"))->click();
    EXPECT_EQ(recovered, 0) << "Cancel starts nothing";
    answer = true;
    button(screen, QStringLiteral("Recover on This Mac…"))->click();
    EXPECT_EQ(recovered, 1);
}

TEST(ShellScreens, TheLockScreenUnlocksOnReturnAndShowsProgressAndMessages) {
    int unlocks = 0;
    ui::AppLockScreen screen([&] { ++unlocks; });
    screen.resize(800, 600);
    screen.show();
    screen.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    const std::string text = test::readText(test::screenshot(screen), "lock");
    EXPECT_NE(text.find("Velnor is locked"), std::string::npos) << text;
    EXPECT_NE(text.find("Authentication is required to continue"), std::string::npos) << text;
    // Tesseract skips words inside a button's frame: the button is checked as a control.
    EXPECT_TRUE(screen.unlockButton()->isVisible());
    EXPECT_EQ(screen.unlockButton()->text(), QStringLiteral("Unlock"));
    QTest::keyClick(&screen, Qt::Key_Return);
    EXPECT_EQ(unlocks, 1);
    screen.setModel({true, std::nullopt});
    EXPECT_FALSE(screen.unlockButton()->isVisibleTo(&screen));
    auto* spinner = screen.findChild<QProgressBar*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisibleTo(&screen));
    EXPECT_EQ(spinner->accessibleName(), QStringLiteral("Authenticating"));
    screen.setModel({false, std::string("Authentication was not successful. Try again.")});
    EXPECT_TRUE(hasLabel(screen, QStringLiteral("Authentication was not successful. Try again.")));
}

TEST(ShellScreens, TheGateBuildsItsContentOnlyOnceItMayShow) {
    int built = 0;
    ui::AppLockGate gate(new ui::AppLockScreen(nullptr), [&] {
        ++built;
        return new QLabel(QStringLiteral("secret"));
    }, false);
    EXPECT_EQ(built, 1);
    ui::AppLockGate locked(new ui::AppLockScreen(nullptr), [&] {
        ++built;
        return new QLabel(QStringLiteral("secret"));
    }, true);
    EXPECT_TRUE(locked.isLocked());
    EXPECT_EQ(built, 1) << "not built behind the lock";
    locked.setLocked(false);
    locked.setLocked(true);
    locked.setLocked(false);
    EXPECT_EQ(built, 2) << "built once";
}

TEST(ShellScreens, BrandTrackingIsProportional) {
    EXPECT_DOUBLE_EQ(ui::brandTracking(40), -1.6);
    EXPECT_DOUBLE_EQ(ui::brandTracking(10), -0.4);
    EXPECT_EQ(ui::registerBrandFonts("/nonexistent/Sentient-Light.otf"), ui::registerBrandFonts("/nonexistent/x.otf"));
}

}  // namespace
}  // namespace velnor
