#pragma once

// Private state of the client editor area; included only by store/clients/
// (and by tests of the area).

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/uuid.h"
#include "store/services/client_context.h"
#include "store/store_task.h"
#include "store/store_types.h"

namespace velnor {

struct ClientEditorState {
    // The session whose client menu opened the new-client sheet.
    std::optional<UUID> pendingNewClientSessionID;
    // The client in the editor; absent when the editor is closed.
    std::optional<UUID> pendingEditClientID;
    // A navigation parked behind the discard confirmation.
    std::optional<ClientEditorNavigation> pendingClientEditorNavigation;
    // Snapshots taken when the editor was filled.
    std::string clientEditorOriginalName;
    std::string clientEditorOriginalAdditionalContext;
    std::set<UUID> clientEditorOriginalAdditionalContextFileIDs;
    // The running file import, its token and tasks.
    std::optional<UUID> clientAdditionalContextFileImportToken;
    std::map<UUID, StoreTask<ClientAdditionalContextFileDraft>> clientAdditionalContextFileImportTasks;
};

}  // namespace velnor
