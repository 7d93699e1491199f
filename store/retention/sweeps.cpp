#include <algorithm>
#include <functional>
#include <map>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "model/retention_period.h"
#include "model/session_enums.h"
#include "platform/async/pool.h"
#include "platform/async/sleep.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/clock.h"
#include "platform/persistence/context.h"
#include "store/clients/client_editor_area.h"
#include "store/library/library_area.h"
#include "store/library/support.h"
#include "store/retention/retention_area.h"
#include "store/retention/retention_area_p.h"
#include "store/services/replication.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

using platform::persistence::FetchDescriptor;

namespace {

constexpr double kRetentionSecondsPerDay = 86'400;
constexpr auto kRetentionCleanupInterval = std::chrono::hours(1);

constexpr const char* kPausedAudioExpiredMessage =
    "Audio for this paused session was retained for 7 days and has now been deleted. Start a new recording or "
    "use dictation to recreate the transcript.";
constexpr const char* kFailedAudioExpiredMessage =
    "Raw audio for this failed transcription was retained for 7 days and has now been deleted. Start a new "
    "recording or use dictation to recreate the transcript.";

// now minus the days on the user's calendar (the day field, so a daylight
// saving change keeps the wall-clock time); nothing when it gives no date.
std::optional<Date> calendarDaysBefore(Date now, int days) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(icu::TimeZone::createDefault(), status));
    if (U_FAILURE(status)) return std::nullopt;
    calendar->setTime(now.timeIntervalSince1970() * 1000.0, status);
    calendar->add(UCAL_DATE, -days, status);
    const UDate result = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnixSeconds(result / 1000.0);
}

bool isOneOf(const std::optional<SessionState>& state, std::initializer_list<SessionState> states) {
    return state && std::find(states.begin(), states.end(), *state) != states.end();
}

// Retires the session's recorded audio when its files are older than the
// retained-audio window; whether it did.
QCoro::Task<bool> retireExpiredAudio(SessionStore& store, std::shared_ptr<LocalFileStore> files,
                                     std::shared_ptr<SessionRecord> session,
                                     std::shared_ptr<SessionAudioAssetRecord> asset, Date now) {
    std::function<bool()> check = [files, paths = capture::audio_asset::allTrackPaths(*asset), now] {
        return files->isRetainedAudioExpired(paths, now);
    };
    const bool expired = co_await platform::async::runOnPool(&store, std::move(check));
    if (expired) {
        const std::string message = fromRawValue<SessionState>(session->stateRaw) == SessionState::paused
                                        ? kPausedAudioExpiredMessage
                                        : kFailedAudioExpiredMessage;
        std::function<void()> outcome = [&store, session, message] {
            store.speech().markSessionTranscriptionFailed(*session, message);
        };
        co_await store.speech().abandonUnavailableRecordedAudio(session->id, asset, std::move(outcome));
    }
    co_return expired;
}

}  // namespace

RetentionArea::RetentionArea(SessionStore& store) : store_(store), d_(std::make_unique<RetentionState>()) {}
// The hourly task has nothing to do once its store is gone.
RetentionArea::~RetentionArea() { cancelDataRetentionCleanup(); }
RetentionState& RetentionArea::state() noexcept { return *d_; }

// ---------------------------------------------------------------- hourly task

void RetentionArea::scheduleDataRetentionCleanup() {
    if (d_->dataRetentionCleanupTask) d_->dataRetentionCleanupTask->cancel();
    QPointer<SessionStore> weak(&store_);
    auto clock = store_.dependencies().clock;
    d_->dataRetentionCleanupTask = StoreTask<>::start(
        [weak, clock](platform::async::CancellationToken token) -> QCoro::Task<void> {
            while (!token.isCancelled()) {
                try {
                    co_await platform::async::sleepFor(kRetentionCleanupInterval, token, clock);
                } catch (...) {
                    // An interrupted sleep goes on to the check.
                }
                if (token.isCancelled() || !weak) co_return;
                try {
                    co_await weak->library().reloadLibrary();
                } catch (...) {
                    // A failing reload shows its own alert.
                }
            }
        });
}

