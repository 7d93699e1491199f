// The end-to-end test program. Besides the tests it has two helper modes,
// each run as a process of its own by the tests:
//   --other-window           shows a window of another program and prints its X id
//   --list-library <folder>  opens the library in that Application Support
//                            folder as a new start would and prints its sessions

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoroTask>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/composition/session_store_composition.h"
#include "capture/recording/capture_records.h"
#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "platform/persistence/context.h"
#include "store/library/library_area.h"
#include "store/session_store.h"
#include "tests/app/e2e/e2e_support.h"
#include "tests/app/support/x_server.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor::test {

SessionStoreFactory e2eSessionStoreFactory(const std::filesystem::path& applicationSupport) {
    return [folders = SessionStoreFolders::under(applicationSupport)](
               std::shared_ptr<platform::persistence::ModelContainer> container,
               std::shared_ptr<CloudSyncController> controller) {
        return makeProductionSessionStore(std::move(container), std::move(controller), folders);
    };
}

std::string LibraryListing::format() const {
    std::ostringstream out;
    out << "session " << id << ' ' << state << ' ' << microphoneSeconds << ' ' << (allSegmentsEnded ? 1 : 0);
    return out.str();
}

std::optional<LibraryListing> LibraryListing::parse(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    LibraryListing entry;
    int ended = 0;
    if (!(in >> word) || word != "session") return std::nullopt;
    if (!(in >> entry.id >> entry.state >> entry.microphoneSeconds >> ended)) return std::nullopt;
    entry.allSegmentsEnded = ended != 0;
    return entry;
}

namespace {

int showOtherWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Another program"));
    window.resize(500, 300);
    window.move(50, 50);
    window.show();
    QApplication::processEvents();
    std::printf("%llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    return app.exec();
}

LibraryListing listingOf(platform::persistence::ModelContext& context, const SessionListItem& item) {
    LibraryListing entry;
    entry.id = item.id.uuidString();
    entry.state = rawValue(item.state);
    platform::persistence::FetchDescriptor<SessionAudioAssetRecord> fd;
    fd.predicate = platform::persistence::Predicate<SessionAudioAssetRecord>::equal(&SessionAudioAssetRecord::sessionID,
                                                                                   item.id);
    const auto assets = context.fetch(fd);
    if (assets.empty()) return entry;
    const auto segments = capture::audio_asset::decodedRecordingSegments(*assets.front(), item.startedAt);
    entry.allSegmentsEnded = !segments.empty();
    for (const auto& segment : segments) {
        if (!segment.endedAt) entry.allSegmentsEnded = false;
        if (!segment.therapistTrackPath) continue;
        if (auto metadata = capture::RecordingTrackFileMetadata::read(*segment.therapistTrackPath))
            entry.microphoneSeconds += metadata->durationSeconds;
    }
    return entry;
}

int listLibrary(int argc, char** argv, const std::filesystem::path& applicationSupport) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("VELNOR_TEST_RUN");
    QApplication app(argc, argv);
    VelnorRuntime::Environment environment;
    environment.makeSessionStore = e2eSessionStoreFactory(applicationSupport);
    environment.defaults = std::make_shared<platform::defaults::InMemoryUserDefaults>();
    VelnorRuntime runtime(false, VelnorStorageProfile::makeStandard(applicationSupport), environment);
    int status = 1;
    QTimer::singleShot(0, [&] {
        [](VelnorRuntime& rt, int& result) -> QCoro::Task<void> {
            co_await rt.start();
            auto store = rt.store();
            if (!store) {
                std::fprintf(stderr, "no store: %s\n",
                             rt.persistenceStartupFailure() ? rt.persistenceStartupFailure()->errorDescription.c_str()
                                                            : "unknown");
                QCoreApplication::exit(1);
                co_return;
            }
            co_await store->library().runBootRecovery();
            platform::persistence::ModelContext context(rt.container());
            for (const auto& item : store->sessions()) std::printf("%s\n", listingOf(context, item).format().c_str());
            std::fflush(stdout);
            result = 0;
            QCoreApplication::exit(0);
        }(runtime, status);
    });
    QTimer::singleShot(50000, [] { QCoreApplication::exit(2); });
    const int exited = app.exec();
    return exited == 0 ? status : exited;
}

}  // namespace
}  // namespace velnor::test

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--other-window") return velnor::test::showOtherWindow(argc, argv);
        if (argument == "--list-library" && i + 1 < argc) return velnor::test::listLibrary(argc, argv, argv[i + 1]);
    }
    velnor::test::prepareTestEnvironment();
    // An X server of our own: the shell runs on the xcb platform as it does for users.
    velnor::test::XServer x;
    if (!x.display().isEmpty()) {
        ::setenv("DISPLAY", x.display().toUtf8().constData(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    int result = 1;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        for (int round = 0; round < 8; ++round) QApplication::processEvents(QEventLoop::AllEvents);
    }
    return result;
}
