#pragma once

// A store over a real store file and a real dictation folder, with local
// transcription, the dictation driver and telemetry as doubles on virtual
// time.

#include <filesystem>

#include "platform/async/testing.h"
#include "store/dictation/dictation_area.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {

// The dictation transcription; each call is logged.
class FakeDictationTranscription : public DictationTranscription {
public:
    std::vector<std::string> calls;
    std::string text = "Client reported sleeping better.";
    std::exception_ptr error;
    std::shared_ptr<platform::async::Promise<>> holdFinalize;
    std::function<void()> onFinalize;
    QCoro::Task<void> beginSession(UUID, std::string) override {
        calls.push_back("begin");
        co_return;
    }
    QCoro::Task<void> startScheduler(UUID, RecordingSegmentMetadata, std::string,
                                     std::optional<DictationTranscriptionAttempt>) override {
        calls.push_back("scheduler");
        co_return;
    }
    QCoro::Task<std::string> finalizeTranscription(UUID, RecordingSegmentMetadata segment, std::string,
                                                   std::optional<DictationTranscriptionAttempt> attempt) override {
        calls.push_back("finalize");
        lastSegment = segment;
        lastAttempt = attempt;
        if (auto hold = holdFinalize) co_await *hold;
        if (onFinalize) onFinalize();
        if (error) std::rethrow_exception(error);
        co_return std::string(text);
    }
    QCoro::Task<void> cancelTranscription(UUID, bool removeCheckpoint) override {
        calls.push_back(removeCheckpoint ? "cancel:remove" : "cancel:keep");
        co_return;
    }
    std::optional<RecordingSegmentMetadata> lastSegment;
    std::optional<DictationTranscriptionAttempt> lastAttempt;
};

class DictationFixture : public RecordingFixture {
public:
    using StoreFixture::store;

protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        auto base = customize;
        customize = [this, base](SessionStoreDependencies& d) {
            base(d);
            d.dictationTranscription = transcription;
            d.dictationNoteGeneration = [this](UUID sessionID) -> QCoro::Task<void> {
                noteLaunches.push_back(sessionID);
                co_return;
            };
        };
        // The store is made again with the dictation neighbours; its new
        // recording driver writes audio as the first one did.
        auto onStarted = driver->onStarted;
        auto stopMetadata = driver->stopMetadata;
        store = makeStore(container);
        driver->onStarted = onStarted;
        driver->stopMetadata = stopMetadata;
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    }

    DictationArea& area() { return store->dictations(); }

    template <class T>
    void run(QCoro::Task<T> task) {
        platform::async::test::waitFor(task);
    }

    struct DictationSeed {
        std::string state = "failed";
        std::optional<Date> endedAt;
        std::optional<Date> retryUntil;
        std::optional<std::string> integrity;
        std::string previousSessionState = "complete";
        bool audio = true;
    };

    SessionDictationRecord seedDictation(const UUID& sessionID, const DictationSeed& s) {
        SessionDictationRecord r;
        r.id = UUID::random();
        r.sessionID = sessionID;
        r.stateRaw = s.state;
        r.previousSessionStateRaw = s.previousSessionState;
        r.startedAt = clock->now().addingTimeInterval(-60);
        r.endedAt = s.endedAt;
        r.retryUntil = s.retryUntil;
        r.audioIntegrityFailureMessage = s.integrity;
        seed(r);
        if (s.audio) {
            std::filesystem::create_directories(dictationFolder(r));
            writeTrack(dictationFolder(r) + "/microphone.caf", 16000);
        }
        return r;
    }

    std::string dictationFolder(const SessionDictationRecord& r) const {
        return files().sessionDictationURL(r.sessionID, r.id);
    }
    bool folderExists(const SessionDictationRecord& r) const { return std::filesystem::exists(dictationFolder(r)); }

    std::shared_ptr<SessionDictationRecord> storedDictation(const UUID& sessionID) {
        platform::persistence::ModelContext c(container);
        platform::persistence::FetchDescriptor<SessionDictationRecord> fd;
        fd.predicate = platform::persistence::Predicate<SessionDictationRecord>::equal(
            &SessionDictationRecord::sessionID, sessionID);
        auto found = c.fetch(fd);
        return found.empty() ? nullptr : found.front();
    }

    int count(const AnalyticsEvents& events, const std::string& name) const {
        int n = 0;
        for (const auto& e : events) n += e.first == name;
        return n;
    }
    const AnalyticsProperties* last(const AnalyticsEvents& events, const std::string& name) const {
        const AnalyticsProperties* found = nullptr;
        for (const auto& e : events)
            if (e.first == name) found = &e.second;
        return found;
    }

    // A dictation on screen as listening, as a running capture leaves it.
    void showListening(const UUID& sessionID, const UUID& dictationID) {
        store->dictation().activeSessionDictationID = dictationID;
        store->setTranscriptDictation({sessionID, ContextDictationStatus::listening, 0});
    }

    std::shared_ptr<FakeDictationTranscription> transcription = std::make_shared<FakeDictationTranscription>();
    std::vector<UUID> noteLaunches;
};

}  // namespace velnor::test
