#include "speech/transcription_service/transcription_worker_lease_coordinator.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/async/continuation.h"
#include "platform/async/task_handle.h"
#include "platform/async/thread.h"
#include "platform/log/log.h"
#include "speech/transcription_service/transcription_service.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::foundation::UUID;
using Owner = TranscriptionWorkerLeaseOwner;

namespace {

constexpr double kHandoffWindowSeconds = 120.0;
constexpr double kVocabularyHoldSeconds = 15.0;
constexpr double kPrewarmEvaluationInterval = 1.0;

const platform::log::Logger& leaseLog() {
    static const platform::log::Logger logger("TranscriptionResources");
    return logger;
}

// Lets work already posted to this thread run first.
QCoro::Task<void> yieldToEventLoop() {
    platform::async::Promise<void> promise;
    QMetaObject::invokeMethod(
        platform::async::detail::currentThreadContext(), [c = promise.continuation()]() mutable { c.resume(); },
        Qt::QueuedConnection);
    co_await promise;
}

QCoro::Task<void> awaitQuietly(std::shared_ptr<TaskHandle<void>> task) {
    if (!task) co_return;
    try {
        co_await task->result();
    } catch (...) {
    }
}

}  // namespace

Owner Owner::recordingPrewarm(const UUID& id) { return {"recording-prewarm:" + id.uuidString()}; }
Owner Owner::recording(const UUID& sessionID) { return {"recording:" + sessionID.uuidString()}; }
Owner Owner::rangeExecution(const std::string& jobID, const UUID& attemptID) {
    return {"range-execution:" + jobID + ":" + attemptID.uuidString()};
}
Owner Owner::audioPreparation(const UUID& sessionID, const UUID& runToken) {
    return {"audio-preparation:" + sessionID.uuidString() + ":" + runToken.uuidString()};
}
Owner Owner::finalTranscription(const UUID& sessionID, const UUID& runGeneration) {
    return {"final-transcription:" + sessionID.uuidString() + ":" + runGeneration.uuidString()};
}

struct TranscriptionWorkerHandoff::State {
    std::shared_ptr<TaskHandle<void>> task;
};

TranscriptionWorkerHandoff::TranscriptionWorkerHandoff(std::shared_ptr<State> state) : state_(std::move(state)) {}

QCoro::Task<void> TranscriptionWorkerHandoff::wait(CancellationToken token) const {
    auto task = state_->task;
    auto registration = token.onCancel([task] { task->cancel(); });
    co_await awaitQuietly(task);
    registration.remove();
}

void TranscriptionWorkerHandoff::cancel() const { state_->task->cancel(); }
bool TranscriptionWorkerHandoff::isFinished() const { return state_->task->isFinished(); }

struct RecordingPrewarm {
    enum class Phase { recording, handoff, adopted, cancelled };
    UUID id;
    UUID sessionID;
    TranscriptionWorkerLeaseCoordinator::Conditions conditions;
    Phase phase = Phase::recording;
    TaskHandle<void> monitor;
    std::shared_ptr<TaskHandle<void>> loading;  // set when the load starts, never cleared
    std::optional<double> handoffDeadline;
};

struct TranscriptionWorkerLeaseCoordinator::State : std::enable_shared_from_this<State> {
    struct WarmAcquisition {
        UUID id;
        std::shared_ptr<TaskHandle<void>> task;
    };

    Configuration config;
    std::map<Owner, int> retainCountsByOwner;
    uint64_t generation = 0;  // bumped by every acquire
    std::optional<WarmAcquisition> warmAcquisition;
    std::set<Owner> vocabularyOwners;
    bool warningObserved = false;         // vocabulary gate: pressure seen and not cleared
    std::optional<double> normalSince;    // vocabulary gate: back at normal since
    bool vocabularyResourcesWanted = false;
    std::shared_ptr<RecordingPrewarm> recordingPrewarm;
    std::vector<std::shared_ptr<TaskHandle<void>>> background;  // clean-up and hand-off tasks kept running

    std::shared_ptr<TaskHandle<void>> keep(std::shared_ptr<TaskHandle<void>> task) {
        background.erase(std::remove_if(background.begin(), background.end(), [](const auto& t) { return t->isFinished(); }),
                         background.end());
        background.push_back(task);
        return task;
    }

