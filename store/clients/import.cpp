// The import of additional-context documents into the client editor: one
// file at a time, staged off the main thread, accepted or refused here.

#include <algorithm>
#include <exception>
#include <filesystem>

#include <QPointer>

#include "platform/async/pool.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/client_editor_area_p.h"
#include "store/errors.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

using Draft = ClientAdditionalContextFileDraft;

void removeStagedCopyQuietly(const std::shared_ptr<ClientAdditionalContextFileStore>& files, const Draft& draft) {
    if (!files || !draft.stagingFilePath) return;
    try {
        files->discardStagedFile(draft);
    } catch (const std::exception&) {
        // A copy that cannot be removed now goes with the next staging purge.
    }
}

std::string failureLine(const std::string& path, const std::exception_ptr& error) {
    const auto name = std::filesystem::path(path).filename().string();
    try {
        std::rethrow_exception(error);
    } catch (const platform::async::CancellationError&) {
        return name + ": Import was cancelled.";
    } catch (...) {
        return name + ": " + localizedDescription(error);
    }
}

}  // namespace

QCoro::Task<void> ClientEditorArea::chooseClientAdditionalContextFiles() {
    if (store_.accountClosureBlocksPersistence() || store_.clientSheetMode() != ClientSheetMode::edit) co_return;
    if (!d_->pendingEditClientID || store_.isImportingClientAdditionalContextFiles()) co_return;
    const UUID clientID = *d_->pendingEditClientID;
    QPointer<SessionStore> weak(&store_);
    auto picker = store_.dependencies().areas.additionalContextFilePicker;
    store_.setIsPresentingClientAdditionalContextFilePicker(true);
    std::vector<std::string> paths;
    try {
        auto choosing = picker->chooseAdditionalContextFileURLs();
        paths = co_await choosing;
    } catch (const std::exception& error) {
        if (!weak) co_return;
        store_.setIsPresentingClientAdditionalContextFilePicker(false);
        store_.reportError(error);
        co_return;
    }
    if (!weak) co_return;
    store_.setIsPresentingClientAdditionalContextFilePicker(false);
    // A choice made for a client no longer in the editor is dropped.
    if (d_->pendingEditClientID != clientID) co_return;
    auto importing = importClientAdditionalContextFiles(std::move(paths));
    co_await importing;
}

QCoro::Task<void> ClientEditorArea::importClientAdditionalContextFiles(std::vector<std::string> paths) {
    if (store_.accountClosureBlocksPersistence() || store_.clientSheetMode() != ClientSheetMode::edit) co_return;
    if (!d_->pendingEditClientID || store_.isImportingClientAdditionalContextFiles() || paths.empty()) co_return;
    const UUID clientID = *d_->pendingEditClientID;
    const UUID importToken = UUID::random();
    d_->clientAdditionalContextFileImportToken = importToken;
    store_.setIsImportingClientAdditionalContextFiles(true);
    std::vector<std::string> failures;

    // The store has no teardown: a file that finishes after it is gone
    // touches nothing.
    QPointer<SessionStore> weak(&store_);
    auto* state = d_.get();
    const auto current = [state, importToken] { return state->clientAdditionalContextFileImportToken == importToken; };

    for (const auto& path : paths) {
        if (store_.accountClosureBlocksPersistence() || !current()) break;
        auto files = store_.dependencies().additionalContextFileStore;
        const UUID taskID = UUID::random();
        QObject* owner = &store_;
        auto task = StoreTask<Draft>::start([owner, files, path](platform::async::CancellationToken cancel) -> QCoro::Task<Draft> {
            auto work = [files, path, cancel]() -> Draft {
                if (!files) throw AreaUnavailableError("additional-context file store");
                return files->stageFile(path, cancel);
            };
            co_return co_await platform::async::runOnPool(owner, std::move(work));
        });
        d_->clientAdditionalContextFileImportTasks[taskID] = task;

        std::optional<Draft> draft;
        std::exception_ptr error;
        try {
            auto staged = task.value();
            draft = co_await staged;
        } catch (...) {
            error = std::current_exception();
        }
        if (!weak) co_return;

        if (draft) {
            if (store_.accountClosureBlocksPersistence() || !current() || d_->pendingEditClientID != clientID ||
                !store_.isPresentingClientEditorPopover()) {
                removeStagedCopyQuietly(files, *draft);
                d_->clientAdditionalContextFileImportTasks.erase(taskID);
                continue;
            }
            auto drafts = store_.clientEditorAdditionalContextFiles();
            const bool duplicate = std::any_of(drafts.begin(), drafts.end(),
                                               [&](const Draft& d) { return d.contentHash == draft->contentHash; });
            if (duplicate) {
                removeStagedCopyQuietly(files, *draft);
                error = std::make_exception_ptr(
                    ClientAdditionalContextFileError(ClientAdditionalContextFileError::Kind::duplicateFile));
            } else {
                drafts.push_back(*draft);
                if (additionalContextTotalLength(store_.clientEditorAdditionalContext(), drafts) >
                    kMaxAdditionalContextLength) {
                    removeStagedCopyQuietly(files, *draft);
                    error = std::make_exception_ptr(ClientAdditionalContextFileError(
                        ClientAdditionalContextFileError::Kind::combinedContextTooLarge));
                } else {
                    store_.setClientEditorAdditionalContextFiles(std::move(drafts));
                    d_->clientAdditionalContextFileImportTasks.erase(taskID);
                    continue;
                }
            }
        }
        d_->clientAdditionalContextFileImportTasks.erase(taskID);
        if (current()) failures.push_back(failureLine(path, error));
    }

    if (current()) {
        d_->clientAdditionalContextFileImportToken.reset();
        store_.setIsImportingClientAdditionalContextFiles(false);
    }
    if (store_.accountClosureBlocksPersistence() || failures.empty()) co_return;
    std::string message;
    for (const auto& line : failures) message += (message.empty() ? "" : "\n") + line;
    store_.reportFailure(message);
}

}  // namespace velnor
