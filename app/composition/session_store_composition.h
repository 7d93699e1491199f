#pragma once

// The application's one composition of the session store: every real part
// this build has, on the per-user folders. The runtime passes the opened
// library container and its cloud backup controller; what is not built yet
// keeps its "not available" default.

#include <filesystem>
#include <memory>

#include "store/session_store_dependencies.h"

namespace velnor {

class SessionStore;

// Where the store's files live.
struct SessionStoreFolders {
    // Application Support ($XDG_DATA_HOME/Velnor): the additional-context files.
    std::filesystem::path applicationSupport;
    // The library's own folder ("Velnor.noindex" in Application Support):
    // recordings, dictation audio and the capture-attempt journal.
    std::filesystem::path library;

    // The folders of this process's environment (XDG base directories).
    static SessionStoreFolders fromEnvironment();
    // The folders under a given Application Support folder.
    static SessionStoreFolders under(const std::filesystem::path& applicationSupport);
};

// Everything the store takes but the library container and the cloud
// backup controller, which the caller sets.
SessionStoreDependencies makeSessionStoreDependencies(const SessionStoreFolders& folders);

// The store over the opened container with the controller and the parts
// above; the runtime's store factory. Main thread only.
std::shared_ptr<SessionStore> makeProductionSessionStore(
    std::shared_ptr<platform::persistence::ModelContainer> container, std::shared_ptr<CloudSyncController> controller,
    const SessionStoreFolders& folders);

}  // namespace velnor