    template <typename Factory>
    std::shared_ptr<TaskHandle<void>> start(Factory factory) {
        return std::make_shared<TaskHandle<void>>(TaskHandle<void>::start(std::move(factory)));
    }

    static QCoro::Task<std::optional<TranscriptionWorkerHandoff>> acquire(std::shared_ptr<State> self, Owner owner,
                                                                           bool vocabulary,
                                                                           std::optional<TranscriptionComputeHeadroom::Snapshot> headroom,
                                                                           bool adopt);
    static QCoro::Task<void> release(std::shared_ptr<State> self, Owner owner);
    static QCoro::Task<bool> updateVocabulary(std::shared_ptr<State> self, TranscriptionComputeHeadroom::Snapshot headroom, double now);
    static QCoro::Task<bool> evaluatePrewarm(std::shared_ptr<State> self, std::shared_ptr<RecordingPrewarm> prewarm);
    static QCoro::Task<void> loadPrewarm(std::shared_ptr<State> self, std::shared_ptr<RecordingPrewarm> prewarm, CancellationToken token);
    void cancelPrewarm(const std::shared_ptr<RecordingPrewarm>& prewarm);
};

QCoro::Task<std::optional<TranscriptionWorkerHandoff>> TranscriptionWorkerLeaseCoordinator::State::acquire(
    std::shared_ptr<State> self, Owner owner, bool vocabulary, std::optional<TranscriptionComputeHeadroom::Snapshot> headroom,
    bool adopt) {
    std::shared_ptr<RecordingPrewarm> adopted;
    if (adopt && self->recordingPrewarm && self->recordingPrewarm->loading) {
        adopted = std::move(self->recordingPrewarm);
        self->recordingPrewarm.reset();
        adopted->phase = RecordingPrewarm::Phase::adopted;
        adopted->monitor.cancel();
    }
    const bool wasEmpty = self->retainCountsByOwner.empty();
    ++self->retainCountsByOwner[owner];
    ++self->generation;

    std::optional<TranscriptionWorkerHandoff> handoff;
    if (adopted) {
        auto task = self->keep(self->start([self, adopted](CancellationToken token) -> QCoro::Task<void> {
            auto loading = adopted->loading;
            auto registration = token.onCancel([loading] { loading->cancel(); });
            co_await awaitQuietly(loading);
            registration.remove();
            // The prewarm's owner goes only after the adopter is counted.
            const Owner prewarmOwner = Owner::recordingPrewarm(adopted->id);
            co_await State::release(self, prewarmOwner);
        }));
        handoff = TranscriptionWorkerHandoff(std::make_shared<TranscriptionWorkerHandoff::State>(TranscriptionWorkerHandoff::State{task}));
    }

    if (vocabulary && !self->vocabularyOwners.count(owner)) {
        self->vocabularyOwners.insert(owner);
        TranscriptionComputeHeadroom::Snapshot snapshot =
            headroom ? *headroom : self->config.headroom ? self->config.headroom() : TranscriptionComputeHeadroom::evaluate();
        co_await updateVocabulary(self, snapshot, self->config.now ? self->config.now() : 0);
    }

    if (wasEmpty && !self->retainCountsByOwner.empty()) {
        const UUID id = UUID::random();
        auto* service = self->config.service;
        auto task = self->start([service](CancellationToken) -> QCoro::Task<void> { co_await service->acquireWarmLease(); });
        self->warmAcquisition = WarmAcquisition{id, task};
        co_await awaitQuietly(task);
        if (self->warmAcquisition && self->warmAcquisition->id == id) self->warmAcquisition.reset();
    } else if (self->warmAcquisition) {
        co_await awaitQuietly(self->warmAcquisition->task);
    }
    co_return handoff;
}

