// The transcription of saved dictations and their retry, with local
// transcription as a double.

#include "platform/crypto/sha256.h"
#include "store/pending_area_states.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

using SavedDictation = DictationFixture;

TEST_F(SavedDictation, ATranscriptIsCommittedToTheSessionAndTheDictationPurged) {
    const UUID sessionID = seedSession("processing_transcription");
    {
        platform::persistence::ModelContext c(container);
        auto found = c.fetch(platform::persistence::FetchDescriptor<SessionRecord>{});
        found.front()->transcriptText = "Therapist: Hello.";
        c.save();
    }
    auto d = seedDictation(sessionID, {.state = "transcribing", .endedAt = clock->now()});
    store->dictation().activeSessionDictationID = d.id;
    transcription->text = "  Client reported sleeping better.\n";

    run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));

    auto session = storedSession(sessionID);
    EXPECT_EQ(session->transcriptText, "Therapist: Hello.\n\nDictated by therapist\nClient reported sleeping better.");
    EXPECT_EQ(session->stateRaw, "processing_note");
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(d));
    EXPECT_EQ(noteLaunches, std::vector<UUID>{sessionID});
    EXPECT_EQ(last(sessionEvents->events, "transcription_completed")->at("word_count_bucket"), "1_99");
    EXPECT_TRUE(store->dictation().processingDictations.empty());
    EXPECT_FALSE(store->dictation().activeSessionDictationID.has_value());
    // A first transcription after the stop only finalises, under a recovery attempt.
    EXPECT_EQ(transcription->calls, (std::vector<std::string>{"finalize", "cancel:keep"}));
    ASSERT_TRUE(transcription->lastAttempt);
    EXPECT_EQ(transcription->lastAttempt->trigger, DictationTranscriptionAttempt::Trigger::recovery);
    ASSERT_TRUE(transcription->lastSegment);
    EXPECT_EQ(transcription->lastSegment->therapistTrackPath, dictationFolder(d) + "/microphone.caf");
    EXPECT_EQ(transcription->lastSegment->systemAudioCaptureExpected, false);
}

TEST_F(SavedDictation, AnEmptyTranscriptLeavesTheDictationWithoutWords) {
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing", .previousSessionState = "complete"});
    transcription->text = " \n\t ";
    run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "noWordsRecognised");
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "complete");
    EXPECT_TRUE(folderExists(d));
    EXPECT_TRUE(noteLaunches.empty());
    EXPECT_EQ(count(sessionEvents->events, "transcription_failed"), 0);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

TEST_F(SavedDictation, IncompleteAudioNeverReachesTheTranscriber) {
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing", .integrity = "Velnor could not save complete audio."});
    store->setSelectedSessionID(sessionID);
    run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");
    EXPECT_EQ(storedDictation(sessionID)->failureMessage, "Velnor could not save complete audio.");
    EXPECT_EQ(std::count(transcription->calls.begin(), transcription->calls.end(), "finalize"), 0);
    EXPECT_EQ(store->transientErrorMessage(), "Velnor could not save complete audio.");
}

TEST_F(SavedDictation, AnErrorLeavesTheDictationFailedAndAlertsOnlyForTheSelectedSession) {
    for (bool selected : {true, false}) {
        SCOPED_TRACE(selected);
        const UUID sessionID = seedSession("processing_transcription");
        auto d = seedDictation(sessionID, {.state = "transcribing"});
        store->setSelectedSessionID(selected ? std::optional<UUID>(sessionID) : std::nullopt);
        store->setTransientErrorMessage(std::nullopt);
        transcription->error = std::make_exception_ptr(Error("The transcription worker stopped."));
        run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
        EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");
        EXPECT_EQ(storedDictation(sessionID)->failureMessage, "The transcription worker stopped.");
        EXPECT_TRUE(folderExists(d));
        EXPECT_EQ(store->transientErrorMessage().has_value(), selected);
        EXPECT_TRUE(store->dictation().processingDictations.empty());
    }
}

