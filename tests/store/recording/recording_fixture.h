#pragma once

// A store over a real store file and a real recordings folder, with the
// recording driver, live speech and telemetry as doubles on virtual time.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "capture/files/local_file_store.h"
#include "capture/recording/recording_segments.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"
#include "speech/durable/durable_records.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "store/recording/recording_control_area.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {

using AnalyticsEvents = std::vector<std::pair<std::string, AnalyticsProperties>>;

// The key set of every event whose keys are fixed: a capture restart's
// twelve, a pause's or resume's mode, a saved-audio recovery's three, a
// capture-integrity failure's three (with the audio reason exactly when the
// category asks for it), a failed start's product error. Any other event
// passes unchecked.
inline void expectEventKeys(const std::string& name, const AnalyticsProperties& properties) {
    using Keys = std::set<std::string>;
    static const Keys restart = {"session_correlation_id", "capture_incident_id",    "capture_track",
                                 "capture_phase",          "capture_disposition",    "capture_error_domain",
                                 "capture_error_code",     "capture_failure_origin", "capture_attempt_bucket",
                                 "capture_gap_duration_bucket", "result",            "session_mode"};
    auto find = [&](const char* key) -> const std::string* {
        const auto it = properties.find(key);
        return it == properties.end() ? nullptr : &it->second;
    };
    // Other flows send an interruption or a recovery start of their own, told
    // apart by their disposition.
    const auto* disposition = find("capture_disposition");
    auto disposed = [&](const char* value) { return disposition && *disposition == value; };
    std::optional<Keys> expected;
    if (name == "recording_capture_restart_attempted" || name == "recording_capture_restart_result" ||
        (name == "recording_capture_interrupted" && disposed("auto_capture_restart")))
        expected = restart;
    else if (name == "recording_paused" || name == "recording_resumed")
        expected = Keys{"session_mode"};
    else if (name == "recording_capture_recovery_started" && disposed("confirmation_required"))
        expected = Keys{"capture_track", "capture_disposition", "session_mode"};
    else if (const auto* stage = find("failure_stage"); name == "transcription_failed" && stage &&
                                                        *stage == "capture_integrity") {
        expected = Keys{"failure_stage", "error_category", "session_mode"};
        if (const auto* category = find("error_category"); category && *category == "audio_unavailable")
            expected->insert("audio_failure_reason");
    } else if (const auto* operation = find("operation"); name == "product_error" && operation &&
                                                           *operation == "start_recording")
        expected = Keys{"subsystem", "operation", "stage", "error_code", "retryability", "recovery"};
    if (!expected) return;
    Keys keys;
    for (const auto& [key, value] : properties) keys.insert(key);
    EXPECT_EQ(keys, *expected) << "the keys of " << name;
}

class RecordingTelemetry : public ProductTelemetry {
public:
    AnalyticsEvents events;
    void track(const std::string& name, const AnalyticsProperties& properties) override {
        expectEventKeys(name, properties);
        events.emplace_back(name, properties);
    }
};

class RecordingSessionEvents : public SpeechOrchestrationArea {
public:
    AnalyticsEvents events;
    // Where the durable transcription's cancellations are logged, beside live speech's calls.
    std::vector<std::string>* cancelLog = nullptr;
    void trackSessionAnalyticsEvent(const std::string& name, const UUID&, const AnalyticsProperties& p) override {
        expectEventKeys(name, p);
        events.emplace_back(name, p);
    }
    QCoro::Task<void> cancelTranscription(UUID, bool removeCheckpoint) override {
        if (cancelLog) cancelLog->push_back(removeCheckpoint ? "cancel:discard" : "cancel:keep");
        co_return;
    }
    std::vector<UUID> diagnosticLedgerRemovals;
    void removeTranscriptionDiagnosticAttempt(const UUID& id) override { diagnosticLedgerRemovals.push_back(id); }
    std::function<void(const UUID&)> onRetryTranscription;
    QCoro::Task<void> retryTranscription(UUID id) override {
        if (onRetryTranscription) onRetryTranscription(id);
        co_return;
    }
};

// Capture health's route work, logged.
class RouteWork : public CaptureArea {
public:
    std::vector<std::string> calls;
    void scheduleEchoCancellationRouteEvaluation(const UUID&) override { calls.push_back("route"); }
    void evaluateAutomaticMicrophoneRouteSwitch(const UUID&, int) override { calls.push_back("microphone"); }
};

