// The diarization child: the frame server on descriptor 10 serves the
// diarization handshake and session operations one at a time with the
// shipped Nemotron model, under the hard deadlines and the resource
// safeguards of each session.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/log.h"
#include "workers/child/child_process.h"
#include "workers/child/child_server.h"
#include "workers/child/diarization_engine.h"
#include "workers/child/diarization_hard_watchdog.h"
#include "workers/child/diarization_resource_monitor.h"
#include "workers/child/diarization_worker_runtime.h"
#include "workers/child/diarization_worker_service.h"
#include "workers/supervisor/supervisor.h"

namespace {

// Test runs may lower the memory ceiling (never raise it) to see the limit act.
std::optional<uint64_t> loweredMemoryCeiling() {
    const char* testRun = std::getenv("VELNOR_TEST_RUN");
    const char* lowered = std::getenv("VELNOR_TEST_DIARIZATION_MEMORY_LIMIT_BYTES");
    if (!testRun || std::string(testRun) != "1" || !lowered) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(lowered, &end, 10);
    if (!end || *end != '\0' || value == 0) return std::nullopt;
    return value;
}

// Test runs may shorten the hard deadlines the same way.
std::optional<double> loweredSeconds(const char* name) {
    const char* testRun = std::getenv("VELNOR_TEST_RUN");
    const char* lowered = std::getenv(name);
    if (!testRun || std::string(testRun) != "1" || !lowered) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(lowered, &end);
    if (!end || *end != '\0' || !(value > 0)) return std::nullopt;
    return value;
}

// Only the test build of this program (never the shipped one) reads the
// shipped-file digests from a file the test names: the tests' fixture model
// has digests no build can know in advance.
velnor::DiarizationWorkerModelLoaderOptions loaderOptions() {
    velnor::DiarizationWorkerModelLoaderOptions options;
#ifdef VELNOR_DIARIZATION_TEST_DIGESTS
    if (const char* path = std::getenv("VELNOR_TEST_DIARIZATION_DIGESTS")) {
        std::map<std::string, std::string> digests;
        std::ifstream in(path);
        for (std::string relative, digest; in >> relative >> digest;) digests[relative] = digest;
        options.expectedSHA256 = digests;
    }
#endif
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velnor;
    enterDisposableWorkerProcess(argc, argv);

    auto watchdog = DiarizationWorkerHardWatchdog::make([](int32_t status) { ::_exit(status); });

    DiarizationWorkerRuntime::Dependencies dependencies;
    dependencies.processIdentifier = ::getpid();
    dependencies.engineFactory = makeDiarizationEngineFactory(loaderOptions());
    dependencies.watchdog = watchdog;
    dependencies.resourceSampler = [] { return sampleProcessResources(); };
    dependencies.loweredMemoryCeilingBytes = loweredMemoryCeiling();
    dependencies.loweredTotalSeconds = loweredSeconds("VELNOR_TEST_DIARIZATION_TOTAL_SECONDS");
    dependencies.loweredNoProgressSeconds = loweredSeconds("VELNOR_TEST_DIARIZATION_NO_PROGRESS_SECONDS");
    dependencies.testTimeFactor = VelnorDisposableModelWorkerSupervisor::testRunTimeFactor();
    static auto runtime = std::make_shared<DiarizationWorkerRuntime>(std::move(dependencies));
    static VelnorDiarizationModelWorkerService service(runtime);

    static VelnorModelWorkerChildServer server(
        VelnorModelWorkerKind::diarization, runtime->generationID(), runtime->processIdentifier(),
        [](VelnorModelWorkerOperation operation, const Bytes& primary, const std::optional<Bytes>& secondary) {
            return diarizationFrameHandler(service, operation, primary, secondary);
        },
        platform::log::Logger(std::string(platform::log::kModelWorkerSubsystem), "diarization-child"));
    server.run();
    __builtin_trap();  // the frame loop never returns
}
