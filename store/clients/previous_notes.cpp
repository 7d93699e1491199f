// Previous session notes: their rules, and the client editor's save and
// delete of one note.

#include "store/clients/previous_notes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "model/documents/text.h"
#include "model/records.h"
#include "platform/foundation/clock.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/client_editor_area_p.h"
#include "store/library/library_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

std::string groupedLimit() {
    UErrorCode status = U_ZERO_ERROR;
    // The POSIX locale states no preference; English grouping stands in.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string(locale.getVariant()) == "POSIX" || std::string(locale.getLanguage()).empty()) locale = icu::Locale("en");
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
    if (U_FAILURE(status) || !format) return "50,000";
    icu::UnicodeString text;
    format->format(static_cast<int32_t>(previous_notes::kMaximumTextLength), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string noteErrorMessage(PreviousSessionNoteError::Kind kind) {
    using K = PreviousSessionNoteError::Kind;
    switch (kind) {
    case K::invalidNote:
        return "Enter a valid session date and a note of " + groupedLimit() + " characters or fewer.";
    case K::unavailableClient:
        return "This client is no longer available. Your previous note has not been saved.";
    case K::insufficientContextSpace:
        return "There is too much Additional Context to include previous session notes. Shorten the Additional "
               "Context and try again.";
    case K::changedSources:
        return "Previous session notes changed while Velnor was answering. Please ask your question again to use "
               "the updated notes.";
    }
    return {};
}

int noteUtf16Units(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).length();
}

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

PreviousSessionNote noteOf(const ClientPreviousSessionNoteRecord& record) {
    return PreviousSessionNote{record.id, record.sessionDate, record.text, record.createdAt, record.updatedAt};
}

bool hasPreviousNoteRecords(SessionStore& store) {
    for (const auto& entity : store.modelContainer().schema().entities())
        if (entity.name == ClientPreviousSessionNoteRecord::entityName) return true;
    return false;
}

}  // namespace

PreviousSessionNoteError::PreviousSessionNoteError(Kind kind) : Error(noteErrorMessage(kind)), kind_(kind) {}

namespace previous_notes {

std::string sessionDateString(platform::foundation::Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buffer;
}

bool isValid(const PreviousSessionNote& note) {
    const std::string& d = note.sessionDate;
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    const auto year = std::string_view(d).substr(0, 4), month = std::string_view(d).substr(5, 2),
               day = std::string_view(d).substr(8, 2);
    if (!isDigits(year) || !isDigits(month) || !isDigits(day)) return false;
    const int y = std::stoi(std::string(year)), m = std::stoi(std::string(month)), dd = std::stoi(std::string(day));
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y <= 0 || m < 1 || m > 12 || dd < 1) return false;
    if (dd > kDaysInMonth[m - 1] + (m == 2 && isLeapYear(y) ? 1 : 0)) return false;
    const auto trimmed = text::trimmed(note.text);
    return !trimmed.empty() && noteUtf16Units(trimmed) <= kMaximumTextLength;
}

std::vector<PreviousSessionNote> eligibleNotes(std::vector<PreviousSessionNote> notes,
                                               const std::optional<platform::foundation::Date>& before) {
    const std::optional<std::string> lastDay = before ? std::optional(sessionDateString(*before)) : std::nullopt;
    std::erase_if(notes, [&](const PreviousSessionNote& note) {
        return !isValid(note) || (lastDay && note.sessionDate > *lastDay);
    });
    std::sort(notes.begin(), notes.end(), [](const PreviousSessionNote& a, const PreviousSessionNote& b) {
        if (a.sessionDate != b.sessionDate) return a.sessionDate > b.sessionDate;
        return a.id.uuidString() < b.id.uuidString();
    });
    return notes;
}

}  // namespace previous_notes

std::vector<PreviousSessionNote> ClientEditorArea::previousSessionNotes(const UUID& clientID,
                                                                        const std::optional<Date>& before) {
    std::vector<PreviousSessionNote> notes;
    for (const auto& record : store_.fetchPreviousSessionNoteRecords(clientID)) notes.push_back(noteOf(*record));
    return previous_notes::eligibleNotes(std::move(notes), before);
}

