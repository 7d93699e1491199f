#pragma once

// The running local speech processing run of each session, by its run token.
// A run ends only through end() with its own token, so the late end of an
// old run never removes a newer run of the same session.

#include <map>

#include "platform/foundation/uuid.h"

namespace velnor {

struct LocalSpeechProcessingRunRegistry {
    std::map<platform::foundation::UUID, platform::foundation::UUID> tokensBySessionID;

    // Removes the session's entry when it holds exactly this token; whether it did.
    bool end(const platform::foundation::UUID& sessionID, const platform::foundation::UUID& token);
};

}  // namespace velnor
