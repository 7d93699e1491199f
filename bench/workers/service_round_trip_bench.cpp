// Large requests through the whole worker path: client -> transcription
// service process -> model child -> back, against the same bytes copied there
// and back over a socket pair in one process. Each row reports the socket
// pair time of its size and the ratio.
//
// The service is the real VelnorParakeetWorker program, spawned through the
// connection layer from a private install tree whose helper is the echoing
// test child of the service tests.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bench/workers/socket_copy.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_coding.h"
#include "workers/services/service_protocol.h"

namespace {

using velnor::bench::receiveAll;
using velnor::bench::sendAll;

namespace fs = std::filesystem;
using platform::xpc::XPCConnection;
using platform::xpc::XPCResult;
using velnor::Bytes;
using Clock = std::chrono::steady_clock;

// A private install tree and application folders, made once per run; the
// spawned service and its child find them through the environment. Never
// destroyed, so the exit hook that removes it can still read it.
const fs::path& installTree() {
    static const fs::path* root = [] {
        char pattern[] = "/tmp/velnor-service-bench-XXXXXX";
        auto* r = new fs::path(::mkdtemp(pattern));
        const fs::path helpers = *r / "install/libexec/velnor/helpers";
        fs::create_directories(helpers);
        fs::copy_file(VELNOR_SERVICE_TEST_CHILD_PATH, helpers / velnor::kParakeetModelWorkerProgram);
        ::setenv("VELNOR_INSTALL_ROOT", (*r / "install").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (*r / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (*r / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*r / "config").c_str(), 1);
        return r;
    }();
    static const bool cleanUp = std::atexit([] {
        std::error_code ignored;
        fs::remove_all(*root, ignored);
    }) == 0;
    (void)cleanUp;
    return *root;
}

XPCResult call(XPCConnection& connection, std::string_view selector, Bytes primary) {
    auto done = std::make_shared<std::promise<XPCResult>>();
    auto future = done->get_future();
    auto onReply = [done](XPCResult r) { done->set_value(std::move(r)); };
    connection.send({std::string(selector), std::move(primary), std::nullopt}, std::move(onReply));
    return future.get();
}

// A connection to a fresh service process (the service serves only the first
// connection of its process, so every run gets its own name) whose child is
// bound by a handshake.
struct BoundService {
    std::string name;
    std::shared_ptr<XPCConnection> connection;
    velnor::UUID clientInstanceID = velnor::UUID::random();
    velnor::UUID connectionBindingID = velnor::UUID::random();
};

std::optional<BoundService> startService() {
    installTree();
    static int runs = 0;
    const std::string name = "tarnwick.Velnor.Bench.ParakeetWorker." + std::to_string(++runs);
    platform::xpc::ServiceDirectory::registerService(name, VELNOR_PARAKEET_SERVICE_PATH);
    BoundService service;
    service.name = name;
    service.connection = XPCConnection::toService(name);
    service.connection->resume();
    const velnor::ParakeetWorkerHandshakeRequest handshake{velnor::kParakeetWorkerProtocolVersion,
                                                           velnor::UUID::random(), service.clientInstanceID,
                                                           service.connectionBindingID};
    const auto reply = call(*service.connection, velnor::parakeet_selector::handshake,
                            velnor::encodeWireRecord(handshake));
    if (!reply.ok() || reply.reply->empty()) return std::nullopt;
    return service;
}

velnor::ParakeetWorkerTranscriptionRequest transcription(const BoundService& service, std::size_t audioBytes) {
    velnor::ParakeetWorkerTranscriptionRequest r;
    r.requestID = velnor::UUID::random();
    r.clientInstanceID = service.clientInstanceID;
    r.connectionBindingID = service.connectionBindingID;
    r.jobID = "bench";
    r.attemptID = velnor::UUID::random();
    r.sampleCount = static_cast<int64_t>(audioBytes / 4);
    r.audioData.assign(audioBytes, 0x3c);
    r.deadlines = {60, 120};
    return r;
}

// What the service reads of a vocabulary correction; the test child sends
// the request bytes back unchanged.
struct VocabularyEcho {
    velnor::ParakeetWorkerTranscriptionRequest audio;

    static constexpr auto fields() {
        return std::make_tuple(platform::foundation::field("audio", &VocabularyEcho::audio));
    }
};

// The floor: seconds per round trip of size bytes there and back over a
// socket pair, no coding, no process; the mean of a few.
double socketPairRoundTripSeconds(size_t size) {
    constexpr int kRounds = 8;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread echo([&] {
        Bytes buffer(size);
        for (int i = 0; i < kRounds + 1; ++i) {
            receiveAll(fds[1], buffer.data(), size);
            sendAll(fds[1], buffer.data(), size);
        }
    });
    const Bytes request(size, 0x3c);
    Bytes reply(size);
    sendAll(fds[0], request.data(), size);  // warm-up
    receiveAll(fds[0], reply.data(), size);
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        sendAll(fds[0], request.data(), size);
        receiveAll(fds[0], reply.data(), size);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return seconds;
}

// One row: the request of `size` audio bytes through the selector, each
// round trip timed from the send to the reply's arrival.
void runThroughService(benchmark::State& state, std::string_view selector, bool echoesPayload) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto service = startService();
    if (!service) {
        state.SkipWithError("the service did not bind its child");
        return;
    }
    auto request = transcription(*service, size);
    const Bytes payload = echoesPayload ? velnor::encodeWireRecord(VocabularyEcho{request})
                                        : velnor::encodeWireRecord(request);
    request.audioData.clear();
    double total = 0;
    for (auto _ : state) {
        Bytes message = payload;  // the caller's buffer, made outside the clock
        const auto start = Clock::now();
        const auto reply = call(*service->connection, selector, std::move(message));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        if (!reply.ok() || (echoesPayload ? reply.reply->size() != payload.size() : reply.reply->empty())) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    service->connection->invalidate();
    // The service writes its exit report on the way out; let it finish before
    // the tree is removed.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (platform::xpc::ServiceDirectory::runningProcess(service->name) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const double floor = socketPairRoundTripSeconds(size);
    const double mean = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["socketpair_ms"] = floor * 1e3;
    state.counters["x_socketpair"] = floor > 0 ? mean / floor : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) *
                            (echoesPayload ? 2 : 1));
}

// The samples go to the child; a small reply comes back.
void BM_ServiceTranscribe(benchmark::State& state) {
    runThroughService(state, velnor::parakeet_selector::transcribe, false);
}

// The same bytes there and back, like the socket pair.
void BM_ServiceEchoRoundTrip(benchmark::State& state) {
    runThroughService(state, velnor::parakeet_selector::correctVocabulary, true);
}

BENCHMARK(BM_ServiceTranscribe)
    ->Arg(1 << 20)
    ->Arg(38 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_ServiceEchoRoundTrip)
    ->Arg(1 << 20)
    ->Arg(38 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);

}  // namespace
