#include "workers/supervisor/frame_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/coding/plist.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {

namespace {

using Op = VelnorModelWorkerOperation;
using Kind = VelnorModelWorkerKind;

constexpr std::array<std::pair<Kind, const char*>, 2> kKinds{{
    {Kind::parakeet, "parakeet"},
    {Kind::diarization, "diarization"},
}};

constexpr std::array<std::pair<Op, const char*>, 12> kOperations{{
    {Op::hello, "hello"},
    {Op::parakeetHandshake, "parakeet_handshake"},
    {Op::parakeetWarmLease, "parakeet_warm_lease"},
    {Op::parakeetTranscribe, "parakeet_transcribe"},
    {Op::parakeetVocabulary, "parakeet_vocabulary"},
    {Op::diarizationHandshake, "diarization_handshake"},
    {Op::diarizationBegin, "diarization_begin"},
    {Op::diarizationAppend, "diarization_append"},
    {Op::diarizationFinalize, "diarization_finalize"},
    {Op::diarizationConfidencePage, "diarization_confidence_page"},
    {Op::diarizationReset, "diarization_reset"},
    {Op::diarizationAbort, "diarization_abort"},
}};

template <class Table, class E>
std::string lookupRaw(const Table& table, E value) {
    for (const auto& [c, raw] : table)
        if (c == value) return raw;
    return {};
}

template <class E, class Table>
std::optional<E> lookupCase(const Table& table, std::string_view raw) {
    for (const auto& [c, r] : table)
        if (raw == r) return c;
    return std::nullopt;
}

void writeAll(int fd, const uint8_t* data, size_t size) {
    bool socket = true;
    size_t done = 0;
    while (done < size) {
        ssize_t n = socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::write(fd, data + done, size - done);
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes makes no progress either.
        throw VelnorModelWorkerTransportError::systemCall("write", errno);
    }
}

void readExactly(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) throw VelnorModelWorkerTransportError::unexpectedEndOfFile();
        if (errno == EINTR) continue;
        throw VelnorModelWorkerTransportError::systemCall("read", errno);
    }
}

}  // namespace

std::string rawValue(VelnorModelWorkerKind kind) { return lookupRaw(kKinds, kind); }
std::optional<VelnorModelWorkerKind> workerKindFromRaw(std::string_view raw) { return lookupCase<Kind>(kKinds, raw); }
std::string rawValue(VelnorModelWorkerOperation operation) { return lookupRaw(kOperations, operation); }
std::optional<VelnorModelWorkerOperation> operationFromRaw(std::string_view raw) {
    return lookupCase<Op>(kOperations, raw);
}

std::optional<VelnorModelWorkerKind> workerKindOf(VelnorModelWorkerOperation operation) {
    switch (operation) {
    case Op::hello: return std::nullopt;
    case Op::parakeetHandshake:
    case Op::parakeetWarmLease:
    case Op::parakeetTranscribe:
    case Op::parakeetVocabulary: return Kind::parakeet;
    default: return Kind::diarization;
    }
}

Bytes encodeRequestFrame(const VelnorModelWorkerRequestFrame& frame) {
    return platform::coding::plist::encodeBinary(frame);
}
VelnorModelWorkerRequestFrame decodeRequestFrame(std::span<const uint8_t> bytes) {
    return platform::coding::plist::decodeBinary<VelnorModelWorkerRequestFrame>(bytes);
}
Bytes encodeResponseFrame(const VelnorModelWorkerResponseFrame& frame) {
    return platform::coding::plist::encodeBinary(frame);
}
VelnorModelWorkerResponseFrame decodeResponseFrame(std::span<const uint8_t> bytes) {
    return platform::coding::plist::decodeBinary<VelnorModelWorkerResponseFrame>(bytes);
}

void writeFrame(int fd, std::span<const uint8_t> encoded) {
    const uint64_t n = encoded.size();
    if (n > kMaxModelWorkerFrameLength) throw VelnorModelWorkerTransportError::invalidFrameLength(n);
    uint8_t header[8];
    for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    writeAll(fd, header, sizeof header);
    writeAll(fd, encoded.data(), encoded.size());
}

Bytes readFrame(int fd) {
    uint8_t header[8];
    readExactly(fd, header, sizeof header);
    uint64_t n = 0;
    for (uint8_t b : header) n = (n << 8) | b;
    if (n > kMaxModelWorkerFrameLength) throw VelnorModelWorkerTransportError::invalidFrameLength(n);
    Bytes buffer(static_cast<size_t>(n));
    readExactly(fd, buffer.data(), buffer.size());
    return buffer;
}

void writeRequestFrame(const VelnorModelWorkerRequestFrame& frame, int fd) { writeFrame(fd, encodeRequestFrame(frame)); }
VelnorModelWorkerResponseFrame readResponseFrame(int fd) { return decodeResponseFrame(readFrame(fd)); }
VelnorModelWorkerRequestFrame readRequestFrame(int fd) { return decodeRequestFrame(readFrame(fd)); }
void writeResponseFrame(const VelnorModelWorkerResponseFrame& frame, int fd) {
    writeFrame(fd, encodeResponseFrame(frame));
}

}  // namespace velnor
