#pragma once

// What the lease coordinator and the transcription controllers use of the
// transcription service: prewarm and the worker's warm leases.

#include <optional>

#include <QCoroTask>

#include "platform/async/cancellation.h"

namespace velnor {

class TranscriptionWarmLeaseService {
public:
    virtual ~TranscriptionWarmLeaseService() = default;
    // Loads the models under a warm lease; throws the worker's or the wait's errors.
    virtual QCoro::Task<void> prewarm(bool background, platform::async::CancellationToken token = {}) = 0;
    // These four never throw and report their own failures.
    virtual QCoro::Task<void> acquireWarmLease() = 0;
    virtual QCoro::Task<void> releaseWarmLease() = 0;
    virtual QCoro::Task<void> setVocabularyResourcesWanted(bool wanted) = 0;
    // true: confirmed cold; false: no worker and its exit confirmed; none: not confirmed.
    virtual std::optional<bool> confirmedColdState() const = 0;
};

}  // namespace velnor
