// Capture start: the happy road, a failure at each step undone as far as the
// start went, a stop arriving at each suspension of a start, a second start.

#include <QThread>
#include <QThreadPool>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "model/presentation/date_format.h"
#include "speech/admission/session_resource_telemetry.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using StartError = capture::RecordingStartError;
using CaptureStart = RecordingFixture;

TEST_F(CaptureStart, InPersonStartRecordsIntoTheJournalledFilesAndCommitsOneSegment) {
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));

    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(driver->steps, (std::vector<std::string>{"prepare", "start"}));
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
    EXPECT_EQ(store->recordingControl().activeRecordingSessionID, id);
    ASSERT_TRUE(store->activeRecordingDurationAnchor());
    EXPECT_TRUE(journal().empty());  // completed: the entry goes, the files stay
    EXPECT_FALSE(trackFiles(id).empty());

    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "recording");
    auto asset = storedAsset(id);
    ASSERT_TRUE(asset);
    auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].therapistTrackPath, driver->lastFiles.therapistTrackURL);
    EXPECT_EQ(asset->therapistTrackStatusRaw, "recording");
    EXPECT_TRUE(sent(sessionEvents->events, "recording_started"));
    ASSERT_FALSE(telemetry->events.empty());
    EXPECT_EQ(telemetry->events.front().first, "recording_capture_attempted");
    EXPECT_EQ(telemetry->events.front().second.at("session_mode"), "in_person");
    EXPECT_EQ(speech->calls, (std::vector<std::string>{"begin", "register:mic", "diarize"}));
    EXPECT_TRUE(priorityGate.activeSessionIDs().empty());
}

// The capture's journal is written on the thread pool. A store released
// meanwhile is not resumed: nothing of the start runs on for it.
TEST_F(CaptureStart, AStoreReleasedWhileItsCaptureIsJournalledIsNotResumed) {
    std::mutex mutex;
    std::condition_variable changed;
    bool poolWaiting = false;
    bool released = false;
    store->state().dependencies.recordingControl.files = capture::LocalFileStore(
        [&, folder = root] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
                std::unique_lock lock(mutex);
                poolWaiting = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            return folder;
        },
        604800);
    const UUID id = seedSession();
    auto start = store->recording().startTranscription(id, SessionRecordingMode::inPerson);
    runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return poolWaiting;
        },
        "the journal write on the pool");
    store.reset();
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    platform::async::test::drainEvents();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 0) << "no capture for a released store";
}

TEST_F(CaptureStart, TheToolbarPreviewLetsGoOfTheDevicesBeforeTheRecorderIsAsked) {
    for (auto mode : {SessionRecordingMode::inPerson, SessionRecordingMode::remote}) {
        std::vector<std::vector<std::string>> driverStepsAtReconcile;
        factory->meters->onReconcile = [&] { driverStepsAtReconcile.push_back(driver->steps); };
        driver->steps.clear();
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, mode));
        EXPECT_TRUE(driver->isRecording());
        EXPECT_EQ(driverStepsAtReconcile, std::vector<std::vector<std::string>>{{}})
            << "once, before the recorder is prepared";
        platform::async::test::runToCompletion(store->recording().stopSession(id));
    }
}

TEST_F(CaptureStart, RemoteStartHandsTheSystemTrackToLiveSpeechFirst) {
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::remote));
    EXPECT_EQ(speech->calls, (std::vector<std::string>{"begin", "register:system:mic", "diarize"}));
    EXPECT_EQ(storedAsset(id)->clientTrackStatusRaw, "recording");
}

TEST_F(CaptureStart, AStartedSessionIsNoLongerADraftThatLeavingItMayDelete) {
    const UUID id = seedSession();
    store->library().state().autoDeleteCandidateDraftSessionIDs.insert(id);
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    ASSERT_TRUE(driver->isRecording());
    EXPECT_FALSE(store->library().state().autoDeleteCandidateDraftSessionIDs.count(id));
}

TEST_F(CaptureStart, TheStartedEventNamesTheRouteOfTheRecordedMicrophone) {
    constexpr uint32_t kBluetooth = (uint32_t('b') << 24) | (uint32_t('l') << 16) | (uint32_t('u') << 8) | 'e';
    AudioInputDevicePresentation headset;
    headset.id = 7;
    headset.uid = "headset";
    headset.isDefault = true;
    headset.transportType = kBluetooth;
    store->setAvailableMicrophones({headset});
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    ASSERT_FALSE(sessionEvents->events.empty());
    const auto& [name, p] = sessionEvents->events.front();
    ASSERT_EQ(name, "recording_started");
    EXPECT_EQ(p.at("microphone_route"), "bluetooth_headset");
}