// Live speech and the lease coordinator; each call is logged.
class FakeLiveSpeech : public RecordingSpeechServices {
public:
    std::vector<std::string> calls;
    std::exception_ptr beginError;
    std::shared_ptr<platform::async::Promise<>> holdBegin;
    QCoro::Task<bool> beginLiveSpeechSession(UUID, SessionRecordingMode, std::string, bool) override {
        calls.push_back("begin");
        if (auto hold = holdBegin) co_await *hold;
        if (beginError) std::rethrow_exception(beginError);
        co_return true;
    }
    QCoro::Task<bool> registerLiveTranscriptionSegment(UUID, int64_t, SessionRecordingMode, std::string,
                                                       std::vector<LiveSpeechTrackInput> tracks) override {
        std::string c = "register";
        for (const auto& t : tracks) c += t.track == RecordingCaptureTrack::systemAudio ? ":system" : ":mic";
        calls.push_back(c);
        co_return true;
    }
    QCoro::Task<bool> beginLiveDiarizationSegment(UUID, int64_t, SessionRecordingMode,
                                                  std::vector<LiveSpeechTrackInput>) override {
        calls.push_back("diarize");
        co_return true;
    }
    QCoro::Task<void> sealLiveSegments(UUID, std::string reason) override {
        calls.push_back("seal:" + reason);
        co_return;
    }
    QCoro::Task<void> cancelLocalSpeechProcessing(UUID, bool discard) override {
        calls.push_back(discard ? "cancel:discard" : "cancel:keep");
        co_return;
    }
    QCoro::Task<void> beginRecordingPrewarm(UUID id, UUID, PrewarmConditions) override {
        calls.push_back("prewarm:begin");
        prewarms.insert(id);
        co_return;
    }
    QCoro::Task<void> endRecordingPrewarm(UUID id, bool handOff) override {
        calls.push_back(handOff ? "prewarm:handoff" : "prewarm:end");
        prewarms.erase(id);
        co_return;
    }
    QCoro::Task<void> cancelRecordingPrewarm(UUID id, std::optional<UUID> handedOffSession) override {
        calls.push_back("prewarm:cancel");
        if (handedOffSession) handedOffCancels.emplace_back(id, *handedOffSession);
        prewarms.erase(id);
        co_return;
    }
    // The prewarms cancelled only when still handed off to the session.
    std::vector<std::pair<UUID, UUID>> handedOffCancels;
    QCoro::Task<void> cancelHeldRecordingPrewarm() override {
        calls.push_back("prewarm:cancel-held");
        prewarms.clear();
        co_return;
    }
    std::set<UUID> prewarms;
};

// A permission manager that can refuse the microphone.
class RefusingPermissions : public FakePermissionManager {
public:
    using FakePermissionManager::FakePermissionManager;
    std::exception_ptr microphoneRefusal;
    bool microphonePresent = true;
    QCoro::Task<void> ensureMicrophonePermission() override {
        if (microphoneRefusal) std::rethrow_exception(microphoneRefusal);
        co_return;
    }
    QCoro::Task<bool> microphoneAvailable() override { co_return microphonePresent; }
    MicrophonePermissionState microphoneState = MicrophonePermissionState::authorized;
    QCoro::Task<MicrophonePermissionState> readMicrophoneState() override { co_return microphoneState; }
};

// Writes a mono 16-bit CAF file of the given frames at 16 kHz.
inline void writeTrack(const std::string& path, int64_t frames) {
    auto writer = platform::audio::CAFFileWriter::create(path, 16000, 1);
    std::vector<int16_t> samples(size_t(frames), 1000);
    if (frames > 0) writer->write(samples.data(), uint32_t(frames));
    writer->close();
}

