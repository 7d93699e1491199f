// The dictation record's state machine and the recovery pass, on virtual
// time over a real store file and a real dictation folder.

#include "store/analytics_labels.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

using Lifecycle = DictationFixture;

constexpr double kWeek = 604800;
const char* kRetention = "Your captured dictation is saved locally for up to 7 days. Retry transcription or discard it.";
const char* kIncomplete =
    "The saved audio is incomplete and cannot be transcribed reliably. It is kept locally for up to 7 days and can be "
    "discarded.";

TEST_F(Lifecycle, FailureMovesOpenStatesToFailedAndLeavesFinishedOnesAlone) {
    struct Case {
        std::string from;
        bool changes;
    };
    const Case cases[] = {{"capturing", true},     {"transcribing", true}, {"failed", false},
                          {"somethingNew", false}, {"committed", false},   {"discardPending", false},
                          {"expired", false},      {"noWordsRecognised", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const UUID sessionID = seedSession("processing_transcription");
        auto d = seedDictation(sessionID, {.state = c.from});
        sessionEvents->events.clear();
        store->dictations().recordDictationFailure(sessionID, d.id, "Boom.", std::nullopt);
        auto stored = storedDictation(sessionID);
        const bool opensToFailed = c.from == "capturing" || c.from == "transcribing" || c.from == "failed" ||
                                   c.from == "somethingNew";
        EXPECT_EQ(stored->stateRaw, opensToFailed ? "failed" : c.from);
        EXPECT_EQ(count(sessionEvents->events, "transcription_failed"), c.changes ? 1 : 0);
        if (opensToFailed) {
            EXPECT_EQ(stored->failureMessage, "Boom.");
            EXPECT_EQ(stored->endedAt, clock->now());
            EXPECT_EQ(stored->retryUntil, clock->now().addingTimeInterval(kWeek));
            EXPECT_EQ(storedSession(sessionID)->stateRaw, "transcription_failed");
            EXPECT_EQ(storedSession(sessionID)->transcriptionErrorMessage, std::string("Boom. ") + kRetention);
        } else {
            EXPECT_EQ(storedSession(sessionID)->stateRaw, "processing_transcription");
        }
    }
}

TEST_F(Lifecycle, FailureKeepsEarlierDatesAndIntegrityMessageAndReportsOnce) {
    const UUID sessionID = seedSession("processing_transcription");
    const Date ended = clock->now().addingTimeInterval(-30);
    auto d = seedDictation(sessionID, {.state = "transcribing", .endedAt = ended, .integrity = "Incomplete."});
    area().recordDictationFailure(sessionID, d.id, "First.", std::nullopt);
    clock->advance(std::chrono::seconds(100));
    area().recordDictationFailure(sessionID, d.id, "Second.", std::nullopt);

    auto stored = storedDictation(sessionID);
    EXPECT_EQ(stored->endedAt, ended);
    EXPECT_EQ(stored->retryUntil, clock->now().addingTimeInterval(kWeek - 100));
    EXPECT_EQ(stored->failureMessage, "Second.");
    EXPECT_EQ(stored->audioIntegrityFailureMessage, "Incomplete.");
    EXPECT_EQ(storedSession(sessionID)->transcriptionErrorMessage, std::string("Second. ") + kIncomplete);
    ASSERT_EQ(count(sessionEvents->events, "transcription_failed"), 1);
    EXPECT_EQ(last(sessionEvents->events, "transcription_failed")->at("failure_stage"), "unknown");
    EXPECT_EQ(last(sessionEvents->events, "transcription_failed")->at("session_mode"), "dictated");
}

TEST_F(Lifecycle, AReportedFailureCarriesTheClassifiedCategoryAndAudioReason) {
    struct Case {
        std::string message;
        bool integrity;
        std::string category;
        std::optional<std::string> audioReason;
    };
    const Case cases[] = {
        {"Velnor could not continue saving dictation audio.", false, "audio_unavailable", "unknown"},
        {"Velnor could not save readable audio: the writer backlog overflowed.", true, "audio_unavailable",
         "write_failure"},
        {"The microphone changed during dictation.", false, "other", std::nullopt},
        {"The NETWORK is offline.", false, "network", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const UUID sessionID = seedSession("processing_transcription");
        auto d = seedDictation(sessionID, {.state = "transcribing"});
        sessionEvents->events.clear();
        area().recordDictationFailure(sessionID, d.id, c.message,
                                      c.integrity ? std::optional<std::string>("Incomplete.") : std::nullopt);
        ASSERT_EQ(count(sessionEvents->events, "transcription_failed"), 1);
        const auto& p = *last(sessionEvents->events, "transcription_failed");
        EXPECT_EQ(p.at("failure_stage"), c.integrity ? "capture_integrity" : "unknown");
        EXPECT_EQ(p.at("error_category"), c.category);
        EXPECT_EQ(p.count("audio_failure_reason") ? std::optional<std::string>(p.at("audio_failure_reason"))
                                                  : std::nullopt,
                  c.audioReason);
    }
}

TEST(FailureClassification, FirstMatchingRuleIgnoringCase) {
    const std::pair<std::string, std::string> generation[] = {
        {"The request is TOO LARGE.", "input_too_large"},
        {"Not enough context in the transcript.", "insufficient_context"},
        {"Fair use limit reached.", "fair_use"},
        {"No Internet connection.", "network"},
        {"The recorded audio could not be read.", "audio_unavailable"},
        {"", "other"},
    };
    for (const auto& [message, code] : generation) EXPECT_EQ(classifyGenerationFailureReason(message), code) << message;
    const std::pair<std::string, std::optional<std::string>> recording[] = {
        {"Velnor could not detect usable speech.", "no_usable_speech"},
        {"The audio file is missing.", "missing_file"},
        {"Zero frames and a write failure.", "zero_frames"},
        {"The audio converter is unavailable.", "invalid_samples"},
        {"A system audio stream stopped.", "system_audio_stream_failure"},
        {"A dropped audio buffer.", "write_failure"},
        {"Recording is interrupted.", "device_interruption"},
        {"Something else.", std::nullopt},
    };
    for (const auto& [message, code] : recording) EXPECT_EQ(classifyRecordingFailureReason(message), code) << message;
    for (auto [seconds, bucket] : {std::pair{-5, "lt_1m"}, std::pair{59, "lt_1m"}, std::pair{60, "1_5m"},
                                   std::pair{5399, "60_90m"}, std::pair{5400, "90m_plus"}})
        EXPECT_EQ(analyticsDurationBucket(seconds), bucket);
}

TEST_F(Lifecycle, FailureOfAnotherDictationOrAFailedSaveChangesNothing) {
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    area().recordDictationFailure(sessionID, UUID::random(), "Boom.", std::nullopt);
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "transcribing");

    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("disk gone"); };
    EXPECT_THROW(area().recordDictationFailure(sessionID, d.id, "Boom.", "Lost."), std::runtime_error);
    commitHook = nullptr;
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "transcribing");
    EXPECT_EQ(count(sessionEvents->events, "transcription_failed"), 0);
}

