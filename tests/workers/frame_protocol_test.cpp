#include "workers/supervisor/frame_protocol.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/coding/errors.h"
#include "platform/coding/plist.h"
#include "platform/foundation/files.h"
#include "tests/support/test_time.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {
namespace {

using platform::foundation::UniqueFd;
using TransportError = VelnorModelWorkerTransportError;
namespace plist = platform::coding::plist;

// Both ends give up a read or write after a while, so a peer that never
// answers fails the test instead of hanging it. The limit is generous: a
// 64 MiB frame is encoded while the other end already waits, and on a loaded
// machine that takes tens of seconds.
struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
        const timeval limit{static_cast<time_t>(test::scaled(std::chrono::seconds(30)).count() / 1000), 0};
        for (int fd : fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
};

// Runs body on a helper thread; an exception there becomes a failure of the
// test instead of ending the test program, and the thread is joined also
// when the test's own side throws.
template <class Body>
std::jthread helperThread(Body body) {
    return std::jthread([body = std::move(body)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "helper thread: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "helper thread: unknown exception";
        }
    });
}

VelnorModelWorkerRequestFrame sampleRequest() {
    VelnorModelWorkerRequestFrame f;
    f.supervisorNonce = UUID::random();
    f.sequenceNumber = 7;
    f.workerKind = VelnorModelWorkerKind::diarization;
    f.operation = VelnorModelWorkerOperation::diarizationAppend;
    f.primaryPayload = {1, 2, 3};
    f.secondaryPayload = Bytes{0, 0, 128, 63};
    return f;
}

VelnorModelWorkerResponseFrame sampleResponse() {
    VelnorModelWorkerResponseFrame f;
    f.supervisorNonce = UUID::random();
    f.sequenceNumber = 2;
    f.workerKind = VelnorModelWorkerKind::parakeet;
    f.operation = VelnorModelWorkerOperation::parakeetTranscribe;
    f.childGenerationID = UUID::random();
    f.childProcessIdentifier = 4242;
    f.payload = {9, 8, 7};
    return f;
}

void writeRaw(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes header(uint64_t n) {
    Bytes h(8);
    for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    return h;
}

template <class F>
TransportError::Kind transportKindOf(F&& f) {
    try {
        f();
    } catch (const TransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no transport error";
    return TransportError::Kind::helperUnavailable;
}

TEST(FrameProtocol, RawValuesOfKindsAndOperations) {
    const std::vector<std::pair<VelnorModelWorkerOperation, const char*>> table{
        {VelnorModelWorkerOperation::hello, "hello"},
        {VelnorModelWorkerOperation::parakeetHandshake, "parakeet_handshake"},
        {VelnorModelWorkerOperation::parakeetWarmLease, "parakeet_warm_lease"},
        {VelnorModelWorkerOperation::parakeetTranscribe, "parakeet_transcribe"},
        {VelnorModelWorkerOperation::parakeetVocabulary, "parakeet_vocabulary"},
        {VelnorModelWorkerOperation::diarizationHandshake, "diarization_handshake"},
        {VelnorModelWorkerOperation::diarizationBegin, "diarization_begin"},
        {VelnorModelWorkerOperation::diarizationAppend, "diarization_append"},
        {VelnorModelWorkerOperation::diarizationFinalize, "diarization_finalize"},
        {VelnorModelWorkerOperation::diarizationConfidencePage, "diarization_confidence_page"},
        {VelnorModelWorkerOperation::diarizationReset, "diarization_reset"},
        {VelnorModelWorkerOperation::diarizationAbort, "diarization_abort"},
    };
    for (const auto& [op, raw] : table) {
        EXPECT_EQ(rawValue(op), raw);
        EXPECT_EQ(operationFromRaw(raw), op);
    }
    EXPECT_EQ(operationFromRaw("Hello"), std::nullopt);
    EXPECT_EQ(rawValue(VelnorModelWorkerKind::parakeet), "parakeet");
    EXPECT_EQ(rawValue(VelnorModelWorkerKind::diarization), "diarization");
    EXPECT_EQ(workerKindOf(VelnorModelWorkerOperation::hello), std::nullopt);
    EXPECT_EQ(workerKindOf(VelnorModelWorkerOperation::parakeetVocabulary), VelnorModelWorkerKind::parakeet);
    EXPECT_EQ(workerKindOf(VelnorModelWorkerOperation::diarizationBegin), VelnorModelWorkerKind::diarization);
}

TEST(FrameProtocol, RequestDictionaryHasExactlyTheFieldKeys) {
    auto frame = sampleRequest();
    auto dict = plist::PlistValue::fromBinary(encodeRequestFrame(frame));
    const auto* d = dict.get_if<plist::PlistValue::Dictionary>();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"operation", "primaryPayload", "protocolVersion", "secondaryPayload",
                                              "sequenceNumber", "supervisorNonce", "workerKind"}));
    EXPECT_EQ(*dict.find("operation")->get_if<std::string>(), "diarization_append");
    EXPECT_EQ(*dict.find("supervisorNonce")->get_if<std::string>(), frame.supervisorNonce.uuidString());
    EXPECT_EQ(*dict.find("secondaryPayload")->get_if<platform::coding::Data>(), (Bytes{0, 0, 128, 63}));

    frame.secondaryPayload.reset();
    dict = plist::PlistValue::fromBinary(encodeRequestFrame(frame));
    EXPECT_EQ(dict.find("secondaryPayload"), nullptr) << "an absent secondary payload is left out, never null";
    EXPECT_EQ(decodeRequestFrame(encodeRequestFrame(frame)), frame);
}