TEST_F(CaptureStart, TheStartedEventCarriesTheOutputRouteOfRemoteSessionsOnly) {
    customize = [this, base = customize](SessionStoreDependencies& d) {
        base(d);
        d.recordingControl.currentOutputRoute = []() -> QCoro::Task<capture::AudioOutputRouteObservation> {
            co_return capture::AudioOutputRouteObservation{capture::HeadphoneStatusKind::notConnected, std::nullopt,
                                                           capture::AudioOutputTelemetryRoute::builtInSpeakers};
        };
    };
    store = makeStore(container);
    store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    for (auto mode : {SessionRecordingMode::remote, SessionRecordingMode::inPerson}) {
        sessionEvents->events.clear();
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, mode));
        platform::async::test::runToCompletion(store->recording().stopSession(id));
        ASSERT_FALSE(sessionEvents->events.empty());
        const auto& [name, p] = sessionEvents->events.front();
        ASSERT_EQ(name, "recording_started");
        if (mode == SessionRecordingMode::remote) {
            EXPECT_EQ(p.at("output_route"), "built_in_speakers");
            EXPECT_EQ(p.at("headphone_route_state"), "not_connected");
            EXPECT_EQ(p.at("capture_profile"), "microphone_and_system_audio");
        } else {
            EXPECT_FALSE(p.count("output_route"));
            EXPECT_FALSE(p.count("headphone_route_state"));
            EXPECT_EQ(p.at("capture_profile"), "microphone_only");
        }
    }
}

TEST_F(CaptureStart, SystemManagedStartOnlyPrewarmsTheTranscriptionWorker) {
    driver->pipeline = RecordingCapturePipeline::appleManagedPCM;
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    EXPECT_EQ(speech->calls, (std::vector<std::string>{"begin", "prewarm:begin"}));
    ASSERT_TRUE(store->dictation().recordingPrewarmCapture);
    EXPECT_EQ(store->dictation().recordingPrewarmCapture->sessionID, id);
}

struct FailureCase {
    std::string name;
    std::function<void(CaptureStart&, const UUID&)> arrange;
    std::string alertTitle;
    // What stays of the start: "nothing" (session as before, no files) or
    // "paused" (usable audio kept as a paused session).
    std::string outcome;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailures : public CaptureStart, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailures, StartMadeToFailRollsBackWithNoRecorderRunning) {
    const auto& c = GetParam();
    const UUID id = seedSession();
    c.arrange(*this, id);
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));

    expectNoCaptureRunning();
    ASSERT_TRUE(store->activeErrorAlert()) << c.name;
    EXPECT_EQ(store->activeErrorAlert()->title, c.alertTitle);
    auto session = storedSession(id);
    if (c.outcome == "paused") {
        EXPECT_EQ(session->stateRaw, "paused");
        auto asset = storedAsset(id);
        ASSERT_TRUE(asset);
        EXPECT_EQ(capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt).size(), 1u);
        EXPECT_FALSE(trackFiles(id).empty());
    } else {
        EXPECT_EQ(session->stateRaw, "draft");
        EXPECT_FALSE(storedAsset(id));
        EXPECT_TRUE(trackFiles(id).empty());
    }
    EXPECT_TRUE(sent(telemetry->events, "recording_startup_failed"));
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, StartFailures,
    ::testing::Values(
        FailureCase{"storage", [](CaptureStart& f, const UUID&) { f.capacity = 999'999'999; }, "Not Enough Storage",
                    "nothing"},
        FailureCase{"microphonePermission",
                    [](CaptureStart& f, const UUID&) {
                        f.permissions->microphoneRefusal =
                            std::make_exception_ptr(StartError(StartError::Kind::microphonePermissionDenied));
                    },
                    "Allow Microphone Access", "nothing"},
        FailureCase{"noMicrophone", [](CaptureStart& f, const UUID&) { f.permissions->microphonePresent = false; },
                    "Something needs attention", "nothing"},
        FailureCase{"prepare",
                    [](CaptureStart& f, const UUID&) {
                        f.driver->prepareError = std::make_exception_ptr(
                            StartError(StartError::Kind::recorderUnavailable, "The microphone route is busy."));
                    },
                    "Something needs attention", "nothing"},
        FailureCase{"recorderStart",
                    [](CaptureStart& f, const UUID&) {
                        f.driver->startError =
                            std::make_exception_ptr(StartError(StartError::Kind::microphoneRecordingUnavailable));
                    },
                    "Microphone Couldn’t Start", "nothing"},
        FailureCase{"liveSpeechWithAudio",
                    [](CaptureStart& f, const UUID&) {
                        f.speech->beginError = std::make_exception_ptr(std::runtime_error("worker gone"));
                    },
                    "Something needs attention", "paused"},
        FailureCase{"liveSpeechWithoutAudio",
                    [](CaptureStart& f, const UUID&) {
                        f.speech->beginError = std::make_exception_ptr(std::runtime_error("worker gone"));
                        f.driver->stopMetadata = CaptureStart::usableStop(0);
                        f.driver->onStarted = nullptr;
                    },
                    "Something needs attention", "nothing"}),
    [](const auto& info) { return info.param.name; });

