#include "workers/child/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/bundle/install.h"
#include "workers/supervisor/process_logging.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {

namespace fs = std::filesystem;

bool prepareStandardDescriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

bool isDisposableWorkerInvocation(int argc, const char* const* argv) noexcept {
    return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "--velnor-disposable-model-worker") == 0;
}

void markInheritedDescriptorsCloseOnExec() {
    for (int fd : {kCommandDescriptor, kLifelineDescriptor, kGenerationLockDescriptor}) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) throw VelnorModelWorkerTransportError::systemCall("fcntl", errno);
        if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
            throw VelnorModelWorkerTransportError::systemCall("fcntl", errno);
    }
    startLifelineWatcher();
}

void startLifelineWatcher() {
    std::thread([] {
        char byte;
        while (::read(kLifelineDescriptor, &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(kChildExitSupervisorGone);
    }).detach();
}

std::optional<fs::path> modelWorkerResourceDirectory(const fs::path& executable) {
    const fs::path folder = executable.lexically_normal().parent_path();
    if (folder.filename() != "helpers") return platform::bundle::resourcesDirectory();
    const auto root = platform::bundle::installRootForProgram(executable);
    if (!root) return std::nullopt;
    return *root / "share" / "velnor";
}

std::optional<fs::path> modelWorkerResourceDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return platform::bundle::resourcesDirectory();
    return modelWorkerResourceDirectory(exe);
}

void enterDisposableWorkerProcess(int argc, const char* const* argv) noexcept {
    if (!prepareStandardDescriptors()) ::_exit(kChildExitTransport);
    if (!isDisposableWorkerInvocation(argc, argv)) ::_exit(kChildExitUsage);
    try {
        markInheritedDescriptorsCloseOnExec();
    } catch (...) {
        ::_exit(kChildExitTransport);
    }
    // Standard error is /dev/null here; the fault line must reach the journal.
    configureWorkerProcessLogging();
}

}  // namespace velnor