TEST_F(SavedDictation, WithoutLocalTranscriptionTheDictationStaysSavedAndFailed) {
    customize = [base = customize](SessionStoreDependencies& d) {
        base(d);
        d.dictationTranscription.reset();
    };
    store = makeStore(container);
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");
    EXPECT_TRUE(folderExists(d));
}

TEST_F(SavedDictation, OneRunPerSessionAndNoneWhileQuitting) {
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    transcription->holdFinalize = hold();
    auto first = area().transcribeSavedDictation(sessionID, d.id, std::nullopt);
    runUntil([&] { return !transcription->calls.empty(); }, "the first run to finalise");
    run(area().transcribeSavedDictation(sessionID, UUID::random(), std::nullopt));
    EXPECT_EQ(transcription->calls, std::vector<std::string>{"finalize"});
    release(transcription->holdFinalize);
    platform::async::test::waitFor(first);
    EXPECT_EQ(storedDictation(sessionID), nullptr);

    const UUID other = seedSession("processing_transcription");
    auto o = seedDictation(other, {.state = "transcribing"});
    store->recording().gate().isApplicationTerminationRequested = true;
    run(area().transcribeSavedDictation(other, o.id, std::nullopt));
    EXPECT_EQ(storedDictation(other)->stateRaw, "transcribing");
    EXPECT_TRUE(store->dictation().processingDictations.empty());
}

TEST_F(SavedDictation, ARunWhoseMarkWasTakenAwayWritesNothing) {
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    transcription->onFinalize = [&] { store->dictation().processingDictations.erase(sessionID); };
    run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "transcribing");
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "processing_transcription");
}

TEST_F(SavedDictation, WithoutTheHookTheSessionsNoteGenerationIsStartedAndItsFailureShown) {
    customize = [base = customize](SessionStoreDependencies& d) {
        base(d);
        d.dictationNoteGeneration = nullptr;
    };
    store = makeStore(container);
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
    // Note generation is not built into this store: its launch says so, and
    // the committed transcript and the purge stand.
    ASSERT_TRUE(store->activeErrorAlert().has_value());
    EXPECT_EQ(store->activeErrorAlert()->title, "Note Generation Failed");
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "processing_note");
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(d));
}

// The diagnostic attempt follows one transcription across its events; only
// digests of identifiers reach analytics.
TEST_F(SavedDictation, AttemptsAreAnnouncedRegisteredAndClosed) {
    auto isDigest = [](const std::string& s) {
        return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    const UUID sessionID = seedSession("transcription_failed");
    seedDictation(sessionID, {.state = "failed"});
    run(area().retrySavedDictationTranscription(sessionID));

    const auto* requested = last(telemetry->events, "transcription_retry_requested");
    const auto* started = last(telemetry->events, "transcription_started");
    ASSERT_NE(requested, nullptr);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(requested->at("session_correlation_id"), platform::crypto::sha256Hex(sessionID.uuidString()));
    EXPECT_TRUE(isDigest(requested->at("transcription_attempt_id")));
    EXPECT_EQ(requested->at("transcription_trigger"), "manual_retry");
    EXPECT_EQ(requested->at("session_mode"), "remote");
    EXPECT_EQ(started->at("transcription_attempt_id"), requested->at("transcription_attempt_id"));
    EXPECT_EQ(transcription->lastAttempt->id, requested->at("transcription_attempt_id"));
    EXPECT_EQ(last(sessionEvents->events, "transcription_completed")->at("transcription_attempt_id"),
              requested->at("transcription_attempt_id"));
    EXPECT_TRUE(store->dictation().transcriptionDiagnosticLedger.empty());

    // A first transcription after a stop opens a recovery attempt; an empty
    // transcript closes it.
    const UUID other = seedSession("processing_transcription");
    auto d = seedDictation(other, {.state = "transcribing"});
    transcription->text = " ";
    run(area().transcribeSavedDictation(other, d.id, std::nullopt));
    EXPECT_EQ(last(telemetry->events, "transcription_started")->at("transcription_trigger"), "recovery");
    EXPECT_EQ(count(telemetry->events, "transcription_started"), 2);
    EXPECT_TRUE(store->dictation().transcriptionDiagnosticLedger.empty());
}

// ------------------------------------------------------------ retry

TEST_F(SavedDictation, RetryStartsWithinTheWindowAndRefusesAtItsEnd) {
    const UUID sessionID = seedSession("transcription_failed");
    auto d = seedDictation(sessionID, {.state = "failed", .retryUntil = clock->now()});
    run(area().retrySavedDictationTranscription(sessionID));
    EXPECT_EQ(store->transientErrorMessage(), "The saved dictation has expired.");
    EXPECT_EQ(last(telemetry->events, "transcription_retry_not_started")->at("retry_not_started_reason"),
              "preparation_failed");
    // The refusal's reload ran the recovery pass, which expired it.
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(d));
    EXPECT_TRUE(transcription->calls.empty() || transcription->calls == std::vector<std::string>{"cancel:keep"});

    const UUID early = seedSession("transcription_failed");
    auto e = seedDictation(early, {.state = "failed", .retryUntil = clock->now().addingTimeInterval(1)});
    transcription->calls.clear();
    transcription->text = "Later summary.";
    run(area().retrySavedDictationTranscription(early));
    EXPECT_EQ(transcription->calls, (std::vector<std::string>{"scheduler", "finalize", "cancel:keep"}));
    EXPECT_EQ(transcription->lastAttempt->trigger, DictationTranscriptionAttempt::Trigger::manualRetry);
    EXPECT_EQ(storedDictation(early), nullptr);
    EXPECT_FALSE(folderExists(e));
    EXPECT_EQ(storedSession(early)->stateRaw, "processing_note");
    EXPECT_EQ(count(telemetry->events, "transcription_retry_requested"), 2);
}