// A recordings folder that cannot be made (here a file stands where it
// goes; a read-only or full disk fails the same call) fails the start with
// the start error's own words, never the system call's.
TEST_F(CaptureStart, AnUnwritableRecordingsFolderIsToldInTheStartErrorsWords) {
    const UUID id = seedSession();
    {
        std::ofstream blocker(root + "/Recordings");
        blocker << "not a folder";
    }
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->message,
              "Velnor could not create writable recording files. Free up storage and try again.");
    EXPECT_EQ(store->activeErrorAlert()->message.find("mkdir"), std::string::npos);
    EXPECT_EQ(storedSession(id)->stateRaw, "draft");
    std::filesystem::remove(root + "/Recordings");
    expectNoCaptureRunning();
}

TEST_F(CaptureStart, ARefusedJournalLeavesThePendingAttemptAlone) {
    const UUID id = seedSession();
    auto pending = files().prepareCaptureAttempt(id, 0, UUID::random(), clock->now(), true, false,
                                                 RecordingEchoCancellationMode::disabled,
                                                 RecordingCapturePipeline::legacy);
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(driver->steps, (std::vector<std::string>{"prepare"}));
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].attemptID, pending.attempt.attemptID);
    EXPECT_EQ(storedSession(id)->stateRaw, "draft");
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
}

TEST_F(CaptureStart, ACommitThatCannotBeSavedKeepsTheJournalForTheNextLaunch) {
    const UUID id = seedSession();
    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("disk I/O error"); };
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
    EXPECT_EQ(journal().size(), 1u);  // the audio stays recoverable
    EXPECT_FALSE(trackFiles(id).empty());
    EXPECT_EQ(storedSession(id)->stateRaw, "draft");

    // The relaunch recovers the attempt from the files on disk.
    commitHook = nullptr;
    store.reset();
    store = makeStore(container);
    EXPECT_TRUE(store->recording().recoverCaptureAttemptJournal());
    EXPECT_TRUE(journal().empty());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "recording");
    auto asset = storedAsset(id);
    ASSERT_TRUE(asset);
    auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].endedAt.has_value());
    EXPECT_NEAR(segments[0].therapistDurationSeconds.value_or(0), 1.0, 1e-6);
    EXPECT_EQ(asset->therapistTrackStatusRaw, "finalized");
    EXPECT_FALSE(trackFiles(id).empty());
    // A second pass finds nothing left to do.
    EXPECT_FALSE(store->recording().recoverCaptureAttemptJournal());
}

TEST_F(CaptureStart, AttemptMarkedForDiscardIsDiscardedAtLaunch) {
    const UUID id = seedSession();
    auto prepared = files().prepareCaptureAttempt(id, 0, UUID::random(), clock->now(), true, false,
                                                  RecordingEchoCancellationMode::disabled,
                                                  RecordingCapturePipeline::legacy);
    writeTrack(prepared.files.rawTherapistTrackURL, 800);
    files().transitionCaptureAttempt(prepared.attempt, capture::RecordingCaptureAttempt::Disposition::discardPending,
                                     {capture::RecordingCaptureAttempt::Disposition::prepared});
    EXPECT_FALSE(store->recording().recoverCaptureAttemptJournal());
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(trackFiles(id).empty());
    EXPECT_FALSE(storedAsset(id));
}

// ---------------------------------------------------------------- a stop during a start

