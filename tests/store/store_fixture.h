#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/schema.h"
#include "platform/foundation/clock.h"
#include "platform/persistence/container.h"
#include "model/documents/blob_codec.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/dictation_meter_state.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/library/list_snapshot.h"
#include "store/pending_area_states.h"
#include "store/services/replication.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/session_store_p.h"
#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"
#include "tests/store/doubles/fakes.h"
#include "tests/support/test_env.h"

namespace velnor::test {

inline std::shared_ptr<platform::persistence::ModelContainer> openLibrary(const std::string& path) {
    return std::make_shared<platform::persistence::ModelContainer>(
        makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
        platform::persistence::ModelConfiguration::atURL("Velnor", path));
}

// A store over a real store file with doubles for the later areas.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        storePath = makeTempDir("store") + "/Velnor.store";
        container = openLibrary(storePath);
        store = makeStore(container);
    }

    std::unique_ptr<SessionStore> makeStore(std::shared_ptr<platform::persistence::ModelContainer> library) {
        factory = std::make_shared<FakeComponentFactory>(calls);
        driver = std::make_shared<FakeRecordingDriver>();
        fileStore = std::make_shared<FakeAdditionalContextFileStore>();
        SessionStoreDependencies d;
        d.modelContainer = std::move(library);
        d.cloudSyncController = std::make_shared<FakeCloudSyncController>();
        d.permissionManager = std::make_shared<FakePermissionManager>(calls);
        d.recordingDriver = driver;
        d.additionalContextFileStore = fileStore;
        d.persistenceReadCheck = [this](const std::string& name) {
            readChecks.push_back(name);
            if (name == failingReadCheck) throw std::runtime_error("read check refused " + name);
        };
        d.persistenceCommit = [this](platform::persistence::ModelContext& context) {
            if (commitHook) commitHook(context);
            else context.save();
        };
        d.components = factory;
        d.areas = areas;
        d.clock = clock;
        d.availableStorageCapacity = [this] { return capacity; };
        if (customize) customize(d);
        return std::make_unique<SessionStore>(std::move(d));
    }

    SessionRecord session(const std::string& title = "Session") {
        SessionRecord r;
        r.id = UUID::random();
        r.title = title;
        r.stateRaw = "draft";
        r.createdAt = clock->now();
        r.updatedAt = clock->now();
        return r;
    }

    // Saves a record straight through a context of its own.
    template <class R>
    void seed(const R& record) {
        platform::persistence::ModelContext c(container);
        c.insert(record);
        c.save();
    }

    CallLog calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::string storePath;
    std::shared_ptr<platform::persistence::ModelContainer> container;
    std::shared_ptr<FakeComponentFactory> factory;
    std::shared_ptr<FakeRecordingDriver> driver;
    std::shared_ptr<FakeAdditionalContextFileStore> fileStore;
    std::vector<std::string> readChecks;
    std::string failingReadCheck;
    std::function<void(platform::persistence::ModelContext&)> commitHook;
    std::optional<int64_t> capacity;
    LibraryAreas areas;  // inert unless a test puts doubles in
    // Last changes to the dependencies before a store is made.
    std::function<void(SessionStoreDependencies&)> customize;
    std::unique_ptr<SessionStore> store;
};

}  // namespace velnor::test
