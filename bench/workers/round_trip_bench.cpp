// Round trips of large requests supervisor -> child -> supervisor, against
// the same bytes copied there and back over a socket pair in one process.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bench/workers/socket_copy.h"
#include "platform/foundation/files.h"
#include "workers/supervisor/supervisor.h"

namespace {

using velnor::bench::receiveAll;
using velnor::bench::sendAll;

using velnor::Bytes;
using velnor::VelnorDisposableModelWorkerSupervisor;

std::filesystem::path tempFolder() {
    char pattern[] = "/tmp/velnor-bench-XXXXXX";
    return ::mkdtemp(pattern);
}

Bytes echoRequest(size_t size) {
    Bytes payload(size, 0x42);
    const char command[] = "echo ";
    std::copy(command, command + 5, payload.begin());
    return payload;
}

void BM_SupervisorRoundTrip(benchmark::State& state) {
    const auto root = tempFolder();
    VelnorDisposableModelWorkerSupervisor::Options options;
    options.helperExecutable = VELNOR_TEST_CHILD_PATH;
    options.applicationSupportDirectory = root / "support";
    options.cachesDirectory = root / "caches";
    {
        VelnorDisposableModelWorkerSupervisor supervisor(velnor::VelnorModelWorkerKind::parakeet, options,
                                                         [](int32_t) {});
        const Bytes request = echoRequest(static_cast<size_t>(state.range(0)));
        for (auto _ : state) {
            auto reply = supervisor.requestAndWait(velnor::VelnorModelWorkerOperation::parakeetTranscribe, request,
                                                   std::nullopt, 600);
            benchmark::DoNotOptimize(reply.payload.data());
            if (reply.payload.size() != request.size()) state.SkipWithError("short reply");
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
    }
    std::filesystem::remove_all(root);
}

// The floor: the bytes there and back over a socket pair, no coding, no process.
void BM_SocketPairCopy(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    const size_t size = static_cast<size_t>(state.range(0));
    bool running = true;
    std::thread echo([&] {
        Bytes buffer(size);
        while (running) {
            receiveAll(fds[1], buffer.data(), size);
            sendAll(fds[1], buffer.data(), size);
        }
    });
    const Bytes request(size, 0x42);
    Bytes reply(size);
    for (auto _ : state) {
        sendAll(fds[0], request.data(), size);
        receiveAll(fds[0], reply.data(), size);
        benchmark::DoNotOptimize(reply.data());
    }
    running = false;
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

BENCHMARK(BM_SupervisorRoundTrip)->Arg(1 << 20)->Arg(38 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocketPairCopy)->Arg(1 << 20)->Arg(38 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
