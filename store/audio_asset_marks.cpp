#include "store/audio_asset_marks.h"

#include "model/records.h"
#include "model/session_enums.h"

namespace velnor {

void markAudioPendingDeletion(SessionAudioAssetRecord& asset) {
    asset.therapistTrackStatusRaw = rawValue(AudioAssetStatus::pendingDeletion);
    asset.clientTrackStatusRaw = rawValue(AudioAssetStatus::pendingDeletion);
}

bool isAudioPendingDeletion(const SessionAudioAssetRecord& asset) {
    const auto pending = rawValue(AudioAssetStatus::pendingDeletion);
    return asset.therapistTrackStatusRaw == pending || asset.clientTrackStatusRaw == pending;
}

void markAudioDeleted(SessionAudioAssetRecord& asset) {
    asset.recordingSegmentsData.reset();
    asset.therapistTrackPath.reset();
    asset.clientTrackPath.reset();
    asset.therapistTrackStatusRaw = rawValue(AudioAssetStatus::deleted);
    asset.clientTrackStatusRaw = rawValue(AudioAssetStatus::deleted);
}

}  // namespace velnor
