#pragma once

// A store over a real store file and real folders, with doubles for the
// areas that are not built yet.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/schema.h"
#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "platform/foundation/clock.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"
#include "store/errors.h"
#include "store/retention/retention_area.h"
#include "store/session_store.h"
#include "tests/store/store_fixture.h"
#include "tests/store/doubles/fakes.h"
#include "tests/support/test_env.h"

namespace velnor::test {

namespace fs = std::filesystem;
using platform::persistence::FetchDescriptor;
using platform::persistence::ModelContext;
using platform::persistence::Predicate;

inline void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "audio";
}

// Recordings and dictation audio in real folders under a root.
class FolderFileStore : public LocalFileStore {
public:
    explicit FolderFileStore(fs::path root) : root_(std::move(root)) {}
    fs::path recordings(const UUID& id) const { return root_ / "Recordings" / id.uuidString(); }
    fs::path dictation(const UUID& id) const { return root_ / "SessionDictation" / (id.uuidString() + ".caf"); }
    bool failRemovals = false;

    bool removeRecordings(const UUID& id) override {
        if (failRemovals) throw std::runtime_error("recordings could not be removed");
        fs::remove_all(recordings(id));
        return !fs::exists(recordings(id));
    }
    void removeSessionDictationAudio(const UUID& id) override {
        if (failRemovals) throw std::runtime_error("dictation audio could not be removed");
        fs::remove(dictation(id));
    }
    int removeExpiredDictationAudio(Date) override { return 0; }

private:
    fs::path root_;
};

class FolderContextFileStore : public ClientAdditionalContextFileStore {
public:
    explicit FolderContextFileStore(fs::path root) : root_(std::move(root)) {}
    fs::path clientFolder(const UUID& id) const { return root_ / "Clients" / id.lowercaseString(); }
    void purgeStaging() override { fs::remove_all(root_ / "Staging"); }
    void removeClientFolder(const UUID& id) override { fs::remove_all(clientFolder(id)); }
    void deleteFile(const UUID& fileID, const std::string& ext, const UUID& clientID) override {
        if (failDeletes) throw std::runtime_error("attachment could not be removed");
        fs::remove(clientFolder(clientID) / (fileID.lowercaseString() + "." + ext));
        if (fs::exists(clientFolder(clientID)) && fs::is_empty(clientFolder(clientID))) fs::remove(clientFolder(clientID));
    }
    static std::string extensionOf(ClientAdditionalContextFileKind kind) {
        return kind == ClientAdditionalContextFileKind::pdf ? "pdf" : kind == ClientAdditionalContextFileKind::docx ? "docx" : "xlsx";
    }
    fs::path storedPath(const UUID& clientID, const ClientAdditionalContextFileDraft& draft) const {
        return clientFolder(clientID) / (draft.id.lowercaseString() + "." + extensionOf(draft.kind));
    }
    // Copies the staged file; the failing draft's copy is refused.
    void storeFile(const ClientAdditionalContextFileDraft& draft, const UUID& clientID) override {
        if (draft.id == failingStore || !draft.stagingFilePath || !fs::exists(*draft.stagingFilePath))
            throw ClientAdditionalContextFileError(ClientAdditionalContextFileError::Kind::unreadable);
        fs::create_directories(clientFolder(clientID));
        fs::copy_file(*draft.stagingFilePath, storedPath(clientID, draft), fs::copy_options::overwrite_existing);
    }
    void discardStagedFile(const ClientAdditionalContextFileDraft& draft) override {
        if (draft.stagingFilePath) fs::remove(*draft.stagingFilePath);
    }
    // A staged draft with a real staged copy.
    ClientAdditionalContextFileDraft stage(const std::string& name, const std::string& text) {
        ClientAdditionalContextFileDraft draft;
        draft.id = UUID::random();
        draft.originalFilename = name;
        draft.extractedText = text;
        draft.contentHash = name;
        draft.fileSizeBytes = static_cast<int64_t>(text.size());
        draft.stagingFilePath = (root_ / "Staging" / (draft.id.lowercaseString() + ".pdf")).string();
        fs::create_directories(root_ / "Staging");
        std::ofstream(*draft.stagingFilePath) << text;
        return draft;
    }
    // Staging runs through this when set; otherwise the store has none.
    std::function<ClientAdditionalContextFileDraft(const std::string&, const platform::async::CancellationToken&)>
        stager;
    ClientAdditionalContextFileDraft stageFile(const std::string& path,
                                               const platform::async::CancellationToken& token) override {
        if (stager) return stager(path, token);
        return ClientAdditionalContextFileStore::stageFile(path, token);
    }
    bool failDeletes = false;
    std::optional<UUID> failingStore;

private:
    fs::path root_;
};