struct HoldPoint {
    std::string name;
    // Arranges the hold and tells when the start has reached it.
    std::function<std::shared_ptr<platform::async::Promise<>>(CaptureStart&)> hold;
    std::function<bool(CaptureStart&)> reached;
    bool audioKept;
};

void PrintTo(const HoldPoint& p, std::ostream* os) { *os << p.name; }

class StopDuringStart : public CaptureStart, public ::testing::WithParamInterface<HoldPoint> {};

TEST_P(StopDuringStart, NeverLeavesARecorderRunningUntracked) {
    const auto& p = GetParam();
    const UUID id = seedSession();
    auto held = p.hold(*this);
    auto start = store->recording().startTranscription(id, SessionRecordingMode::remote);
    runUntil([&] { return p.reached(*this); }, p.name.c_str());
    auto stop = store->recording().stopSession(id);
    platform::async::test::drainEvents();
    EXPECT_EQ(store->recordingControl().stoppingSessionID, id);  // waiting for the start's transition
    release(held);
    platform::async::test::waitFor(start);
    platform::async::test::waitFor(stop);

    expectNoCaptureRunning();
    EXPECT_TRUE(store->recordingControl().captureShutdownRequestedSessionIDs.empty());
    if (p.audioKept) {
        auto session = storedSession(id);
        EXPECT_EQ(session->stateRaw, "processing_transcription");
        EXPECT_FALSE(trackFiles(id).empty());
        auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_TRUE(segments[0].endedAt.has_value());
    } else {
        EXPECT_TRUE(trackFiles(id).empty());
        EXPECT_EQ(storedSession(id)->stateRaw, "draft");  // nothing was recorded, nothing ended
    }
    // Exactly one stop of the recorder per started capture.
    const auto starts = std::count(driver->steps.begin(), driver->steps.end(), "start");
    EXPECT_LE(starts, 1);
    EXPECT_FALSE(store->activeErrorAlert().has_value() &&
                 store->activeErrorAlert()->title == "Recording Already in Progress");
}

