#include "platform/xpc/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/foundation/error.h"

namespace platform::xpc::wire {

using platform::foundation::PlatformError;

namespace {

void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void putU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint16_t getU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t getU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t getU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

bool kindIsKnown(std::uint8_t k) {
    return k >= static_cast<std::uint8_t>(FrameKind::call) &&
           k <= static_cast<std::uint8_t>(FrameKind::goodbye);
}

// Reads the bytes of one frame: waits without limit for its first byte
// (when `started` is false), then at most `stall` for each following one.
class FrameReader {
public:
    FrameReader(int fd, std::chrono::milliseconds stall) : fd_(fd), stall_(stall) {}

    // Returns false on an end of stream before the frame's first byte;
    // throws on an end of stream after it.
    bool read(std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            if (started_) awaitByte();
            ssize_t n = ::recv(fd_, data + done, size - done, 0);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                started_ = true;
            } else if (n == 0) {
                if (!started_) return false;
                throw PlatformError::posix(EPIPE, "recv");
            } else if (errno != EINTR) {
                throw PlatformError::posix(errno, "recv");
            }
        }
        return true;
    }

    // A part of announced size. The buffer reserves address space for it
    // once (no copy as it grows), but its memory is touched only as bytes
    // arrive, a step at a time.
    template <class Buffer>
    void readPart(Buffer& buffer, std::uint64_t size) {
        constexpr std::size_t kStep = 256 * 1024;
        buffer.clear();
        buffer.reserve(static_cast<std::size_t>(size));
        while (buffer.size() < size) {
            const std::size_t have = buffer.size();
            const std::size_t grown = static_cast<std::size_t>(std::min<std::uint64_t>(size, have + kStep));
            buffer.resize(grown);
            if (!read(reinterpret_cast<std::uint8_t*>(buffer.data()) + have, grown - have))
                throw PlatformError::posix(EPIPE, "recv");
        }
    }

private:
    void awaitByte() {
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const int r = ::poll(&p, 1, static_cast<int>(stall_.count()));
            if (r > 0) return;
            if (r == 0) throw PlatformError::posix(ETIMEDOUT, "recv");
            if (errno != EINTR) throw PlatformError::posix(errno, "poll");
        }
    }

    int fd_;
    std::chrono::milliseconds stall_;
    bool started_ = false;
};

}  // namespace

void writeFrame(int fd, const Frame& frame) {
    const std::uint64_t secondarySize = frame.secondary ? frame.secondary->size() : 0;
    if (frame.selector.size() > kMaxSelectorBytes || frame.primary.size() > kMaxPayloadBytes ||
        secondarySize > kMaxPayloadBytes - frame.primary.size()) {
        throw PlatformError::posix(EMSGSIZE, "xpc frame");
    }
    std::uint8_t header[kHeaderBytes] = {};
    putU32(header, kMagic);
    header[4] = static_cast<std::uint8_t>(frame.kind);
    header[5] = frame.secondary ? 1 : 0;
    putU16(header + 6, 0);
    putU64(header + 8, frame.id);
    putU32(header + 16, static_cast<std::uint32_t>(frame.selector.size()));
    putU32(header + 20, 0);
    putU64(header + 24, frame.primary.size());
    putU64(header + 32, secondarySize);

    iovec parts[4];
    int count = 0;
    auto add = [&](const void* data, std::size_t size) {
        if (size == 0) return;
        parts[count].iov_base = const_cast<void*>(data);
        parts[count].iov_len = size;
        ++count;
    };
    add(header, sizeof header);
    add(frame.selector.data(), frame.selector.size());
    add(frame.primary.data(), frame.primary.size());
    if (frame.secondary) add(frame.secondary->data(), frame.secondary->size());

    iovec* next = parts;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::posix(errno, "sendmsg");
        }
        auto sent = static_cast<std::size_t>(n);
        while (count > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
}

std::optional<Frame> readFrame(int fd, std::chrono::milliseconds stallTimeout) {
    FrameReader reader(fd, stallTimeout);
    std::uint8_t header[kHeaderBytes];
    if (!reader.read(header, sizeof header)) return std::nullopt;

    const std::uint8_t kind = header[4];
    const std::uint8_t flags = header[5];
    const std::uint32_t selectorSize = getU32(header + 16);
    const std::uint64_t primarySize = getU64(header + 24);
    const std::uint64_t secondarySize = getU64(header + 32);
    const bool hasSecondary = (flags & 1) != 0;

    if (getU32(header) != kMagic || !kindIsKnown(kind) || (flags & ~1u) != 0 ||
        getU16(header + 6) != 0 || getU32(header + 20) != 0 || (!hasSecondary && secondarySize != 0)) {
        throw PlatformError::posix(EBADMSG, "xpc frame header");
    }
    const auto frameKind = static_cast<FrameKind>(kind);
    const bool isMessage = frameKind == FrameKind::call || frameKind == FrameKind::oneWay;
    if ((isMessage && selectorSize == 0) || (!isMessage && selectorSize != 0) ||
        (frameKind == FrameKind::goodbye && (primarySize != 0 || hasSecondary))) {
        throw PlatformError::posix(EBADMSG, "xpc frame header");
    }
    if (selectorSize > kMaxSelectorBytes || primarySize > kMaxPayloadBytes ||
        secondarySize > kMaxPayloadBytes - primarySize) {
        throw PlatformError::posix(EMSGSIZE, "xpc frame header");
    }

    Frame frame;
    frame.kind = frameKind;
    frame.id = getU64(header + 8);
    reader.readPart(frame.selector, selectorSize);
    reader.readPart(frame.primary, primarySize);
    if (hasSecondary) reader.readPart(frame.secondary.emplace(), secondarySize);
    return frame;
}

void sendDescriptor(int socket, int descriptor) {
    char byte = 'C';
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    for (;;) {
        if (::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return;
        if (errno != EINTR) throw PlatformError::posix(errno, "sendmsg");
    }
}

bool peerHasUid(int fd, uid_t uid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return false;
    }
    return credentials.uid == uid;
}

pid_t peerProcessIdentifier(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return 0;
    }
    return credentials.pid;
}

bool isUnixSocketOfType(int fd, int type) {
    int domain = 0;
    int actualType = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
    size = sizeof actualType;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &actualType, &size) != 0) return false;
    return domain == AF_UNIX && actualType == type;
}

}  // namespace platform::xpc::wire