class RecordingFixture : public StoreFixture {
public:
    // Open to the table-driven cases' arrangers.
    using StoreFixture::capacity;
    using StoreFixture::commitHook;
    using StoreFixture::driver;

protected:
    void SetUp() override {
        root = makeTempDir("recordings");
        areas.telemetry = telemetry;
        areas.speech = sessionEvents;
        sessionEvents->cancelLog = &speech->calls;
        areas.capture = routeWork;
        customize = [this](SessionStoreDependencies& d) {
            permissions = std::make_shared<RefusingPermissions>(calls);
            d.permissionManager = permissions;
            d.recordingControl.files = capture::LocalFileStore([r = root] { return r; }, 604800);
            d.recordingControl.speech = speech;
            d.recordingControl.priorityGate = &priorityGate;
            if (moreDependencies) moreDependencies(d);
        };
        capacity = 5'000'000'000;
        StoreFixture::SetUp();
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
        // By default the driver writes one second of microphone audio.
        driver->onStarted = [](const capture::RecordingFileSet& files) {
            writeTrack(files.rawTherapistTrackURL, 16000);
            if (files.therapistTrackURL != files.rawTherapistTrackURL) writeTrack(files.therapistTrackURL, 16000);
        };
        driver->stopMetadata = usableStop();
    }

public:
    // Work the store left sleeping on virtual time (a chip's dismissal, a
    // capture's route watch) runs to its end before the test ends.
    void TearDown() override {
        // A dismissed chip lets the next queued one show, which sleeps anew.
        for (int round = 0; round < 4; ++round) {
            clock->advance(std::chrono::hours(1));
            platform::async::test::drainEvents();
        }
        StoreFixture::TearDown();
    }

    static capture::RecordingStopMetadata usableStop(int64_t frames = 16000) {
        capture::RecordingStopMetadata stop;
        stop.microphoneCaptureExpected = true;
        stop.microphoneFileMetadata = capture::RecordingTrackFileMetadata{double(frames) / 16000, frames, 16000, 1};
        return stop;
    }

protected:
    capture::LocalFileStore files() const { return capture::LocalFileStore([r = root] { return r; }, 604800); }

    UUID seedSession(const std::string& state = "draft") {
        auto record = session();
        record.stateRaw = state;
        seed(record);
        return record.id;
    }

    // A fresh read of the stored session and its audio asset.
    std::shared_ptr<SessionRecord> storedSession(const UUID& id) {
        platform::persistence::ModelContext c(container);
        platform::persistence::FetchDescriptor<SessionRecord> fd;
        fd.predicate = platform::persistence::Predicate<SessionRecord>::equal(&SessionRecord::id, id);
        auto found = c.fetch(fd);
        return found.empty() ? nullptr : found.front();
    }
    std::shared_ptr<SessionAudioAssetRecord> storedAsset(const UUID& id) {
        platform::persistence::ModelContext c(container);
        platform::persistence::FetchDescriptor<SessionAudioAssetRecord> fd;
        fd.predicate =
            platform::persistence::Predicate<SessionAudioAssetRecord>::equal(&SessionAudioAssetRecord::sessionID, id);
        auto found = c.fetch(fd);
        return found.empty() ? nullptr : found.front();
    }
    std::vector<capture::RecordingCaptureAttempt> journal() const { return files().loadAllCaptureAttempts(); }
    std::vector<std::string> trackFiles(const UUID& id) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(files().sessionDirectory(id), ec))
            if (e.path().extension() == ".caf") names.push_back(e.path().filename().string());
        return names;
    }

    // Runs the event loop until the condition holds; bounded in real time
    // (background file work runs on the pool).
    template <class Condition>
    void runUntil(Condition condition, const char* what) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (timer.elapsed() > 10000) FAIL() << "timed out waiting for " << what;
        }
    }

public:
    static std::shared_ptr<platform::async::Promise<>> hold() { return std::make_shared<platform::async::Promise<>>(); }
    static void release(const std::shared_ptr<platform::async::Promise<>>& h) { h->continuation().resume(); }

    // Nothing of a capture is left running or half-done.
    void expectNoCaptureRunning() {
        EXPECT_FALSE(driver->isRecording());
        EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
        EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
        EXPECT_FALSE(store->recordingControl().activeRecordingSessionID.has_value());
        EXPECT_FALSE(store->recordingControl().stoppingSessionID.has_value());
        EXPECT_FALSE(store->activeRecordingDurationAnchor().has_value());
        EXPECT_TRUE(journal().empty());
    }

    bool sent(const AnalyticsEvents& events, const std::string& name) const {
        for (const auto& e : events)
            if (e.first == name) return true;
        return false;
    }

    std::string root;
    // A test's own changes to the store's dependencies, set before SetUp.
    std::function<void(SessionStoreDependencies&)> moreDependencies;
    capture::CaptureStartupPriorityGate priorityGate;
    std::shared_ptr<RefusingPermissions> permissions;
public:
    std::shared_ptr<FakeLiveSpeech> speech = std::make_shared<FakeLiveSpeech>();
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    std::shared_ptr<RecordingSessionEvents> sessionEvents = std::make_shared<RecordingSessionEvents>();
    std::shared_ptr<RouteWork> routeWork = std::make_shared<RouteWork>();
};

}  // namespace velnor::test
