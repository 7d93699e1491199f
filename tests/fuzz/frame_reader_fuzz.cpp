// libFuzzer harness: the two frame readers fed arbitrary bytes. The
// model-worker frame reader (request and response) reads from a memory
// file; the XPC connection's frame reader from a socket whose peer wrote
// the bytes and closed. Every outcome must be a frame or one of the
// documented errors.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/coding/errors.h"
#include "platform/foundation/error.h"
#include "platform/xpc/wire.h"
#include "workers/supervisor/frame_protocol.h"
#include "workers/supervisor/transport_error.h"

namespace {

int memoryFileWith(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("frame", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

template <class Read>
void readModelWorkerFrame(const uint8_t* data, size_t size, Read read) {
    const int fd = memoryFileWith(data, size);
    if (fd < 0) return;
    try {
        read(fd);
    } catch (const velnor::VelnorModelWorkerTransportError&) {
    } catch (const platform::coding::DecodingError&) {
    }
    ::close(fd);
}

void readXPCFrames(const uint8_t* data, size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const int buffer = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (::send(pair[0], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        ::shutdown(pair[0], SHUT_WR);
        try {
            while (platform::xpc::wire::readFrame(pair[1], std::chrono::milliseconds(10))) {
            }
        } catch (const platform::foundation::PlatformError&) {
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readModelWorkerFrame(data, size, [](int fd) { velnor::readResponseFrame(fd); });
    readModelWorkerFrame(data, size, [](int fd) { velnor::readRequestFrame(fd); });
    readXPCFrames(data, size);
    return 0;
}