TEST(FrameProtocol, ResponseRoundTripsAndIgnoresUnknownKeys) {
    const auto frame = sampleResponse();
    EXPECT_EQ(decodeResponseFrame(encodeResponseFrame(frame)), frame);

    auto value = plist::toPlist(frame);
    value.get_if<plist::PlistValue::Dictionary>()->insert_or_assign("laterField", plist::PlistValue("x"));
    EXPECT_EQ(decodeResponseFrame(value.toBinary()), frame);
}

TEST(FrameProtocol, StrictDecodingOfResponses) {
    using Mutate = void (*)(plist::PlistValue::Dictionary&);
    const std::vector<std::pair<const char*, Mutate>> cases{
        {"missing payload", [](plist::PlistValue::Dictionary& d) { d.erase("payload"); }},
        {"unknown operation", [](plist::PlistValue::Dictionary& d) { d.insert_or_assign("operation", plist::PlistValue("sing")); }},
        {"unknown kind", [](plist::PlistValue::Dictionary& d) { d.insert_or_assign("workerKind", plist::PlistValue("whisper")); }},
        {"pid as text", [](plist::PlistValue::Dictionary& d) { d.insert_or_assign("childProcessIdentifier", plist::PlistValue("1")); }},
        {"pid out of range", [](plist::PlistValue::Dictionary& d) { d.insert_or_assign("childProcessIdentifier", plist::PlistValue(int64_t{1} << 40)); }},
        {"negative sequence", [](plist::PlistValue::Dictionary& d) { d.insert_or_assign("sequenceNumber", plist::PlistValue(-1)); }},
        {"nonce not a UUID", [](plist::PlistValue::Dictionary& d) { d.insert_or_assign("supervisorNonce", plist::PlistValue("nope")); }},
    };
    for (const auto& [name, mutate] : cases) {
        auto value = plist::toPlist(sampleResponse());
        mutate(*value.get_if<plist::PlistValue::Dictionary>());
        EXPECT_THROW(decodeResponseFrame(value.toBinary()), platform::coding::DecodingError) << name;
    }
    EXPECT_THROW(decodeResponseFrame(Bytes{}), platform::coding::DecodingError);
}

TEST(FrameProtocol, FrameIsBigEndianLengthThenRecord) {
    SocketPair s;
    const auto frame = sampleRequest();
    const Bytes encoded = encodeRequestFrame(frame);
    writeRequestFrame(frame, s.a.get());
    Bytes got(8 + encoded.size());
    ASSERT_EQ(::recv(s.b.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), header(encoded.size()));
    EXPECT_EQ(Bytes(got.begin() + 8, got.end()), encoded);
}

// A request whose encoding is exactly the bound, found by adjusting the payload.
VelnorModelWorkerRequestFrame requestEncodingTo(size_t target) {
    auto frame = sampleRequest();
    frame.secondaryPayload.reset();
    size_t payload = target - 200;
    for (int i = 0; i < 8; ++i) {
        frame.primaryPayload.assign(payload, 0x5a);
        const size_t size = encodeRequestFrame(frame).size();
        if (size == target) return frame;
        payload = payload + target - size;
    }
    ADD_FAILURE() << "could not hit the size";
    return frame;
}

