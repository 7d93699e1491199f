#include <gtest/gtest.h>

#include "store/notification_chip.h"

namespace velnor {
namespace {

using K = VelnorNotificationChip::Kind;

VelnorNotificationChip chip(K kind, std::optional<std::string> name = std::nullopt) {
    return VelnorNotificationChip{UUID::random(), kind, std::move(name)};
}

TEST(NotificationChipTest, EveryKindHasItsSentence) {
    const std::vector<std::pair<VelnorNotificationChip, std::string>> cases = {
        {chip(K::microphoneSwitched, "USB Mic"), "Microphone switched to USB Mic"},
        {chip(K::microphoneSwitched, " Mic, 2 "), "Microphone switched to  Mic, 2 "},
        {chip(K::microphoneSwitched, ""), "Microphone switched to "},
        {chip(K::microphoneCaptureRecovered, "Built-in"), "Recording recovered on Built-in"},
        {chip(K::microphoneSwitchFailed, "Headset"), "Couldn\u2019t switch to Headset \u2014 recording continues"},
        {chip(K::transcriptGenerated), "Transcript generated"},
        {chip(K::notesGenerated), "Note generated"},
        {chip(K::processNoteGenerated), "Note regenerated"},
        {chip(K::sessionFinished), "Session finished"},
        {chip(K::formulationGenerated), "Formulation generated"},
        {chip(K::documentGenerated), "Document generated"},
        {chip(K::liveTranscriptionProtected), "Recording continues. The live transcript may update more slowly."},
        {chip(K::storageLow), "Storage is low \u2014 Velnor will continue recording"},
        {chip(K::systemAudioRecovered), "System audio recovered \u2014 please review the transcript"},
        {chip(K::audioCaptureRecovered), "Recording resumed."},
    };
    for (const auto& [c, text] : cases) EXPECT_EQ(notificationChipMessage(c), text);
}

TEST(NotificationChipTest, KindsAreTheSameByCaseAndDeviceName) {
    EXPECT_FALSE(sameNotificationChipKind(chip(K::microphoneSwitched, "A"), chip(K::microphoneCaptureRecovered, "A")));
    EXPECT_FALSE(sameNotificationChipKind(chip(K::microphoneSwitched, "A"), chip(K::microphoneSwitched, "B")));
    EXPECT_TRUE(sameNotificationChipKind(chip(K::microphoneSwitched, "A"), chip(K::microphoneSwitched, "A")));
    EXPECT_TRUE(sameNotificationChipKind(chip(K::storageLow), chip(K::storageLow)));
    EXPECT_NE(chip(K::storageLow), chip(K::storageLow)) << "two presentations are two chips";
}

}  // namespace
}  // namespace velnor
