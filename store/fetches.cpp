#include <algorithm>
#include <cstdio>


#include "store/errors.h"
#include "store/name_order.h"
#include "store/session_store.h"
#include "store/session_store_p.h"

namespace velnor {

using platform::persistence::FetchDescriptor;
using platform::persistence::ModelContext;
using platform::persistence::Predicate;
using platform::persistence::SortDescriptor;

namespace {

bool hasEntity(const platform::persistence::ModelContainer& container, std::string_view name) {
    for (const auto& entity : container.schema().entities())
        if (entity.name == name) return true;
    return false;
}

template <class R, class M, class V>
std::shared_ptr<R> firstMatch(ModelContext& context, M R::*member, const V& value) {
    FetchDescriptor<R> descriptor;
    descriptor.predicate = Predicate<R>::equal(member, value);
    auto found = context.fetch(descriptor);
    return found.empty() ? nullptr : found.front();
}

}  // namespace

void SessionStore::checkRead(const char* recordTypeName) {
    if (d_->dependencies.persistenceReadCheck) d_->dependencies.persistenceReadCheck(recordTypeName);
}

#define VELNOR_FETCH_FIRST(Method, Record, Member, KeyType)             \
    std::shared_ptr<Record> SessionStore::Method(const KeyType& key) {  \
        checkRead(Record::entityName);                                  \
        return firstMatch(*d_->context, &Record::Member, key);             \
    }

VELNOR_FETCH_FIRST(fetchSessionRecord, SessionRecord, id, UUID)
VELNOR_FETCH_FIRST(fetchSessionAudioAssetRecord, SessionAudioAssetRecord, sessionID, UUID)
VELNOR_FETCH_FIRST(fetchSessionAttributionRecord, SessionAttributionRecord, sessionID, UUID)
VELNOR_FETCH_FIRST(fetchResourceWaitRecord, SessionResourceWaitRecord, sessionID, UUID)
VELNOR_FETCH_FIRST(fetchDiarizationDeferralRecord, SessionDiarizationDeferralRecord, sessionID, UUID)
VELNOR_FETCH_FIRST(fetchParticipantTranscriptRecord, SessionParticipantTranscriptRecord, sessionID, UUID)
VELNOR_FETCH_FIRST(fetchSessionDictationRecord, SessionDictationRecord, sessionID, UUID)
VELNOR_FETCH_FIRST(fetchPracticeSessionAnalyticsRecord, PracticeSessionAnalyticsRecord, sessionID, UUID)
VELNOR_FETCH_FIRST(fetchPracticeAnalyticsSessionContributionRecord, PracticeAnalyticsSessionContributionRecord,
                   sessionID, UUID)
VELNOR_FETCH_FIRST(fetchPracticeAnalyticsDailyAggregateRecords, PracticeAnalyticsDailyAggregateRecord, dayKey,
                   std::string)
VELNOR_FETCH_FIRST(fetchPracticeAnalyticsYearlyClientAggregateRecords, PracticeAnalyticsYearlyClientAggregateRecord,
                   yearClientKey, std::string)
VELNOR_FETCH_FIRST(fetchPracticeAnalyticsEventRecord, PracticeAnalyticsEventRecord, id, UUID)
VELNOR_FETCH_FIRST(fetchClientRecord, ClientRecord, id, UUID)
VELNOR_FETCH_FIRST(fetchClientSessionPreferencesRecord, ClientSessionPreferencesRecord, clientID, UUID)
VELNOR_FETCH_FIRST(fetchClientAdditionalContextRecord, ClientAdditionalContextRecord, clientID, UUID)
VELNOR_FETCH_FIRST(fetchClientAdditionalContextSummaryRecord, ClientAdditionalContextSummaryRecord, clientID, UUID)
VELNOR_FETCH_FIRST(fetchRunningFormulationRecord, ClientRunningFormulationRecord, clientID, UUID)

#undef VELNOR_FETCH_FIRST

std::vector<std::shared_ptr<ClientRecord>> SessionStore::fetchAllClientRecords() {
    checkRead(ClientRecord::entityName);
    FetchDescriptor<ClientRecord> descriptor;
    descriptor.sortBy = {SortDescriptor<ClientRecord>(&ClientRecord::createdAt)};
    return context().fetch(descriptor);
}

bool SessionStore::supportsSessionPrepRecords() const {
    return hasEntity(*d_->dependencies.modelContainer, SessionPrepRecord::entityName);
}

std::shared_ptr<SessionPrepRecord> SessionStore::fetchSessionPrepRecord(const UUID& sessionID) {
    if (!supportsSessionPrepRecords()) return nullptr;
    checkRead(SessionPrepRecord::entityName);
    return firstMatch(*d_->context, &SessionPrepRecord::sessionID, sessionID);
}

std::shared_ptr<ClientSessionPrepRecord> SessionStore::fetchClientSessionPrepRecord(const UUID& clientID) {
    if (!supportsSessionPrepRecords()) return nullptr;
    checkRead(ClientSessionPrepRecord::entityName);
    return firstMatch(*d_->context, &ClientSessionPrepRecord::clientID, clientID);
}

std::shared_ptr<ClientNoteTemplatePreferenceRecord> SessionStore::fetchClientNoteTemplatePreferenceRecord(
    const UUID& clientID) {
    if (!hasEntity(d_->context->container(), ClientNoteTemplatePreferenceRecord::entityName)) return nullptr;
    checkRead(ClientNoteTemplatePreferenceRecord::entityName);
    return firstMatch(*d_->context, &ClientNoteTemplatePreferenceRecord::clientID, clientID);
}

std::vector<std::shared_ptr<ClientPreviousSessionNoteRecord>> SessionStore::fetchPreviousSessionNoteRecords(
    const UUID& clientID, ModelContext* from) {
    ModelContext& context = from ? *from : *d_->context;
    if (!hasEntity(context.container(), ClientPreviousSessionNoteRecord::entityName)) return {};
    checkRead(ClientPreviousSessionNoteRecord::entityName);
    FetchDescriptor<ClientPreviousSessionNoteRecord> descriptor;
    descriptor.predicate = Predicate<ClientPreviousSessionNoteRecord>::equal(&ClientPreviousSessionNoteRecord::clientID,
                                                                            clientID);
    return context.fetch(descriptor);
}

std::vector<std::shared_ptr<ClientAdditionalContextFileRecord>> SessionStore::fetchAdditionalContextFileRecords(
    const UUID& clientID) {
    checkRead(ClientAdditionalContextFileRecord::entityName);
    FetchDescriptor<ClientAdditionalContextFileRecord> descriptor;
    descriptor.predicate = Predicate<ClientAdditionalContextFileRecord>::equal(
        &ClientAdditionalContextFileRecord::clientID, clientID);
    descriptor.sortBy = {SortDescriptor<ClientAdditionalContextFileRecord>(&ClientAdditionalContextFileRecord::createdAt)};
    auto files = d_->context->fetch(descriptor);
    // The store orders by time; names of the same instant follow Finder's order.
    static const LocaleNameOrder names(LocaleNameOrder::Digits::byValue);
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
        // A stable tie-break keeps the order total.
        const int c = names.compare(a->originalFilename, b->originalFilename);
        return c != 0 ? c < 0 : a->originalFilename < b->originalFilename;
    });
    return files;
}