TEST(FrameProtocol, SixtyFourMebibytesIsTheInclusiveBound) {
    SocketPair s;
    auto frame = requestEncodingTo(kMaxModelWorkerFrameLength);
    std::jthread reader = helperThread([&] {
        Bytes bytes = readFrame(s.b.get());
        EXPECT_EQ(bytes.size(), kMaxModelWorkerFrameLength);
    });
    writeRequestFrame(frame, s.a.get());
    reader.join();

    frame.primaryPayload.push_back(0);
    const size_t tooLong = encodeRequestFrame(frame).size();
    ASSERT_EQ(tooLong, kMaxModelWorkerFrameLength + 1);
    try {
        writeRequestFrame(frame, s.a.get());
        FAIL() << "written";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::invalidFrameLength);
        EXPECT_EQ(e.length(), kMaxModelWorkerFrameLength + 1);
    }
    uint8_t byte;
    EXPECT_EQ(::recv(s.b.get(), &byte, 1, MSG_DONTWAIT), -1) << "not a single byte reaches the socket";
    EXPECT_EQ(errno, EAGAIN);
}

TEST(FrameProtocol, ReaderRefusesBadLengthsAndShortStreams) {
    const Bytes record = encodeResponseFrame(sampleResponse());
    struct Case {
        const char* name;
        Bytes stream;
        std::optional<TransportError::Kind> transport;  // none: a decoding error
    };
    Bytes midPayload = header(record.size());
    midPayload.insert(midPayload.end(), record.begin(), record.begin() + record.size() / 2);
    const std::vector<Case> cases{
        {"over the bound", header(kMaxModelWorkerFrameLength + 1), TransportError::Kind::invalidFrameLength},
        {"huge", header(~uint64_t{0}), TransportError::Kind::invalidFrameLength},
        {"three header bytes", Bytes{0, 0, 0}, TransportError::Kind::unexpectedEndOfFile},
        {"nothing", Bytes{}, TransportError::Kind::unexpectedEndOfFile},
        {"half the payload", midPayload, TransportError::Kind::unexpectedEndOfFile},
        {"zero length", header(0), std::nullopt},
    };
    for (const auto& c : cases) {
        SocketPair s;
        if (!c.stream.empty()) writeRaw(s.a.get(), c.stream);
        ::shutdown(s.a.get(), SHUT_WR);
        if (c.transport) {
            try {
                readResponseFrame(s.b.get());
                ADD_FAILURE() << c.name;
            } catch (const TransportError& e) {
                EXPECT_EQ(e.kind(), *c.transport) << c.name;
                if (e.kind() == TransportError::Kind::invalidFrameLength) {
                    EXPECT_EQ(e.length(), c.name == std::string("huge") ? ~uint64_t{0} : kMaxModelWorkerFrameLength + 1);
                }
            }
        } else {
            EXPECT_THROW(readResponseFrame(s.b.get()), platform::coding::DecodingError) << c.name;
        }
    }
}

TEST(FrameProtocol, OverlongAnnouncementIsRefusedBeforeThePayloadIsRead) {
    SocketPair s;
    Bytes stream = header(kMaxModelWorkerFrameLength + 1);
    stream.push_back(0xAB);
    writeRaw(s.a.get(), stream);
    EXPECT_EQ(transportKindOf([&] { readFrame(s.b.get()); }), TransportError::Kind::invalidFrameLength);
    uint8_t next = 0;
    ASSERT_EQ(::recv(s.b.get(), &next, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(next, 0xAB);
}

TEST(FrameProtocol, WritingToAVanishedPeerIsEpipeNotASignal) {
    SocketPair s;
    s.b.reset();
    try {
        writeRequestFrame(sampleRequest(), s.a.get());
        FAIL();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::systemCall);
        EXPECT_EQ(e.operation(), "write");
        EXPECT_EQ(e.code(), EPIPE);
    }
    EXPECT_EQ(transportKindOf([&] { readFrame(-1); }), TransportError::Kind::systemCall);
}

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

TEST(FrameProtocol, InterruptedReadsAndWritesAreRetried) {
    interruptions = 0;
    struct sigaction action {}, previous{};
    action.sa_handler = countInterruption;  // no SA_RESTART: blocked calls return EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    SocketPair s;
    const auto frame = sampleResponse();
    std::atomic<bool> done{false};
    VelnorModelWorkerResponseFrame got;
    std::jthread reader = helperThread([&] {
        got = readResponseFrame(s.b.get());
        done = true;
    });
    const pthread_t readerThread = reader.native_handle();
    // Interrupt the blocked read until the signal has landed a few times (bounded).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (interruptions.load() < 3 && std::chrono::steady_clock::now() < until) {
        ::pthread_kill(readerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(interruptions.load(), 3);
    const Bytes record = encodeResponseFrame(frame);
    Bytes stream = header(record.size());
    writeRaw(s.a.get(), Bytes(stream.begin(), stream.begin() + 3));
    ::pthread_kill(readerThread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream.insert(stream.end(), record.begin(), record.end());
    writeRaw(s.a.get(), Bytes(stream.begin() + 3, stream.end()));
    reader.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(got, frame);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace velnor
