// A further recording segment starts inside its own start-up diagnostics:
// the attempt event with the caller's incident, the start-up result with
// the caller's operation, what the driver sees while it starts, and a start
// that loses its authority reported once as cancelled.

#include "capture/recording/recording_segments.h"
#include "capture/recording/startup_diagnostics.h"
#include "speech/admission/session_resource_tracker.h"
#include "store/recording/recording_pause.h"
#include "store/recording/segment_start_diagnostics.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using platform::async::test::runToCompletion;
using Diagnostics = capture::RecordingStartupDiagnostics;

// A microphone permission check that waits until released.
class HeldPermissions : public RefusingPermissions {
public:
    using RefusingPermissions::RefusingPermissions;
    std::shared_ptr<platform::async::Promise<>> hold;
    QCoro::Task<void> ensureMicrophonePermission() override {
        if (auto h = hold) co_await *h;
    }
};

class SegmentStart : public RecordingFixture {
protected:
    void SetUp() override {
        moreDependencies = [this](SessionStoreDependencies& d) {
            heldPermissions = std::make_shared<HeldPermissions>(calls);
            d.permissionManager = heldPermissions;
        };
        RecordingFixture::SetUp();
        // What the driver holds while it starts.
        driver->onStarted = [this](const capture::RecordingFileSet& files) {
            if (driver->diagnostics) seenWhileStarting = driver->diagnostics->snapshot();
            if (!files.rawTherapistTrackURL.empty()) writeTrack(files.rawTherapistTrackURL, 16000);
            if (!files.therapistTrackURL.empty() && files.therapistTrackURL != files.rawTherapistTrackURL)
                writeTrack(files.therapistTrackURL, 16000);
        };
    }

    UUID pausedSession(SessionRecordingMode mode) {
        const UUID id = seedSession();
        runToCompletion(store->recording().startTranscription(id, mode));
        clock->advance(std::chrono::seconds(2));
        runToCompletion(pauseSession(*store));
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        telemetry->events.clear();
        return id;
    }

    // A paused remote session whose only track is the system audio.
    UUID systemAudioOnlySession() {
        auto record = session();
        record.stateRaw = "paused";
        record.startedAt = clock->now();
        seed(record);
        RecordingSegmentMetadata segment;
        segment.clientTrackPath = root + "/client.caf";
        segment.startedAt = clock->now();
        segment.endedAt = clock->now().addingTimeInterval(2);
        segment.microphoneCaptureExpected = false;
        segment.systemAudioCaptureExpected = true;
        SessionAudioAssetRecord asset;
        asset.sessionID = record.id;
        asset.clientTrackPath = segment.clientTrackPath;
        asset.therapistTrackStatusRaw = "deleted";
        asset.clientTrackStatusRaw = "finalized";
        capture::audio_asset::storeRecordingSegments({segment}, asset);
        seed(asset);
        return record.id;
    }

    // Starts the session's next segment under a transition of `kind`.
    QCoro::Task<AdditionalRecordingSegment> startSegment(UUID id, SessionCaptureTransitionKind kind, std::string reason,
                                                         bool automatic, std::optional<UUID> incident) {
        token = store->recording().beginCaptureTransition(kind, id);
        EXPECT_TRUE(token);
        record = store->fetchSessionRecord(id);
        asset = store->fetchSessionAudioAssetRecord(id);
        return startSegmentCaptureWithDiagnostics(*store, *record, *asset, *token, reason, automatic, incident);
    }
    void endTransition() {
        if (token) store->recording().endCaptureTransition(*token);
        token.reset();
        if (driver->isRecording()) runToCompletion(driver->stopRecording(false));
        if (record) store->recording().clearActiveRecordingState(record->id);
        store->context().rollback();
    }

    const AnalyticsProperties* event(const std::string& name) const {
        const AnalyticsProperties* found = nullptr;
        for (const auto& [n, p] : telemetry->events)
            if (n == name) {
                EXPECT_EQ(found, nullptr) << name << " sent more than once";
                found = &p;
            }
        return found;
    }

    std::shared_ptr<HeldPermissions> heldPermissions;
    std::optional<Diagnostics::Snapshot> seenWhileStarting;
    std::optional<UUID> token;
    std::shared_ptr<SessionRecord> record;
    std::shared_ptr<SessionAudioAssetRecord> asset;
};

