#pragma once

// The frames a supervisor and its model-worker child exchange over the
// command socket: an 8-byte big-endian length, then a binary property list
// of one frame record, at most 64 MiB. Strict turn-taking: one request, one
// response, then the next request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::UUID;
using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kModelWorkerFrameProtocolVersion = 1;
// Inclusive, for requests and responses on both sides.
inline constexpr uint64_t kMaxModelWorkerFrameLength = 67108864;

enum class VelnorModelWorkerKind { parakeet, diarization };

enum class VelnorModelWorkerOperation {
    hello,
    parakeetHandshake,
    parakeetWarmLease,
    parakeetTranscribe,
    parakeetVocabulary,
    diarizationHandshake,
    diarizationBegin,
    diarizationAppend,
    diarizationFinalize,
    diarizationConfidencePage,
    diarizationReset,
    diarizationAbort,
};

std::string rawValue(VelnorModelWorkerKind kind);
std::optional<VelnorModelWorkerKind> workerKindFromRaw(std::string_view raw);
std::string rawValue(VelnorModelWorkerOperation operation);
std::optional<VelnorModelWorkerOperation> operationFromRaw(std::string_view raw);
// The kind an operation belongs to; none for hello, which both kinds use.
std::optional<VelnorModelWorkerKind> workerKindOf(VelnorModelWorkerOperation operation);

struct VelnorModelWorkerRequestFrame {
    uint32_t protocolVersion = kModelWorkerFrameProtocolVersion;
    UUID supervisorNonce;
    uint64_t sequenceNumber = 0;
    VelnorModelWorkerKind workerKind = VelnorModelWorkerKind::parakeet;
    VelnorModelWorkerOperation operation = VelnorModelWorkerOperation::hello;
    Bytes primaryPayload;
    std::optional<Bytes> secondaryPayload;

    bool operator==(const VelnorModelWorkerRequestFrame&) const = default;

    static constexpr auto fields() {
        using R = VelnorModelWorkerRequestFrame;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion),
                               field("supervisorNonce", &R::supervisorNonce),
                               field("sequenceNumber", &R::sequenceNumber), field("workerKind", &R::workerKind),
                               field("operation", &R::operation), field("primaryPayload", &R::primaryPayload),
                               field("secondaryPayload", &R::secondaryPayload));
    }
};

struct VelnorModelWorkerResponseFrame {
    uint32_t protocolVersion = kModelWorkerFrameProtocolVersion;
    UUID supervisorNonce;
    uint64_t sequenceNumber = 0;
    VelnorModelWorkerKind workerKind = VelnorModelWorkerKind::parakeet;
    VelnorModelWorkerOperation operation = VelnorModelWorkerOperation::hello;
    UUID childGenerationID;
    int32_t childProcessIdentifier = 0;
    Bytes payload;

    bool operator==(const VelnorModelWorkerResponseFrame&) const = default;

    static constexpr auto fields() {
        using R = VelnorModelWorkerResponseFrame;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion),
                               field("supervisorNonce", &R::supervisorNonce),
                               field("sequenceNumber", &R::sequenceNumber), field("workerKind", &R::workerKind),
                               field("operation", &R::operation), field("childGenerationID", &R::childGenerationID),
                               field("childProcessIdentifier", &R::childProcessIdentifier),
                               field("payload", &R::payload));
    }
};

// Binary property list of one frame record. Decoding ignores unknown keys and
// fails (with the coder's error) on a missing key, a wrong type or an
// unknown raw value; an empty buffer is such a failure.
Bytes encodeRequestFrame(const VelnorModelWorkerRequestFrame& frame);
VelnorModelWorkerRequestFrame decodeRequestFrame(std::span<const uint8_t> bytes);
Bytes encodeResponseFrame(const VelnorModelWorkerResponseFrame& frame);
VelnorModelWorkerResponseFrame decodeResponseFrame(std::span<const uint8_t> bytes);

// One encoded record onto the descriptor: length check (invalidFrameLength,
// nothing written), header, then the record. EINTR is retried; anything else
// (a write of 0 included) is systemCall("write", errno). Sockets are written
// with MSG_NOSIGNAL, so a vanished peer is EPIPE, never a signal.
void writeFrame(int fd, std::span<const uint8_t> encoded);
// One encoded record from the descriptor: end of file anywhere is
// unexpectedEndOfFile, an announced length over the bound is
// invalidFrameLength before any payload byte is read, other read failures
// are systemCall("read", errno).
Bytes readFrame(int fd);

// Supervisor side.
void writeRequestFrame(const VelnorModelWorkerRequestFrame& frame, int fd);
VelnorModelWorkerResponseFrame readResponseFrame(int fd);
// Child side.
VelnorModelWorkerRequestFrame readRequestFrame(int fd);
void writeResponseFrame(const VelnorModelWorkerResponseFrame& frame, int fd);

}  // namespace velnor

namespace platform::foundation {
template <>
struct RawEnum<velnor::VelnorModelWorkerKind> {
    using Raw = std::string;
    static Raw toRaw(velnor::VelnorModelWorkerKind v) { return velnor::rawValue(v); }
    static std::optional<velnor::VelnorModelWorkerKind> fromRaw(const Raw& r) { return velnor::workerKindFromRaw(r); }
};
template <>
struct RawEnum<velnor::VelnorModelWorkerOperation> {
    using Raw = std::string;
    static Raw toRaw(velnor::VelnorModelWorkerOperation v) { return velnor::rawValue(v); }
    static std::optional<velnor::VelnorModelWorkerOperation> fromRaw(const Raw& r) {
        return velnor::operationFromRaw(r);
    }
};
}  // namespace platform::foundation