// Builds the detail from the committed session record, like the real builder.
class FakeSpeech : public SpeechOrchestrationArea {
public:
    explicit FakeSpeech(CallLog log) : log_(std::move(log)) {}
    std::shared_ptr<platform::persistence::ModelContainer> container;
    bool failBuild = false;
    std::optional<UUID> token;  // handed out by clearLocalSpeechState
    bool regenerable = false;
    std::function<void()> duringCancelTranscription;
    std::exception_ptr schedulerError;

    QCoro::Task<std::optional<SessionDetailPresentation>> buildSessionDetailPresentation(UUID id) override {
        log_->push_back("build:" + id.uuidString());
        if (failBuild) throw std::runtime_error("detail could not be built");
        ModelContext context(container);
        FetchDescriptor<SessionRecord> d;
        d.predicate = Predicate<SessionRecord>::equal(&SessionRecord::id, id);
        auto found = context.fetch(d);
        if (found.empty()) co_return std::nullopt;
        SessionDetailPresentation detail;
        detail.id = id;
        detail.title = found.front()->title.value_or("");
        detail.clientID = found.front()->clientID;
        detail.state = fromRawValue<SessionState>(found.front()->stateRaw).value_or(SessionState::draft);
        detail.transcriptText = found.front()->transcriptText;
        detail.contextText = found.front()->contextText;
        co_return detail;
    }
    std::optional<UUID> clearLocalSpeechState(const UUID& id) override {
        log_->push_back("clearSpeech:" + id.uuidString());
        return token;
    }
    QCoro::Task<void> cancelTranscription(UUID id, bool removeCheckpoint) override {
        log_->push_back("cancelTranscription:" + id.uuidString() + (removeCheckpoint ? ":checkpoint" : ""));
        if (duringCancelTranscription) duringCancelTranscription();
        co_return;
    }
    QCoro::Task<void> abortDiarizationSession(UUID id) override {
        log_->push_back("abortDiarization:" + id.uuidString());
        co_return;
    }
    void endLocalSpeechProcessingRun(const UUID&, const UUID& id, bool) override {
        log_->push_back("endRun:" + id.uuidString());
    }
    void restoreRoleConfirmationCheckpoints() override { log_->push_back("restoreRoleConfirmations"); }
    QCoro::Task<void> resumeDurableTranscriptions() override {
        log_->push_back("resumeTranscriptions");
        co_return;
    }
    void trackSessionAnalyticsEvent(const std::string& name, const UUID&, const AnalyticsProperties& p) override {
        log_->push_back(name + ":" + p.at("source") + ":" + p.at("started_from_calendar"));
    }
    bool canRegenerateNote(GeneratedNoteType, const SessionRecord&) override { return regenerable; }
    QCoro::Task<void> startTranscriptionScheduler(UUID id, std::string reason) override {
        log_->push_back("scheduler:" + id.uuidString() + ":" + reason);
        if (schedulerError) std::rethrow_exception(schedulerError);
        co_return;
    }
    void refreshRecordingInterruptionNotice(const std::optional<UUID>& id) override {
        log_->push_back("refreshInterruption:" + (id ? id->uuidString() : std::string("all")));
    }

private:
    CallLog log_;
};

// One group per listed client, in client order, then the rest.
class FakeGrouping : public SessionGrouping {
public:
    std::vector<SessionGroup> groups(const std::vector<SessionListItem>& sessions,
                                     const std::vector<ClientPresentation>& clients,
                                     const std::string& fallback) override {
        std::vector<SessionGroup> result;
        std::set<UUID> known;
        for (const auto& client : clients) {
            known.insert(client.id);
            SessionGroup group{client.name, client.id, client.avatarColorName, {}};
            for (const auto& s : sessions)
                if (s.clientID == client.id) group.sessions.push_back(s);
            if (!group.sessions.empty()) result.push_back(group);
        }
        SessionGroup rest{fallback, std::nullopt, std::nullopt, {}};
        for (const auto& s : sessions)
            if (!s.clientID || !known.count(*s.clientID)) rest.sessions.push_back(s);
        if (!rest.sessions.empty()) result.push_back(rest);
        return result;
    }
};

