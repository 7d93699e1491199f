// Round trip of one call through a real service process: the request
// carries a small record and a sample buffer, the reply echoes both.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"

namespace {

using namespace platform::xpc;

std::shared_ptr<XPCConnection> echoConnection() {
    static std::shared_ptr<XPCConnection> connection = [] {
        ::signal(SIGPIPE, SIG_IGN);
        ServiceDirectory::registerService("tarnwick.Velnor.Bench.Echo", VELNOR_XPC_ECHO_SERVICE);
        auto c = XPCConnection::toService("tarnwick.Velnor.Bench.Echo");
        c->resume();
        return c;
    }();
    return connection;
}

void BM_EchoRoundTrip(benchmark::State& state) {
    auto connection = echoConnection();
    const Bytes record(1024, 0x5a);
    const Bytes samples(static_cast<std::size_t>(state.range(0)), 0x3c);
    std::mutex mutex;
    std::condition_variable done;
    for (auto _ : state) {
        bool finished = false;
        bool ok = false;
        connection->send({"echo", record, samples}, [&](XPCResult result) {
            std::lock_guard lock(mutex);
            ok = result.ok() && result.reply->size() == record.size() + samples.size();
            finished = true;
            done.notify_one();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
        if (!ok) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}

BENCHMARK(BM_EchoRoundTrip)->Arg(1 << 20)->Arg(38 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
