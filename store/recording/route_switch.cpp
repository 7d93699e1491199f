#include "store/recording/route_switch.h"

namespace velnor {

using capture::AutomaticMicrophoneRouteDecisionKind;
using capture::AutomaticMicrophoneRouteSwitchReason;
using Kind = MicrophoneRouteSwitchTrigger::Kind;

namespace {

const char* reasonName(AutomaticMicrophoneRouteSwitchReason reason) {
    switch (reason) {
        case AutomaticMicrophoneRouteSwitchReason::deviceChange: return "deviceChange";
        case AutomaticMicrophoneRouteSwitchReason::inputFormatChanged: return "inputFormatChanged";
        case AutomaticMicrophoneRouteSwitchReason::livenessStall: return "livenessStall";
    }
    return "";
}

const char* decisionName(AutomaticMicrophoneRouteDecisionKind decision) {
    switch (decision) {
        case AutomaticMicrophoneRouteDecisionKind::bluetoothPromotion: return "bluetoothPromotion";
        case AutomaticMicrophoneRouteDecisionKind::fallback: return "fallback";
        case AutomaticMicrophoneRouteDecisionKind::recovery: return "recovery";
        case AutomaticMicrophoneRouteDecisionKind::restart: return "restart";
    }
    return "";
}

}  // namespace

std::string captureRouteSwitchDescription(const MicrophoneRouteSwitchTrigger& trigger) {
    switch (trigger.kind) {
        case Kind::manual: return "manual";
        case Kind::outputRouteChanged: return "automatic reason=outputRouteChanged decision=restart";
        case Kind::automatic:
            return std::string("automatic reason=") + reasonName(trigger.reason) +
                   " decision=" + decisionName(trigger.decision);
    }
    return "";
}

std::optional<RecordingMicrophoneRouteWarningKind> microphoneRouteWarningKind(const MicrophoneRouteSwitchTrigger& trigger) {
    using W = RecordingMicrophoneRouteWarningKind;
    switch (trigger.kind) {
        case Kind::manual: return W::userSelected;
        case Kind::outputRouteChanged: return std::nullopt;
        case Kind::automatic:
            switch (trigger.decision) {
                case AutomaticMicrophoneRouteDecisionKind::bluetoothPromotion: return W::automaticPromotion;
                case AutomaticMicrophoneRouteDecisionKind::fallback: return W::fallback;
                case AutomaticMicrophoneRouteDecisionKind::recovery:
                case AutomaticMicrophoneRouteDecisionKind::restart: return W::recovery;
            }
    }
    return std::nullopt;
}

bool routeSwitchSetsPreferredDevice(const MicrophoneRouteSwitchTrigger& trigger) {
    if (trigger.kind == Kind::manual) return true;
    if (trigger.kind == Kind::outputRouteChanged) return false;
    return trigger.decision == AutomaticMicrophoneRouteDecisionKind::bluetoothPromotion ||
           trigger.decision == AutomaticMicrophoneRouteDecisionKind::recovery;
}

}  // namespace velnor