void ClientEditorArea::savePreviousSessionNote(const UUID& clientID, const std::optional<UUID>& noteID,
                                               const std::string& sessionDate, const std::string& text) {
    using Kind = PreviousSessionNoteError::Kind;
    const Date now = store_.clock().now();
    const std::string trimmed(text::trimmed(text));
    const PreviousSessionNote note{noteID.value_or(UUID::random()), sessionDate, trimmed, now, now};
    if (!previous_notes::isValid(note)) throw PreviousSessionNoteError(Kind::invalidNote);
    // A session in the future is refused; today is fine.
    if (previous_notes::sessionDateString(now) < sessionDate) throw PreviousSessionNoteError(Kind::invalidNote);
    if (!hasPreviousNoteRecords(store_)) throw PreviousSessionNoteError(Kind::unavailableClient);
    if (!store_.fetchClientRecord(clientID)) throw PreviousSessionNoteError(Kind::unavailableClient);
    store_.ensureNoPendingChanges();

    PreviousSessionNote saved = note;
    bool changed = false;
    try {
        if (noteID) {
            auto records = store_.fetchPreviousSessionNoteRecords(clientID);
            auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == *noteID; });
            if (it == records.end()) throw PreviousSessionNoteError(Kind::unavailableClient);
            auto& record = **it;
            if (record.sessionDate != sessionDate || record.text != trimmed) {
                record.sessionDate = sessionDate;
                record.text = trimmed;
                record.updatedAt = now;
                if (auto client = store_.fetchClientRecord(clientID)) client->updatedAt = now;
                changed = true;
            }
            saved = noteOf(record);
        } else {
            store_.context().insert(ClientPreviousSessionNoteRecord{note.id, clientID, sessionDate, trimmed, now, now});
            if (auto client = store_.fetchClientRecord(clientID)) client->updatedAt = now;
            changed = true;
        }
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (...) {
        store_.discardFailedChanges();
        throw;
    }
    if (changed) cancelClientGenerations(clientID);
    if (d_->pendingEditClientID == clientID) {
        auto notes = store_.clientEditorPreviousSessionNotes();
        std::erase_if(notes, [&](const PreviousSessionNote& n) { return n.id == saved.id; });
        notes.push_back(saved);
        store_.setClientEditorPreviousSessionNotes(previous_notes::eligibleNotes(std::move(notes), std::nullopt));
    }
}

void ClientEditorArea::deletePreviousSessionNote(const UUID& clientID, const UUID& noteID) {
    store_.ensureNoPendingChanges();
    try {
        deletePreviousSessionNoteRecord(clientID, noteID);
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (...) {
        store_.discardFailedChanges();
        throw;
    }
    cancelClientGenerations(clientID);
    if (d_->pendingEditClientID == clientID) {
        auto notes = store_.clientEditorPreviousSessionNotes();
        std::erase_if(notes, [&](const PreviousSessionNote& n) { return n.id == noteID; });
        store_.setClientEditorPreviousSessionNotes(std::move(notes));
    }
}

void ClientEditorArea::deletePreviousSessionNoteRecord(const UUID& clientID, const UUID& noteID) {
    auto records = store_.fetchPreviousSessionNoteRecords(clientID);
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == noteID; });
    if (it == records.end()) throw PreviousSessionNoteError(PreviousSessionNoteError::Kind::unavailableClient);
    store_.context().remove(*it);
    if (auto client = store_.fetchClientRecord(clientID)) client->updatedAt = store_.clock().now();
}

void ClientEditorArea::cancelClientGenerations(const UUID& clientID) {
    auto& notes = *store_.dependencies().areas.notes;
    notes.cancelArtifactGenerations(std::nullopt, clientID);
    notes.cancelClientNoteGenerations(clientID);
    const auto sessionIDs = store_.priorContextGenerationSessionIDs();
    for (const auto& sessionID : sessionIDs) {
        try {
            auto record = store_.fetchSessionRecord(sessionID);
            if (record && record->clientID == clientID) store_.library().cancelPriorContextGeneration(sessionID);
        } catch (const std::exception& error) {
            store_.reportError(error);
        }
    }
}

}  // namespace velnor
