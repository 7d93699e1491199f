// Real-time factor of transcription through the whole worker path (client ->
// transcription service process -> transcription child -> back) on the tiny
// planned TorchScript models, against the same engine called in this
// process. The child rows report their in-process counterpart and the ratio,
// which is the cost of the processes, the frames and the record coding.
//
// The supervisor starts the child with OMP_WAIT_POLICY=PASSIVE; run the
// benchmark with the same setting (OMP_WAIT_POLICY=PASSIVE ./velnor_parakeet_child_bench)
// or the in-process rows spin-wait and the ratio says more about OpenMP than
// about the process path. The rows are labelled with the setting in force.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "platform/crypto/sha256.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_coding.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "workers/child/parakeet_engine.h"
#include "workers/services/service_protocol.h"

namespace {

namespace fs = std::filesystem;
using platform::xpc::XPCConnection;
using platform::xpc::XPCResult;
using velnor::Bytes;
using Clock = std::chrono::steady_clock;

// The install tree with the real child and the tiny models; made once.
const fs::path& installTree() {
    static const fs::path* root = [] {
        char pattern[] = "/tmp/velnor-parakeet-bench-XXXXXX";
        auto* r = new fs::path(::mkdtemp(pattern));
        const fs::path helpers = *r / "install/libexec/velnor/helpers";
        fs::create_directories(helpers);
        fs::copy_file(VELNOR_PARAKEET_CHILD_PATH, helpers / velnor::kParakeetModelWorkerProgram);
        const fs::path models = *r / "install/share/velnor/CoreMLParakeetModels/parakeet-ultra";
        fs::create_directories(models);
        namespace fx = sondrel::test;
        fx::writeModel(models, "Preprocessor", fx::preprocessorModel());
        fx::writeModel(models, "Encoder", fx::encoderModel());
        fx::writeModel(models, "Decoder", fx::decoderModel());
        fx::writeModel(models, "JointDecisionv3", fx::jointModel());
        const auto pieces = fx::plannedVocabulary();
        std::string json = "{";
        for (int id = 0; id < 8192; ++id) {
            const auto it = pieces.find(id);
            json += (id ? ",\"" : "\"") + std::to_string(id) + "\":\"" + (it != pieces.end() ? it->second : "x") + "\"";
        }
        velnor::test::coreml::writeText(models / "parakeet_v3_vocab.json", json + "}");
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

// Speech-like planned audio: a token every 10 frames.
std::vector<float> plannedAudio(int seconds) {
    std::vector<float> audio(static_cast<size_t>(seconds) * 16000, 0.0f);
    for (size_t frame = 3, k = 0; frame * 1280 + 1280 < audio.size(); frame += 10, ++k)
        audio[frame * 1280] = static_cast<float>((1 + k % 10) * 5 + 1);
    return audio;
}

std::map<int, double>& inProcessSeconds() {
    static std::map<int, double> seconds;
    return seconds;
}

void BM_EngineInProcess(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const fs::path resources = installTree() / "install/share/velnor";
    auto engine = velnor::makeParakeetEngineFactory([resources] { return resources; })();
    const auto audio = plannedAudio(seconds);
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(engine->transcribe(audio));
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

XPCResult call(XPCConnection& connection, std::string_view selector, Bytes primary) {
    auto done = std::make_shared<std::promise<XPCResult>>();
    auto future = done->get_future();
    connection.send({std::string(selector), std::move(primary), std::nullopt},
                    [done](XPCResult r) { done->set_value(std::move(r)); });
    return future.get();
}

void BM_ChildPath(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    installTree();
    static int runs = 0;
    const std::string name = "tarnwick.Velnor.Bench.ParakeetChild." + std::to_string(++runs);
    platform::xpc::ServiceDirectory::registerService(name, VELNOR_PARAKEET_SERVICE_PATH);
    auto connection = XPCConnection::toService(name);
    connection->resume();
    const auto client = velnor::UUID::random(), binding = velnor::UUID::random();
    const auto hs = call(*connection, velnor::parakeet_selector::handshake,
                         velnor::encodeWireRecord(velnor::ParakeetWorkerHandshakeRequest{5, velnor::UUID::random(), client, binding}));
    if (!hs.ok() || hs.reply->empty()) {
        state.SkipWithError("the service did not answer its handshake");
        return;
    }
    const auto generation = velnor::decodeWireRecord<velnor::ParakeetWorkerHandshakeReply>(*hs.reply).workerGenerationID;
    // A warm lease keeps the model loaded, as the application holds one for a session.
    velnor::ParakeetWorkerWarmLeaseRequest lease;
    lease.requestID = velnor::UUID::random();
    lease.clientInstanceID = client;
    lease.connectionBindingID = binding;
    lease.expectedWorkerGenerationID = generation;
    lease.leaseID = velnor::UUID::random();
    lease.prewarmModel = true;
    lease.deadlines = {60, 60};
    call(*connection, velnor::parakeet_selector::updateWarmLease, velnor::encodeWireRecord(lease));

    const auto audio = plannedAudio(seconds);
    velnor::ParakeetWorkerTranscriptionRequest request;
    request.clientInstanceID = client;
    request.connectionBindingID = binding;
    request.expectedWorkerGenerationID = generation;
    request.jobID = "bench";
    request.profileID = "bench";
    request.profileDigest = "bench";
    request.sampleCount = static_cast<int64_t>(audio.size());
    request.audioData.resize(audio.size() * 4);
    std::memcpy(request.audioData.data(), audio.data(), request.audioData.size());
    request.inputDigestSHA256 = platform::crypto::sha256Hex(request.audioData);
    request.deadlines = {60, 300};

    double total = 0;
    for (auto _ : state) {
        request.requestID = velnor::UUID::random();
        const auto start = Clock::now();
        const auto reply = call(*connection, velnor::parakeet_selector::transcribe, velnor::encodeWireRecord(request));
        const auto decoded = velnor::decodeWireRecord<velnor::ParakeetWorkerTranscriptionReply>(*reply.reply);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!decoded.result) {
            state.SkipWithError("the child did not transcribe");
            return;
        }
        state.SetIterationTime(elapsed);
        total += elapsed;
    }
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["rtf"] = perRun / seconds;
    if (const auto it = inProcessSeconds().find(seconds); it != inProcessSeconds().end()) {
        state.counters["in_process_rtf"] = it->second / seconds;
        state.counters["ratio"] = perRun / it->second;
    }
}

}  // namespace

BENCHMARK(BM_EngineInProcess)->Arg(60)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildPath)->Arg(60)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);