TEST_F(Lifecycle, EmptyTranscriptRestoresTheSessionOnlyFromProcessing) {
    for (const std::string sessionState : {"processing_transcription", "complete"}) {
        SCOPED_TRACE(sessionState);
        const UUID sessionID = seedSession(sessionState);
        auto d = seedDictation(sessionID, {.state = "transcribing", .previousSessionState = "draft"});
        store->commitChange([&] { area().markDictationNoWordsRecognised(sessionID, d.id); });
        EXPECT_EQ(storedDictation(sessionID)->stateRaw, "noWordsRecognised");
        EXPECT_EQ(storedDictation(sessionID)->retryUntil, clock->now().addingTimeInterval(kWeek));
        EXPECT_EQ(storedSession(sessionID)->stateRaw, sessionState == "complete" ? "complete" : "draft");
        EXPECT_THROW(area().markDictationNoWordsRecognised(sessionID, d.id), platform::async::CancellationError);
    }
}

TEST_F(Lifecycle, RetryDeadlineCountsFromTheEndOrElseTheStart) {
    SessionDictationRecord r;
    r.startedAt = Date(1000);
    DictationArea::ensureDictationRetryDeadline(r);
    EXPECT_EQ(r.retryUntil, Date(1000 + kWeek));
    r.endedAt = Date(2000);
    DictationArea::ensureDictationRetryDeadline(r);
    EXPECT_EQ(r.retryUntil, Date(2000 + kWeek));
}

