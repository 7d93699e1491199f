#pragma once

// A transcription worker lease coordinator that records its holds.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"
#include "store/services/speech_pipeline.h"
#include "tests/store/doubles/fakes.h"

namespace velnor::test {

class FakeLeaseCoordinator : public SpeechPipelineWorkerLeases {
public:
    FakeLeaseCoordinator(CallLog log, std::shared_ptr<platform::foundation::Clock> clock)
        : log_(std::move(log)), clock_(std::move(clock)) {}

    // An acquisition that waits for a warm worker on the virtual clock, so
    // that it ends only when cancelled or when the test advances the clock.
    std::optional<std::chrono::nanoseconds> warmUpTime;
    bool failAcquire = false;
    int holds = 0;
    int releases = 0;

    QCoro::Task<std::optional<platform::async::SharedTask<void>>> acquire(
        std::string owner, TranscriptionWorkerPrewarmConditions, platform::async::CancellationToken token) override {
        log_->push_back("acquire:" + owner);
        ++holds;
        if (failAcquire) throw std::runtime_error("worker could not be started");
        if (warmUpTime) {
            try {
                co_await platform::async::sleepFor(*warmUpTime, token, clock_);
            } catch (const platform::async::CancellationError&) {
                log_->push_back("acquireCancelled");
                throw;
            }
        }
        co_return std::nullopt;
    }
    QCoro::Task<void> release(std::string owner) override {
        log_->push_back("release:" + owner);
        --holds;
        ++releases;
        co_return;
    }

private:
    CallLog log_;
    std::shared_ptr<platform::foundation::Clock> clock_;
};

}  // namespace velnor::test
