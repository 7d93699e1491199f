#pragma once

// Confirmed actions of the root window and the session detail that end in a
// short store operation: the regeneration of notes, the discard of a
// session's saved dictation, a new session after the demo tour's records
// are gone, and the error of the client data pack export. Main thread only;
// never throw: failures are shown with "Something needs attention".

#include <optional>

#include <QCoroTask>

#include "model/error.h"
#include "platform/foundation/uuid.h"
#include "store/library/library_area.h"

namespace velnor {

class SessionStore;
struct NoteRegenerationConfirmationContext;

class DataAccessExportError : public Error {
public:
    enum class Kind { clientNotFound, noIncludedData };
    explicit DataAccessExportError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Discards the session's saved dictation: its record is marked
// "discardPending", the session's state before the dictation comes back
// (unless no words were recognised), then its audio and record are removed.
// Without an expected id (the root window) nothing happens while a capture
// transition runs; with one (the session detail) only a dictation with that
// id in which no words were recognised is discarded.
QCoro::Task<void> discardSavedDictation(SessionStore& store, platform::foundation::UUID sessionID,
                                        std::optional<platform::foundation::UUID> expectedID);

// The user confirmed regenerating one note type of a session, or all of its
// notes (no type): the question is closed and the regeneration started.
QCoro::Task<void> confirmNoteRegeneration(SessionStore& store, NoteRegenerationConfirmationContext context);

// Removes the demo tour's session and client, then creates the new session.
QCoro::Task<void> createSessionAfterDemoTourCleanup(SessionStore& store, LibraryArea::NewSession request);

}  // namespace velnor
