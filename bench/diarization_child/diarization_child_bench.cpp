// Real-time factor of diarization through the whole worker path (client ->
// diarization service process -> diarization child -> back, in 5-second
// appends, finalisation and confidence pages) on the tiny planned Nemotron 3
// model, against the same streaming diarizer called in this process. The
// child rows report their in-process counterpart and the ratio, which is the
// cost of the processes, the frames, the digests and the record coding.
//
// The child is the test build of the diarization child, which takes the
// fixture model's digests from the benchmark (the shipped one knows only the
// shipped model's). Run with OMP_WAIT_POLICY=PASSIVE, as the supervisor
// starts the child, so that the ratio is not about OpenMP spinning.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "platform/crypto/sha256.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"
#include "speech/records/diarization_records.h"
#include "speech/records/wire_coding.h"
#include "speechkit/diarizer/nemotron3_diarizer.h"
#include "tests/speechkit/diarizer/nemotron3_fixture.h"
#include "workers/services/service_protocol.h"

namespace {

namespace fs = std::filesystem;
namespace fx = sondrel::test;
using platform::xpc::XPCConnection;
using platform::xpc::XPCResult;
using velnor::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAppendSamples = 80000;  // 5 s, as the application sends them

const fs::path& modelFolder() {
    static const fs::path* folder = [] {
        char pattern[] = "/tmp/velnor-diarization-bench-XXXXXX";
        const fs::path root(::mkdtemp(pattern));
        const fs::path helpers = root / "install/libexec/velnor/helpers";
        fs::create_directories(helpers);
        fs::copy_file(VELNOR_DIARIZATION_FIXTURE_CHILD_PATH, helpers / velnor::kDiarizationModelWorkerProgram);
        auto* models = new fs::path(root / "install/share/velnor/NemotronDiarizationModels/nemotron3");
        fx::writeNemotron3Fixture(*models);
        std::ofstream digests(root / "digests.txt");
        for (const auto& entry : fs::recursive_directory_iterator(*models)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            digests << fs::relative(entry.path(), *models).generic_string() << " "
                    << platform::crypto::sha256Hex(bytes) << "\n";
        }
        ::setenv("VELNOR_TEST_DIARIZATION_DIGESTS", (root / "digests.txt").c_str(), 1);
        ::setenv("VELNOR_INSTALL_ROOT", (root / "install").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::path(std::getenv("VELNOR_INSTALL_ROOT")).parent_path(), ignored);
        });
        return models;
    }();
    return *folder;
}

// Two voices taking turns every 7 seconds.
std::vector<float> twoVoices(int seconds) {
    std::vector<fx::ToneSpan> spans;
    for (int at = 0; at < seconds; at += 7)
        spans.push_back({double(at), double(std::min(seconds, at + 7)), (at / 7) % 2 ? fx::kHighVoiceHz : fx::kLowVoiceHz});
    return fx::synthesizeTones(spans);
}

std::map<int, double>& inProcessSeconds() {
    static std::map<int, double> seconds;
    return seconds;
}

void BM_DiarizerInProcess(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto config = *sondrel::Nemotron3Config::preset("fast128");
    sondrel::Nemotron3Diarizer diarizer(
        config, sondrel::Nemotron3Models::load(config, modelFolder(), platform::coreml::MLComputeUnits::cpuAndNeuralEngine));
    const auto audio = twoVoices(seconds);
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        diarizer.reset();
        for (std::size_t at = 0; at < audio.size(); at += kAppendSamples) {
            diarizer.appendAudio(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + kAppendSamples)));
            benchmark::DoNotOptimize(diarizer.processBufferedAudio());
        }
        benchmark::DoNotOptimize(diarizer.finishStream());
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        total += elapsed;
    }
    const double perRun = total / static_cast<double>(state.iterations());
    inProcessSeconds()[seconds] = perRun;
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    state.SetLabel(std::string("OMP_WAIT_POLICY=") + (policy ? policy : "unset"));
    state.counters["rtf"] = perRun / seconds;
}