void RetentionArea::cancelDataRetentionCleanup() {
    if (d_->dataRetentionCleanupTask) d_->dataRetentionCleanupTask->cancel();
}

bool RetentionArea::isDataRetentionCleanupScheduled() const {
    return d_->dataRetentionCleanupTask && !d_->dataRetentionCleanupTask->isCancelled();
}

// ---------------------------------------------------------------- period and cutoff

int RetentionArea::retentionPeriodDays() const {
    return days(storedSessionDataRetentionPeriod(store_.defaults().string(kDataRetentionPeriodKey)));
}

std::optional<Date> RetentionArea::retentionCutoff(Date now) const {
    const int period = retentionPeriodDays();
    if (store_.replicaSaveIntegration()) return now.addingTimeInterval(-period * kRetentionSecondsPerDay);
    return calendarDaysBefore(now, period);
}

// ---------------------------------------------------------------- session sweep

std::set<UUID> RetentionArea::applySessionRetention(const std::vector<std::shared_ptr<SessionRecord>>& candidates,
                                                    Date now) {
    const auto cutoff = retentionCutoff(now);
    if (!cutoff) return {};
    const bool replica = store_.replicaSaveIntegration() != nullptr;
    auto* rules = store_.dependencies().replicaRetentionRules.get();
    if (replica && !rules) {
        // Without replication's retention rules a replicated library cannot
        // tell what the cloud still holds; nothing is deleted until it can.
        store_.logPerformance("Data retention deferred: replicated retention rules are not available");
        return {};
    }

    bool changed = false;
    std::map<std::string, std::optional<Date>> deadlines;
    if (replica) {
        changed = rules->applyFixedClinicalRetention(store_.context(), retentionPeriodDays(), now);
        store_.checkRead(ReplicaOutboxRecord::entityName);
        for (const auto& row : store_.context().fetch(FetchDescriptor<ReplicaOutboxRecord>{}))
            if (row->kind == "session") deadlines[row->id] = row->retentionDeadline;
    }

    std::vector<std::shared_ptr<SessionRecord>> expired;
    for (const auto& record : candidates) {
        const auto state = fromRawValue<SessionState>(record->stateRaw);
        if (isOneOf(state, {SessionState::recording, SessionState::paused, SessionState::processingTranscription,
                            SessionState::processingNote}))
            continue;
        const Date reference = replica ? record->startedAt.value_or(record->endedAt.value_or(record->createdAt))
                                       : record->endedAt.value_or(record->startedAt.value_or(record->createdAt));
        bool isExpired = reference <= *cutoff;
        if (!isExpired) {
            auto row = deadlines.find("session-" + record->id.lowercaseString());
            isExpired = row != deadlines.end() && row->second && *row->second <= now;
        }
        if (isExpired) expired.push_back(record);
    }

    // Every read first, so a failing one leaves all of them in place.
    for (const auto& record : expired) store_.fetchParticipantTranscriptRecord(record->id);
    std::set<UUID> deleted;
    for (const auto& record : expired) {
        store_.library().deleteSessionRecords(record, !replica);
        deleted.insert(record->id);
    }

    if (replica) {
        if (changed || !deleted.empty() || rules->fixedAnalyticsRetentionVersion() != 2) {
            rules->rebuildPracticeAnalytics();
            rules->saveFixedAnalyticsRetentionVersion(2);
        }
    }
    return deleted;
}

// ---------------------------------------------------------------- retained audio