TEST_F(Lifecycle, PurgeRemovesFolderAndRecordOfThatDictationOnly) {
    const UUID sessionID = seedSession();
    auto d = seedDictation(sessionID, {.state = "committed"});
    store->dictation().processingDictations[sessionID] = d.id;
    run(area().purgeSessionDictation(sessionID, d.id));
    EXPECT_FALSE(folderExists(d));
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(store->dictation().processingDictations.contains(sessionID));
    EXPECT_EQ(transcription->calls, std::vector<std::string>{"cancel:keep"});

    // A folder already gone is no error.
    auto gone = seedDictation(sessionID, {.state = "expired", .audio = false});
    run(area().purgeSessionDictation(sessionID, gone.id));
    EXPECT_EQ(storedDictation(sessionID), nullptr);

    // Another dictation's record stays; the named folder goes.
    auto kept = seedDictation(sessionID, {.state = "failed"});
    SessionDictationRecord other = kept;
    other.id = UUID::random();
    std::filesystem::create_directories(dictationFolder(other));
    run(area().purgeSessionDictation(sessionID, other.id));
    EXPECT_FALSE(folderExists(other));
    EXPECT_TRUE(folderExists(kept));
    ASSERT_NE(storedDictation(sessionID), nullptr);
    EXPECT_EQ(storedDictation(sessionID)->id, kept.id);
}

// ------------------------------------------------------------ recovery pass

TEST_F(Lifecycle, RecoveryFailsInterruptedRunsOnce) {
    const UUID capturing = seedSession("complete");
    auto c = seedDictation(capturing, {.state = "capturing"});
    const UUID transcribing = seedSession("processing_transcription");
    const Date stoppedAt = clock->now().addingTimeInterval(-10);
    auto t = seedDictation(transcribing, {.state = "transcribing", .endedAt = stoppedAt, .integrity = "Lost."});

    run(area().recoverInterruptedDictations());

    auto sc = storedDictation(capturing);
    EXPECT_EQ(sc->stateRaw, "failed");
    EXPECT_EQ(sc->failureMessage, "Dictation was interrupted before its transcript was saved.");
    EXPECT_EQ(sc->endedAt, clock->now());
    EXPECT_EQ(sc->retryUntil, clock->now().addingTimeInterval(kWeek));
    EXPECT_EQ(storedSession(capturing)->stateRaw, "transcription_failed");
    auto st = storedDictation(transcribing);
    EXPECT_EQ(st->endedAt, stoppedAt);
    EXPECT_EQ(storedSession(transcribing)->transcriptionErrorMessage,
              std::string("Dictation was interrupted before its transcript was saved. ") + kIncomplete);
    EXPECT_EQ(count(sessionEvents->events, "transcription_failed"), 2);
    EXPECT_EQ(store->savedDictationSessionIDs(), (SessionIDSet{capturing, transcribing}));
    EXPECT_EQ(store->incompleteDictationSessionIDs(), (SessionIDSet{transcribing}));
    EXPECT_TRUE(folderExists(c));
    EXPECT_TRUE(folderExists(t));

    run(area().recoverInterruptedDictations());
    EXPECT_EQ(count(sessionEvents->events, "transcription_failed"), 2);
}

TEST_F(Lifecycle, RecoveryExpiresSavedAudioAtTheEndOfItsWindow) {
    const UUID atDeadline = seedSession("transcription_failed");
    auto a = seedDictation(atDeadline, {.state = "failed", .retryUntil = clock->now()});
    const UUID wordless = seedSession("complete");
    auto w = seedDictation(wordless, {.state = "noWordsRecognised", .retryUntil = clock->now().addingTimeInterval(-1)});
    const UUID open = seedSession("transcription_failed");
    auto o = seedDictation(open, {.state = "failed", .retryUntil = clock->now().addingTimeInterval(1)});

    run(area().recoverInterruptedDictations());

    EXPECT_EQ(storedDictation(atDeadline), nullptr);
    EXPECT_FALSE(folderExists(a));
    EXPECT_EQ(storedSession(atDeadline)->transcriptionErrorMessage,
              "The saved dictation audio expired after 7 days and was deleted. Dictate a new summary.");
    EXPECT_EQ(storedDictation(wordless), nullptr);
    EXPECT_FALSE(folderExists(w));
    EXPECT_EQ(storedSession(wordless)->stateRaw, "complete");
    EXPECT_EQ(storedDictation(open)->stateRaw, "failed");
    EXPECT_TRUE(folderExists(o));
    EXPECT_EQ(store->savedDictationSessionIDs(), SessionIDSet{open});

    // A second later the open one's window has ended too.
    clock->advance(std::chrono::seconds(1));
    run(area().recoverInterruptedDictations());
    EXPECT_EQ(storedDictation(open), nullptr);
    EXPECT_TRUE(store->savedDictationSessionIDs().empty());
}

