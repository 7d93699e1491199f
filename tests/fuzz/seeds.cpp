// Writes a small seed corpus for the fuzz harnesses: encoded frames, worker
// records and property lists, so the fuzzers start from valid inputs.
//   fuzz_seeds <folder>   (creates <folder>/frame_reader, plist, worker_records)

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/xpc/wire.h"
#include "speech/records/diarization_records.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_coding.h"
#include "workers/supervisor/exit_report.h"
#include "workers/supervisor/frame_protocol.h"

using namespace velnor;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> framed(const std::vector<uint8_t>& record) {
    std::vector<uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(uint64_t(record.size()) >> (56 - 8 * i));
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const fs::path root = argv[1];

    VelnorModelWorkerRequestFrame request;
    request.supervisorNonce = UUID::random();
    request.sequenceNumber = 2;
    request.operation = VelnorModelWorkerOperation::diarizationAppend;
    request.workerKind = VelnorModelWorkerKind::diarization;
    request.primaryPayload = {1, 2, 3};
    request.secondaryPayload = std::vector<uint8_t>{0, 0, 128, 63};
    VelnorModelWorkerResponseFrame response;
    response.supervisorNonce = request.supervisorNonce;
    response.sequenceNumber = 2;
    response.operation = VelnorModelWorkerOperation::parakeetTranscribe;
    response.childGenerationID = UUID::random();
    response.childProcessIdentifier = 42;
    response.payload = {9, 8};

    ParakeetWorkerHandshakeReply handshake;
    handshake.requestID = UUID::random();
    handshake.workerGenerationID = UUID::random();
    handshake.resourceUsage = VelnorModelWorkerResourceUsage{VelnorModelWorkerResourceReport{1, 0.5, 1.5, 1.0, 2, 100, 200, 0.5, 0.7}};
    VelnorModelWorkerExitReport report;
    report.eventID = UUID::random();
    report.occurredAt = platform::foundation::Date(700000000.25);
    report.terminationStatus = 9;
    handshake.supervisorExitReport = report;
    ParakeetWorkerTranscriptionRequest transcription;
    transcription.jobID = "job";
    transcription.sampleCount = 2;
    transcription.audioData = {0, 0, 0, 0, 0, 0, 0, 0};
    transcription.deadlines = {60, 120};
    DiarizationWorkerHandshakeRequest diarization;
    diarization.requestID = UUID::random();

    const std::vector<std::pair<std::string, std::vector<uint8_t>>> records = {
        {"request-frame", encodeRequestFrame(request)},
        {"response-frame", encodeResponseFrame(response)},
        {"parakeet-handshake-reply", encodeWireRecord(handshake)},
        {"parakeet-transcription-request", encodeWireRecord(transcription)},
        {"diarization-handshake-request", encodeWireRecord(diarization)},
        {"exit-report", encodeWireRecord(report)},
    };
    for (const auto& [name, bytes] : records) {
        write(root / "plist", name, bytes);
        write(root / "worker_records", name, bytes);
    }
    write(root / "frame_reader", "request", framed(encodeRequestFrame(request)));
    write(root / "frame_reader", "response", framed(encodeResponseFrame(response)));

    // An XPC call frame: 40-byte header, selector, primary buffer.
    platform::xpc::wire::Frame call{platform::xpc::wire::FrameKind::call, 7, "handshake:withReply:",
                                    encodeWireRecord(diarization), std::nullopt};
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
        platform::xpc::wire::writeFrame(pair[0], call);
        std::vector<uint8_t> bytes(4096);
        const ssize_t n = ::recv(pair[1], bytes.data(), bytes.size(), MSG_DONTWAIT);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        write(root / "frame_reader", "xpc-call", bytes);
    }
    return 0;
}
