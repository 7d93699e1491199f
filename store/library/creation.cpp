#include "model/documents/blob_codec.h"
#include "model/documents/note_templates.h"
#include "model/presentation/date_format.h"
#include "platform/defaults/user_defaults.h"
#include "store/errors.h"
#include "store/library/support.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/session_store.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

constexpr const char* kDemoTourSessionIDKey = "tarnwick.Velnor.demoTour.sessionID";
constexpr const char* kPriorProcessNoteContextEnabledKey = "tarnwick.Velnor.priorProcessNoteContextEnabled";
constexpr const char* kDemoTourMarker = "velnor-demo-tour";

bool isRetiredNoteTemplateID(const std::string& id) {
    return id == "uk-clinical-note" || id == "brief_ehr_record_request_clinical_note_v1";
}

}  // namespace

bool LibraryArea::isPriorProcessNoteContextEnabled() const {
    if (!store_.defaults().object(kPriorProcessNoteContextEnabledKey)) return true;
    return store_.defaults().boolValue(kPriorProcessNoteContextEnabledKey);
}

std::optional<UUID> LibraryArea::selectedSessionClientID() const {
    const auto selected = store_.selectedSessionID();
    if (!selected) return std::nullopt;
    for (const auto& session : store_.sessions())
        if (session.id == *selected) return session.clientID;
    return std::nullopt;
}

std::string LibraryArea::resolveDefaultNoteTemplateID(const std::optional<UUID>& clientID) {
    const auto* templates = store_.dependencies().noteTemplates.get();
    if (clientID) {
        if (auto preference = store_.fetchClientNoteTemplatePreferenceRecord(*clientID)) {
            if (isRetiredNoteTemplateID(preference->templateID)) return kFallbackNoteTemplateID;
            if (templates)
                if (auto found = templates->templateWithID(preference->templateID)) return found->id;
        }
    }
    // Absent, retired and unknown stored ids resolve to the fallback.
    const auto stored = store_.defaults().string(kDefaultNoteTemplatePreferenceKey);
    if (!stored || isRetiredNoteTemplateID(*stored) || !templates || !templates->templateWithID(*stored))
        return kFallbackNoteTemplateID;
    return *stored;
}

void LibraryArea::applyPriorContext(SessionRecord& record, const std::optional<UUID>& clientID) {
    auto& areas = store_.dependencies().areas;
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

QCoro::Task<std::optional<UUID>> LibraryArea::createSession(NewSession request) {
    const Date created = store_.dependencies().clock->now();
    try {
        store_.ensureNoPendingChanges();
    } catch (const std::exception& error) {
        store_.reportError(error);
        co_return std::nullopt;
    }
    auto& areas = store_.dependencies().areas;
    const auto format = dateTimeDisplayFormat(store_.defaults().string(kDateTimeDisplayFormatKey));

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
        record = store_.context().insert(std::move(draft));
        areas.sessionPrep->saveSessionPrepOutcome(*record, false);
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (const std::exception& error) {
        store_.discardFailedChanges();
        store_.reportError(error);
        co_return std::nullopt;
    }

    const UUID id = record->id;
    if (!request.startedAt && !request.clientID && !request.calendarEventID)
        d_->autoDeleteCandidateDraftSessionIDs.insert(id);
    co_await reloadLibraryAfterChange();
    store_.setSelectedSessionID(id);
    store_.setSelectedTab(areas.notes->isNonTherapySession(*record) ? DetailTab::processNote : DetailTab::context);
    const bool fromCalendar = request.calendarEventID && !library::trimmed(*request.calendarEventID).empty();
    areas.speech->trackSessionAnalyticsEvent("session_created", id,
                                             {{"source", fromCalendar ? "calendar" : "manual"},
                                              {"started_from_calendar", fromCalendar ? "true" : "false"}});
    co_return id;
}

QCoro::Task<void> LibraryArea::createSessionForSelectedClient() {
    NewSession request;
    request.clientID = selectedSessionClientID();
    co_await createSession(request);
}

QCoro::Task<std::optional<UUID>> LibraryArea::createDemoTourSession() {
    co_await store_.dependencies().areas.demoTour->removeDemoTourData();
    const Date created = store_.dependencies().clock->now();
    const auto format = dateTimeDisplayFormat(store_.defaults().string(kDateTimeDisplayFormatKey));

    SessionRecord draft;
    draft.id = UUID::random();
    draft.title = formatLongDate(created, format);
    draft.stateRaw = rawValue(SessionState::draft);
    draft.calendarEventID = kDemoTourMarker;
    draft.createdAt = created;
    draft.updatedAt = created;
    const auto stored = store_.defaults().string(kDefaultNoteTemplatePreferenceKey);
    const auto* templates = store_.dependencies().noteTemplates.get();
    draft.processNoteTemplateID = (!stored || isRetiredNoteTemplateID(*stored) || !templates ||
                                   !templates->templateWithID(*stored))
                                      ? std::string(kFallbackNoteTemplateID)
                                      : *stored;
    const UUID id = draft.id;
    try {
        store_.context().insert(std::move(draft));
        store_.savePersistentChanges(true);
    } catch (const std::exception& error) {
        // A demo draft left pending would make every later change refuse.
        store_.discardFailedChanges();
        store_.reportError(error);
        co_return std::nullopt;
    }
    store_.defaults().set(platform::defaults::Value(id.uuidString()), kDemoTourSessionIDKey);
    co_await reloadLibraryAfterChange();
    store_.setSelectedSessionID(id);
    store_.setSelectedTab(DetailTab::processNote);
    co_return id;
}

}  // namespace velnor
