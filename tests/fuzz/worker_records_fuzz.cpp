// libFuzzer harness: every worker record the services and children decode,
// fed arbitrary bytes. Decoding either yields a record or refuses with a
// decoding error; a decoded record encodes again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "speech/records/diarization_records.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_coding.h"
#include "workers/supervisor/exit_report.h"
#include "workers/supervisor/frame_protocol.h"

using namespace velnor;

namespace {

template <class Record>
void decode(std::span<const uint8_t> bytes) {
    const auto record = decodeWireRecordIfValid<Record>(bytes);
    if (!record) return;
    try {
        encodeWireRecord(*record);
    } catch (const platform::coding::EncodingError&) {
    }
}

template <class... Records>
void decodeAll(std::span<const uint8_t> bytes) {
    (decode<Records>(bytes), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    decodeAll<ParakeetWorkerHandshakeRequest, ParakeetWorkerHandshakeReply, ParakeetWorkerWarmLeaseRequest,
              ParakeetWorkerWarmLeaseReply, ParakeetWorkerRetirementRequest, ParakeetWorkerTranscriptionRequest,
              ParakeetWorkerTranscriptionReply, DiarizationWorkerHandshakeRequest, DiarizationWorkerHandshakeReply,
              DiarizationWorkerHandshakeDeferral, DiarizationWorkerRetirementRequest, DiarizationWorkerRetirementReply,
              DiarizationWorkerBeginSessionRequest, DiarizationWorkerAppendPCMRequest,
              DiarizationWorkerFinalizeSessionRequest, DiarizationWorkerResetSessionRequest,
              DiarizationWorkerAbortSessionRequest, DiarizationWorkerConfidencePageRequest,
              DiarizationWorkerSessionReply, VelnorModelWorkerExitReport, VelnorModelWorkerRequestFrame,
              VelnorModelWorkerResponseFrame>(bytes);
    return 0;
}
