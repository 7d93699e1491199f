#include "platform/xpc/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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

// Returns false on an end of stream before the first byte; throws on an end
// of stream after it.
bool readFully(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            if (done == 0) return false;
            throw PlatformError::posix(EPIPE, "recv");
        } else if (errno != EINTR) {
            throw PlatformError::posix(errno, "recv");
        }
    }
    return true;
}

void readPart(int fd, std::uint8_t* data, std::size_t size) {
    if (size > 0 && !readFully(fd, data, size)) throw PlatformError::posix(EPIPE, "recv");
}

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

std::optional<Frame> readFrame(int fd) {
    std::uint8_t header[kHeaderBytes];
    if (!readFully(fd, header, sizeof header)) return std::nullopt;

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
    frame.selector.resize(selectorSize);
    readPart(fd, reinterpret_cast<std::uint8_t*>(frame.selector.data()), selectorSize);
    frame.primary.resize(primarySize);
    readPart(fd, frame.primary.data(), primarySize);
    if (hasSecondary) {
        frame.secondary.emplace(secondarySize);
        readPart(fd, frame.secondary->data(), secondarySize);
    }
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
