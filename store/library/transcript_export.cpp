// The transcript text a client's data pack carries for a session, the
// session's note context that decides its labels, and the month start the
// practice analytics lays its month buckets out from.

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "model/documents/note_templates.h"
#include "model/presentation/data_access.h"
#include "model/presentation/date_format.h"
#include "model/presentation/session_detail.h"
#include "model/presentation/transcript_utterance.h"
#include "model/records.h"
#include "platform/defaults/user_defaults.h"
#include "speech/durable/durable_records.h"
#include "store/library/library_area.h"
#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

bool isRetiredExportTemplateID(const std::string& id) {
    return id == "uk-clinical-note" || id == "brief_ehr_record_request_clinical_note_v1";
}

SessionCaptureType exportCaptureType(SessionRecordingMode mode) {
    switch (mode) {
        case SessionRecordingMode::remote: return SessionCaptureType::remote;
        case SessionRecordingMode::inPerson: return SessionCaptureType::inPerson;
        case SessionRecordingMode::dictation: return SessionCaptureType::dictate;
    }
    return SessionCaptureType::remote;
}

std::unique_ptr<icu::TimeZone> monthStartZone(const DisplayTimeZone& zone) {
    if (zone.identifier().empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.identifier())));
}

// The date moved back to the start of its day, and of its month too when
// asked; none when the calendar cannot say.
std::optional<Date> startOf(Date date, const DisplayTimeZone& zone, bool month) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(monthStartZone(zone).release(), status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar.setTime(date.timeIntervalSince1970() * 1000.0, status);
    if (U_FAILURE(status)) return std::nullopt;
    const int32_t year = calendar.get(UCAL_YEAR, status);
    const int32_t monthIndex = calendar.get(UCAL_MONTH, status);
    const int32_t day = month ? 1 : calendar.get(UCAL_DAY_OF_MONTH, status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar.clear();
    // A midnight that a clock change skips resolves to the first instant
    // after it, as the start of that day.
    calendar.set(year, monthIndex, day, 0, 0, 0);
    const UDate start = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnixSeconds(start / 1000.0);
}

}  // namespace

std::optional<std::string> LibraryArea::exportTranscriptText(const std::set<DataAccessIncludedData>& included,
                                                             const SessionRecord& session) {
    if (!included.contains(DataAccessIncludedData::transcripts)) return std::nullopt;
    std::optional<ParticipantTranscriptTexts> participant;
    try {
        participant = store_.dependencies().areas.speech->loadParticipantTranscriptTexts(session.id);
    } catch (const std::exception&) {
        // An unreadable participant transcript falls back to the flat text.
        participant.reset();
    }
    const bool therapy = noteGenerationContext(session.id) == NoteGenerationContext::therapy;
    if (participant) return therapy ? participant->roleLabeledText : participant->generationText;
    if (!session.transcriptText) return std::nullopt;
    if (therapy) return session.transcriptText;
    const auto mode = store_.recording().userSelectedRecordingMode(session.id);
    return neutralizeFlatTranscriptSpeakerLabels(*session.transcriptText, exportCaptureType(mode));
}

NoteGenerationContext LibraryArea::noteGenerationContext(const UUID& sessionID) {
    std::shared_ptr<SessionRecord> record;
    try {
        record = store_.fetchSessionRecord(sessionID);
    } catch (const std::exception& error) {
        store_.reportError(error);
        return NoteGenerationContext::therapy;
    }
    if (!record) return NoteGenerationContext::therapy;
    const auto* templates = store_.dependencies().noteTemplates.get();
    if (!templates) return NoteGenerationContext::therapy;
    std::string id = kFallbackNoteTemplateID;
    if (record->processNoteTemplateID) {
        id = *record->processNoteTemplateID;
    } else if (auto preferred = store_.defaults().string(kDefaultNoteTemplatePreferenceKey)) {
        id = *preferred;
    }
    if (isRetiredExportTemplateID(id)) id = kFallbackNoteTemplateID;
    auto found = templates->templateWithID(id);
    if (!found) found = templates->templateWithID(std::string(kFallbackNoteTemplateID));
    return found ? found->generationContext : NoteGenerationContext::therapy;
}

Date LibraryArea::practiceAnalyticsMonthStart(Date date, const DisplayTimeZone& zone) {
    if (auto month = startOf(date, zone, true)) return *month;
    return startOf(date, zone, false).value_or(date);
}

}  // namespace velnor
