#pragma once

// The one error alert model of the main window.

#include <optional>
#include <string>
#include <variant>

#include "platform/foundation/uuid.h"

namespace velnor {

struct AppErrorAlertContext {
    // What the alert's button offers besides dismissing it.
    struct RecoveryAction {
        enum class Kind {
            retryTranscription,    // with a session
            transcribeSavedAudio,  // with a session
            retryNoteGeneration,   // with a session
            openMicrophoneSettings,
            openSystemAudioSettings,
            quit,
        };
        Kind kind = Kind::quit;
        std::optional<platform::foundation::UUID> sessionID;

        static RecoveryAction retryTranscription(const platform::foundation::UUID& id) {
            return {Kind::retryTranscription, id};
        }
        static RecoveryAction transcribeSavedAudio(const platform::foundation::UUID& id) {
            return {Kind::transcribeSavedAudio, id};
        }
        static RecoveryAction retryNoteGeneration(const platform::foundation::UUID& id) {
            return {Kind::retryNoteGeneration, id};
        }
        static RecoveryAction openMicrophoneSettings() { return {Kind::openMicrophoneSettings, std::nullopt}; }
        static RecoveryAction openSystemAudioSettings() { return {Kind::openSystemAudioSettings, std::nullopt}; }
        static RecoveryAction quit() { return {Kind::quit, std::nullopt}; }
        bool operator==(const RecoveryAction&) const = default;
    };

    platform::foundation::UUID id;
    std::string title;
    std::string message;
    std::optional<RecoveryAction> recoveryAction;
    bool allowsRecoveryDeferral = false;
    bool operator==(const AppErrorAlertContext&) const = default;
};

inline constexpr const char* kAttentionAlertTitle = "Something needs attention";

}  // namespace velnor
