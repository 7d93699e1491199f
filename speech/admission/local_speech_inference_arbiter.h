#pragma once

// One local speech inference (transcription or diarization) at a time.
//
// A single permit, granted first come first served across both workloads.
// The arbiter is confined to the thread that made it (the main thread in the
// application); its operations are called there. acquire() may be cancelled
// through its token while queued; a permit once granted is never revoked and
// must be released exactly once by its holder, on every path out of the work.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"

namespace velnor {

enum class LocalSpeechWorkload { transcription, diarization };

std::string_view rawValue(LocalSpeechWorkload workload);
std::optional<LocalSpeechWorkload> localSpeechWorkloadFromRaw(std::string_view raw);

class LocalSpeechInferenceArbiter {
public:
    using Workload = LocalSpeechWorkload;

    struct Permit {
        platform::foundation::UUID id;
        Workload workload;
    };

    struct Snapshot {
        std::optional<Workload> active;
        int queuedTranscription = 0;
        int queuedDiarization = 0;
    };

    LocalSpeechInferenceArbiter();
    ~LocalSpeechInferenceArbiter();
    LocalSpeechInferenceArbiter(const LocalSpeechInferenceArbiter&) = delete;
    LocalSpeechInferenceArbiter& operator=(const LocalSpeechInferenceArbiter&) = delete;

    // Fails with CancellationError when token is cancelled before the grant.
    QCoro::Task<Permit> acquire(Workload workload, platform::async::CancellationToken token = {});

    // Gives the active permit back and grants the oldest waiter. An id that is
    // not the active permit's is a caller's bug: it is logged as a fault,
    // counted, and changes nothing (the permit stays with its holder).
    void release(const platform::foundation::UUID& id);

    Snapshot snapshot() const;

    // Fails the queued waiter with this id with CancellationError, if any.
    void cancelWaiter(const platform::foundation::UUID& id);

    // Release calls that did not match the active permit (diagnostics, tests).
    uint64_t releaseMismatchCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velnor
