#include "store/recording/confirmed_actions.h"

#include "model/records.h"
#include "platform/log/log.h"
#include "store/dictation/dictation_area.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/store_types.h"

namespace velnor {
namespace {

std::string exportErrorMessage(DataAccessExportError::Kind kind) {
    switch (kind) {
    case DataAccessExportError::Kind::clientNotFound:
        return "Choose a client before exporting a data pack.";
    case DataAccessExportError::Kind::noIncludedData:
        return "Select at least one data type to include in the data pack.";
    }
    return {};
}

const platform::log::Logger& storeLog() {
    static const platform::log::Logger logger(std::string(platform::log::kDefaultSubsystem), "SessionStore");
    return logger;
}

// Runs the work; a failure gets the store's common report.
QCoro::Task<void> reportingFailure(SessionStore& store, std::function<QCoro::Task<void>()> work) {
    std::exception_ptr failure;
    try {
        co_await work();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        store.reportError(error);
    }
}

}  // namespace

DataAccessExportError::DataAccessExportError(Kind kind) : Error(exportErrorMessage(kind)), kind_(kind) {}

QCoro::Task<void> discardSavedDictation(SessionStore& store, UUID sessionID, std::optional<UUID> expectedID) {
    if (store.transcriptDictation().sessionID == sessionID) co_return;
    std::shared_ptr<SessionDictationRecord> record;
    try {
        record = store.fetchSessionDictationRecord(sessionID);
    } catch (const std::exception& error) {
        store.reportError(error);
        co_return;
    }
    if (!record) co_return;
    const auto stateBefore = dictationState(record->stateRaw);
    if (!expectedID) {
        if (store.activeSessionCaptureTransition()) co_return;
    } else if (record->id != *expectedID || stateBefore != SessionDictationState::noWordsRecognised) {
        co_return;
    }

    const bool committed = store.commitChangeReportingFailure([&] {
        record->stateRaw = "discardPending";
        if (stateBefore == SessionDictationState::noWordsRecognised) return;
        // The dictation's words never reached the session: its earlier state comes back.
        if (auto session = store.fetchSessionRecord(sessionID)) {
            session->stateRaw = record->previousSessionStateRaw;
            session->transcriptionErrorMessage.reset();
            session->updatedAt = store.clock().now();
        }
    });
    // Removing the audio of a dictation whose record could not be marked
    // would leave a record that points at nothing.
    if (!committed) co_return;

    const UUID dictationID = record->id;
    std::exception_ptr failure;
    try {
        co_await store.dictations().purgeSessionDictation(sessionID, dictationID);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            store.reportError(error);
        }
        co_return;
    }
    co_await store.library().reloadLibraryAfterChange();
}

QCoro::Task<void> confirmNoteRegeneration(SessionStore& store, NoteRegenerationConfirmationContext context) {
    store.setNoteRegenerationConfirmation(std::nullopt);
    const char* scope = !context.noteType                                    ? "all"
                        : *context.noteType == GeneratedNoteType::clinical ? "clinical"
                                                                           : "process";
    storeLog().info("Note regeneration confirmed session={} scope={}", platform::log::pub(context.id.uuidString()),
                    platform::log::pub(std::string(scope)));
    auto& areas = store.dependencies().areas;
    const UUID sessionID = context.id;
    const auto type = context.noteType;
    auto start = [&areas, sessionID, type]() -> QCoro::Task<void> {
        if (type)
            co_await areas.speech->regenerateNote(*type, sessionID);
        else
            co_await areas.notes->startNoteGeneration(sessionID);
    };
    co_await reportingFailure(store, start);
}

QCoro::Task<void> createSessionAfterDemoTourCleanup(SessionStore& store, LibraryArea::NewSession request) {
    co_await store.dependencies().areas.demoTour->removeDemoTourData();
    // Creation reports its own failures.
    co_await store.library().createSession(std::move(request));
}

}  // namespace velnor
