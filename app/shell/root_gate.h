#pragma once

// Which screen the main window shows, from the runtime's published state,
// and which menu items the main window offers. Plain decisions, tested
// without pixels.

namespace velnor {

enum class RootScreen {
    opening,             // "Opening your library…"
    accountClosure,      // the account closure status
    libraryChoice,       // set up this computer
    startupFailure,      // the published start-up failure
    library,             // the main window's root view
    runtimeUnavailable,  // the recovery screen with the runtime-unavailable failure
};

struct RootGateInput {
    bool isOpening = true;
    bool accountClosed = false;
    bool needsLibraryChoice = false;
    bool hasStartupFailure = false;
    bool hasStore = false;
    bool hasCloudSync = false;
};

// The first row that holds, in priority order.
RootScreen rootScreenFor(const RootGateInput& input);

// Every screen but the opening and the library marks the first interface
// as ready when shown.
bool marksInitialUIReady(RootScreen screen);

struct MenuItemState {
    bool visible = false;
    bool enabled = false;
    bool operator==(const MenuItemState&) const = default;
};

struct VelnorCommandsInput {
    bool demoTourCompleted = false;
    bool demoTourActive = false;
    bool onboardingSetupCompleted = false;
    bool hasStore = false;
    bool hasCloudSync = false;
    bool settingsEnabled = false;
    bool lockProtectionEnabled = false;
    bool contentAccessible = true;
    // The cloud controller's state, read only with a controller.
    bool cloudSignedIn = false;
    bool cloudWorking = false;
    bool webSignInIdle = true;
    bool hasUpdater = false;  // no software-update framework on Linux
};

struct VelnorCommandsState {
    MenuItemState update;    // "Check for Updates…"
    MenuItemState settings;  // "Settings…", Ctrl+,
    MenuItemState signOut;   // "Sign Out…"
    MenuItemState skipTour;  // "Skip Tour"
    MenuItemState lock;      // "Lock", Ctrl+Shift+L
    MenuItemState replay;    // "Replay Welcome Tour"
    bool operator==(const VelnorCommandsState&) const = default;
};

VelnorCommandsState evaluateCommands(const VelnorCommandsInput& input);

// Onboarding is complete with a practitioner title that is not blank and a
// finished setup or demo tour.
bool isOnboardingComplete(const char* practitionerTitle, bool setupCompleted, bool demoTourCompleted);

}  // namespace velnor
