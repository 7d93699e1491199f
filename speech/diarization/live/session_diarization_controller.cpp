// The controller's configuration and session state, its drain loop and the
// choice of operations, and the entry points of a recording.

#include "speech/diarization/live/session_diarization_controller.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QMetaObject>

#include "model/documents/recording_segment.h"
#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "speech/admission/product_analytics.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/diarization/diarization_silence_policy.h"
#include "speech/diarization/live/session_diarization_controller_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"

namespace velnor {

using namespace live_diarization;
namespace fs = std::filesystem;

namespace {

constexpr double kTimelineRate = 16000.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr int64_t kMaximumSilenceAppend = 80000;

AudioTrackKind trackOf(SessionRecordingMode mode) {
    return mode == SessionRecordingMode::remote ? AudioTrackKind::system : AudioTrackKind::mic;
}

// round(x) with halves away from zero, as an unsigned position; none when
// the value is not finite, negative, or 2^64 or more.
std::optional<uint64_t> timelinePosition(double seconds) {
    const double v = std::round(seconds * kTimelineRate);
    if (!std::isfinite(v) || v < 0 || v >= kTwoTo64) return std::nullopt;
    return static_cast<uint64_t>(v);
}

SessionDiarizationAudioStreamID streamOf(const RuntimeSession& session, const RuntimeSegment& segment) {
    return {session.sessionID, session.generationID, segment.key.segmentIndex, segment.key.sourceTrack};
}

}  // namespace

std::optional<SessionDiarizationMemoryDeferralTrigger> sessionDiarizationMemoryDeferralTrigger(const std::string& raw) {
    using T = SessionDiarizationMemoryDeferralTrigger;
    for (const T t : {T::systemWarning, T::systemUrgent, T::workerMemoryLimit, T::workerSystemPressure})
        if (raw == rawValue(t)) return t;
    return std::nullopt;
}

const char* caseName(SessionDiarizationSealReason reason) noexcept {
    switch (reason) {
        case SessionDiarizationSealReason::paused: return "paused";
        case SessionDiarizationSealReason::routeSwitch: return "routeSwitch";
        case SessionDiarizationSealReason::stopped: return "stopped";
        case SessionDiarizationSealReason::termination: return "termination";
    }
    return "";
}

RuntimeSegment* RuntimeSession::segment(const SegmentKey& key) {
    for (auto& s : segments)
        if (s.key == key) return &s;
    return nullptr;
}

using Event = SessionDiarizationController::Event;
Event Event::replayingFromZero(const UUID& sessionID, int64_t replayCount) {
    Event e;
    e.kind = Kind::replayingFromZero;
    e.sessionID = sessionID;
    e.replayCount = replayCount;
    return e;
}
Event Event::recoveryStatus(const UUID& sessionID, const UUID& generationID, bool isRecovering) {
    Event e;
    e.kind = Kind::recoveryStatus;
    e.sessionID = sessionID;
    e.generationID = generationID;
    e.flag = isRecovering;
    return e;
}
Event Event::memoryDeferredWaiting(const UUID& sessionID, bool isWaiting) {
    Event e;
    e.kind = Kind::memoryDeferredWaiting;
    e.sessionID = sessionID;
    e.flag = isWaiting;
    return e;
}
Event Event::failed(const UUID& sessionID, std::string reason) {
    Event e;
    e.kind = Kind::failed;
    e.sessionID = sessionID;
    e.reason = std::move(reason);
    return e;
}

// ------------------------------------------------------------------ helpers

namespace live_diarization {

State& stateOf(SessionDiarizationController& controller) { return controller.internalState(); }

RuntimeSession* currentSession(State& state, const UUID& sessionID, const UUID& generationID, const UUID& attemptID) {
    const auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) return nullptr;
    RuntimeSession& s = it->second;
    if (s.generationID != generationID || s.attemptID != attemptID || s.terminalError || s.finalResult) return nullptr;
    return &s;
}

RuntimeSession* currentSession(State& state, const WorkerOwnership& o) {
    return currentSession(state, o.sessionID, o.generationID, o.attemptID);
}

void throwCancelled() { throw platform::async::CancellationError(); }


std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

DiarizationHeadroomReader headroomReader(const State& state) {
    auto pressure = state.config.memoryPressure;
    auto thermal = state.config.thermalState;
    return [pressure, thermal] {
        DiarizationRecoveryConditions c;
        if (pressure) c.memoryPressure = std::string(rawValue(pressure()));
        if (thermal) c.thermalState = std::string(rawValue(thermal()));
        return c;
    };
}

double admissionNow(const State& state) { return state.config.resourceAdmission->now(); }

platform::foundation::Date currentDate(const State& state) {
    return state.config.clock ? state.config.clock->now() : platform::foundation::SystemClock().now();
}

double memoryNow(const State& state) {
    if (state.config.memoryClock) return state.config.memoryClock();
    const auto d = state.config.clock ? state.config.clock->monotonic()
                                      : platform::foundation::SystemClock().monotonic();
    return std::chrono::duration<double>(d).count();
}

QCoro::Task<void> sendEvent(Self self, SessionDiarizationController::Event event) {
    auto handler = stateOf(*self).config.eventHandler;
    if (!handler) co_return;
    auto task = handler(std::move(event));
    co_await task;
}

void trackAnalytics(const State& state, const std::string& name, const std::map<std::string, std::string>& properties) {
    if (state.config.analytics) state.config.analytics->track(name, properties);
}

// ------------------------------------------------------------ poll and drain

namespace {

QCoro::Task<void> refreshCommittedExtents(Self self) {
    State& state = stateOf(*self);
    struct Provider {
        UUID sessionID;
        UUID generationID;
        SegmentKey key;
        int sampleRateHz;
        SessionDiarizationCommittedExtentProvider value;
    };
    std::vector<Provider> providers;
    for (const auto& [id, session] : state.sessions)
        for (const auto& segment : session.segments)
            if (!segment.sealedSourceFrameCount && segment.committedExtent)
                providers.push_back({id, session.generationID, segment.key, segment.sourceSampleRateHz,
                                     segment.committedExtent});
    for (auto& provider : providers) {
        auto task = provider.value();
        const std::optional<SessionDiarizationCommittedExtent> extent = co_await task;
        const auto frames = SessionDiarizationController::convertFrameCount(extent, provider.sampleRateHz);
        if (!frames) continue;
        const auto it = state.sessions.find(provider.sessionID);
        if (it == state.sessions.end() || it->second.generationID != provider.generationID) continue;
        RuntimeSegment* segment = it->second.segment(provider.key);
        if (!segment) continue;
        if (*frames >= segment->committedSourceFrameCount) segment->committedSourceFrameCount = *frames;
    }
}

QCoro::Task<void> nextTurnOfEventLoop() {
    platform::async::Promise<void> promise;
    auto continuation = promise.continuation();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [continuation]() mutable { continuation.resume(); }, Qt::QueuedConnection);
    co_await promise;
}

void finishDrainTask(const Self& self) {
    State& state = stateOf(*self);
    state.drainTask = {};
    if (state.drainRescheduleRequested) {
        state.drainRescheduleRequested = false;
        scheduleDrain(self);
    }
}

QCoro::Task<void> runDrainLoop(Self self, Token token) {
    State& state = stateOf(*self);
    while (true) {
        if (token.isCancelled()) break;
        auto refresh = refreshCommittedExtents(self);
        co_await refresh;
        auto memory = evaluateMemoryDeferrals(self);
        co_await memory;
        if (token.isCancelled()) break;
        auto operation = self->nextDrainOperation();
        if (operation) {
            if (auto* begin = std::get_if<BeginCandidate>(&*operation)) {
                auto task = performBegin(self, *begin, token);
                co_await task;
            } else if (auto* append = std::get_if<AppendCandidate>(&*operation)) {
                auto task = performAppend(self, *append, token);
                co_await task;
            } else if (auto* finalize = std::get_if<FinalizeCandidate>(&*operation)) {
                auto task = performFinalize(self, *finalize, token);
                co_await task;
            } else {
                const auto& failure = std::get<FailureCandidate>(*operation);
                auto task = failSession(self, failure.sessionID, failure.generationID,
                                        std::make_exception_ptr(failure.error), false);
                co_await task;
            }
            continue;
        }
        // Nothing to do: the owner may still have to wait for resources.
        if (state.pendingWorkerAbortOwnership || state.pendingWorkerRetirementOwnership || !state.workerOwnership) break;
        const WorkerOwnership owner = *state.workerOwnership;
        if (!currentSession(state, owner)) break;
        if (!state.config.resourceAdmission->evaluate().reason) break;
        std::exception_ptr error;
        try {
            auto wait = waitForResourceAdmission(self, owner, token);
            co_await wait;
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) continue;
        if (isCancellation(error)) {
            if (token.isCancelled()) break;
            continue;
        }
        bool deadline = false;
        try {
            std::rethrow_exception(error);
        } catch (const LocalSpeechAdmissionWaitError&) {
            deadline = true;
        } catch (...) {
        }
        if (deadline) {
            auto task = handleResourceWaitDeadline(self, owner);
            co_await task;
        } else {
            auto task = failSession(self, owner.sessionID, owner.generationID, error, false);
            co_await task;
        }
    }
    finishDrainTask(self);
}

}  // namespace