TEST_F(Lifecycle, RecoveryGivesAFailedRecordWithoutDeadlineOneAndExpiresItWhenPast) {
    const UUID recent = seedSession("transcription_failed");
    seedDictation(recent, {.state = "failed", .endedAt = clock->now().addingTimeInterval(-100)});
    const UUID old = seedSession("transcription_failed");
    auto o = seedDictation(old, {.state = "somethingNew", .endedAt = clock->now().addingTimeInterval(-kWeek - 1)});
    const UUID keptWordless = seedSession("complete");
    seedDictation(keptWordless, {.state = "noWordsRecognised"});

    run(area().recoverInterruptedDictations());

    EXPECT_EQ(storedDictation(recent)->retryUntil, clock->now().addingTimeInterval(kWeek - 100));
    EXPECT_EQ(storedDictation(old), nullptr);
    EXPECT_FALSE(folderExists(o));
    EXPECT_EQ(storedDictation(keptWordless)->stateRaw, "noWordsRecognised");
    EXPECT_FALSE(storedDictation(keptWordless)->retryUntil.has_value());
    EXPECT_EQ(store->savedDictationSessionIDs(), SessionIDSet{recent});
}

TEST_F(Lifecycle, RecoveryPurgesOrphanedAndFinishedRecordsAndSkipsLiveOnes) {
    const UUID deleted = UUID::random();
    auto orphan = seedDictation(deleted, {.state = "capturing"});
    const UUID committed = seedSession("processing_note");
    auto done = seedDictation(committed, {.state = "committed"});
    const UUID discarded = seedSession("complete");
    seedDictation(discarded, {.state = "discardPending"});
    const UUID capturing = seedSession("complete");
    auto live = seedDictation(capturing, {.state = "capturing"});
    const UUID processing = seedSession("processing_transcription");
    auto running = seedDictation(processing, {.state = "transcribing"});
    store->dictation().activeSessionDictationID = live.id;
    store->dictation().processingDictations[processing] = running.id;

    run(area().recoverInterruptedDictations());

    EXPECT_EQ(storedDictation(deleted), nullptr);
    EXPECT_FALSE(folderExists(orphan));
    EXPECT_EQ(storedDictation(committed), nullptr);
    EXPECT_FALSE(folderExists(done));
    EXPECT_EQ(storedDictation(discarded), nullptr);
    EXPECT_EQ(storedDictation(capturing)->stateRaw, "capturing");
    EXPECT_EQ(storedDictation(processing)->stateRaw, "transcribing");
    EXPECT_TRUE(store->savedDictationSessionIDs().empty());
    EXPECT_TRUE(store->incompleteDictationSessionIDs().empty());
}

TEST_F(Lifecycle, RecoveryErrorEndsThePassAndKeepsThePublishedSets) {
    const UUID sessionID = seedSession("transcription_failed");
    seedDictation(sessionID, {.state = "failed", .retryUntil = clock->now().addingTimeInterval(10)});
    run(area().recoverInterruptedDictations());
    ASSERT_EQ(store->savedDictationSessionIDs(), SessionIDSet{sessionID});

    const UUID other = seedSession("complete");
    seedDictation(other, {.state = "capturing"});
    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("disk gone"); };
    EXPECT_THROW(run(area().recoverInterruptedDictations()), std::runtime_error);
    commitHook = nullptr;
    EXPECT_EQ(store->savedDictationSessionIDs(), SessionIDSet{sessionID});
    EXPECT_EQ(storedDictation(other)->stateRaw, "capturing");
}

TEST_F(Lifecycle, TheLibraryReloadRunsTheRecoveryOnlyWithoutCaptureWork) {
    const UUID sessionID = seedSession("complete");
    seedDictation(sessionID, {.state = "capturing"});
    store->setTranscriptDictation({UUID::random(), ContextDictationStatus::transcribing, 0});
    run(store->library().reloadLibrary());
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "capturing");

    store->setTranscriptDictation({});
    run(store->library().reloadLibrary());
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");
    EXPECT_EQ(store->savedDictationSessionIDs(), SessionIDSet{sessionID});
}

}  // namespace
}  // namespace velnor::test