class FakeNotes : public NoteGenerationArea {
public:
    explicit FakeNotes(CallLog log) : log_(std::move(log)) {}
    SessionStore* store = nullptr;
    bool failEdit = false;
    void applyTranscriptEdit(const UUID& id, const std::string& text) override {
        if (failEdit) throw std::runtime_error("edit refused");
        auto record = store->fetchSessionRecord(id);
        record->transcriptText = text;
    }
    bool failProcessNoteEdit = false;
    bool firstProcessNoteEdit = false;
    bool artifactSaveSucceeds = true;
    bool applyProcessNoteEdit(const UUID& id, const std::string& text) override {
        if (failProcessNoteEdit) throw std::runtime_error("process note edit refused");
        store->fetchSessionRecord(id)->processNoteText = text;
        return firstProcessNoteEdit;
    }
    // Writes the list and commits, as the real save does.
    QCoro::Task<bool> runArtifactGeneration(std::vector<GeneratedSessionDocument> documents,
                                            std::shared_ptr<SessionRecord> record) override {
        log_->push_back("saveDocuments:" + record->id.uuidString());
        if (!artifactSaveSucceeds) co_return false;
        record->generatedDocuments = SessionBlobCodec::encode(documents);
        store->savePersistentChanges(true);
        co_return true;
    }
    // Set: the notes-metadata fingerprint bytes of every session.
    std::optional<std::optional<std::vector<uint8_t>>> fingerprintBytes;
    std::optional<std::vector<uint8_t>> notesMetadataFingerprintBytes(const SessionRecord& r, bool ignore) override {
        if (fingerprintBytes) return *fingerprintBytes;
        return NoteGenerationArea::notesMetadataFingerprintBytes(r, ignore);
    }
    void cancelClientNoteGenerations(const UUID& id) override {
        log_->push_back("cancelClientNotes:" + id.uuidString());
    }
    bool endPrimaryNoteGeneration(const UUID& id) override {
        log_->push_back("endNote:" + id.uuidString());
        return false;
    }
    void cancelArtifactGenerations(const std::optional<UUID>& s, const std::optional<UUID>& c) override {
        if (s) log_->push_back("cancelArtifacts:" + s->uuidString());
        if (c) log_->push_back("cancelClientArtifacts:" + c->uuidString());
    }
    QCoro::Task<void> recoverPendingSessionPrepJobs() override {
        log_->push_back("recoverPrepJobs");
        co_return;
    }
    QCoro::Task<void> reconcilePendingNoteJobs() override {
        log_->push_back("reconcileNoteJobs");
        co_return;
    }

private:
    CallLog log_;
};

class FakeSessionPrep : public SessionPrepArea {
public:
    explicit FakeSessionPrep(CallLog log) : log_(std::move(log)) {}
    std::map<UUID, std::string> priorContexts;
    bool failDeletePreps = false;
    QCoro::Task<void> initializeRunningFormulation(UUID id) override {
        log_->push_back("initFormulation:" + id.uuidString());
        co_return;
    }
    QCoro::Task<void> generateSessionPrep(UUID id) override {
        log_->push_back("sessionPrep:" + id.uuidString());
        co_return;
    }
    std::optional<std::string> clientRunningFormulationSnapshot(const UUID& id) override {
        auto it = priorContexts.find(id);
        return it == priorContexts.end() ? std::nullopt : std::optional(it->second);
    }
    void finishSessionPrepRun(const UUID& id) override { log_->push_back("finishPrep:" + id.uuidString()); }
    void deleteSessionPrepsReferencing(const UUID&) override {
        if (failDeletePreps) throw std::runtime_error("session prep records could not be read");
    }

private:
    CallLog log_;
};

class FakeAnalytics : public PracticeAnalyticsArea {
public:
    bool failRetraction = false;
    std::optional<MaintenanceStep> failingStep;
    std::function<void()> onStep;
    void retractSessionContribution(const UUID&, bool) override {
        if (failRetraction) throw std::runtime_error("analytics could not be retracted");
    }
    bool runMaintenanceStep(MaintenanceStep step) override {
        if (onStep) onStep();
        if (step == failingStep) throw std::runtime_error("aggregate backfill failed");
        return false;
    }
};