void scheduleDrain(const Self& self) {
    State& state = stateOf(*self);
    if (state.isTerminating) return;
    if (state.drainTask.isValid()) {
        state.drainRescheduleRequested = true;
        return;
    }
    state.drainRescheduleRequested = false;
    std::weak_ptr<SessionDiarizationController> weak = self;
    state.drainTask = platform::async::TaskHandle<void>::start([weak](Token token) -> QCoro::Task<void> {
        // Runs from the next turn of the event loop, so the handle is stored
        // (and can be cancelled) before the first pass.
        auto turn = nextTurnOfEventLoop();
        co_await turn;
        Self strong = weak.lock();
        if (!strong) co_return;
        if (!strong) co_return;
        auto loop = runDrainLoop(strong, token);
        co_await loop;
    });
}

void ensurePollTask(const Self& self) {
    State& state = stateOf(*self);
    if (state.pollTask.isValid() || state.isTerminating) return;
    std::weak_ptr<SessionDiarizationController> weak = self;
    const double period = state.config.pollSeconds;
    auto clock = state.config.clock;
    state.pollTask = platform::async::TaskHandle<void>::start([weak, period, clock](Token token) -> QCoro::Task<void> {
        while (!token.isCancelled()) {
            try {
                const auto duration = std::chrono::duration_cast<platform::foundation::Clock::Duration>(
                    std::chrono::duration<double>(period));
                auto sleep = platform::async::sleepFor(duration, token, clock);
                co_await sleep;
            } catch (...) {
            }
            if (token.isCancelled()) break;
            Self strong = weak.lock();
            if (!strong) continue;
            auto expire = expireMemoryDeferralAttempts(strong);
            co_await expire;
            auto refresh = refreshCommittedExtents(strong);
            co_await refresh;
            scheduleDrain(strong);
        }
    });
}