INSTANTIATE_TEST_SUITE_P(
    EachSuspension, StopDuringStart,
    ::testing::Values(
        HoldPoint{"prepare",
                  [](CaptureStart& f) { return f.driver->holdPrepare = CaptureStart::hold(); },
                  [](CaptureStart& f) { return !f.driver->steps.empty(); }, false},
        HoldPoint{"recorderStart",
                  [](CaptureStart& f) { return f.driver->holdStart = CaptureStart::hold(); },
                  [](CaptureStart& f) { return f.driver->steps.size() == 2; }, true},
        HoldPoint{"liveSpeech",
                  [](CaptureStart& f) { return f.speech->holdBegin = CaptureStart::hold(); },
                  [](CaptureStart& f) { return !f.speech->calls.empty(); }, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(CaptureStart, AnOutputRouteReadThatHangsGivesWayAfterTwoSeconds) {
    auto never = std::make_shared<platform::async::Promise<capture::AudioOutputRouteObservation>>();
    bool asked = false;
    customize = [this, base = customize, never, &asked](SessionStoreDependencies& d) {
        base(d);
        d.recordingControl.currentOutputRoute = [never, &asked]() -> QCoro::Task<capture::AudioOutputRouteObservation> {
            asked = true;
            auto observation = co_await *never;
            co_return observation;
        };
    };
    store = makeStore(container);
    store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    const UUID id = seedSession();
    auto start = store->recording().startTranscription(id, SessionRecordingMode::remote);
    runUntil([&] { return asked; }, "output route read");
    platform::async::test::drainEvents();
    EXPECT_TRUE(driver->steps == std::vector<std::string>{"prepare"});  // still waiting for the route
    clock->advance(std::chrono::milliseconds(1999));
    platform::async::test::drainEvents();
    EXPECT_EQ(driver->steps.size(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    platform::async::test::waitFor(start);
    EXPECT_TRUE(driver->isRecording());
    platform::persistence::ModelContext c(container);
    auto attribution = c.fetch(platform::persistence::FetchDescriptor<SessionAttributionRecord>{});
    ASSERT_EQ(attribution.size(), 1u);
    EXPECT_FALSE(attribution[0]->headphonesConnectedAtStart.has_value());  // route unknown
    never->continuation().resume(capture::AudioOutputRouteObservation{});
}

TEST_F(CaptureStart, ASecondStartWhileTheFirstRunsIsRefused) {
    const UUID id = seedSession();
    const UUID other = seedSession();
    auto held = driver->holdStart = hold();
    auto first = store->recording().startTranscription(id, SessionRecordingMode::inPerson);
    runUntil([&] { return driver->steps.size() == 2; }, "recorder start");
    EXPECT_EQ(priorityGate.activeSessionIDs(), std::set<UUID>{id});  // inference waits meanwhile
    platform::async::test::runToCompletion(store->recording().startTranscription(other, SessionRecordingMode::inPerson));
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Already in Progress");
    platform::async::test::runToCompletion(store->recording().startSessionCapture(other, SessionRecordingMode::inPerson));
    release(held);
    platform::async::test::waitFor(first);
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 1);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_EQ(storedSession(other)->stateRaw, "draft");
}

TEST(CaptureStartFailurePresentation, PermissionCasesOnly) {
    using K = StartError::Kind;
    auto of = [](K kind, bool granted) {
        return captureStartFailurePresentation(std::make_exception_ptr(StartError(kind)), granted);
    };
    EXPECT_EQ(of(K::microphonePermissionDenied, true)->title, "Allow Microphone Access");
    EXPECT_EQ(of(K::microphonePermissionRestricted, false)->title, "Microphone Access Is Restricted");
    EXPECT_EQ(of(K::microphonePermissionStatusUnavailable, false)->title, "Microphone Access Couldn’t Be Checked");
    auto restart = of(K::systemAudioPermissionDenied, true);
    EXPECT_EQ(restart->title, "Restart Velnor");
    EXPECT_TRUE(restart->allowsRecoveryDeferral);
    EXPECT_EQ(restart->recoveryAction, AppErrorAlertContext::RecoveryAction::quit());
    auto settings = of(K::systemAudioPermissionDenied, false);
    EXPECT_EQ(settings->title, "Allow Call Audio Access");
    EXPECT_EQ(settings->recoveryAction, AppErrorAlertContext::RecoveryAction::openSystemAudioSettings());
    for (K k : {K::insufficientStorage, K::recorderUnavailable, K::microphoneUnavailable,
                K::microphoneRecordingUnavailable, K::systemAudioUnavailable, K::diskUnavailable})
        EXPECT_FALSE(of(k, true)) << int(k);
    EXPECT_FALSE(captureStartFailurePresentation(std::make_exception_ptr(std::runtime_error("x")), true));
}

}  // namespace
}  // namespace velnor::test

namespace velnor::test {
namespace {

TEST_F(CaptureStart, AResourceRunBeginsWithTheRecorderAndEndsAsFailedWhenItNeverOpened) {
    std::mutex mu;
    std::vector<std::string> reasons;
    SessionResourceTelemetry::Sources sources;
    sources.clock = clock;
    auto telemetry = std::make_shared<SessionResourceTelemetry>(
        true,
        [&](const std::string&, const AnalyticsProperties& p) {
            std::lock_guard lock(mu);
            reasons.push_back(p.count("sr_reason") ? p.at("sr_reason") : "?");
        },
        sources);
    customize = [this, base = customize, telemetry](SessionStoreDependencies& d) {
        base(d);
        d.sessionResourceTelemetry = telemetry;
    };
    store = makeStore(container);
    store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    driver->startError = std::make_exception_ptr(StartError(StartError::Kind::microphoneRecordingUnavailable));
    platform::async::test::runToCompletion(
        store->recording().startTranscription(seedSession(), SessionRecordingMode::inPerson));
    telemetry->flush();
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(reasons, (std::vector<std::string>{"started", "failed"}));
    }
    store.reset();
}

}  // namespace
}  // namespace velnor::test

namespace velnor::test {
namespace {

TEST(UnfinalizedEchoCancellation, OpenSegmentsStillProcessingFallBackToTheirRawMicrophone) {
    const std::string dir = makeTempDir("aec-recovery");
    const std::string raw = dir + "/therapist-raw.caf", cleaned = dir + "/therapist.caf";
    writeTrack(raw, 32000);
    const Date start(700000000.0);
    auto segment = [&](std::optional<RecordingEchoCancellationMode> mode, RecordingEchoCancellationOutcome outcome,
                       bool open, std::optional<std::string> rawPath) {
        RecordingSegmentMetadata s;
        s.startedAt = start;
        if (!open) s.endedAt = start.addingTimeInterval(10);
        s.therapistTrackPath = cleaned;
        s.rawTherapistTrackPath = rawPath;
        s.echoCancellationMode = mode;
        s.echoCancellationOutcome = outcome;
        return s;
    };
    struct Row {
        std::string name;
        RecordingSegmentMetadata segment;
        bool changed, reset;
        std::optional<std::string> therapist;
    };
    using M = RecordingEchoCancellationMode;
    using O = RecordingEchoCancellationOutcome;
    const std::vector<Row> rows{
        {"activeWithRaw", segment(M::active, O::processing, true, raw), true, true, raw},
        {"activeWithoutRaw", segment(M::active, O::processing, true, std::nullopt), true, true, std::nullopt},
        {"shadow", segment(M::shadow, O::processing, true, raw), true, false, cleaned},
        {"closed", segment(M::active, O::processing, false, raw), false, false, cleaned},
        {"processed", segment(M::active, O::processed, true, raw), false, false, cleaned}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionAudioAssetRecord asset;
        asset.therapistTrackPath = cleaned;
        capture::audio_asset::storeRecordingSegments({row.segment}, asset);
        const auto result = recoverUnfinalizedEchoCancellation(asset, start);
        EXPECT_EQ(result.changed, row.changed);
        EXPECT_EQ(result.transcriptionCheckpointResetNeeded, row.reset);
        const auto segments = capture::audio_asset::decodedRecordingSegments(asset, start);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].therapistTrackPath, row.therapist);
        EXPECT_EQ(asset.therapistTrackPath, row.therapist);
        if (row.changed) {
            EXPECT_EQ(segments[0].echoCancellationMode, M::disabled);
            EXPECT_EQ(segments[0].echoCancellationOutcome, O::failed);
            const auto& d = *segments[0].echoCancellationDiagnostics;
            EXPECT_EQ(d.recoveryStatus.has_value(), row.reset);
            if (row.name == "activeWithRaw") {
                EXPECT_NEAR(segments[0].therapistDurationSeconds.value_or(0), 2.0, 1e-6);
            }
        }
    }
}

TEST(UncommittedCaptureAttempt, RecoveryIsOnceAndNeverLongerThanTheTimeSinceItWasPrepared) {
    const std::string root = makeTempDir("attempt-recovery");
    capture::LocalFileStore files([root] { return root; }, 604800);
    SessionRecord session;
    session.id = UUID::random();
    session.stateRaw = "draft";
    SessionAudioAssetRecord asset;
    asset.sessionID = session.id;
    const Date prepared(700000000.0);
    auto attempt = files.prepareCaptureAttempt(session.id, 0, UUID::random(), prepared, true, true,
                                               RecordingEchoCancellationMode::active, RecordingCapturePipeline::legacy);
    writeTrack(attempt.files.rawTherapistTrackURL, 16000 * 600);  // 600 s on disk
    // Recovered 300 s after it was prepared: the segment is 300 s long.
    EXPECT_TRUE(recoverUncommittedCaptureAttempt(session, asset, attempt.attempt, attempt.files,
                                                 prepared.addingTimeInterval(300), false, DateTimeDisplayFormat::uk));
    auto segments = capture::audio_asset::decodedRecordingSegments(asset, session.startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].endedAt->timeIntervalSince(segments[0].startedAt), 300, 1e-6);
    EXPECT_EQ(segments[0].therapistTrackPath, attempt.files.rawTherapistTrackURL);  // raw authority
    EXPECT_EQ(segments[0].echoCancellationOutcome, RecordingEchoCancellationOutcome::failed);
    EXPECT_EQ(segments[0].echoCancellationDiagnostics->recoveryStatus,
              RecordingEchoCancellationRecoveryStatus::rawFallback);
    EXPECT_EQ(session.stateRaw, "recording");
    EXPECT_FALSE(recoverUncommittedCaptureAttempt(session, asset, attempt.attempt, attempt.files,
                                                  prepared.addingTimeInterval(400), false, DateTimeDisplayFormat::uk));
    // An attempt of another session is refused.
    SessionRecord other = session;
    other.id = UUID::random();
    EXPECT_THROW(recoverUncommittedCaptureAttempt(other, asset, attempt.attempt, attempt.files, prepared, false,
                                                  DateTimeDisplayFormat::uk),
                 UncommittedCaptureAttemptRecoveryError);
}

}  // namespace
}  // namespace velnor::test
