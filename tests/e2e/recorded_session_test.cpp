// A session recorded by the application as it is composed for users: the
// runtime opens a library on fresh XDG folders and builds its store only
// through the production composition; a tone played into the test
// microphone is recorded through the store, the session is stopped, the
// application quits through its termination answer, and a second start on
// the same folders lists the session with its recorded audio. Real time,
// every wait bounded (ctest label "pulseaudio"). A private dbus-daemon
// stands in for the system bus, so that a will-sleep notice can be sent as
// logind sends it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/composition/session_store_composition.h"
#include "app/runtime/velnor_runtime.h"
#include "app/shell/application_termination.h"
#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "platform/persistence/context.h"
#include "speech/durable/durable_records.h"
#include "store/dictation/dictation_area.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/recording_control_area.h"
#include "store/session_store.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::async::test::waitFor;

// The system bus of this process: a private dbus-daemon, set before
// anything connects to a system bus.
class PrivateSystemBus : public ::testing::Environment {
public:
    static std::string address;
    void SetUp() override {
        daemon_ = std::make_unique<QProcess>();
        daemon_->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_->waitForStarted(5000)) return;
        QElapsedTimer timer;
        timer.start();
        while (!daemon_->canReadLine() && timer.elapsed() < 5000) daemon_->waitForReadyRead(100);
        address = daemon_->readLine().trimmed().toStdString();
        if (!address.empty()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        daemon_->kill();
        daemon_->waitForFinished(2000);
    }

private:
    std::unique_ptr<QProcess> daemon_;
};
std::string PrivateSystemBus::address;
::testing::Environment* const kPrivateSystemBus = ::testing::AddGlobalTestEnvironment(new PrivateSystemBus);

class ProductionComposition : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = test::ensurePulseHarness();
        ASSERT_TRUE(why.empty()) << "no test sound server: " << why;
        // Fresh per-user folders for this test.
        const fs::path home = test::makeTempDir("e2e-home");
        for (const auto& [name, folder] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                                           {"XDG_CONFIG_HOME", "config"}}) {
            fs::create_directories(home / folder);
            ::setenv(name, (home / folder).c_str(), 1);
        }
        folders = SessionStoreFolders::fromEnvironment();
        ASSERT_EQ(folders.applicationSupport, home / "data" / "Velnor");
    }

    // A started runtime whose store is the production composition's.
    std::unique_ptr<VelnorRuntime> start() {
        VelnorRuntime::Environment environment;
        environment.makeSessionStore = [folders = folders](std::shared_ptr<platform::persistence::ModelContainer> c,
                                                           std::shared_ptr<CloudSyncController> cloud) {
            return makeProductionSessionStore(std::move(c), std::move(cloud), folders);
        };
        environment.defaults = defaults;
        auto runtime = std::make_unique<VelnorRuntime>(
            false, VelnorStorageProfile::makeStandard(folders.applicationSupport), environment);
        platform::async::test::runToCompletion(runtime->start());
        EXPECT_TRUE(runtime->isLibraryReady());
        if (runtime->store()) platform::async::test::runToCompletion(runtime->store()->library().runBootRecovery());
        return runtime;
    }

    template <class Condition>
    static bool runUntil(Condition condition, std::chrono::milliseconds cap) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (timer.elapsed() > cap.count()) return false;
        }
        return true;
    }

    SessionStoreFolders folders;
    std::shared_ptr<platform::defaults::InMemoryUserDefaults> defaults =
        std::make_shared<platform::defaults::InMemoryUserDefaults>();
};

std::shared_ptr<SessionAudioAssetRecord> audioAsset(const std::shared_ptr<platform::persistence::ModelContainer>& c,
                                                    const UUID& sessionID) {
    platform::persistence::ModelContext context(c);
    platform::persistence::FetchDescriptor<SessionAudioAssetRecord> fetch;
    fetch.predicate = platform::persistence::Predicate<SessionAudioAssetRecord>::equal(
        &SessionAudioAssetRecord::sessionID, sessionID);
    auto found = context.fetch(fetch);
    return found.empty() ? nullptr : found.front();
}

