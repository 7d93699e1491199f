#include "platform/coding/json.h"
#include "store/alerts.h"
#include "store/errors.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using platform::async::CancellationError;
using platform::async::CancellationSource;

RecordingSegmentMetadata segment(const std::string& mic, const std::string& system) {
    RecordingSegmentMetadata s;
    s.therapistTrackPath = mic;
    s.clientTrackPath = system;
    s.startedAt = Date(700000000.0);
    return s;
}

Data encodeSegments(const std::vector<RecordingSegmentMetadata>& segments) {
    const std::string text = platform::coding::json::encode(segments);
    return Data(text.begin(), text.end());
}

const std::vector<RecordingSegmentMetadata> kStarting{segment("s1/mic.caf", "s1/system.caf"),
                                                       segment("s2/mic.caf", "s2/system.caf")};
const std::vector<RecordingSegmentMetadata> kPrepared{segment("s1/mic-prepared.caf", "s1/system-prepared.caf"),
                                                       segment("s2/mic-prepared.caf", "s2/system-prepared.caf")};

class RecordedAudio : public LibraryFixture {
public:
    // A session waiting for transcription, its asset pointing into the
    // second segment, an attribution under way, and a current pipeline token.
    UUID seedProcessingSession(std::optional<std::string> clientTrack = "s2/system.caf") {
        SessionRecord session;
        session.id = UUID::random();
        session.title = "Recorded";
        session.stateRaw = rawValue(SessionState::processingTranscription);
        session.createdAt = clock->now();
        session.updatedAt = clock->now();
        store->context().insert(session);
        SessionAudioAssetRecord asset = finalizedAudio(session.id);
        asset.therapistTrackPath = "s2/mic.caf";
        asset.clientTrackPath = std::move(clientTrack);
        asset.recordingSegmentsData = encodeSegments(kStarting);
        store->context().insert(asset);
        SessionAttributionRecord attribution;
        attribution.sessionID = session.id;
        attribution.workflowStateRaw = rawValue(SessionAttributionWorkflowState::diarizing);
        attribution.diarizationVersionID = "diarization-1";
        attribution.classifierModel = "classifier";
        attribution.createdAt = clock->now();
        attribution.updatedAt = clock->now();
        store->context().insert(attribution);
        store->savePersistentChanges(true);
        token = UUID::random();
        store->speech().state().transcriptionPipelineTokensBySessionID[session.id] = token;
        return session.id;
    }

    template <class R, class M>
    std::shared_ptr<R> committed(M R::*member, const UUID& id) {
        ModelContext c(container);
        FetchDescriptor<R> d;
        d.predicate = Predicate<R>::equal(member, id);
        auto rows = c.fetch(d);
        return rows.empty() ? nullptr : rows.front();
    }
    std::shared_ptr<SessionAudioAssetRecord> committedAsset(const UUID& id) {
        return committed(&SessionAudioAssetRecord::sessionID, id);
    }
    std::shared_ptr<SessionRecord> committedSession(const UUID& id) { return committed(&SessionRecord::id, id); }
    std::shared_ptr<SessionAttributionRecord> committedAttribution(const UUID& id) {
        return committed(&SessionAttributionRecord::sessionID, id);
    }
    // Writes through a context of its own, as another part of the app would.
    template <class R, class M>
    void changeCommitted(M R::*member, const UUID& id, const std::function<void(R&)>& change) {
        ModelContext c(container);
        FetchDescriptor<R> d;
        d.predicate = Predicate<R>::equal(member, id);
        change(*c.fetch(d).front());
        c.save();
    }

    UUID token;
};

// ---------------------------------------------------------------- check and commit