QCoro::Task<std::set<UUID>> RetentionArea::expireRetainedAudio(std::vector<std::shared_ptr<SessionRecord>> records,
                                                                Date now) {
    store_.checkRead(SessionAttributionRecord::entityName);
    std::map<UUID, std::string> workflowBySession;
    for (const auto& row : store_.context().fetch(FetchDescriptor<SessionAttributionRecord>{}))
        workflowBySession[row->sessionID] = row->workflowStateRaw;

    static const std::set<std::string> kStuckWorkflows = {"waiting_for_resources", "awaitingRoleConfirmation",
                                                          "restart_required_asr", "restart_required_diarization",
                                                          "failed"};
    std::set<UUID> qualifying;
    for (const auto& record : records) {
        const auto state = fromRawValue<SessionState>(record->stateRaw);
        if (isOneOf(state, {SessionState::paused, SessionState::transcriptionFailed})) {
            qualifying.insert(record->id);
        } else if (isOneOf(state, {SessionState::processingTranscription})) {
            auto workflow = workflowBySession.find(record->id);
            if (workflow != workflowBySession.end() && kStuckWorkflows.count(workflow->second))
                qualifying.insert(record->id);
        }
    }
    std::set<UUID> retired;
    if (qualifying.empty()) co_return retired;

    store_.checkRead(SessionAudioAssetRecord::entityName);
    std::map<UUID, std::shared_ptr<SessionAudioAssetRecord>> assets;
    for (const auto& row : store_.context().fetch(FetchDescriptor<SessionAudioAssetRecord>{}))
        assets[row->sessionID] = row;

    auto files = store_.dependencies().fileStore;
    if (!files) co_return retired;
    std::vector<std::pair<std::shared_ptr<SessionRecord>, std::shared_ptr<SessionAudioAssetRecord>>> work;
    for (const auto& record : records) {
        if (!qualifying.count(record->id)) continue;
        auto asset = assets.find(record->id);
        if (asset != assets.end()) work.emplace_back(record, asset->second);
    }
    // One record per awaited call, no jumps across suspensions in this frame.
    for (const auto& item : work)
        if (co_await retireExpiredAudio(store_, files, item.first, item.second, now)) retired.insert(item.first->id);
    co_return retired;
}

// ---------------------------------------------------------------- client sweep

std::vector<UUID> RetentionArea::applyClientRetention(const std::vector<std::shared_ptr<ClientRecord>>& clients,
                                                      Date now, const std::set<UUID>& referencedClientIDs) {
    const auto cutoff = retentionCutoff(now);
    if (!cutoff) return {};
    std::set<UUID> referenced = referencedClientIDs;
    auto* rules = store_.dependencies().replicaRetentionRules.get();
    if (store_.replicaSaveIntegration()) {
        if (!rules) return {};  // deferred, as the session sweep
        auto protectedIDs = rules->fixedClinicalRetentionProtectedClientIDs(store_.context(), now);
        referenced.insert(protectedIDs.begin(), protectedIDs.end());
    }
    std::vector<std::shared_ptr<ClientRecord>> expired;
    for (const auto& client : clients)
        if (!referenced.count(client->id) && client->updatedAt <= *cutoff) expired.push_back(client);
    if (expired.empty()) return {};

    const Date deletedAt = store_.dependencies().clock->now();
    std::vector<UUID> deleted;
    for (const auto& client : expired) {
        const UUID id = client->id;
        if (store_.replicaSaveIntegration()) rules->stageAutomaticClientDeletion(id);
        store_.library().recordDeletionTombstone("client", id.uuidString(), deletedAt);
        if (auto r = store_.fetchClientSessionPreferencesRecord(id)) store_.context().remove(r);
        if (auto r = store_.fetchClientAdditionalContextRecord(id)) store_.context().remove(r);
        for (const auto& file : store_.fetchAdditionalContextFileRecords(id)) store_.context().remove(file);
        if (auto r = store_.fetchClientAdditionalContextSummaryRecord(id)) store_.context().remove(r);
        // Clinical text must not outlive its client: the note template
        // preference and the previous session notes go with it too.
        if (auto r = store_.fetchClientNoteTemplatePreferenceRecord(id)) store_.context().remove(r);
        for (const auto& note : store_.fetchPreviousSessionNoteRecords(id)) store_.context().remove(note);
        store_.clientEditor().discardClientFormulationAndPrep(id);
        store_.context().remove(client);
        deleted.push_back(id);
    }
    return deleted;
}

}  // namespace velnor