void stopPollTaskIfIdle(State& state) {
    if (!state.sessions.empty()) return;
    state.pollTask = {};
}

}  // namespace live_diarization

// -------------------------------------------------------------- the controller

std::shared_ptr<SessionDiarizationController> SessionDiarizationController::create(Configuration configuration) {
    return std::shared_ptr<SessionDiarizationController>(new SessionDiarizationController(std::move(configuration)));
}

SessionDiarizationController::SessionDiarizationController(Configuration configuration)
    : state_(std::make_unique<State>(std::move(configuration))) {
    if (!state_->config.audioReader) state_->config.audioReader = std::make_shared<SessionDiarizationAudioReader>();
    if (!state_->config.captureStartupPriorityGate)
        state_->config.captureStartupPriorityGate = std::make_shared<CaptureStartupPriorityGateAdapter>();
    if (!state_->config.client || !state_->config.inferenceArbiter || !state_->config.resourceAdmission)
        throw std::invalid_argument("the diarization controller needs a client, an arbiter and an admission");
}

SessionDiarizationController::~SessionDiarizationController() = default;

const SessionDiarizationController::Configuration& SessionDiarizationController::configuration() const {
    return state_->config;
}

std::optional<RuntimeSession> SessionDiarizationController::runtimeSession(const UUID& sessionID) const {
    const auto it = state_->sessions.find(sessionID);
    if (it == state_->sessions.end()) return std::nullopt;
    return it->second;
}

