#include <QCoreApplication>

#include "store/errors.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using Construction = StoreFixture;

TEST_F(Construction, NewStorePublishesAnEmptyLibrary) {
    EXPECT_TRUE(store->sessions().empty());
    EXPECT_TRUE(store->clients().empty());
    EXPECT_FALSE(store->selectedSessionID().has_value());
    EXPECT_FALSE(store->selectedSessionDetail().has_value());
    EXPECT_EQ(store->selectedTab(), DetailTab::processNote);
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::idle);
    EXPECT_EQ(store->clientSheetMode(), ClientSheetMode::create);
    EXPECT_EQ(store->currentUserProfile().displayName, LocalUserProfile::currentUserName());
    EXPECT_FALSE(store->currentUserProfile().imageData.has_value());
    EXPECT_FALSE(store->currentUserProfile().displayName.empty());
    EXPECT_FALSE(store->transcriptDictation().sessionID.has_value());
    EXPECT_EQ(store->transcriptDictation().status, ContextDictationStatus::idle);
    EXPECT_EQ(store->transcriptDictation().level, 0);
    EXPECT_EQ(store->dictationMeterState().level(), 0);
    // Absent, not an empty index.
    EXPECT_FALSE(store->library().state().searchIndex.has_value());
    EXPECT_EQ(store->localMutationRevision(), 0);
    EXPECT_EQ(store->state().replicaPersistenceReadRevision, 0);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

TEST_F(Construction, RefusesToStartWithoutItsParts) {
    const std::vector<std::function<void(SessionStoreDependencies&)>> removals = {
        [](SessionStoreDependencies& d) { d.components = nullptr; },
        [](SessionStoreDependencies& d) { d.modelContainer = nullptr; },
        [](SessionStoreDependencies& d) { d.recordingDriver = nullptr; },
    };
    for (const auto& remove : removals) {
        customize = remove;
        EXPECT_THROW(makeStore(container), AreaUnavailableError);
    }
}

TEST_F(Construction, PurgesStagingOnceAndWiresMetersAndSleepPreventer) {
    EXPECT_EQ(fileStore->purges, 1);
    EXPECT_EQ(factory->dictation->probe, factory->meters->dictation);
    EXPECT_EQ(factory->meters->live, driver->meters);
    EXPECT_EQ(factory->sleepPreventer->activityReason(), "Recording a live Velnor session");
    EXPECT_FALSE(factory->sleepPreventer->isActive());
    EXPECT_EQ(factory->dictation->safeguard.minimumFreeBytes, 268'435'456);
    EXPECT_EQ(factory->dictation->safeguard.interval, std::chrono::seconds(1));
    EXPECT_TRUE(factory->dictation->safeguard.availableBytes);
    EXPECT_NE(store->audioDeviceObserver(), nullptr);
}

TEST_F(Construction, DictationFollowsThePipelineAtStartNotAtConstruction) {
    EXPECT_EQ(factory->dictation->selection(), RecordingCapturePipeline::legacy);
    driver->pipeline = RecordingCapturePipeline::appleManagedPCM;
    EXPECT_EQ(factory->dictation->selection(), RecordingCapturePipeline::appleManagedPCM);
}

TEST_F(Construction, ContextNeverSavesOnItsOwn) {
    auto record = session();
    store->context().insert(record);
    EXPECT_TRUE(store->context().hasChanges());
    platform::persistence::ModelContext other(container);
    EXPECT_EQ(other.fetchCount<SessionRecord>(), 0u);
    store->savePersistentChanges(true);
    EXPECT_EQ(other.fetchCount<SessionRecord>(), 1u);
}

TEST_F(Construction, SystemAudioEventsReachPermissionsThenMeters) {
    SystemAudioCaptureEvent event;
    event.captureGeneration = UUID::random();
    driver->handlerSet.systemAudioCaptureEventHandler(event);
    const auto id = event.captureGeneration.uuidString();
    EXPECT_EQ(*calls, (std::vector<std::string>{"permissions:" + id, "meters:" + id}));
}

TEST_F(Construction, ARecordingFailureMarksItsGenerationOnTheMetersBeforeItIsHandled) {
    RecordingCoordinatorFailure failure;
    failure.message = "The microphone stopped.";
    failure.captureGeneration = UUID::random();
    driver->handlerSet.recordingDidFail(failure);
    EXPECT_FALSE(factory->meters->failedGeneration.has_value()) << "on the main thread, as a task of its own";
    QCoreApplication::processEvents();
    EXPECT_EQ(factory->meters->failedGeneration, failure.captureGeneration);
    EXPECT_EQ(factory->meters->refreshes, 1);
}

TEST_F(Construction, ReleasedStoreIsNotKeptAliveAndItsCallbacksDoNothing) {
    store.reset();
    auto& handlers = driver->handlerSet;
    handlers.systemAudioCaptureEventHandler(SystemAudioCaptureEvent{});
    handlers.recordingDidFail(RecordingCoordinatorFailure{});
    handlers.echoCancellationDidFailOpen(RecordingEchoCancellationFailover{});
    handlers.microphoneCaptureDidStall(MicrophoneCaptureInterruption{});
    handlers.microphoneRouteRecoveryRequested(MicrophoneRouteRecoveryRequest{});
    factory->dictation->level(0.5);
    factory->dictation->formatChange();
    factory->observer->onChange();
    factory->observer->onHealth(CoreAudioOutputRouteMonitoringState{});
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls->empty());
}

}  // namespace
}  // namespace velnor::test