TEST_F(SegmentStart, EachCallerStartsWithItsOwnOperationAndIncident) {
    struct Case {
        const char* name;
        SessionRecordingMode mode;
        SessionCaptureTransitionKind kind;
        const char* reason;
        bool automatic;
        bool withIncident;
        const char* operation;
        const char* sessionMode;
        const char* systemFile;
    };
    const Case cases[] = {
        {"resume of a remote session", SessionRecordingMode::remote, SessionCaptureTransitionKind::captureStartup,
         "startup_rollback", false, false, "resume", "remote", "unknown"},
        {"automatic restart of an in-person session", SessionRecordingMode::inPerson,
         SessionCaptureTransitionKind::captureRecovery, "capture_failure", true, true, "automatic_restart",
         "in_person", "not_requested"},
        {"route switch", SessionRecordingMode::inPerson, SessionCaptureTransitionKind::microphoneRouteSwitch,
         "route_switch", false, false, "route_switch", "in_person", "not_requested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = pausedSession(c.mode);
        const std::optional<UUID> incident = c.withIncident ? std::optional<UUID>(UUID::random()) : std::nullopt;
        seenWhileStarting.reset();
        auto started = runToCompletion(startSegment(id, c.kind, c.reason, c.automatic, incident));
        EXPECT_EQ(started.segmentIndex, 1);

        const auto* attempted = event("recording_capture_attempted");
        ASSERT_NE(attempted, nullptr);
        EXPECT_EQ(attempted->at("capture_incident_id"),
                  incident ? sessionCorrelationID(incident->uuidString()) : std::string("none"));
        EXPECT_EQ(attempted->at("session_correlation_id"), sessionCorrelationID(id.uuidString()));
        EXPECT_EQ(attempted->at("session_mode"), c.mode == SessionRecordingMode::remote ? "remote" : "in_person");
        EXPECT_EQ(attempted->at("capture_pipeline"), "legacy");
        const auto* result = event("recording_capture_startup_result");
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->at("ch_start_outcome"), "ready");
        EXPECT_EQ(result->at("ch_start_operation"), c.operation);
        EXPECT_EQ(result->at("ch_system_ready_ms") == "not_requested", std::string(c.systemFile) == "not_requested");
        EXPECT_NE(result->at("ch_mic_ready_ms"), "not_requested");
        EXPECT_EQ(event("recording_startup_failed"), nullptr);

        ASSERT_TRUE(seenWhileStarting) << "the driver had diagnostics while it started";
        EXPECT_EQ(seenWhileStarting->microphoneFrames, "unknown");
        EXPECT_EQ(seenWhileStarting->systemFile, c.systemFile);
        EXPECT_EQ(driver->diagnostics, nullptr) << "detached after the start";
        endTransition();
        telemetry->events.clear();
    }
}

TEST_F(SegmentStart, ASessionWithoutMicrophoneTrackExpectsNoMicrophone) {
    const UUID id = systemAudioOnlySession();
    runToCompletion(startSegment(id, SessionCaptureTransitionKind::captureStartup, "startup_rollback", false,
                                 std::nullopt));
    ASSERT_TRUE(seenWhileStarting);
    EXPECT_EQ(seenWhileStarting->microphoneFrames, "not_requested");
    EXPECT_EQ(seenWhileStarting->systemFile, "unknown");
    const auto* result = event("recording_capture_startup_result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->at("ch_mic_ready_ms"), "not_requested");
    endTransition();
}

TEST_F(SegmentStart, AStartThatLosesItsAuthorityReportsOnceAsCancelled) {
    const UUID id = pausedSession(SessionRecordingMode::inPerson);
    heldPermissions->hold = hold();
    auto starting = startSegment(id, SessionCaptureTransitionKind::captureStartup, "startup_rollback", false,
                                 std::nullopt);
    platform::async::test::drainEvents();
    ASSERT_FALSE(starting.isReady());
    ASSERT_NE(driver->diagnostics, nullptr);
    store->recording().requestApplicationTermination();
    release(heldPermissions->hold);
    EXPECT_THROW(runToCompletion(std::move(starting)), SessionCaptureTransitionError);

    const auto* failed = event("recording_startup_failed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->at("startup_reason"), "cancelled");
    EXPECT_EQ(failed->at("startup_operation"), "resume");
    EXPECT_EQ(driver->diagnostics, nullptr);
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 1) << "only the first start ran";
    endTransition();
}

}  // namespace
}  // namespace velnor::test