// The window runs seven days from the first failure on the store's clock; a
// failed retry inside it does not extend it.
TEST_F(SavedDictation, SavedAudioIsKeptSevenDaysFromItsFailureThenExpires) {
    constexpr auto kWeek = std::chrono::seconds(604800);
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing"});
    transcription->error = std::make_exception_ptr(Error("The transcription worker stopped."));
    run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
    const Date failedAt = clock->now();
    ASSERT_EQ(storedDictation(sessionID)->retryUntil, failedAt.addingTimeInterval(604800));

    // A second before the end: a reload keeps it, a retry runs and fails again.
    clock->advance(kWeek - std::chrono::seconds(1));
    run(store->library().reloadLibrary());
    EXPECT_EQ(store->savedDictationSessionIDs(), SessionIDSet{sessionID});
    transcription->calls.clear();
    run(area().retrySavedDictationTranscription(sessionID));
    EXPECT_EQ(std::count(transcription->calls.begin(), transcription->calls.end(), "finalize"), 1);
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");
    EXPECT_EQ(storedDictation(sessionID)->retryUntil, failedAt.addingTimeInterval(604800));
    EXPECT_TRUE(folderExists(d));

    // At the end of the window the retry is refused and the saved audio goes.
    clock->advance(std::chrono::seconds(1));
    transcription->calls.clear();
    store->setTransientErrorMessage(std::nullopt);
    run(area().retrySavedDictationTranscription(sessionID));
    EXPECT_EQ(std::count(transcription->calls.begin(), transcription->calls.end(), "finalize"), 0);
    EXPECT_EQ(last(telemetry->events, "transcription_retry_not_started")->at("retry_not_started_reason"),
              "preparation_failed");
    EXPECT_EQ(store->transientErrorMessage(), "The saved dictation has expired.");
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(d));
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "transcription_failed");
    EXPECT_EQ(storedSession(sessionID)->transcriptionErrorMessage,
              "The saved dictation audio expired after 7 days and was deleted. Dictate a new summary.");
    EXPECT_TRUE(store->savedDictationSessionIDs().empty());
}