std::optional<WorkerOwnership> SessionDiarizationController::workerOwnership() const { return state_->workerOwnership; }
bool SessionDiarizationController::hasPollTask() const { return state_->pollTask.isValid(); }
bool SessionDiarizationController::hasDrainTask() const { return state_->drainTask.isValid(); }

std::optional<UUID> SessionDiarizationController::currentGenerationID(const UUID& sessionID) const {
    const auto it = state_->sessions.find(sessionID);
    if (it == state_->sessions.end()) return std::nullopt;
    return it->second.generationID;
}

DiarizationSessionRecoverySummary SessionDiarizationController::recoverySummary(const UUID& sessionID) const {
    const auto it = state_->sessions.find(sessionID);
    if (it == state_->sessions.end()) return {};
    DiarizationSessionRecoverySummary summary = it->second.recoverySummary;
    summary.replayCount = it->second.replayCount;
    summary.resourceReplayCount = it->second.resourceRestartCount + (it->second.memoryReplayStartedAt ? 1 : 0);
    return summary;
}

bool SessionDiarizationController::holdsWorkerOwnership() const {
    return state_->workerOwnership || state_->pendingWorkerRetirementOwnership || state_->pendingWorkerAbortOwnership;
}

std::optional<int64_t> SessionDiarizationController::convertFrameCount(const std::optional<CommittedExtent>& extent,
                                                                        int targetSampleRateHz) {
    if (!extent || !std::isfinite(extent->sampleRate) || !(extent->sampleRate > 0) || targetSampleRateHz <= 0)
        return std::nullopt;
    const double v = static_cast<double>(extent->frameCount) / extent->sampleRate * targetSampleRateHz;
    if (!std::isfinite(v) || v < 0 || v >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(std::floor(v));
}

void SessionDiarizationController::resetAttempt(RuntimeSession& session, const UUID& attemptID, bool countsAsReplay,
                                                bool clientSessionBegun) {
    session.attemptID = attemptID;
    for (auto& segment : session.segments) {
        segment.deliveredSourceFrameCount = 0;
        segment.canonicalStreamFinalized = false;
    }
    session.nextSequenceNumber = 0;
    session.acceptedCanonicalSampleCount = 0;
    session.compactedSampleCount = 0;
    session.compactor = SilenceCompactor(true);
    session.compactionFinished = false;
    session.preparedAppend.reset();
    session.clientSessionBegun = clientSessionBegun;
    session.finalResult.reset();
    session.finalResultDeliveryReady = false;
    session.terminalError = nullptr;
    if (countsAsReplay) session.replayCount += 1;
}

bool SessionDiarizationController::exceedsSegmentEndByOneSample(int64_t count, const AppendCandidate& candidate,
                                                                const RuntimeSession& session) {
    if (count <= 0 || session.segments.empty()) return false;
    const RuntimeSegment* segment = nullptr;
    for (const auto& s : session.segments)
        if (s.key == candidate.segmentKey) segment = &s;
    if (!segment || segment->sourceSampleRateHz == 16000 || !segment->sealedSourceFrameCount) return false;
    if (std::holds_alternative<AppendCandidate::TimelineSilence>(candidate.payload)) return false;
    if (const auto* source = std::get_if<AppendCandidate::Source>(&candidate.payload))
        if (source->sourceEndFrame != *segment->sealedSourceFrameCount) return false;
    const double base = session.segments.front().timelineOffsetSeconds;
    const double end = std::round((static_cast<double>(*segment->sealedSourceFrameCount) / segment->sourceSampleRateHz +
                                   segment->timelineOffsetSeconds - base) *
                                  kTimelineRate);
    if (!(end > -1) || !(end < kTwoTo64) || end < static_cast<double>(candidate.sampleStart)) return false;
    return static_cast<double>(count) == end - static_cast<double>(candidate.sampleStart) + 1;
}

std::optional<AppendCandidateResolution> SessionDiarizationController::makeAppendCandidate(
    const RuntimeSession& session, double liveChunkDurationSeconds) {
    if (session.segments.empty()) return std::nullopt;
    const double base = session.segments.front().timelineOffsetSeconds;
    for (const RuntimeSegment& segment : session.segments) {
        const auto stream = streamOf(session, segment);
        const int64_t available = segment.sealedSourceFrameCount ? *segment.sealedSourceFrameCount
                                                                 : segment.committedSourceFrameCount;
        const int64_t delivered = segment.deliveredSourceFrameCount;
        const int64_t remaining = available - delivered;
        int64_t chunk = static_cast<int64_t>(std::ceil(segment.sourceSampleRateHz * liveChunkDurationSeconds));
        if (chunk <= 1 && remaining > 0) chunk = 1;
        const bool open = !segment.sealedSourceFrameCount;

        AppendCandidate candidate{session.sessionID, session.generationID, session.attemptID, segment.key,
                                  AppendCandidate::TimelineSilence{0},
                                  session.nextSequenceNumber, session.acceptedCanonicalSampleCount};
        const auto sourceChunk = [&]() -> std::optional<AppendCandidateResolution> {
            if (open && remaining < chunk) return std::nullopt;  // wait for a whole chunk
            candidate.payload = AppendCandidate::Source{stream, segment.audioURL, segment.sourceSampleRateHz, delivered,
                                                        std::min(delivered + chunk, available)};
            return AppendCandidateResolution(candidate);
        };

        if (remaining > 0 && delivered > 0) return sourceChunk();
        if (remaining > 0) {
            const double d = segment.timelineOffsetSeconds - base;
            const auto start = d < 0 ? std::nullopt : timelinePosition(d);
            if (!start) return AppendCandidateResolution(ControllerError(ControllerError::Kind::invalidTimeline));
            const uint64_t accepted = session.acceptedCanonicalSampleCount;
            if (accepted < *start) {
                candidate.payload = AppendCandidate::TimelineSilence{
                    static_cast<int64_t>(std::min<uint64_t>(*start - accepted, kMaximumSilenceAppend))};
                return AppendCandidateResolution(candidate);
            }
            if (accepted == *start || accepted == *start + 1) return sourceChunk();
            return AppendCandidateResolution(
                ControllerError::timelineOverlap(segment.key.segmentIndex, *start, accepted));
        }
        if (open) return std::nullopt;  // later segments wait until this one is sealed
        if (!segment.canonicalStreamFinalized) {
            candidate.payload = AppendCandidate::FinishStream{stream};
            return AppendCandidateResolution(candidate);
        }
    }
    return std::nullopt;
}

std::optional<DrainOperation> SessionDiarizationController::nextDrainOperation() {
    State& state = *state_;
    if (state.pendingWorkerAbortOwnership || state.pendingWorkerRetirementOwnership) return std::nullopt;
    if (!state.workerOwnership) {
        const RuntimeSession* chosen = nullptr;
        // Finalizing sessions first, then by the upper-case identifier text;
        // the map's order of UUIDs is the order of their text.
        for (const auto& [id, s] : state.sessions) {
            const bool eligible = !s.finalResult && !s.terminalError &&
                                  (!s.memoryDeferralTrigger || s.memoryDeferralReady) && !s.segments.empty();
            if (!eligible) continue;
            if (!chosen || (s.finalizationRequested && !chosen->finalizationRequested) ||
                (s.finalizationRequested == chosen->finalizationRequested && s.sessionID.uuidString() <
                                                                                  chosen->sessionID.uuidString()))
                chosen = &s;
        }
        if (!chosen) return std::nullopt;
        state.workerOwnership = WorkerOwnership{chosen->sessionID, chosen->generationID, chosen->attemptID};
    }
    const WorkerOwnership owner = *state.workerOwnership;
    const auto it = state.sessions.find(owner.sessionID);
    if (it == state.sessions.end() || it->second.generationID != owner.generationID ||
        it->second.attemptID != owner.attemptID) {
        state.workerOwnership.reset();
        return std::nullopt;
    }
    const RuntimeSession& session = it->second;
    if (session.memoryDeferralTrigger && !session.memoryDeferralReady) return std::nullopt;
    if (!session.clientSessionBegun) {
        if (session.segments.empty()) return std::nullopt;
        return DrainOperation(BeginCandidate{owner.sessionID, session.generationID, session.attemptID,
                                             session.segments.front().timelineOffsetSeconds});
    }
    if (session.preparedAppend) return DrainOperation(session.preparedAppend->candidate);
    auto resolution = makeAppendCandidate(session, state.config.liveChunkDurationSeconds);
    if (resolution) {
        if (auto* candidate = std::get_if<AppendCandidate>(&*resolution)) return DrainOperation(*candidate);
        return DrainOperation(FailureCandidate{session.sessionID, session.generationID,
                                               std::get<ControllerError>(*resolution)});
    }
    if (!session.finalizationRequested) return std::nullopt;
    for (const auto& segment : session.segments)
        if (!segment.sealedSourceFrameCount || *segment.sealedSourceFrameCount != segment.deliveredSourceFrameCount ||
            !segment.canonicalStreamFinalized)
            return std::nullopt;
    return DrainOperation(FinalizeCandidate{owner.sessionID, session.generationID, session.attemptID,
                                            session.acceptedCanonicalSampleCount});
}

// ------------------------------------------------------------ entry points

QCoro::Task<void> SessionDiarizationController::prepareLiveSession(UUID sessionID, SessionRecordingMode recordingMode) {
    Self self = shared_from_this();
    auto abort = abortSession(sessionID);
    co_await abort;
    State& state = *self->state_;
    RuntimeSession session;
    session.generationID = UUID::random();
    session.sessionID = sessionID;
    session.recordingMode = recordingMode;
    session.sourceTrack = trackOf(recordingMode);
    session.attemptID = UUID::random();
    session.silenceCompactionPolicy = state.config.silenceCompactionPolicy;
    state.sessions.insert_or_assign(sessionID, std::move(session));
    ensurePollTask(self);
}

QCoro::Task<void> SessionDiarizationController::beginLiveSession(UUID sessionID, int64_t segmentIndex,
                                                                 SessionRecordingMode recordingMode,
                                                                 std::vector<TrackInput> tracks) {
    Self self = shared_from_this();
    State& state = *self->state_;
    if (segmentIndex < 0) throw ControllerError(ControllerError::Kind::invalidSourceRange);
    if (!state.sessions.count(sessionID)) {
        auto prepare = prepareLiveSession(sessionID, recordingMode);
        co_await prepare;
    }
    auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) throw ControllerError(ControllerError::Kind::sessionNotFound);
    if (it->second.recordingMode != recordingMode) throw ControllerError(ControllerError::Kind::sessionNotFound);
    const UUID generationID = it->second.generationID;
    const AudioTrackKind track = it->second.sourceTrack;
    const auto input = std::find_if(tracks.begin(), tracks.end(),
                                    [&](const TrackInput& t) { return t.sourceTrack == track; });
    if (input == tracks.end()) throw ControllerError::selectedTrackUnavailable(track);
    if (!std::isfinite(input->timelineOffsetSeconds) || input->timelineOffsetSeconds < 0)
        throw ControllerError(ControllerError::Kind::invalidTimeline);
    if (state.config.silenceCompactionPolicy) {
        DiarizationSilencePolicyRecord{sessionID, it->second.silenceCompactionPolicy}.save(
            input->audioURL.parent_path());
        it->second.silencePolicyRecorded = true;
    }
    const SegmentKey key{segmentIndex, track};
    if (it->second.segment(key)) throw ControllerError::duplicateSegment(segmentIndex);

    auto reader = state.config.audioReader;
    auto infoTask = reader->fileInfo(input->audioURL);
    const SessionDiarizationAudioFileInfo info = co_await infoTask;
    std::optional<CommittedExtent> extent;
    if (input->committedExtent) {
        auto extentTask = input->committedExtent();
        extent = co_await extentTask;
    }
    it = state.sessions.find(sessionID);
    if (it == state.sessions.end() || it->second.generationID != generationID) throwCancelled();

    RuntimeSegment segment;
    segment.key = key;
    segment.audioURL = input->audioURL;
    segment.timelineOffsetSeconds = input->timelineOffsetSeconds;
    segment.sourceSampleRateHz = info.sampleRateHz;
    segment.committedExtent = input->committedExtent;
    segment.committedSourceFrameCount =
        std::max<int64_t>(0, convertFrameCount(extent, info.sampleRateHz).value_or(info.frameCount));
    RuntimeSession& session = it->second;
    session.segments.push_back(std::move(segment));
    std::stable_sort(session.segments.begin(), session.segments.end(),
                     [](const RuntimeSegment& a, const RuntimeSegment& b) {
                         return a.key.segmentIndex < b.key.segmentIndex;
                     });
    session.hasLiveInput = true;
    scheduleDrain(self);
}

