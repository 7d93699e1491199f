#include "app/shell/root_gate.h"

#include <cstring>

namespace velnor {

RootScreen rootScreenFor(const RootGateInput& input) {
    if (input.isOpening) return RootScreen::opening;
    if (input.accountClosed) return RootScreen::accountClosure;
    if (input.needsLibraryChoice) return RootScreen::libraryChoice;
    if (input.hasStartupFailure) return RootScreen::startupFailure;
    if (input.hasStore && input.hasCloudSync) return RootScreen::library;
    return RootScreen::runtimeUnavailable;
}

bool marksInitialUIReady(RootScreen screen) { return screen != RootScreen::opening && screen != RootScreen::library; }

VelnorCommandsState evaluateCommands(const VelnorCommandsInput& in) {
    VelnorCommandsState s;
    s.update = {in.hasUpdater, in.hasUpdater};
    s.settings = {true, in.settingsEnabled};
    s.signOut = {in.hasCloudSync, in.hasCloudSync && in.contentAccessible && in.cloudSignedIn && !in.cloudWorking &&
                                      in.webSignInIdle};
    const bool skipVisible = in.demoTourActive && !in.demoTourCompleted;
    s.skipTour = {skipVisible, skipVisible};
    s.lock = {in.lockProtectionEnabled, in.lockProtectionEnabled && in.contentAccessible};
    s.replay = {true, in.hasStore && in.demoTourCompleted && !in.demoTourActive && in.contentAccessible};
    return s;
}

bool isOnboardingComplete(const char* practitionerTitle, bool setupCompleted, bool demoTourCompleted) {
    bool hasTitle = false;
    for (const char* c = practitionerTitle; c && *c; ++c) {
        if (!std::strchr(" \t\n\r\v\f", *c)) {
            hasTitle = true;
            break;
        }
    }
    return hasTitle && (setupCompleted || demoTourCompleted);
}

}  // namespace velnor