TEST_F(ProductionComposition, ARecordedSessionIsListedWithItsAudioAfterQuittingAndStartingAgain) {
    const std::string tone = test::makeTempDir("e2e-tone") + "/tone.wav";
    test::writeToneFile(tone, 440, 0.5, 12);
    QProcess player;
    player.start("paplay", {QString("--device=") + test::kTestMicrophoneSink, QString::fromStdString(tone)});
    ASSERT_TRUE(player.waitForStarted(5000));

    UUID sessionID;
    {
        auto runtime = start();
        auto store = runtime->store();
        ASSERT_TRUE(store);
        ASSERT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
        auto created = store->library().createSession();
        const auto id = waitFor(created, 10s);
        ASSERT_TRUE(id);
        sessionID = *id;

        auto start = store->recording().startTranscription(sessionID, SessionRecordingMode::remote);
        waitFor(start, 15s);
        ASSERT_TRUE(store->recordingCoordinator().isRecording())
            << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
        auto recording = platform::async::sleepFor(3s);
        waitFor(recording, 10s);
        auto stop = store->recording().stopSession(sessionID);
        waitFor(stop, 15s);
        EXPECT_FALSE(store->recordingCoordinator().isRecording());

        // Quitting: the store settles, then the application is told once.
        int replies = 0;
        ApplicationTermination termination([store] { return ApplicationTermination::storeSteps(store); },
                                           [&replies] { ++replies; });
        EXPECT_EQ(termination.applicationShouldTerminate(), ApplicationTermination::Reply::later);
        ASSERT_TRUE(runUntil([&] { return replies > 0; }, 20s)) << "the store's shutdown did not end";
        EXPECT_EQ(replies, 1);
    }
    player.kill();
    player.waitForFinished(2000);
    platform::async::test::drainEvents();

    // A second start on the same folders.
    auto runtime = start();
    auto store = runtime->store();
    ASSERT_TRUE(store);
    const auto& sessions = store->sessions();
    const auto listed = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == sessionID; });
    ASSERT_NE(listed, sessions.end()) << "the recorded session is listed";
    EXPECT_GE(listed->durationSeconds.value_or(0), 3);
    EXPECT_NE(listed->state, SessionState::draft);
    auto asset = audioAsset(runtime->container(), sessionID);
    ASSERT_TRUE(asset) << "the session keeps its audio";
    EXPECT_EQ(asset->therapistTrackStatusRaw, "finalized");
    ASSERT_TRUE(asset->therapistTrackPath);
    const fs::path microphone = *asset->therapistTrackPath;
    EXPECT_TRUE(fs::exists(microphone)) << microphone;
    // Under the library folder of the composition.
    EXPECT_EQ(microphone.string().rfind((folders.library / "Recordings").string(), 0), 0u) << microphone;
    auto metadata = capture::RecordingTrackFileMetadata::read(microphone.string());
    ASSERT_TRUE(metadata);
    EXPECT_GE(metadata->durationSeconds, 2.9);
    const auto heard = test::readMono(microphone.string());
    double peak = 0;
    for (float s : heard.samples) peak = std::max(peak, double(std::abs(s)));
    EXPECT_GT(peak, 0.1) << "the tone reached the microphone track";
}

std::shared_ptr<SessionDictationRecord> dictationOf(const std::shared_ptr<platform::persistence::ModelContainer>& c,
                                                    const UUID& sessionID) {
    platform::persistence::ModelContext context(c);
    platform::persistence::FetchDescriptor<SessionDictationRecord> fetch;
    fetch.predicate =
        platform::persistence::Predicate<SessionDictationRecord>::equal(&SessionDictationRecord::sessionID, sessionID);
    auto found = context.fetch(fetch);
    return found.empty() ? nullptr : found.front();
}

// logind tells the machine goes to sleep while a dictation records from the
// test microphone: the dictation ends with its message.
TEST_F(ProductionComposition, AWillSleepNoticeEndsARunningDictationWithItsMessage) {
    ASSERT_FALSE(PrivateSystemBus::address.empty()) << "no private dbus-daemon";
    auto runtime = start();
    auto store = runtime->store();
    ASSERT_TRUE(store);
    auto created = store->library().createSession();
    const auto id = waitFor(created, 10s);
    ASSERT_TRUE(id);
    auto dictating = store->dictations().startSessionDictation(*id);
    waitFor(dictating, 15s);
    ASSERT_TRUE(store->dictation().activeSessionDictationID)
        << (store->activeErrorAlert() ? store->activeErrorAlert()->message : store->transientErrorMessage().value_or(""));
    ASSERT_TRUE(store->dictation().sessionDictationSleepObserver) << "the dictation watches for sleep";

    const QString name = QStringLiteral("e2e-logind");
    {
        QDBusConnection logind =
            QDBusConnection::connectToBus(QString::fromStdString(PrivateSystemBus::address), name);
        ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("PrepareForSleep"));
        signal << true;
        ASSERT_TRUE(logind.send(signal));
        const bool ended = runUntil(
            [&] {
                auto dictation = dictationOf(runtime->container(), *id);
                return dictation && dictation->failureMessage == "The Mac went to sleep during dictation.";
            },
            15s);
        EXPECT_TRUE(ended) << "the dictation did not end with the sleep message";
    }
    QDBusConnection::disconnectFromBus(name);
    EXPECT_FALSE(store->dictation().activeSessionDictationID);

    int replies = 0;
    ApplicationTermination termination([store] { return ApplicationTermination::storeSteps(store); },
                                       [&replies] { ++replies; });
    termination.applicationShouldTerminate();
    EXPECT_TRUE(runUntil([&] { return replies > 0; }, 20s));
}

}  // namespace
}  // namespace velnor