class FakeCapture : public CaptureArea {
public:
    explicit FakeCapture(CallLog log) : log_(std::move(log)) {}
    bool failDictations = false;
    QCoro::Task<void> recoverInterruptedDictations() override {
        log_->push_back("recoverDictations");
        if (failDictations) throw std::runtime_error("dictations could not be recovered");
        co_return;
    }
    QCoro::Task<void> refreshAvailableMicrophones() override {
        log_->push_back("refreshMicrophones");
        co_return;
    }
    void startObservingAudioDevices() override { log_->push_back("observeDevices"); }
    void handleMicrophoneCaptureInterruption(const UUID& id) override { log_->push_back("interruption:" + id.uuidString()); }
    void scheduleEchoCancellationRouteEvaluation(const UUID& id) override {
        log_->push_back("scheduleRoute:" + id.uuidString());
    }
    void evaluateAutomaticMicrophoneRouteSwitch(const UUID& id, int reason) override {
        log_->push_back("routeSwitch:" + id.uuidString() + ":" + std::to_string(reason));
    }

    // The post-recording preparation: waits preparationTime on the clock,
    // then runs the test's work (which may use the store's check and commit).
    std::shared_ptr<platform::foundation::Clock> clock;
    std::chrono::nanoseconds preparationTime{0};
    std::function<void(const UUID& sessionID, const UUID& token)> preparation;
    QCoro::Task<void> prepareRecordedAudio(UUID id, UUID token, SpeechPipelineRunOptions) override {
        log_->push_back("prepare:" + id.uuidString());
        if (preparationTime.count() > 0) co_await platform::async::sleepFor(preparationTime, {}, clock);
        if (preparation) preparation(id, token);
    }

private:
    CallLog log_;
};

class FakeInterval : public StartupDiagnosticInterval {
public:
    FakeInterval(CallLog log, std::string phase) : log_(std::move(log)), phase_(std::move(phase)) {}
    void end(const std::string& outcome) override { log_->push_back("phase:" + phase_ + ":" + outcome); }

private:
    CallLog log_;
    std::string phase_;
};

class FakeTelemetry : public ProductTelemetry {
public:
    explicit FakeTelemetry(CallLog log) : log_(std::move(log)) {}
    std::vector<std::pair<std::string, AnalyticsProperties>> events;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> audits;
    std::set<std::string> begunPhases;
    void track(const std::string& name, const AnalyticsProperties& p) override { events.push_back({name, p}); }
    std::vector<std::string> engagements;  // key|action|kind
    void recordOutputEngagement(const std::string& key, const std::string& action,
                                const std::string& kind) override {
        engagements.push_back(key + "|" + action + "|" + kind);
    }
    void recordLocalAuditEvent(const std::string& type, const std::map<std::string, std::string>& m) override {
        audits.push_back({type, m});
    }
    std::shared_ptr<StartupDiagnosticInterval> beginStartupPhase(const std::string& phase) override {
        if (!begunPhases.insert(phase).second) return nullptr;
        return std::make_shared<FakeInterval>(log_, phase);
    }
    QCoro::Task<LocalUserProfile> loadLocalUserProfile() override { co_return LocalUserProfile{"Dr Example", {}}; }

private:
    CallLog log_;
};

class FakeDemoTour : public DemoTourArea {};


inline LibraryArea::NewSession forClient(const UUID& clientID) {
    LibraryArea::NewSession request;
    request.clientID = clientID;
    return request;
}

inline SessionAudioAssetRecord finalizedAudio(const UUID& sessionID) {
    SessionAudioAssetRecord asset;
    asset.sessionID = sessionID;
    asset.therapistTrackPath = "mic.caf";
    asset.clientTrackPath = "system.caf";
    asset.therapistTrackStatusRaw = "finalized";
    asset.clientTrackStatusRaw = "finalized";
    return asset;
}

class LibraryFixture : public ::testing::Test {
public:
    void SetUp() override {
        root = makeTempDir("library");
        container = std::make_shared<platform::persistence::ModelContainer>(
            makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
            platform::persistence::ModelConfiguration::atURL("Velnor", (root / "Velnor.store").string()));
        files = std::make_shared<FolderFileStore>(root / "Library");
        contextFiles = std::make_shared<FolderContextFileStore>(root / "AdditionalContextFiles");
        speech = std::make_shared<FakeSpeech>(calls);
        speech->container = container;
        notes = std::make_shared<FakeNotes>(calls);
        prep = std::make_shared<FakeSessionPrep>(calls);
        analytics = std::make_shared<FakeAnalytics>();
        capture = std::make_shared<FakeCapture>(calls);
        capture->clock = clock;
        telemetry = std::make_shared<FakeTelemetry>(calls);
        store = makeStore();
        notes->store = store.get();
    }

