#include "store/notification_chip.h"

namespace velnor {

namespace {

bool carriesDeviceName(VelnorNotificationChip::Kind kind) {
    using K = VelnorNotificationChip::Kind;
    return kind == K::microphoneSwitched || kind == K::microphoneCaptureRecovered || kind == K::microphoneSwitchFailed;
}

}  // namespace

std::string notificationChipMessage(const VelnorNotificationChip& chip) {
    using K = VelnorNotificationChip::Kind;
    const std::string name = chip.deviceName.value_or("");
    switch (chip.kind) {
    case K::microphoneSwitched: return "Microphone switched to " + name;
    case K::microphoneCaptureRecovered: return "Recording recovered on " + name;
    case K::microphoneSwitchFailed: return "Couldn\u2019t switch to " + name + " \u2014 recording continues";
    case K::transcriptGenerated: return "Transcript generated";
    case K::notesGenerated: return "Note generated";
    case K::processNoteGenerated: return "Note regenerated";
    case K::sessionFinished: return "Session finished";
    case K::formulationGenerated: return "Formulation generated";
    case K::documentGenerated: return "Document generated";
    case K::liveTranscriptionProtected: return "Recording continues. The live transcript may update more slowly.";
    case K::storageLow: return "Storage is low \u2014 Velnor will continue recording";
    case K::systemAudioRecovered: return "System audio recovered \u2014 please review the transcript";
    case K::audioCaptureRecovered: return "Recording resumed.";
    }
    return {};
}

bool sameNotificationChipKind(const VelnorNotificationChip& a, const VelnorNotificationChip& b) {
    if (a.kind != b.kind) return false;
    return !carriesDeviceName(a.kind) || a.deviceName.value_or("") == b.deviceName.value_or("");
}

}  // namespace velnor
