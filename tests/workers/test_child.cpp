// A model-worker child for the tests, built on the child runtime. It follows
// the start-up order of the real child programs and answers commands given
// as the text of the primary payload ("<command> <arguments...>"):
//   echo            the primary payload back
//   size            "<primary bytes> <secondary bytes or -1>"
//   fds             the descriptors open right after start-up
//   crash           abort()
//   hang <marker>   create the marker file, then never answer
//   wait <marker> <go>  create the marker file, answer "done" once <go> exists
//   allocate <n>    touch n bytes and wait for the memory monitor
//   close-socket    close descriptor 10 and wait
//   malformed       write a frame that does not decode and wait
//   oversize        announce a frame over 64 MiB and wait
//   forge <variant> <nonce> <sequence> <operation>
//                   answer with one field wrong: sequence, nonce, operation,
//                   pid, kind or generation
//   throw           make the handler throw
// Environment:
//   VELNOR_TEST_CHILD_KIND          parakeet (default) or diarization
//   VELNOR_TEST_CHILD_MEMORY_CEILING  run the memory monitor with this ceiling
//   VELNOR_TEST_CHILD_SAMPLER_FAILS   its sampler never reads anything
//   VELNOR_TEST_CHILD_STALL_MARKER  once the hello arrives, create this file
//                                   and never serve

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "workers/child/child_process.h"
#include "workers/child/child_server.h"
#include "workers/child/memory_monitor.h"

using namespace velnor;

namespace {

std::string descriptorListing() {
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return "unreadable";
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        out += std::to_string(fd) + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    }
    ::closedir(dir);
    return out;
}

[[noreturn]] void waitForever() {
    for (;;) ::pause();
}

void touchFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void writeFrameHeaderOnly(const uint8_t (&header)[8]) {
    if (::write(kCommandDescriptor, header, sizeof header) != sizeof header) ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (!prepareStandardDescriptors()) ::_exit(kChildExitTransport);
    const std::string startupDescriptors = descriptorListing();
    if (!isDisposableWorkerInvocation(argc, argv)) ::_exit(kChildExitUsage);
    try {
        markInheritedDescriptorsCloseOnExec();
    } catch (...) {
        ::_exit(kChildExitTransport);
    }

    std::unique_ptr<VelnorModelWorkerMemoryMonitor> memoryMonitor;
    if (const char* ceiling = std::getenv("VELNOR_TEST_CHILD_MEMORY_CEILING")) {
        const bool samplerFails = std::getenv("VELNOR_TEST_CHILD_SAMPLER_FAILS") != nullptr;
        memoryMonitor = std::make_unique<VelnorModelWorkerMemoryMonitor>(
            std::strtoull(ceiling, nullptr, 10), 0.02,
            [samplerFails] { return samplerFails ? VelnorProcessMemorySnapshot{} : sampleProcessMemory(); },
            [](VelnorModelWorkerMemoryViolation v) { exitForMemoryViolation(v); });
        memoryMonitor->start();
    }

    const char* kindText = std::getenv("VELNOR_TEST_CHILD_KIND");
    const VelnorModelWorkerKind kind =
        kindText ? workerKindFromRaw(kindText).value_or(VelnorModelWorkerKind::parakeet) : VelnorModelWorkerKind::parakeet;
    const UUID generationID = UUID::random();
    const int32_t pid = ::getpid();

    if (const char* marker = std::getenv("VELNOR_TEST_CHILD_STALL_MARKER")) {
        // Only once the hello is on its way: the supervisor's deadline timer runs by then.
        char byte;
        while (::recv(kCommandDescriptor, &byte, 1, MSG_PEEK) < 0 && errno == EINTR) {
        }
        touchFile(marker);
        waitForever();
    }

    auto handler = [&](VelnorModelWorkerOperation, const Bytes& primary, const std::optional<Bytes>& secondary) -> Bytes {
        const std::string text(primary.begin(), primary.begin() + std::min<size_t>(primary.size(), 512));
        std::istringstream in(text);
        std::string command;
        in >> command;
        if (command == "echo") return primary;
        if (command == "size")
            return toBytes(std::to_string(primary.size()) + " " +
                           (secondary ? std::to_string(secondary->size()) : std::string("-1")));
        if (command == "fds") return toBytes(startupDescriptors);
        if (command == "env") {
            std::string name;
            in >> name;
            const char* value = std::getenv(name.c_str());
            return toBytes(value ? value : "(unset)");
        }
        if (command == "crash") std::abort();
        if (command == "hang") {
            std::string marker;
            in >> marker;
            touchFile(marker);
            waitForever();
        }
        if (command == "wait") {
            std::string marker, go;
            in >> marker >> go;
            touchFile(marker);
            while (::access(go.c_str(), F_OK) != 0) ::usleep(1000);
            return toBytes("done");
        }
        if (command == "allocate") {
            size_t n = 0;
            in >> n;
            auto* block = static_cast<volatile char*>(std::malloc(n));
            for (size_t i = 0; block && i < n; i += 4096) block[i] = 1;
            waitForever();
        }
        if (command == "close-socket") {
            ::close(kCommandDescriptor);
            waitForever();
        }
        if (command == "malformed") {
            const uint8_t notARecord[] = {'x', 'x', 'x', 'x', 'x'};
            writeFrame(kCommandDescriptor, notARecord);
            waitForever();
        }
        if (command == "oversize") {
            const uint8_t header[] = {0, 0, 0, 0, 0x04, 0, 0, 1};
            writeFrameHeaderOnly(header);
            waitForever();
        }
        if (command == "forge") {
            std::string variant, nonce, operation;
            uint64_t sequence = 0;
            in >> variant >> nonce >> sequence >> operation;
            VelnorModelWorkerResponseFrame frame;
            frame.supervisorNonce = *UUID::fromString(nonce);
            frame.sequenceNumber = sequence;
            frame.workerKind = kind;
            frame.operation = *operationFromRaw(operation);
            frame.childGenerationID = generationID;
            frame.childProcessIdentifier = pid;
            if (variant == "sequence") frame.sequenceNumber = sequence - 1;
            if (variant == "nonce") frame.supervisorNonce = UUID::random();
            if (variant == "operation") frame.operation = VelnorModelWorkerOperation::hello;
            if (variant == "pid") frame.childProcessIdentifier = pid + 1;
            if (variant == "kind")
                frame.workerKind = kind == VelnorModelWorkerKind::parakeet ? VelnorModelWorkerKind::diarization
                                                                           : VelnorModelWorkerKind::parakeet;
            if (variant == "generation") frame.childGenerationID = UUID::random();
            writeResponseFrame(frame, kCommandDescriptor);
            waitForever();
        }
        throw std::runtime_error("not served");
    };

    VelnorModelWorkerChildServer server(kind, generationID, pid, handler,
                                        platform::log::Logger(std::string(platform::log::kModelWorkerSubsystem),
                                                              rawValue(kind) + "-child"));
    server.run();
}