TEST_F(RecordedAudio, CommitWritesThePreparedSegmentsAndMovesTrackPathsWithTheirSegment) {
    struct Case {
        const char* name;
        std::optional<std::string> clientTrack;
        std::optional<std::string> expectedClientTrack;
    };
    const Case cases[] = {
        {"client track follows its segment", "s2/system.caf", "s2/system-prepared.caf"},
        {"absent client track stays absent", std::nullopt, std::nullopt},
        {"client track outside the list stays", "elsewhere.caf", "elsewhere.caf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = seedProcessingSession(c.clientTrack);
        auto binding = store->speech().bindAudioPreparation(token, id);
        store->speech().checkAudioPreparationCurrent(binding);

        std::vector<RecordingSegmentMetadata> result;
        store->speech().commitPreparedRecordingSegments(binding, kStarting, kPrepared, result);
        EXPECT_EQ(result, kPrepared);
        auto asset = committedAsset(id);
        EXPECT_EQ(asset->recordingSegmentsData, encodeSegments(kPrepared));
        EXPECT_EQ(asset->therapistTrackPath, "s2/mic-prepared.caf");
        EXPECT_EQ(asset->clientTrackPath, c.expectedClientTrack);
        EXPECT_FALSE(store->context().hasChanges());
    }
}

TEST_F(RecordedAudio, CheckReadsCommittedStateNotTheStoresUnsavedChanges) {
    const UUID id = seedProcessingSession();
    auto binding = store->speech().bindAudioPreparation(token, id);
    store->fetchSessionRecord(id)->stateRaw = rawValue(SessionState::complete);
    EXPECT_NO_THROW(store->speech().checkAudioPreparationCurrent(binding));

    // The commit, though, refuses to write over an unsaved change.
    std::vector<RecordingSegmentMetadata> result;
    try {
        store->speech().commitPreparedRecordingSegments(binding, kStarting, kPrepared, result);
        FAIL() << "commit went through over an unsaved change";
    } catch (const StorePersistenceError& e) {
        EXPECT_EQ(e.kind(), StorePersistenceError::Kind::pendingChanges);
    }
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(store->context().hasChanges());  // the guard neither saves nor rolls back
    EXPECT_EQ(committedAsset(id)->recordingSegmentsData, encodeSegments(kStarting));
}

TEST_F(RecordedAudio, StaleWorkIsRefusedAndTheStoredAudioStaysAsItWas) {
    struct Case {
        const char* name;
        std::function<void(RecordedAudio&, const UUID&, CancellationSource&)> change;
    };
    const Case cases[] = {
        {"state moved on",
         [](RecordedAudio& f, const UUID& id, CancellationSource&) {
             f.changeCommitted<SessionRecord>(&SessionRecord::id, id, [](SessionRecord& r) {
                 r.stateRaw = rawValue(SessionState::transcriptionFailed);
             });
         }},
        {"therapist track pending deletion",
         [](RecordedAudio& f, const UUID& id, CancellationSource&) {
             f.changeCommitted<SessionAudioAssetRecord>(&SessionAudioAssetRecord::sessionID, id,
                                                        [](SessionAudioAssetRecord& a) {
                                                            a.therapistTrackStatusRaw = "pendingDeletion";
                                                        });
         }},
        {"client track pending deletion",
         [](RecordedAudio& f, const UUID& id, CancellationSource&) {
             f.changeCommitted<SessionAudioAssetRecord>(
                 &SessionAudioAssetRecord::sessionID, id,
                 [](SessionAudioAssetRecord& a) { a.clientTrackStatusRaw = "pendingDeletion"; });
         }},
        {"pipeline token replaced",
         [](RecordedAudio& f, const UUID& id, CancellationSource&) {
             f.store->speech().state().transcriptionPipelineTokensBySessionID[id] = UUID::random();
         }},
        {"pipeline token removed",
         [](RecordedAudio& f, const UUID& id, CancellationSource&) {
             f.store->speech().state().transcriptionPipelineTokensBySessionID.erase(id);
         }},
        {"task cancelled", [](RecordedAudio&, const UUID&, CancellationSource& source) { source.cancel(); }},
        {"asset replaced by a new record",
         [](RecordedAudio& f, const UUID& id, CancellationSource&) {
             ModelContext c(f.container);
             FetchDescriptor<SessionAudioAssetRecord> d;
             d.predicate = Predicate<SessionAudioAssetRecord>::equal(&SessionAudioAssetRecord::sessionID, id);
             c.remove(c.fetch(d).front());
             c.save();
             // Another row first: the store's row ids are plain SQLite rowids,
             // which a new last row may take over.
             c.insert(finalizedAudio(UUID::random()));
             c.save();
             SessionAudioAssetRecord fresh = finalizedAudio(id);
             fresh.recordingSegmentsData = encodeSegments(kStarting);
             fresh.therapistTrackPath = "s2/mic.caf";
             c.insert(fresh);
             c.save();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = seedProcessingSession();
        auto binding = store->speech().bindAudioPreparation(token, id);
        const auto before = *committedAsset(id);
        CancellationSource source;
        c.change(*this, id, source);

        EXPECT_THROW(store->speech().checkAudioPreparationCurrent(binding, source.token()), CancellationError);
        std::vector<RecordingSegmentMetadata> result;
        EXPECT_THROW(store->speech().commitPreparedRecordingSegments(binding, kStarting, kPrepared, result, source.token()),
                     CancellationError);
        EXPECT_TRUE(result.empty());
        EXPECT_EQ(committedAsset(id)->recordingSegmentsData, before.recordingSegmentsData);
        EXPECT_EQ(committedAsset(id)->therapistTrackPath, before.therapistTrackPath);
        EXPECT_FALSE(store->context().hasChanges());
    }
}

TEST_F(RecordedAudio, SegmentListChangedSinceThePreparationBeganIsLeftUntouched) {
    const UUID id = seedProcessingSession();
    auto binding = store->speech().bindAudioPreparation(token, id);
    // A second preparation got there first.
    store->fetchSessionAudioAssetRecord(id)->recordingSegmentsData = encodeSegments(kPrepared);
    store->savePersistentChanges(true);

    std::vector<RecordingSegmentMetadata> result;
    const std::vector<RecordingSegmentMetadata> other{segment("x/mic.caf", "x/system.caf"),
                                                      segment("y/mic.caf", "y/system.caf")};
    EXPECT_THROW(store->speech().commitPreparedRecordingSegments(binding, kStarting, other, result), CancellationError);
    EXPECT_EQ(committedAsset(id)->recordingSegmentsData, encodeSegments(kPrepared));
    EXPECT_TRUE(result.empty());
}

TEST_F(RecordedAudio, StoreFailuresDuringTheCommitPassThroughAndRollBack) {
    struct Case {
        const char* name;
        std::string readCheck;
        bool commitFails;
    };
    const Case cases[] = {
        {"read check of the session refuses", "SessionRecord", false},
        {"read check of the asset refuses", "SessionAudioAssetRecord", false},
        {"commit fails", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failingReadCheck.clear();
        failCommit = false;
        const UUID id = seedProcessingSession();
        auto binding = store->speech().bindAudioPreparation(token, id);
        failingReadCheck = c.readCheck;
        failCommit = c.commitFails;

        std::vector<RecordingSegmentMetadata> result;
        try {
            store->speech().commitPreparedRecordingSegments(binding, kStarting, kPrepared, result);
            FAIL() << "commit went through";
        } catch (const CancellationError&) {
            FAIL() << "a store failure was reported as stale work";
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(result.empty());
        EXPECT_FALSE(store->context().hasChanges());
        failingReadCheck.clear();
        failCommit = false;
        EXPECT_EQ(committedAsset(id)->recordingSegmentsData, encodeSegments(kStarting));
        EXPECT_EQ(store->fetchSessionAudioAssetRecord(id)->therapistTrackPath, "s2/mic.caf");
    }
}

TEST_F(RecordedAudio, BindingNeedsTheSessionAndItsAudio) {
    SessionRecord session;
    session.id = UUID::random();
    session.stateRaw = rawValue(SessionState::processingTranscription);
    store->context().insert(session);
    store->savePersistentChanges(true);
    try {
        store->speech().bindAudioPreparation(UUID::random(), session.id);
        FAIL() << "bound a session without audio";
    } catch (const SessionPipelineError& e) {
        EXPECT_EQ(e.kind(), SessionPipelineError::Kind::sessionUnavailable);
    }
}

// ---------------------------------------------------------------- unavailable recorded audio

constexpr const char* kMissingAudio =
    "Recorded audio files are unavailable. Start a new recording or use dictation to recreate the transcript.";
constexpr const char* kAttributionUnavailable = "Recorded audio needed to resume speaker attribution is unavailable.";

TEST_F(RecordedAudio, AbandonmentRecordsTheFailureStopsSpeechWorkAndRemovesTheRecordings) {
    const UUID id = seedProcessingSession();
    touch(files->recordings(id) / "s1" / "mic.caf");
    const UUID runToken = UUID::random();
    speech->token = runToken;
    clock->advance(std::chrono::seconds(30));
    auto session = store->fetchSessionRecord(id);
    auto asset = store->fetchSessionAudioAssetRecord(id);

    run(store->speech().abandonUnavailableRecordedAudio(
        id, asset, [&] { store->speech().markSessionTranscriptionFailed(*session, kMissingAudio); }));

    auto storedSession = committedSession(id);
    EXPECT_EQ(storedSession->stateRaw, rawValue(SessionState::transcriptionFailed));
    EXPECT_EQ(storedSession->transcriptionErrorMessage, kMissingAudio);
    EXPECT_EQ(storedSession->updatedAt, clock->now());
    auto attribution = committedAttribution(id);
    EXPECT_EQ(attribution->workflowStateRaw, rawValue(SessionAttributionWorkflowState::failed));
    EXPECT_EQ(attribution->retryableErrorMessage, kAttributionUnavailable);
    EXPECT_FALSE(attribution->diarizationVersionID);
    EXPECT_FALSE(attribution->classifierModel);
    EXPECT_FALSE(fs::exists(files->recordings(id)));
    auto storedAsset = committedAsset(id);
    EXPECT_EQ(storedAsset->therapistTrackStatusRaw, rawValue(AudioAssetStatus::deleted));
    EXPECT_FALSE(storedAsset->recordingSegmentsData);
    EXPECT_FALSE(storedAsset->therapistTrackPath);
    EXPECT_EQ(*calls, (std::vector<std::string>{"clearSpeech:" + id.uuidString(),
                                                "cancelTranscription:" + id.uuidString() + ":checkpoint",
                                                "abortDiarization:" + id.uuidString(), "endRun:" + id.uuidString()}));
    EXPECT_FALSE(store->activeErrorAlert());
}

TEST_F(RecordedAudio, RecoveredTranscriptFinishesTheSessionAndKeepsTheFinalizedAttribution) {
    const UUID id = seedProcessingSession();
    SessionParticipantTranscriptRecord participant;
    participant.sessionID = id;
    store->context().insert(participant);
    GeneratedNotesMetadata metadata = GeneratedNotesMetadata::newSession();
    metadata.noteGenerationTranscriptText = "old transcript";
    store->fetchSessionRecord(id)->generatedNotesMetadata = SessionBlobCodec::encode(metadata);
    store->fetchSessionRecord(id)->transcriptionErrorMessage = "earlier failure";
    store->savePersistentChanges(true);

    auto session = store->fetchSessionRecord(id);
    auto attribution = store->fetchSessionAttributionRecord(id);
    const SpeechArea::RecoveredTranscript recovered{"Recovered words.", "version-2", "Notes need a retry."};
    run(store->speech().abandonUnavailableRecordedAudio(id, store->fetchSessionAudioAssetRecord(id), [&] {
        store->speech().finishSessionWithRecoveredTranscript(*session, recovered, *attribution);
    }));

    auto finished = committedSession(id);
    EXPECT_EQ(finished->stateRaw, rawValue(SessionState::noteFailed));
    EXPECT_EQ(finished->transcriptText, "Recovered words.");
    EXPECT_EQ(finished->transcriptVersionID, "version-2");
    EXPECT_FALSE(finished->transcriptionErrorMessage);
    EXPECT_EQ(finished->noteErrorMessage, "Notes need a retry.");
    auto storedMetadata = SessionBlobCodec::decode<GeneratedNotesMetadata>(finished->generatedNotesMetadata,
                                                                           SessionBlobCodec::BlobKind::generatedNotesMetadata, id);
    ASSERT_TRUE(storedMetadata.value());
    EXPECT_FALSE(storedMetadata.value()->noteGenerationTranscriptText);
    EXPECT_EQ(stored(&SessionParticipantTranscriptRecord::sessionID, id), 0u);
    // The failure writer leaves a finalized attribution alone.
    auto storedAttribution = committedAttribution(id);
    EXPECT_EQ(storedAttribution->workflowStateRaw, rawValue(SessionAttributionWorkflowState::finalized));
    EXPECT_FALSE(storedAttribution->retryableErrorMessage);
    EXPECT_FALSE(storedAttribution->diarizationVersionID);
}

TEST_F(RecordedAudio, FailureBeforeTheCommitLeavesEverythingAsItWasAndStopsNothing) {
    struct Case {
        const char* name;
        bool commitFails;
        bool outcomeThrows;
        std::string readCheck;
    };
    const Case cases[] = {
        {"commit fails", true, false, ""},
        {"outcome throws", false, true, ""},
        {"attribution read refused", false, false, "SessionAttributionRecord"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = seedProcessingSession();
        touch(files->recordings(id) / "mic.caf");
        calls->clear();
        failCommit = c.commitFails;
        failingReadCheck = c.readCheck;
        auto session = store->fetchSessionRecord(id);
        EXPECT_THROW(run(store->speech().abandonUnavailableRecordedAudio(id, store->fetchSessionAudioAssetRecord(id),
                                                                [&] {
                                                                    store->speech().markSessionTranscriptionFailed(
                                                                        *session, kMissingAudio);
                                                                    if (c.outcomeThrows)
                                                                        throw std::runtime_error("outcome failed");
                                                                })),
                     std::runtime_error);
        failCommit = false;
        failingReadCheck.clear();
        EXPECT_FALSE(store->context().hasChanges());
        EXPECT_EQ(committedSession(id)->stateRaw, rawValue(SessionState::processingTranscription));
        EXPECT_EQ(committedAsset(id)->therapistTrackStatusRaw, "finalized");
        EXPECT_EQ(committedAttribution(id)->workflowStateRaw, rawValue(SessionAttributionWorkflowState::diarizing));
        EXPECT_EQ(store->fetchSessionRecord(id)->stateRaw, rawValue(SessionState::processingTranscription));
        EXPECT_TRUE(fs::exists(files->recordings(id)));
        EXPECT_TRUE(calls->empty()) << calls->front();
    }
}

TEST_F(RecordedAudio, UnsavedChangeRefusesBeforeTheOutcomeRuns) {
    const UUID id = seedProcessingSession();
    store->fetchSessionRecord(id)->title = "unsaved";
    bool ran = false;
    EXPECT_THROW(run(store->speech().abandonUnavailableRecordedAudio(id, store->fetchSessionAudioAssetRecord(id),
                                                            [&] { ran = true; })),
                 StorePersistenceError);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(store->context().hasChanges());
}

TEST_F(RecordedAudio, FileCleanupProblemsAreShownOrSkippedButNeverThrown) {
    struct Case {
        const char* name;
        bool folderPresent;
        bool removalFails;
        bool assetChangedMeanwhile;
        bool expectDeleted;  // asset marked deleted
        bool expectAlert;
        bool expectFolderKept;
    };
    const Case cases[] = {
        {"folder already gone", false, false, false, true, false, false},
        {"removal fails", true, true, false, false, true, true},
        {"another writer changed the asset", true, false, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setActiveErrorAlert(std::nullopt);
        const UUID id = seedProcessingSession();
        if (c.folderPresent) touch(files->recordings(id) / "mic.caf");
        files->failRemovals = c.removalFails;
        speech->duringCancelTranscription = nullptr;
        if (c.assetChangedMeanwhile) {
            speech->duringCancelTranscription = [this, id] {
                changeCommitted<SessionAudioAssetRecord>(&SessionAudioAssetRecord::sessionID, id,
                                                         [](SessionAudioAssetRecord& a) {
                                                             a.therapistTrackPath = "re-recorded/mic.caf";
                                                         });
            };
        }
        auto session = store->fetchSessionRecord(id);
        EXPECT_NO_THROW(run(store->speech().abandonUnavailableRecordedAudio(
            id, store->fetchSessionAudioAssetRecord(id),
            [&] { store->speech().markSessionTranscriptionFailed(*session, kMissingAudio); })));
        files->failRemovals = false;

        auto asset = committedAsset(id);
        EXPECT_EQ(asset->therapistTrackStatusRaw,
                  c.expectDeleted ? rawValue(AudioAssetStatus::deleted) : std::string("pendingDeletion"));
        EXPECT_EQ(fs::exists(files->recordings(id)), c.expectFolderKept);
        EXPECT_EQ(committedSession(id)->stateRaw, rawValue(SessionState::transcriptionFailed));
        if (c.expectAlert) {
            ASSERT_TRUE(store->activeErrorAlert());
            EXPECT_EQ(store->activeErrorAlert()->title, kAttentionAlertTitle);
            EXPECT_EQ(store->activeErrorAlert()->message, "recordings could not be removed");
            EXPECT_EQ(store->transientErrorMessage(), "recordings could not be removed");
        } else {
            EXPECT_FALSE(store->activeErrorAlert());
        }
        EXPECT_FALSE(store->context().hasChanges());
    }
}

TEST_F(RecordedAudio, AbandonedAudioMakesThePreparationRefuse) {
    const UUID id = seedProcessingSession();
    auto binding = store->speech().bindAudioPreparation(token, id);
    files->failRemovals = true;  // the marks stay "pendingDeletion"
    // Keep the state and the token, so only the deletion marks refuse.
    run(store->speech().abandonUnavailableRecordedAudio(id, store->fetchSessionAudioAssetRecord(id), [] {}));
    ASSERT_EQ(committedAsset(id)->clientTrackStatusRaw, "pendingDeletion");
    EXPECT_THROW(store->speech().checkAudioPreparationCurrent(binding), CancellationError);
}

}  // namespace
}  // namespace velnor::test

namespace velnor::test {
namespace {

SessionAttributionRecord attributionInProgress(const UUID& sessionID, Date now) {
    SessionAttributionRecord a;
    a.sessionID = sessionID;
    a.workflowStateRaw = rawValue(SessionAttributionWorkflowState::diarizing);
    a.selectedModeRaw = "remote";
    a.workingTranscriptionData = Data{1};
    a.diarizationVersionID = "diarization-1";
    a.diarizationData = Data{2};
    a.classifierModel = "classifier";
    a.classifierPromptVersion = "prompt-3";
    a.classifierRequestFingerprint = "fingerprint";
    a.roleAssignmentData = Data{3};
    a.retryableErrorMessage = "earlier";
    a.createdAt = a.updatedAt = now;
    return a;
}

void expectWorkDropped(const SessionAttributionRecord& a) {
    EXPECT_FALSE(a.workingTranscriptionData);
    EXPECT_FALSE(a.diarizationVersionID);
    EXPECT_FALSE(a.diarizationData);
    EXPECT_FALSE(a.classifierModel);
    EXPECT_FALSE(a.classifierPromptVersion);
    EXPECT_FALSE(a.classifierRequestFingerprint);
    EXPECT_FALSE(a.roleAssignmentData);
    EXPECT_EQ(a.selectedModeRaw, "remote");  // the choice made stays
}

using AttributionEndings = LibraryFixture;

TEST_F(AttributionEndings, FailedAndFinalizedBothDropTheWorkInProgress) {
    const UUID id = UUID::random();
    store->context().insert(attributionInProgress(id, clock->now()));
    clock->advance(std::chrono::seconds(5));
    store->speech().markAttributionFailed(id, "audio gone");
    auto failed = store->fetchSessionAttributionRecord(id);
    EXPECT_EQ(failed->workflowStateRaw, rawValue(SessionAttributionWorkflowState::failed));
    EXPECT_EQ(failed->retryableErrorMessage, "audio gone");
    EXPECT_EQ(failed->updatedAt, clock->now());
    expectWorkDropped(*failed);
    store->discardFailedChanges();

    SessionRecord session;
    session.id = id;
    session.stateRaw = "transcription_failed";
    session.createdAt = session.updatedAt = clock->now();
    auto finalized = attributionInProgress(id, clock->now());
    store->speech().finishSessionWithRecoveredTranscript(session, {"words", "v2", "retry notes"}, finalized);
    EXPECT_EQ(finalized.workflowStateRaw, rawValue(SessionAttributionWorkflowState::finalized));
    EXPECT_FALSE(finalized.retryableErrorMessage);
    expectWorkDropped(finalized);
    store->discardFailedChanges();
}

}  // namespace
}  // namespace velnor::test
