#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QSocketNotifier>

#include "app/composition/session_store_composition.h"
#include "app/shell/single_instance.h"
#include "app/shell/velnor_app.h"
#include "platform/bundle/directories.h"
#include "programs/version.h"

namespace {

int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::printf("Velnor %s\n", VELNOR_VERSION_STRING);
            return 0;
        }
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velnor"));
    QApplication::setApplicationVersion(QStringLiteral(VELNOR_VERSION_STRING));
    QApplication::setDesktopFileName(QStringLiteral("velnor"));

    std::string libraryKey;
    try {
        libraryKey = platform::bundle::applicationSupportDirectory().string();
    } catch (...) {
        libraryKey = "default";
    }
    velnor::SingleInstance instance(libraryKey);
    if (instance.anotherIsRunning()) {
        std::fprintf(stderr, "%s\n", velnor::SingleInstance::kAlreadyRunningMessage);
        return 0;
    }

    velnor::VelnorApp::Options options;
    // The store over the library the runtime opens, on the user's folders;
    // without a home folder there is none, and the window says the runtime
    // could not start.
    try {
        options.makeSessionStore = [folders = velnor::SessionStoreFolders::fromEnvironment()](
                                       std::shared_ptr<platform::persistence::ModelContainer> container,
                                       std::shared_ptr<velnor::CloudSyncController> controller) {
            return velnor::makeProductionSessionStore(std::move(container), std::move(controller), folders);
        };
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Velnor: no folder for the library: %s\n", error.what());
    }
    velnor::VelnorApp app(options);

    // SIGTERM and SIGINT quit like the Quit command: a recording is paused
    // and saved first.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) == 0) {
        auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, [&app] {
            char buffer[16];
            [[maybe_unused]] const ssize_t n = ::read(terminationPipe[0], buffer, sizeof buffer);
            app.requestTermination();
        });
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    instance.onRaiseRequest([&app] { app.openWindow(velnor::VelnorApp::kMainWindowID); });
    app.openWindow(velnor::VelnorApp::kMainWindowID);
    return application.exec();
}
