#include <gtest/gtest.h>

#include "app/shell/root_gate.h"

namespace velnor {
namespace {

TEST(RootGate, TheFirstRowThatHoldsWins) {
    struct Case {
        const char* name;
        RootGateInput input;
        RootScreen screen;
    };
    const Case cases[] = {
        {"opening hides everything else", {true, true, true, true, true, true}, RootScreen::opening},
        {"closed account first", {false, true, true, true, true, true}, RootScreen::accountClosure},
        {"choice wins over a failure", {false, false, true, true, false, false}, RootScreen::libraryChoice},
        {"failure wins over a store", {false, false, false, true, true, true}, RootScreen::startupFailure},
        {"store and controller", {false, false, false, false, true, true}, RootScreen::library},
        {"store without controller", {false, false, false, false, true, false}, RootScreen::runtimeUnavailable},
        {"controller without store", {false, false, false, false, false, true}, RootScreen::runtimeUnavailable},
        {"nothing at all", {false, false, false, false, false, false}, RootScreen::runtimeUnavailable},
    };
    for (const Case& c : cases) EXPECT_EQ(rootScreenFor(c.input), c.screen) << c.name;
    EXPECT_FALSE(marksInitialUIReady(RootScreen::opening));
    EXPECT_FALSE(marksInitialUIReady(RootScreen::library));
    for (RootScreen s : {RootScreen::accountClosure, RootScreen::libraryChoice, RootScreen::startupFailure,
                         RootScreen::runtimeUnavailable})
        EXPECT_TRUE(marksInitialUIReady(s));
}

TEST(VelnorCommands, EnablementFollowsLockTourAndAccount) {
    VelnorCommandsInput open;
    open.hasStore = open.hasCloudSync = open.settingsEnabled = true;
    open.demoTourCompleted = true;
    open.lockProtectionEnabled = true;
    open.cloudSignedIn = true;
    auto s = evaluateCommands(open);
    EXPECT_EQ(s.settings, (MenuItemState{true, true}));
    EXPECT_EQ(s.lock, (MenuItemState{true, true}));
    EXPECT_EQ(s.replay, (MenuItemState{true, true}));
    EXPECT_EQ(s.signOut, (MenuItemState{true, true}));
    EXPECT_EQ(s.skipTour, (MenuItemState{false, false}));
    EXPECT_EQ(s.update, (MenuItemState{false, false})) << "no update framework";

    // Locked: settings (through its input), sign-out, lock and replay are off; the tour skip stays.
    VelnorCommandsInput locked = open;
    locked.contentAccessible = false;
    locked.settingsEnabled = false;
    locked.demoTourActive = true;
    locked.demoTourCompleted = false;
    s = evaluateCommands(locked);
    EXPECT_FALSE(s.settings.enabled);
    EXPECT_FALSE(s.signOut.enabled);
    EXPECT_FALSE(s.lock.enabled);
    EXPECT_FALSE(s.replay.enabled);
    EXPECT_EQ(s.skipTour, (MenuItemState{true, true}));

    VelnorCommandsInput unprotected = open;
    unprotected.lockProtectionEnabled = false;
    EXPECT_FALSE(evaluateCommands(unprotected).lock.visible);

    VelnorCommandsInput signingIn = open;
    signingIn.webSignInIdle = false;
    EXPECT_FALSE(evaluateCommands(signingIn).signOut.enabled);

    VelnorCommandsInput neverToured = open;
    neverToured.demoTourCompleted = false;
    EXPECT_FALSE(evaluateCommands(neverToured).replay.enabled);

    VelnorCommandsInput noController = open;
    noController.hasCloudSync = false;
    EXPECT_FALSE(evaluateCommands(noController).signOut.visible);
}

TEST(VelnorCommands, OnboardingNeedsATitleThatIsNotBlank) {
    EXPECT_TRUE(isOnboardingComplete("Dr Ames", true, false));
    EXPECT_TRUE(isOnboardingComplete("Dr Ames", false, true));
    EXPECT_FALSE(isOnboardingComplete("Dr Ames", false, false));
    EXPECT_FALSE(isOnboardingComplete("   ", true, true));
    EXPECT_FALSE(isOnboardingComplete("", true, true));
}

}  // namespace
}  // namespace velnor