XPCResult call(XPCConnection& connection, std::string_view selector, Bytes primary,
               std::optional<Bytes> secondary = std::nullopt) {
    auto done = std::make_shared<std::promise<XPCResult>>();
    auto future = done->get_future();
    connection.send({std::string(selector), std::move(primary), std::move(secondary)},
                    [done](XPCResult r) { done->set_value(std::move(r)); });
    return future.get();
}

std::optional<velnor::DiarizationWorkerSessionReply> sessionReply(const XPCResult& result) {
    if (!result.ok() || result.reply->empty()) return std::nullopt;
    auto reply = velnor::decodeWireRecord<velnor::DiarizationWorkerSessionReply>(*result.reply);
    if (reply.failure) return std::nullopt;
    return reply;
}

void BM_ChildPath(benchmark::State& state) {
    namespace sel = velnor::diarization_selector;
    using namespace velnor;
    const int seconds = static_cast<int>(state.range(0));
    modelFolder();
    static int runs = 0;
    const std::string name = "tarnwick.Velnor.Bench.DiarizationChild." + std::to_string(++runs);
    platform::xpc::ServiceDirectory::registerService(name, VELNOR_DIARIZATION_SERVICE_PATH);
    auto connection = XPCConnection::toService(name);
    connection->resume();
    const auto client = UUID::random(), binding = UUID::random();
    const auto hs = call(*connection, sel::handshake,
                         encodeWireRecord(DiarizationWorkerHandshakeRequest{4, UUID::random(), client, binding}));
    if (!hs.ok() || hs.reply->empty()) {
        state.SkipWithError("the service did not answer its handshake");
        return;
    }
    const UUID generation = decodeWireRecord<DiarizationWorkerHandshakeReply>(*hs.reply).workerGenerationID;
    auto envelope = [&] { return DiarizationWorkerRequestEnvelope::make(client, binding, generation); };
    const auto audio = twoVoices(seconds);
    double total = 0;
    for (auto _ : state) {
        const DiarizationWorkerSessionIdentity session{UUID::random(), UUID::random(), UUID::random()};
        const auto start = Clock::now();
        DiarizationWorkerBeginSessionRequest begin;
        begin.envelope = envelope();
        begin.session = session;
        begin.configuration = DiarizationWorkerConfiguration::pinned();
        begin.safeguards = DiarizationWorkerSafeguardPolicy::pinned();
        if (!sessionReply(call(*connection, sel::beginSession, encodeWireRecord(begin)))) {
            state.SkipWithError("begin failed");
            return;
        }
        uint64_t sequence = 0;
        for (std::size_t at = 0; at < audio.size(); at += kAppendSamples, ++sequence) {
            const std::vector<float> piece(audio.begin() + at, audio.begin() + std::min(audio.size(), at + kAppendSamples));
            auto made = makeDiarizationAppend(envelope(), session, sequence, at, piece);
            if (!sessionReply(call(*connection, sel::appendPCM, encodeWireRecord(made->request), made->pcm))) {
                state.SkipWithError("append failed");
                return;
            }
        }
        const auto finalized = sessionReply(call(
            *connection, sel::finalizeSession,
            encodeWireRecord(DiarizationWorkerFinalizeSessionRequest{envelope(), session, audio.size()})));
        if (!finalized) {
            state.SkipWithError("finalisation failed");
            return;
        }
        const uint64_t frames = finalized->confidenceDescriptor->frameCount;
        for (uint64_t first = 0; first < frames; first += kDiarizationMaximumPageFrames) {
            const uint32_t count = uint32_t(std::min<uint64_t>(kDiarizationMaximumPageFrames, frames - first));
            benchmark::DoNotOptimize(call(*connection, sel::readConfidencePage,
                                          encodeWireRecord(DiarizationWorkerConfidencePageRequest{envelope(), session,
                                                                                                  first, count})));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        total += elapsed;
    }
    connection->invalidate();
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["rtf"] = perRun / seconds;
    if (auto it = inProcessSeconds().find(seconds); it != inProcessSeconds().end()) {
        state.counters["in_process_rtf"] = it->second / seconds;
        state.counters["ratio"] = perRun / it->second;
    }
}

BENCHMARK(BM_DiarizerInProcess)->Arg(60)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildPath)->Arg(60)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
