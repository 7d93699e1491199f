#pragma once

// The marks an audio asset record carries on its way to deletion, written
// and read in one place so that the library's clean-up and the speech
// pipeline agree on them.

namespace velnor {

struct SessionAudioAssetRecord;

// Both tracks wait for their files to be removed; no commit.
void markAudioPendingDeletion(SessionAudioAssetRecord& asset);
// Either track waits for its files to be removed.
bool isAudioPendingDeletion(const SessionAudioAssetRecord& asset);
// Clears the asset's segment list and track references and marks both
// tracks deleted; no commit.
void markAudioDeleted(SessionAudioAssetRecord& asset);

}  // namespace velnor