QCoro::Task<void> SessionDiarizationController::sealLiveSegments(UUID sessionID, SealReason reason) {
    Self self = shared_from_this();
    State& state = *self->state_;
    auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) co_return;
    const UUID generationID = it->second.generationID;
    const RuntimeSegment* chosen = nullptr;
    for (const auto& s : it->second.segments)
        if (!s.sealedSourceFrameCount && (!chosen || s.key.segmentIndex > chosen->key.segmentIndex)) chosen = &s;
    if (!chosen) co_return;
    const SegmentKey key = chosen->key;
    const fs::path audioURL = chosen->audioURL;

    std::exception_ptr error;
    try {
        auto reader = state.config.audioReader;
        auto infoTask = reader->fileInfo(audioURL);
        const SessionDiarizationAudioFileInfo info = co_await infoTask;
        it = state.sessions.find(sessionID);
        if (it == state.sessions.end() || it->second.generationID != generationID) co_return;
        RuntimeSegment* segment = it->second.segment(key);
        if (!segment) co_return;
        if (info.sampleRateHz != segment->sourceSampleRateHz)
            throw ControllerError(ControllerError::Kind::invalidAudioFormat);
        segment->committedSourceFrameCount = info.frameCount;
        segment->sealedSourceFrameCount = info.frameCount;
        scheduleDrain(self);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    state.logger.error("Could not seal live diarization segment session={} reason={} error={}",
                       platform::log::pub(sessionID.uuidString()), platform::log::pub(std::string(caseName(reason))),
                       platform::log::pub(describe(error)));
    auto fail = failSession(self, sessionID, generationID, error, false);
    co_await fail;
}

QCoro::Task<void> SessionDiarizationController::markRecordingStopped(UUID sessionID) {
    Self self = shared_from_this();
    State& state = *self->state_;
    auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) co_return;
    it->second.recordingStopped = true;
    if (it->second.resourceWaitReason && !it->second.resourceWaitDeadline) {
        const UUID generationID = it->second.generationID;
        const double now = admissionNow(state);
        it = state.sessions.find(sessionID);
        if (it != state.sessions.end() && it->second.generationID == generationID && !it->second.resourceWaitDeadline) {
            it->second.resourceWaitDeadline = now + state.config.postStopResourceWaitCeiling;
            it->second.resourceWaitWallDeadline =
                currentDate(state).addingTimeInterval(state.config.postStopResourceWaitCeiling);
        }
    }
    state.config.resourceAdmission->signalChange();
    scheduleDrain(self);
}

}  // namespace velnor