TEST_F(SavedDictation, RetryPutsDictationAndSessionBackIntoTranscribing) {
    const UUID sessionID = seedSession("transcription_failed");
    seedDictation(sessionID, {.state = "failed"});  // no deadline: retried whatever its age
    transcription->holdFinalize = hold();
    auto retry = area().retrySavedDictationTranscription(sessionID);
    runUntil([&] { return !transcription->calls.empty() && transcription->calls.back() == "finalize"; }, "finalize");
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "transcribing");
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "processing_transcription");
    EXPECT_FALSE(storedSession(sessionID)->transcriptionErrorMessage.has_value());

    // A second request meanwhile is refused as already running.
    run(area().retrySavedDictationTranscription(sessionID));
    EXPECT_EQ(last(telemetry->events, "transcription_retry_not_started")->at("retry_not_started_reason"),
              "already_running");
    release(transcription->holdFinalize);
    platform::async::test::waitFor(retry);
}

TEST_F(SavedDictation, RetryRefusals) {
    struct Case {
        std::string name;
        std::string state;
        std::optional<std::string> integrity;
        std::function<void(SavedDictation&, const UUID&)> arrange;
        std::string reason;
        std::optional<std::string> alert;
        std::string stateAfter;
    };
    const Case cases[] = {
        {"capture", "failed", {},
         [](SavedDictation& f, const UUID&) {
             f.store->setTranscriptDictation({UUID::random(), ContextDictationStatus::listening, 0});
         },
         "capture_active", {}, "failed"},
        {"quitting", "failed", {},
         [](SavedDictation& f, const UUID&) { f.store->recording().gate().isApplicationTerminationRequested = true; },
         "application_terminating", {}, "failed"},
        {"no record", "", {}, nullptr, "session_unavailable", {}, ""},
        {"without words", "noWordsRecognised", {}, nullptr, "preparation_failed", "The saved dictation has expired.",
         "noWordsRecognised"},
        // The refusal's reload purges a discarded dictation.
        {"discarded", "discardPending", {}, nullptr, "preparation_failed", "The saved dictation has expired.", ""},
        {"incomplete", "failed", "Audio lost.", nullptr, "preparation_failed", "Audio lost.", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID sessionID = seedSession("transcription_failed");
        if (!c.state.empty()) seedDictation(sessionID, {.state = c.state, .integrity = c.integrity});
        if (c.arrange) c.arrange(*this, sessionID);
        store->setTransientErrorMessage(std::nullopt);
        telemetry->events.clear();
        run(area().retrySavedDictationTranscription(sessionID));
        ASSERT_NE(last(telemetry->events, "transcription_retry_not_started"), nullptr);
        const auto& p = *last(telemetry->events, "transcription_retry_not_started");
        EXPECT_EQ(p.at("retry_not_started_reason"), c.reason);
        EXPECT_EQ(p.at("transcription_trigger"), "manual_retry");
        EXPECT_TRUE(p.contains("session_mode"));
        EXPECT_EQ(store->transientErrorMessage(), c.alert);
        auto stored = storedDictation(sessionID);
        EXPECT_EQ(stored ? stored->stateRaw : std::string(), c.stateAfter);
        EXPECT_EQ(std::count(transcription->calls.begin(), transcription->calls.end(), "finalize"), 0);
        store->setTranscriptDictation({});
        store->recording().gate().isApplicationTerminationRequested = false;
    }
}

TEST_F(SavedDictation, RetryOfACommittedDictationPurgesIt) {
    const UUID sessionID = seedSession("processing_note");
    auto d = seedDictation(sessionID, {.state = "committed"});
    run(area().retrySavedDictationTranscription(sessionID));
    EXPECT_EQ(last(telemetry->events, "transcription_retry_not_started")->at("retry_not_started_reason"),
              "already_applied");
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(d));
    EXPECT_FALSE(store->transientErrorMessage().has_value());
}

TEST_F(SavedDictation, RetryWithoutASessionRecordStillTranscribesTheDictation) {
    const UUID sessionID = UUID::random();
    seedDictation(sessionID, {.state = "failed"});
    transcription->holdFinalize = hold();
    auto retry = area().retrySavedDictationTranscription(sessionID);
    runUntil([&] { return !transcription->calls.empty() && transcription->calls.back() == "finalize"; }, "finalize");
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "transcribing");
    release(transcription->holdFinalize);
    platform::async::test::waitFor(retry);
}

}  // namespace
}  // namespace velnor::test