QCoro::Task<void> TranscriptionWorkerLeaseCoordinator::State::release(std::shared_ptr<State> self, Owner owner) {
    auto it = self->retainCountsByOwner.find(owner);
    if (it == self->retainCountsByOwner.end() || it->second <= 0) co_return;
    if (it->second > 1) {
        --it->second;
        co_return;
    }
    self->retainCountsByOwner.erase(it);
    self->vocabularyOwners.erase(owner);
    if (self->vocabularyOwners.empty() && self->vocabularyResourcesWanted) {
        self->vocabularyResourcesWanted = false;
        co_await self->config.service->setVocabularyResourcesWanted(false);
    }
    if (!self->retainCountsByOwner.empty()) co_return;
    const uint64_t g = self->generation;
    co_await yieldToEventLoop();
    if (self->warmAcquisition) co_await awaitQuietly(self->warmAcquisition->task);
    if (self->retainCountsByOwner.empty() && self->generation == g) co_await self->config.service->releaseWarmLease();
}

QCoro::Task<bool> TranscriptionWorkerLeaseCoordinator::State::updateVocabulary(std::shared_ptr<State> self,
                                                                               TranscriptionComputeHeadroom::Snapshot headroom,
                                                                               double now) {
    using Memory = TranscriptionComputeHeadroom::MemoryPressureState;
    bool allowed = false;
    switch (headroom.memoryPressureState) {
        case Memory::warning:
        case Memory::urgent:
            self->warningObserved = true;
            self->normalSince.reset();
            break;
        case Memory::normal:
            if (self->warningObserved) {
                if (!self->normalSince) self->normalSince = now;
                if (now - *self->normalSince >= kVocabularyHoldSeconds) {
                    self->warningObserved = false;
                    self->normalSince.reset();
                    allowed = headroom.hasHeadroom;
                }
            } else {
                allowed = headroom.hasHeadroom;
            }
            break;
        case Memory::unknown:
            self->normalSince.reset();
            allowed = headroom.hasHeadroom && !self->warningObserved;
            break;
    }
    if (allowed) {
        const bool wanted = !self->vocabularyOwners.empty();
        if (wanted != self->vocabularyResourcesWanted) {
            self->vocabularyResourcesWanted = wanted;
            co_await self->config.service->setVocabularyResourcesWanted(wanted);
        }
        co_return true;
    }
    if (self->vocabularyResourcesWanted) {
        self->vocabularyResourcesWanted = false;
        co_await self->config.service->setVocabularyResourcesWanted(false);
    }
    co_return false;
}

void TranscriptionWorkerLeaseCoordinator::State::cancelPrewarm(const std::shared_ptr<RecordingPrewarm>& prewarm) {
    if (!prewarm || recordingPrewarm != prewarm) return;
    recordingPrewarm.reset();
    prewarm->phase = RecordingPrewarm::Phase::cancelled;
    prewarm->monitor.cancel();
    if (prewarm->loading) prewarm->loading->cancel();
    auto self = shared_from_this();
    keep(start([self, prewarm](CancellationToken) -> QCoro::Task<void> {
        co_await awaitQuietly(prewarm->loading);
        const Owner prewarmOwner = Owner::recordingPrewarm(prewarm->id);
        co_await State::release(self, prewarmOwner);
    }));
}

QCoro::Task<bool> TranscriptionWorkerLeaseCoordinator::State::evaluatePrewarm(std::shared_ptr<State> self,
                                                                              std::shared_ptr<RecordingPrewarm> prewarm) {
    if (self->recordingPrewarm != prewarm) co_return false;
    const RecordingASRPrewarmConditions c = co_await prewarm->conditions();
    if (self->recordingPrewarm != prewarm) co_return false;
    if (prewarm->phase == RecordingPrewarm::Phase::handoff) {
        const double now = self->config.now ? self->config.now() : 0;
        if (c.canRetain && now < prewarm->handoffDeadline.value_or(0)) co_return true;
        self->cancelPrewarm(prewarm);
        co_return false;
    }
    if (!c.isCurrent) {
        self->cancelPrewarm(prewarm);
        co_return false;
    }
    if (!prewarm->loading) {
        if (c.canStart && self->retainCountsByOwner.empty() && !self->warmAcquisition) {
            prewarm->loading = self->start(
                [self, prewarm](CancellationToken token) { return State::loadPrewarm(self, prewarm, token); });
        }
        co_return true;
    }
    if (c.canRetain) co_return true;
    self->cancelPrewarm(prewarm);
    co_return false;
}