    std::unique_ptr<SessionStore> makeStore() {
        factory = std::make_shared<FakeComponentFactory>(calls);
        SessionStoreDependencies d;
        d.modelContainer = container;
        d.cloudSyncController = std::make_shared<FakeCloudSyncController>();
        d.permissionManager = std::make_shared<FakePermissionManager>(calls);
        d.recordingDriver = std::make_shared<FakeRecordingDriver>();
        d.additionalContextFileStore = contextFiles;
        d.fileStore = files;
        d.persistenceReadCheck = [this](const std::string& name) {
            if (name == failingReadCheck) throw std::runtime_error("read check refused " + name);
        };
        d.persistenceCommit = [this](ModelContext& context) {
            if (failCommit) throw std::runtime_error("commit failed");
            context.save();
        };
        d.components = factory;
        d.clock = clock;
        d.defaults = defaults;
        d.areas.speech = speech;
        d.areas.notes = notes;
        d.areas.sessionPrep = prep;
        d.areas.analytics = analytics;
        d.areas.capture = capture;
        d.areas.telemetry = telemetry;
        d.areas.grouping = std::make_shared<FakeGrouping>();
        if (filePicker) d.areas.additionalContextFilePicker = filePicker;
        d.interruptedSessionRecovery = [this]() -> QCoro::Task<bool> {
            calls->push_back("recoverSessions");
            if (failSessionRecovery) throw std::runtime_error("interrupted session could not be recovered");
            co_return recoversSession;
        };
        return std::make_unique<SessionStore>(std::move(d));
    }

    // A client committed through the store's own context.
    UUID addClient(const std::string& name, std::optional<std::string> color = "teal") {
        ClientRecord client;
        client.id = UUID::random();
        client.name = name;
        client.avatarColorName = std::move(color);
        client.createdAt = clock->now();
        client.updatedAt = clock->now();
        clock->advance(std::chrono::seconds(1));
        store->context().insert(client);
        store->savePersistentChanges(true);
        return client.id;
    }

    template <class T>
    T run(QCoro::Task<T> task) {
        return platform::async::test::runToCompletion(std::move(task));
    }
    void settle() { platform::async::test::drainEvents(); }
    // Settles until done() holds or a bound passes: work the store hands to
    // the thread pool finishes in its own time.
    template <class Done>
    bool settleUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do settle();
        while (!done() && std::chrono::steady_clock::now() < deadline);
        return done();
    }

    // What is committed, read through a fresh context.
    template <class R, class M, class V>
    size_t stored(M R::*member, const V& value) {
        ModelContext c(container);
        FetchDescriptor<R> d;
        d.predicate = Predicate<R>::equal(member, value);
        return c.fetchCount(d);
    }
    std::vector<std::string> tombstoneIDs() {
        ModelContext c(container);
        std::vector<std::string> ids;
        for (auto& t : c.fetch(FetchDescriptor<SyncTombstoneRecord>{})) ids.push_back(t->id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::string> sessionTitles() const {
        std::vector<std::string> titles;
        for (const auto& s : store->sessions()) titles.push_back(s.title);
        return titles;
    }

    fs::path root;
    CallLog calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<platform::defaults::InMemoryUserDefaults> defaults =
        std::make_shared<platform::defaults::InMemoryUserDefaults>();
    std::shared_ptr<platform::persistence::ModelContainer> container;
    std::shared_ptr<FolderFileStore> files;
    std::shared_ptr<FolderContextFileStore> contextFiles;
    std::shared_ptr<AdditionalContextFilePicker> filePicker;  // set before SetUp to replace the default
    std::shared_ptr<FakeSpeech> speech;
    std::shared_ptr<FakeNotes> notes;
    std::shared_ptr<FakeSessionPrep> prep;
    std::shared_ptr<FakeAnalytics> analytics;
    std::shared_ptr<FakeCapture> capture;
    std::shared_ptr<FakeTelemetry> telemetry;
    std::shared_ptr<FakeComponentFactory> factory;
    std::string failingReadCheck;
    bool failCommit = false;
    bool failSessionRecovery = false;
    bool recoversSession = false;
    std::unique_ptr<SessionStore> store;
};

}  // namespace velnor::test