std::shared_ptr<SessionRecord> SessionStore::fetchSessionRecordReportingFailure(const UUID& sessionID) {
    try {
        return fetchSessionRecord(sessionID);
    } catch (const std::exception& error) {
        reportError(error);
        return nullptr;
    }
}

void SessionStore::ensureDiarizationDeferralRecord(const UUID& sessionID,
                                                   SessionDiarizationMemoryDeferralTrigger trigger) {
    if (!fetchSessionRecord(sessionID)) throw SessionPipelineError(SessionPipelineError::Kind::sessionUnavailable);
    if (fetchDiarizationDeferralRecord(sessionID)) return;  // the first trigger and start time stay
    SessionDiarizationDeferralRecord record;
    record.sessionID = sessionID;
    record.triggerRaw = rawValue(trigger);
    record.beganAt = d_->dependencies.clock->now();
    d_->context->insert(std::move(record));
}

void SessionStore::persistDiarizationResourceWait(const UUID& sessionID) {
    const auto& waits = localSpeechResourceWaits();
    auto wait = waits.find(sessionID);
    if (wait == waits.end() || wait->second.workload != LocalSpeechInferenceArbiter::Workload::diarization) return;
    ensureNoPendingChanges();
    if (fetchResourceWaitRecord(sessionID)) return;
    d_->context->insert(SessionResourceWaitRecord{sessionID, d_->dependencies.clock->now()});
    try {
        savePersistentChanges(false);
    } catch (...) {
        d_->context->rollback();
        throw;
    }
}

void SessionStore::logPerformance(const std::string& message, std::optional<std::chrono::nanoseconds> start) {
    using platform::log::pub;
    if (!start) {
        d_->performanceLogger.info("{}", pub(message));
        return;
    }
    const auto elapsed = d_->dependencies.clock->continuous() - *start;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    char formatted[64];
    std::snprintf(formatted, sizeof formatted, "%f", seconds);
    d_->performanceLogger.info("{} in {}s", pub(message), pub(std::string(formatted)));
}

}  // namespace velnor