QCoro::Task<void> TranscriptionWorkerLeaseCoordinator::State::loadPrewarm(std::shared_ptr<State> self,
                                                                          std::shared_ptr<RecordingPrewarm> prewarm,
                                                                          CancellationToken token) {
    using Phase = RecordingPrewarm::Phase;
    if (token.isCancelled() || prewarm->phase == Phase::cancelled) co_return;
    const Owner prewarmOwner = Owner::recordingPrewarm(prewarm->id);
    co_await State::acquire(self, prewarmOwner, false, std::nullopt, false);
    if (token.isCancelled() || prewarm->phase == Phase::cancelled) co_return;
    const RecordingASRPrewarmConditions c = co_await prewarm->conditions();
    if (token.isCancelled()) co_return;
    if (prewarm->phase == Phase::cancelled) co_return;
    if (prewarm->phase != Phase::adopted && !(c.canRetain && (prewarm->phase == Phase::handoff || c.isCurrent))) {
        self->cancelPrewarm(prewarm);
        co_return;
    }
    try {
        co_await self->config.service->prewarm(true, token);
    } catch (...) {
        if (self->recordingPrewarm == prewarm) self->cancelPrewarm(prewarm);
        leaseLog().info("Optional recording ASR preparation ended; transcription will prepare normally if needed");
    }
}

TranscriptionWorkerLeaseCoordinator::TranscriptionWorkerLeaseCoordinator(Configuration configuration)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(configuration);
}

TranscriptionWorkerLeaseCoordinator::~TranscriptionWorkerLeaseCoordinator() {
    if (state_->recordingPrewarm) state_->recordingPrewarm->monitor.cancel();
}

QCoro::Task<std::optional<TranscriptionWorkerHandoff>> TranscriptionWorkerLeaseCoordinator::acquire(
    Owner owner, bool vocabulary, std::optional<TranscriptionComputeHeadroom::Snapshot> headroom, bool adopt) {
    return State::acquire(state_, std::move(owner), vocabulary, std::move(headroom), adopt);
}

QCoro::Task<void> TranscriptionWorkerLeaseCoordinator::release(Owner owner) { return State::release(state_, std::move(owner)); }

