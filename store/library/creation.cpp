#include "model/documents/blob_codec.h"
#include "model/documents/note_templates.h"
#include "model/presentation/date_format.h"
#include "platform/defaults/user_defaults.h"
#include "store/errors.h"
#include "store/library/support.h"
#include "store/session_store.h"

namespace velnor {

namespace {

constexpr const char* kDemoTourSessionIDKey = "tarnwick.Velnor.demoTour.sessionID";
constexpr const char* kPriorProcessNoteContextEnabledKey = "tarnwick.Velnor.priorProcessNoteContextEnabled";
constexpr const char* kDemoTourMarker = "velnor-demo-tour";

bool isRetiredNoteTemplateID(const std::string& id) {
    return id == "uk-clinical-note" || id == "brief_ehr_record_request_clinical_note_v1";
}

}  // namespace

bool SessionStore::isPriorProcessNoteContextEnabled() const {
    if (!defaults().object(kPriorProcessNoteContextEnabledKey)) return true;
    return defaults().boolValue(kPriorProcessNoteContextEnabledKey);
}

std::optional<UUID> SessionStore::selectedSessionClientID() const {
    const auto selected = selectedSessionID();
    if (!selected) return std::nullopt;
    for (const auto& session : sessions())
        if (session.id == *selected) return session.clientID;
    return std::nullopt;
}

std::string SessionStore::resolveDefaultNoteTemplateID(const std::optional<UUID>& clientID) {
    const auto* templates = dependencies_.noteTemplates.get();
    if (clientID) {
        if (auto preference = fetchClientNoteTemplatePreferenceRecord(*clientID)) {
            if (isRetiredNoteTemplateID(preference->templateID)) return kFallbackNoteTemplateID;
            if (templates)
                if (auto found = templates->templateWithID(preference->templateID)) return found->id;
        }
    }
    // Absent, retired and unknown stored ids resolve to the fallback.
    const auto stored = defaults().string(kDefaultNoteTemplatePreferenceKey);
    if (!stored || isRetiredNoteTemplateID(*stored) || !templates || !templates->templateWithID(*stored))
        return kFallbackNoteTemplateID;
    return *stored;
}

void SessionStore::applyPriorContext(SessionRecord& record, const std::optional<UUID>& clientID) {
    auto& areas = dependencies_.areas;
    if (!areas.notes->isNonTherapySession(record) && isPriorProcessNoteContextEnabled() && clientID) {
        if (auto text = areas.sessionPrep->clientRunningFormulationSnapshot(*clientID)) {
            record.contextText = *text;
            record.contextVersionID = "prior-context:" + clientID->uuidString() + ":" + UUID::random().uuidString();
            return;
        }
    }
    record.contextText.reset();
    record.contextVersionID.reset();
}

QCoro::Task<std::optional<UUID>> SessionStore::createSession(NewSession request) {
    const Date created = dependencies_.clock->now();
    try {
        ensureNoPendingChanges();
    } catch (const std::exception& error) {
        reportError(error);
        co_return std::nullopt;
    }
    auto& areas = dependencies_.areas;
    const auto format = dateTimeDisplayFormat(defaults().string(kDateTimeDisplayFormatKey));

    SessionRecord draft;
    draft.id = UUID::random();
    draft.title = formatLongDate(request.startedAt.value_or(created), format);
    draft.clientID = request.clientID;
    draft.stateRaw = rawValue(SessionState::draft);
    draft.startedAt = request.startedAt;
    draft.calendarEventID = request.calendarEventID;
    draft.calendarID = request.calendarID;
    draft.calendarEventEndAt = request.calendarEventEndAt;
    if (request.calendarMeetingURLString) {
        auto link = library::trimmed(*request.calendarMeetingURLString);
        if (!link.empty()) draft.calendarMeetingURLString = std::move(link);
    }
    draft.createdAt = created;
    draft.updatedAt = created;

    std::shared_ptr<SessionRecord> record;
    try {
        draft.processNoteTemplateID = resolveDefaultNoteTemplateID(request.clientID);
        draft.generatedNotesMetadata = SessionBlobCodec::encode(GeneratedNotesMetadata::newSession());
        applyPriorContext(draft, request.clientID);
        record = context_->insert(std::move(draft));
        areas.sessionPrep->saveSessionPrepOutcome(*record, false);
        if (context_->hasChanges()) savePersistentChanges(true);
    } catch (const std::exception& error) {
        discardFailedChanges();
        reportError(error);
        co_return std::nullopt;
    }

    const UUID id = record->id;
    if (!request.startedAt && !request.clientID && !request.calendarEventID)
        library_.autoDeleteCandidateDraftSessionIDs.insert(id);
    co_await reloadLibraryAfterChange();
    setSelectedSessionID(id);
    setSelectedTab(areas.notes->isNonTherapySession(*record) ? DetailTab::processNote : DetailTab::context);
    const bool fromCalendar = request.calendarEventID && !library::trimmed(*request.calendarEventID).empty();
    areas.speech->trackSessionAnalyticsEvent("session_created", id,
                                             {{"source", fromCalendar ? "calendar" : "manual"},
                                              {"started_from_calendar", fromCalendar ? "true" : "false"}});
    co_return id;
}

QCoro::Task<void> SessionStore::createSessionForSelectedClient() {
    NewSession request;
    request.clientID = selectedSessionClientID();
    co_await createSession(request);
}

QCoro::Task<std::optional<UUID>> SessionStore::createDemoTourSession() {
    co_await dependencies_.areas.demoTour->removeDemoTourData();
    const Date created = dependencies_.clock->now();
    const auto format = dateTimeDisplayFormat(defaults().string(kDateTimeDisplayFormatKey));

    SessionRecord draft;
    draft.id = UUID::random();
    draft.title = formatLongDate(created, format);
    draft.stateRaw = rawValue(SessionState::draft);
    draft.calendarEventID = kDemoTourMarker;
    draft.createdAt = created;
    draft.updatedAt = created;
    const auto stored = defaults().string(kDefaultNoteTemplatePreferenceKey);
    const auto* templates = dependencies_.noteTemplates.get();
    draft.processNoteTemplateID = (!stored || isRetiredNoteTemplateID(*stored) || !templates ||
                                   !templates->templateWithID(*stored))
                                      ? std::string(kFallbackNoteTemplateID)
                                      : *stored;
    const UUID id = draft.id;
    try {
        context_->insert(std::move(draft));
        savePersistentChanges(true);
    } catch (const std::exception& error) {
        // A demo draft left pending would make every later change refuse.
        discardFailedChanges();
        reportError(error);
        co_return std::nullopt;
    }
    defaults().set(platform::defaults::Value(id.uuidString()), kDemoTourSessionIDKey);
    co_await reloadLibraryAfterChange();
    setSelectedSessionID(id);
    setSelectedTab(DetailTab::processNote);
    co_return id;
}

}  // namespace velnor
