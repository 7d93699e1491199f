#include "platform/xpc/wire.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/foundation/error.h"

namespace {

using namespace platform::xpc;
using platform::foundation::PlatformError;

struct SocketPair {
    int fd[2] = {-1, -1};
    explicit SocketPair(int type = SOCK_STREAM) { EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void closeEnd(int i) {
        ::close(fd[i]);
        fd[i] = -1;
    }
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return b;
}

TEST(XPCWire, FramesRoundTripThroughASocket) {
    struct Case {
        const char* name;
        wire::Frame frame;
    };
    std::vector<Case> cases = {
        {"call with two buffers", {wire::FrameKind::call, 7, "appendPCM:pcmFloat32LittleEndian:withReply:",
                                   pattern(1000, 1), pattern(3 * 1024 * 1024 + 5, 2)}},
        {"call with an empty second buffer", {wire::FrameKind::call, 8, "x", pattern(3, 3), Bytes{}}},
        {"one-way", {wire::FrameKind::oneWay, 9, "retire:", pattern(64, 4), std::nullopt}},
        {"empty reply", {wire::FrameKind::reply, 0xFFFFFFFFFFFFFFFFull, "", Bytes{}, std::nullopt}},
        {"goodbye", {wire::FrameKind::goodbye, 0, "", Bytes{}, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // Large frames exceed the socket buffer: write while reading.
        std::thread writer([&] { wire::writeFrame(pair.fd[0], c.frame); });
        auto read = wire::readFrame(pair.fd[1]);
        writer.join();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->kind, c.frame.kind);
        EXPECT_EQ(read->id, c.frame.id);
        EXPECT_EQ(read->selector, c.frame.selector);
        EXPECT_EQ(read->primary, c.frame.primary);
        EXPECT_EQ(read->secondary, c.frame.secondary);
    }
}

// A valid call header (selector "s", no payload) that each case breaks.
void validHeader(std::uint8_t* h) {
    std::memset(h, 0, wire::kHeaderBytes);
    const std::uint8_t magic[] = {'V', 'X', 'P', 'C'};
    std::memcpy(h, magic, 4);
    h[4] = 1;
    h[19] = 1;  // selector length 1
}

void putU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

TEST(XPCWire, MalformedOrOversizedHeadersAreRejected) {
    struct Case {
        const char* name;
        std::function<void(std::uint8_t*)> breakIt;
        int expected;
    };
    const std::vector<Case> cases = {
        {"magic", [](std::uint8_t* h) { h[0] = 'X'; }, EBADMSG},
        {"kind zero", [](std::uint8_t* h) { h[4] = 0; }, EBADMSG},
        {"kind unknown", [](std::uint8_t* h) { h[4] = 5; }, EBADMSG},
        {"unknown flag", [](std::uint8_t* h) { h[5] = 2; }, EBADMSG},
        {"reserved bytes", [](std::uint8_t* h) { h[7] = 1; }, EBADMSG},
        {"reserved word", [](std::uint8_t* h) { h[23] = 1; }, EBADMSG},
        {"second length without flag", [](std::uint8_t* h) { h[39] = 1; }, EBADMSG},
        {"call without selector", [](std::uint8_t* h) { h[19] = 0; }, EBADMSG},
        {"reply with selector", [](std::uint8_t* h) { h[4] = 3; }, EBADMSG},
        {"goodbye with payload", [](std::uint8_t* h) { h[4] = 4; h[19] = 0; h[31] = 1; }, EBADMSG},
        {"selector too long", [](std::uint8_t* h) { h[18] = 0x04; h[19] = 0x01; }, EMSGSIZE},
        {"primary over the cap", [](std::uint8_t* h) { putU64(h + 24, wire::kMaxPayloadBytes + 1); }, EMSGSIZE},
        {"huge primary", [](std::uint8_t* h) { putU64(h + 24, ~0ull); }, EMSGSIZE},
        {"sum over the cap",
         [](std::uint8_t* h) {
             h[5] = 1;
             putU64(h + 24, wire::kMaxPayloadBytes);
             putU64(h + 32, 1);
         },
         EMSGSIZE},
        {"second length wraps the sum",
         [](std::uint8_t* h) {
             h[5] = 1;
             putU64(h + 24, 16);
             putU64(h + 32, ~0ull - 8);
         },
         EMSGSIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::uint8_t header[wire::kHeaderBytes];
        validHeader(header);
        c.breakIt(header);
        ASSERT_EQ(::send(pair.fd[0], header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(::send(pair.fd[0], "s", 1, 0), 1);
        try {
            wire::readFrame(pair.fd[1]);
            ADD_FAILURE() << "accepted";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.code(), c.expected);
        }
    }
}

TEST(XPCWire, EndOfStreamBetweenFramesIsOrderlyInsideAFrameIsAnError) {
    {
        SocketPair pair;
        pair.closeEnd(0);
        EXPECT_FALSE(wire::readFrame(pair.fd[1]).has_value());
    }
    struct Case {
        const char* name;
        std::size_t bytesSent;
    };
    wire::Frame frame{wire::FrameKind::call, 1, "echo", pattern(100, 5), std::nullopt};
    for (const Case& c : {Case{"inside the header", 10}, Case{"inside the payload", wire::kHeaderBytes + 4 + 50}}) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        SocketPair staging;
        wire::writeFrame(staging.fd[0], frame);
        std::vector<std::uint8_t> whole(wire::kHeaderBytes + 4 + 100);
        ASSERT_EQ(::recv(staging.fd[1], whole.data(), whole.size(), MSG_WAITALL), static_cast<ssize_t>(whole.size()));
        ASSERT_EQ(::send(pair.fd[0], whole.data(), c.bytesSent, 0), static_cast<ssize_t>(c.bytesSent));
        pair.closeEnd(0);
        try {
            wire::readFrame(pair.fd[1]);
            ADD_FAILURE() << "accepted a cut frame";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.code(), EPIPE);
        }
    }
}

TEST(XPCWire, OversizedSelectorIsRefusedBeforeAnythingIsWritten) {
    SocketPair pair;
    wire::Frame frame{wire::FrameKind::call, 1, std::string(wire::kMaxSelectorBytes + 1, 's'), {}, std::nullopt};
    try {
        wire::writeFrame(pair.fd[0], frame);
        ADD_FAILURE() << "written";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), EMSGSIZE);
    }
    char byte;
    EXPECT_EQ(::recv(pair.fd[1], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(XPCWire, WritingToAClosedPeerFailsWithoutSignal) {
    SocketPair pair;
    pair.closeEnd(1);
    wire::Frame frame{wire::FrameKind::call, 1, "echo", pattern(10, 1), std::nullopt};
    try {
        wire::writeFrame(pair.fd[0], frame);  // SIGPIPE would end the test binary here
        ADD_FAILURE() << "written";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), EPIPE);
    }
}

TEST(XPCWire, PeerUidCheck) {
    SocketPair pair;
    EXPECT_TRUE(wire::peerHasUid(pair.fd[0], ::geteuid()));
    EXPECT_FALSE(wire::peerHasUid(pair.fd[0], ::geteuid() + 1));
    EXPECT_EQ(wire::peerProcessIdentifier(pair.fd[1]), ::getpid());

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_FALSE(wire::peerHasUid(pipeFds[0], ::geteuid()));  // not a socket: no peer to trust
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(XPCWire, SocketTypeCheck) {
    SocketPair stream(SOCK_STREAM);
    SocketPair packets(SOCK_SEQPACKET);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_TRUE(wire::isUnixSocketOfType(stream.fd[0], SOCK_STREAM));
    EXPECT_FALSE(wire::isUnixSocketOfType(stream.fd[0], SOCK_SEQPACKET));
    EXPECT_TRUE(wire::isUnixSocketOfType(packets.fd[0], SOCK_SEQPACKET));
    EXPECT_FALSE(wire::isUnixSocketOfType(pipeFds[0], SOCK_STREAM));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace

namespace {

std::size_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The header of a call whose primary buffer announces `primary` bytes.
void sendCallHeader(int fd, std::uint64_t primary) {
    std::uint8_t header[wire::kHeaderBytes];
    validHeader(header);
    putU64(header + 24, primary);
    ASSERT_EQ(::send(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(::send(fd, "s", 1, 0), 1);
}

// A message is capped at what a worker service can relay: one model-worker
// frame of 64 MiB plus its envelope.
TEST(XPCWire, AMessageIsCappedAtWhatCanBeRelayed) {
    EXPECT_EQ(wire::kMaxPayloadBytes, 64ull * 1024 * 1024 + 64 * 1024);
    SocketPair pair;
    sendCallHeader(pair.fd[0], wire::kMaxPayloadBytes + 1);
    try {
        wire::readFrame(pair.fd[1]);
        ADD_FAILURE() << "accepted";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), EMSGSIZE);
    }
}

// An announced length costs memory only as its bytes arrive, and a message
// that stops arriving part way ends the read.
TEST(XPCWire, BuffersGrowAsBytesArriveAndAStalledMessageEnds) {
    SocketPair pair;
    const std::size_t before = residentBytes();
    std::promise<int> outcome;
    auto result = outcome.get_future();
    std::thread reader([&] {
        try {
            wire::readFrame(pair.fd[1], std::chrono::milliseconds(300));
            outcome.set_value(0);
        } catch (const PlatformError& e) {
            outcome.set_value(e.code());
        } catch (...) {
            outcome.set_value(-1);
        }
    });
    sendCallHeader(pair.fd[0], 64ull * 1024 * 1024);
    const Bytes some(1024, 7);
    ASSERT_EQ(::send(pair.fd[0], some.data(), some.size(), 0), static_cast<ssize_t>(some.size()));
    // Wait (bounded) until the reader has taken what was sent.
    for (int i = 0; i < 2000; ++i) {
        int pending = 0;
        if (::ioctl(pair.fd[1], FIONREAD, &pending) == 0 && pending == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t during = residentBytes();
    EXPECT_LT(during, before + 16 * 1024 * 1024) << "the announced 64 MiB were allocated up front";

    const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) ::shutdown(pair.fd[1], SHUT_RDWR);  // unblock a reader that never gives up
    reader.join();
    ASSERT_TRUE(ended) << "a stalled message kept the reader waiting";
    EXPECT_EQ(result.get(), ETIMEDOUT);
}

}  // namespace