void TranscriptionWorkerLeaseCoordinator::beginRecordingPrewarm(const UUID& sessionID, const UUID& id, Conditions conditions) {
    state_->cancelPrewarm(state_->recordingPrewarm);
    auto prewarm = std::make_shared<RecordingPrewarm>();
    prewarm->id = id;
    prewarm->sessionID = sessionID;
    prewarm->conditions = std::move(conditions);
    state_->recordingPrewarm = prewarm;
    std::weak_ptr<State> weak = state_;
    auto sleep = state_->config.sleep;
    const double delay = state_->config.recordingPrewarmDelay;
    prewarm->monitor = TaskHandle<void>::start([weak, prewarm, sleep, delay](CancellationToken token) -> QCoro::Task<void> {
        try {
            co_await sleep(delay, token);
        } catch (...) {
            co_return;
        }
        for (;;) {
            if (token.isCancelled()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            const bool go = co_await State::evaluatePrewarm(self, prewarm);
            self.reset();
            if (!go) co_return;
            try {
                co_await sleep(kPrewarmEvaluationInterval, token);
            } catch (...) {
                co_return;
            }
        }
    });
}

void TranscriptionWorkerLeaseCoordinator::endRecordingPrewarm(const UUID& id, bool handOff) {
    auto prewarm = state_->recordingPrewarm;
    if (!prewarm || prewarm->id != id) return;
    if (handOff && prewarm->loading) {
        prewarm->phase = RecordingPrewarm::Phase::handoff;
        prewarm->handoffDeadline = (state_->config.now ? state_->config.now() : 0) + kHandoffWindowSeconds;
        return;
    }
    state_->cancelPrewarm(prewarm);
}

void TranscriptionWorkerLeaseCoordinator::cancelRecordingPrewarm() { state_->cancelPrewarm(state_->recordingPrewarm); }

void TranscriptionWorkerLeaseCoordinator::cancelRecordingPrewarm(const UUID& id) {
    if (state_->recordingPrewarm && state_->recordingPrewarm->id == id) state_->cancelPrewarm(state_->recordingPrewarm);
}

void TranscriptionWorkerLeaseCoordinator::cancelRecordingPrewarmHandoff(const UUID& sessionID, const UUID& id) {
    auto prewarm = state_->recordingPrewarm;
    if (prewarm && prewarm->sessionID == sessionID && prewarm->id == id && prewarm->phase == RecordingPrewarm::Phase::handoff)
        state_->cancelPrewarm(prewarm);
}

QCoro::Task<std::optional<TranscriptionWorkerHandoff>> TranscriptionWorkerLeaseCoordinator::acquireForAudioPreparation(Owner owner) {
    if (state_->recordingPrewarm && state_->recordingPrewarm->loading)
        co_return co_await State::acquire(state_, owner, false, std::nullopt, true);
    co_return std::nullopt;
}

QCoro::Task<void> TranscriptionWorkerLeaseCoordinator::preparePostSessionASR(std::optional<TranscriptionWorkerHandoff> handoff,
                                                                            Owner owner, std::function<QCoro::Task<bool>()> shouldPrepare,
                                                                            CancellationToken token) {
    auto self = state_;
    if (handoff) {
        co_await handoff->wait(token);
        co_return;
    }
    if (token.isCancelled()) co_return;
    if (!(co_await shouldPrepare()) || token.isCancelled()) co_return;
    if (auto adopted = co_await State::acquire(self, owner, false, std::nullopt, true)) co_await adopted->wait(token);
    if (token.isCancelled()) co_return;
    try {
        co_await self->config.service->prewarm(false, token);
    } catch (const CancellationError&) {
    } catch (...) {
        leaseLog().info("Optional post-session ASR preparation did not complete; final transcription will load normally");
    }
}

QCoro::Task<bool> TranscriptionWorkerLeaseCoordinator::updateVocabularyResources(TranscriptionComputeHeadroom::Snapshot headroom,
                                                                                double now) {
    return State::updateVocabulary(state_, std::move(headroom), now);
}

QCoro::Task<ParakeetModelOffloadStatus> TranscriptionWorkerLeaseCoordinator::modelOffloadStatus() {
    auto self = state_;
    if (self->recordingPrewarm && self->recordingPrewarm->loading) self->cancelPrewarm(self->recordingPrewarm);
    if (!self->retainCountsByOwner.empty() || self->warmAcquisition) co_return ParakeetModelOffloadStatus::unconfirmed;
    const uint64_t g = self->generation;
    co_await yieldToEventLoop();  // the question goes to the worker client
    const auto cold = self->config.service->confirmedColdState();
    if (!self->retainCountsByOwner.empty() || self->generation != g || !cold) co_return ParakeetModelOffloadStatus::unconfirmed;
    co_return *cold ? ParakeetModelOffloadStatus::modelUnloaded : ParakeetModelOffloadStatus::workerAbsent;
}

QCoro::Task<bool> TranscriptionWorkerLeaseCoordinator::releaseIdleWarmLease() {
    auto self = state_;
    if (!self->retainCountsByOwner.empty() || self->warmAcquisition) co_return false;
    const uint64_t g = self->generation;
    co_await self->config.service->releaseWarmLease();
    if (!self->retainCountsByOwner.empty() || self->generation != g) co_return false;
    const auto cold = self->config.service->confirmedColdState();
    co_return self->retainCountsByOwner.empty() && self->generation == g && cold.has_value();
}

int TranscriptionWorkerLeaseCoordinator::retainCount(const Owner& owner) const {
    auto it = state_->retainCountsByOwner.find(owner);
    return it == state_->retainCountsByOwner.end() ? 0 : it->second;
}
bool TranscriptionWorkerLeaseCoordinator::hasOwners() const { return !state_->retainCountsByOwner.empty(); }
bool TranscriptionWorkerLeaseCoordinator::vocabularyResourcesWanted() const { return state_->vocabularyResourcesWanted; }
std::optional<UUID> TranscriptionWorkerLeaseCoordinator::currentRecordingPrewarm() const {
    if (!state_->recordingPrewarm) return std::nullopt;
    return state_->recordingPrewarm->id;
}
bool TranscriptionWorkerLeaseCoordinator::recordingPrewarmHasLoad() const {
    return state_->recordingPrewarm && state_->recordingPrewarm->loading;
}

}  // namespace velnor
