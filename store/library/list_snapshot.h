#pragma once

// The client and session lists read away from the main thread, on a model
// context of their own; the only source of the published library lists.

#include <memory>
#include <vector>

#include "model/presentation/session_list.h"
#include "model/records.h"
#include "platform/async/cancellation.h"
#include "platform/persistence/container.h"

namespace velnor {

struct ReplicaLibraryListSnapshot {
    std::vector<ClientPresentation> clients;    // oldest first
    std::vector<SessionListItem> sessions;      // newest first
};

// A list read that became stale (a newer reload, a commit, unsaved changes
// or cancellation); never shown to the user.
class ReplicaListReadInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "library list read interrupted"; }
};

// Reads the snapshot through a fresh context of the container; blocking, for
// a pool thread. Throws CancellationError when the token is cancelled and
// ReplicaMilestoneError(invalidState) when record ids repeat.
ReplicaLibraryListSnapshot readLibraryListSnapshot(std::shared_ptr<platform::persistence::ModelContainer> container,
                                                   platform::async::CancellationToken token);

// The running formulation as the client lists and editor show it.
RunningFormulationPresentation runningFormulationPresentation(const ClientRunningFormulationRecord& record);

}  // namespace velnor
