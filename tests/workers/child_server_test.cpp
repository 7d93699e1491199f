#include "workers/child/child_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/foundation/files.h"
#include "workers/child/child_process.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {
namespace {

using platform::foundation::UniqueFd;
using Op = VelnorModelWorkerOperation;

// The server's loop on one end of a socket pair, the test as its supervisor.
class ServedChild {
public:
    explicit ServedChild(VelnorModelWorkerKind kind = VelnorModelWorkerKind::parakeet)
        : generation_(UUID::random()),
          server_(kind, generation_, 4321,
                  [this](Op op, const Bytes& primary, const std::optional<Bytes>& secondary) {
                      ++handlerCalls;
                      lastOperation = op;
                      if (primary == Bytes{'!'}) throw std::runtime_error("refused");
                      Bytes reply = primary;
                      if (secondary) reply.insert(reply.end(), secondary->begin(), secondary->end());
                      return reply;
                  },
                  platform::log::Logger(std::string(platform::log::kModelWorkerSubsystem), "parakeet-child")) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        supervisorEnd.reset(fds[0]);
        childEnd_.reset(fds[1]);
        // The test's own reads and writes give up after a while: a server
        // that stops answering fails the test instead of hanging it.
        const timeval limit{kWaitSeconds, 0};
        ::setsockopt(supervisorEnd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(supervisorEnd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        result_ = std::async(std::launch::async, [this] {
            const int status = server_.serve(childEnd_.get());
            ::shutdown(childEnd_.get(), SHUT_RDWR);  // the peer sees the end, as at the process exit
            return status;
        });
    }
    ~ServedChild() {
        supervisorEnd.reset();
        stopServer();
    }

    VelnorModelWorkerRequestFrame frame(uint64_t sequence, Op op, Bytes primary = {},
                                        std::optional<Bytes> secondary = std::nullopt) const {
        VelnorModelWorkerRequestFrame f;
        f.supervisorNonce = nonce;
        f.sequenceNumber = sequence;
        f.workerKind = VelnorModelWorkerKind::parakeet;
        f.operation = op;
        f.primaryPayload = std::move(primary);
        f.secondaryPayload = std::move(secondary);
        return f;
    }
    VelnorModelWorkerResponseFrame exchange(const VelnorModelWorkerRequestFrame& f) {
        writeRequestFrame(f, supervisorEnd.get());
        return readResponseFrame(supervisorEnd.get());
    }
    void send(const VelnorModelWorkerRequestFrame& f) { writeRequestFrame(f, supervisorEnd.get()); }
    void helloDone() { exchange(frame(1, Op::hello)); }
    // The server's status once its loop ended (it does so only at a fault);
    // -1, and a test failure, when it is still serving after the bound.
    int statusAfterFault() {
        if (result_.wait_for(std::chrono::seconds(kWaitSeconds)) != std::future_status::ready) {
            ADD_FAILURE() << "the server kept serving";
            stopServer();
            return -1;
        }
        return result_.get();
    }

    UUID nonce = UUID::random();
    UniqueFd supervisorEnd;
    std::atomic<int> handlerCalls{0};
    std::atomic<Op> lastOperation{Op::hello};
    const UUID& generation() const { return generation_; }

private:
    static constexpr int kWaitSeconds = 10;

    // Ends a server still blocked in a read: its descriptor reaches end of file.
    void stopServer() {
        if (!result_.valid()) return;
        if (result_.wait_for(std::chrono::seconds(kWaitSeconds)) != std::future_status::ready) {
            ::shutdown(childEnd_.get(), SHUT_RDWR);
            result_.wait();
        }
    }

    UUID generation_;
    VelnorModelWorkerChildServer server_;
    UniqueFd childEnd_;
    std::future<int> result_;
};

TEST(ChildServer, AnswersTheHelloItselfThenServesInOrder) {
    ServedChild child;
    const auto hello = child.exchange(child.frame(1, Op::hello));
    EXPECT_EQ(hello.protocolVersion, 1u);
    EXPECT_EQ(hello.supervisorNonce, child.nonce);
    EXPECT_EQ(hello.sequenceNumber, 1u);
    EXPECT_EQ(hello.workerKind, VelnorModelWorkerKind::parakeet);
    EXPECT_EQ(hello.operation, Op::hello);
    EXPECT_EQ(hello.childGenerationID, child.generation());
    EXPECT_EQ(hello.childProcessIdentifier, 4321);
    EXPECT_TRUE(hello.payload.empty());
    EXPECT_EQ(child.handlerCalls, 0);

    const auto second = child.exchange(child.frame(2, Op::parakeetTranscribe, {1, 2}, Bytes{3}));
    EXPECT_EQ(second.sequenceNumber, 2u);
    EXPECT_EQ(second.operation, Op::parakeetTranscribe);
    EXPECT_EQ(second.payload, (Bytes{1, 2, 3}));
    const auto third = child.exchange(child.frame(3, Op::parakeetVocabulary, {7}));
    EXPECT_EQ(third.sequenceNumber, 3u);
    EXPECT_EQ(third.payload, Bytes{7});
    EXPECT_EQ(child.handlerCalls, 2);
}

TEST(ChildServer, EveryBreachEndsTheLoopWithStatus74) {
    using Frame = VelnorModelWorkerRequestFrame;
    struct Case {
        const char* name;
        bool afterHello;
        std::function<Frame(ServedChild&)> make;
    };
    const std::vector<Case> cases{
        {"first frame sequence 0", false, [](ServedChild& c) { return c.frame(0, Op::hello); }},
        {"first frame sequence 2", false, [](ServedChild& c) { return c.frame(2, Op::hello); }},
        {"first frame not a hello", false, [](ServedChild& c) { return c.frame(1, Op::parakeetHandshake); }},
        {"hello with a payload", false, [](ServedChild& c) { return c.frame(1, Op::hello, {1}); }},
        {"hello with an empty secondary payload", false, [](ServedChild& c) { return c.frame(1, Op::hello, {}, Bytes{}); }},
        {"wrong protocol version", false, [](ServedChild& c) { auto f = c.frame(1, Op::hello); f.protocolVersion = 2; return f; }},
        {"other worker kind", false, [](ServedChild& c) { auto f = c.frame(1, Op::hello); f.workerKind = VelnorModelWorkerKind::diarization; return f; }},
        {"another nonce", true, [](ServedChild& c) { auto f = c.frame(2, Op::parakeetTranscribe); f.supervisorNonce = UUID::random(); return f; }},
        {"a second hello", true, [](ServedChild& c) { return c.frame(2, Op::hello); }},
        {"a repeated sequence number", true, [](ServedChild& c) { return c.frame(1, Op::parakeetTranscribe); }},
        {"a skipped sequence number", true, [](ServedChild& c) { return c.frame(3, Op::parakeetTranscribe); }},
        {"the other kind after the hello", true, [](ServedChild& c) { auto f = c.frame(2, Op::diarizationBegin); f.workerKind = VelnorModelWorkerKind::diarization; return f; }},
        {"a handler that throws", true, [](ServedChild& c) { return c.frame(2, Op::parakeetTranscribe, {'!'}); }},
    };
    for (const auto& c : cases) {
        ServedChild child;
        if (c.afterHello) child.helloDone();
        child.send(c.make(child));
        EXPECT_EQ(child.statusAfterFault(), kChildExitTransport) << c.name;
        // No reply is written for the failing request: the peer sees end of file.
        uint8_t byte;
        EXPECT_EQ(::recv(child.supervisorEnd.get(), &byte, 1, 0), 0) << c.name;
    }
}

TEST(ChildServer, TransportFaultsEndTheLoopWithOneAnonymousFaultLine) {
    auto sink = std::make_shared<platform::log::MemorySink>();
    const auto previous = platform::log::currentLogConfiguration();
    platform::log::LogConfiguration config;
    config.toStderr = false;
    config.memory = sink;
    platform::log::configureLogging(config);

    struct Case {
        const char* name;
        std::function<void(ServedChild&)> act;
    };
    const std::vector<Case> cases{
        {"supervisor closes its end", [](ServedChild& c) { c.supervisorEnd.reset(); }},
        {"closes after the hello", [](ServedChild& c) { c.helloDone(); c.supervisorEnd.reset(); }},
        {"frame that does not decode", [](ServedChild& c) { const uint8_t junk[] = {'j', 'u', 'n', 'k'}; writeFrame(c.supervisorEnd.get(), junk); }},
        {"announced length over 64 MiB", [](ServedChild& c) {
             const uint8_t header[] = {0, 0, 0, 0, 0x04, 0, 0, 1};
             ASSERT_EQ(::write(c.supervisorEnd.get(), header, 8), 8);
         }},
    };
    for (const auto& c : cases) {
        sink->clear();
        {
            ServedChild child;
            c.act(child);
            EXPECT_EQ(child.statusAfterFault(), kChildExitTransport) << c.name;
        }
        EXPECT_EQ(sink->lines(), std::vector<std::string>{"fault tarnwick.Velnor.ModelWorker.parakeet-child: "
                                                          "Disposable model child closed after a private transport failure"})
            << c.name;
    }
    platform::log::configureLogging(previous);
}

TEST(ChildServer, AnAnnouncedLengthOfExactly64MiBIsRead) {
    ServedChild child;
    child.helloDone();
    // A record that fills the whole bound but does not decode: it must be read
    // in full (and then fail in decoding), not refused for its length.
    Bytes record(kMaxModelWorkerFrameLength, 0);
    try {
        writeFrame(child.supervisorEnd.get(), record);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the child stopped reading early: " << e.what();
    }
    EXPECT_EQ(child.statusAfterFault(), kChildExitTransport);
}

}  // namespace
}  // namespace velnor
