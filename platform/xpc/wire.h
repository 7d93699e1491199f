#pragma once

// The byte format of one connection, and the socket helpers both ends share.
//
// A connection is an AF_UNIX stream socket. Every frame is a fixed 40-byte
// big-endian header followed by the selector, the primary buffer and the
// optional secondary buffer:
//
//   offset size field
//        0    4 magic "VXPC"
//        4    1 kind (1 call, 2 one-way, 3 reply, 4 goodbye)
//        5    1 flags (bit 0: a secondary buffer follows)
//        6    2 reserved, zero
//        8    8 message id (a reply echoes the id of its call)
//       16    4 selector length (at most kMaxSelectorBytes)
//       20    4 reserved, zero
//       24    8 primary length
//       32    8 secondary length (zero without the flag)
//
// Primary plus secondary may not exceed kMaxPayloadBytes: what a worker
// service can relay (a 64 MiB model-worker frame) plus its envelope. The
// reader reserves address space for an announced length but fills (and so
// uses) its memory only as bytes arrive, and a message that stops arriving part
// way (no byte for kPartialMessageTimeout) ends the connection. A header that
// breaks any rule is a protocol error and ends the connection.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::xpc {

using Bytes = std::vector<std::uint8_t>;

namespace wire {

inline constexpr std::size_t kHeaderBytes = 40;
inline constexpr std::uint32_t kMagic = 0x56585043;  // "VXPC"
inline constexpr std::size_t kMaxSelectorBytes = 1024;
inline constexpr std::uint64_t kMaxRelayedFrameBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kEnvelopeBytes = 64ull * 1024;
inline constexpr std::uint64_t kMaxPayloadBytes = kMaxRelayedFrameBytes + kEnvelopeBytes;
inline constexpr std::chrono::milliseconds kPartialMessageTimeout{30000};

// The descriptor number on which a spawned service finds its control socket.
inline constexpr int kServiceControlDescriptor = 3;

enum class FrameKind : std::uint8_t { call = 1, oneWay = 2, reply = 3, goodbye = 4 };

struct Frame {
    FrameKind kind = FrameKind::call;
    std::uint64_t id = 0;
    std::string selector;
    Bytes primary;
    std::optional<Bytes> secondary;
};

// Throws PlatformError (posix domain): EMSGSIZE when the frame breaks the
// size limits, the errno of a failed send otherwise. Never raises SIGPIPE.
void writeFrame(int fd, const Frame& frame);

// Reads one whole frame. Returns none on an orderly end of stream between
// frames. Waits without limit for a frame to begin; once it has, a wait of
// stallTimeout without a byte ends it. Throws PlatformError: EBADMSG for a
// malformed header, EMSGSIZE for oversized lengths, EPIPE for an end of
// stream inside a frame, ETIMEDOUT for a stalled frame, the errno of a
// failed read otherwise.
std::optional<Frame> readFrame(int fd, std::chrono::milliseconds stallTimeout = kPartialMessageTimeout);

// Sends one descriptor with a one-byte message; never blocks or raises
// SIGPIPE. Throws PlatformError with the errno of sendmsg.
void sendDescriptor(int socket, int descriptor);

// Whether the process on the other end (for a socket pair: the process that
// created it) runs as `uid`.
bool peerHasUid(int fd, uid_t uid);

// The pid on the other end of the socket, or 0 when unknown.
pid_t peerProcessIdentifier(int fd);

// Whether fd is an AF_UNIX socket of the given type (SOCK_STREAM, ...).
bool isUnixSocketOfType(int fd, int type);

}  // namespace wire
}  // namespace platform::xpc
