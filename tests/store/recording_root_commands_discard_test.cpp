// The confirmed discard of a session's saved dictation from the root window
// and the session detail, and the data pack export's error texts.

#include "store/recording/confirmed_actions.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

class DiscardSavedDictation : public DictationFixture {
protected:
    void discard(const UUID& sessionID, std::optional<UUID> expected = std::nullopt) {
        run(discardSavedDictation(*store, sessionID, expected));
    }
    static DictationSeed seeded(std::string state, std::string previousSessionState = "complete") {
        DictationSeed seed;
        seed.state = std::move(state);
        seed.previousSessionState = std::move(previousSessionState);
        return seed;
    }
    void seedSessionState(const UUID& sessionID, const std::string& state, std::optional<std::string> error) {
        store->commitChange([&] {
            auto session = store->fetchSessionRecord(sessionID);
            session->stateRaw = state;
            session->transcriptionErrorMessage = std::move(error);
        });
    }
};

TEST_F(DiscardSavedDictation, AFailedDictationGivesTheSessionItsEarlierStateBack) {
    const UUID sessionID = seedSession("complete");
    const auto dictation = seedDictation(sessionID, seeded("failed", "complete"));
    seedSessionState(sessionID, "transcription_failed", "Dictation failed");
    clock->advance(std::chrono::seconds(5));
    discard(sessionID);

    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(dictation));
    const auto session = storedSession(sessionID);
    EXPECT_EQ(session->stateRaw, "complete");
    EXPECT_FALSE(session->transcriptionErrorMessage.has_value());
    EXPECT_EQ(session->updatedAt, clock->now());
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

TEST_F(DiscardSavedDictation, NoWordsRecognisedLeavesTheSessionStateAlone) {
    const UUID sessionID = seedSession("complete");
    const auto dictation = seedDictation(sessionID, seeded("noWordsRecognised", "draft"));
    const Date updatedAt = storedSession(sessionID)->updatedAt;
    clock->advance(std::chrono::seconds(5));
    discard(sessionID, dictation.id);

    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(dictation));
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "complete");
    EXPECT_EQ(storedSession(sessionID)->updatedAt, updatedAt);
}

// Each refusal leaves the dictation, its audio and the session as they were.
TEST_F(DiscardSavedDictation, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::string state;
        bool expectAnotherID;
        bool expectTheID;
        bool transition;
        bool onScreen;
    } cases[] = {
        {"root window during a capture transition", "failed", false, false, true, false},
        {"detail with another dictation's id", "noWordsRecognised", true, false, false, false},
        {"detail with words recognised", "failed", false, true, false, false},
        {"the dictation on screen", "failed", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID sessionID = seedSession("complete");
        const auto dictation = seedDictation(sessionID, seeded(c.state));
        seedSessionState(sessionID, "transcription_failed", "Dictation failed");
        if (c.transition)
            store->setActiveSessionCaptureTransition(ActiveSessionCaptureTransition{
                UUID::random(), UUID::random(), SessionCaptureTransitionKind::captureStartup, {}});
        if (c.onScreen) store->setTranscriptDictation({sessionID, ContextDictationStatus::transcribing, 0});
        std::optional<UUID> expected;
        if (c.expectAnotherID) expected = UUID::random();
        if (c.expectTheID) expected = dictation.id;
        discard(sessionID, expected);

        ASSERT_NE(storedDictation(sessionID), nullptr);
        EXPECT_EQ(storedDictation(sessionID)->stateRaw, c.state);
        EXPECT_TRUE(folderExists(dictation));
        EXPECT_EQ(storedSession(sessionID)->stateRaw, "transcription_failed");
        EXPECT_FALSE(store->activeErrorAlert().has_value());
        store->setActiveSessionCaptureTransition(std::nullopt);
        store->setTranscriptDictation({});
    }
    discard(UUID::random());  // a session without a dictation
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

TEST_F(DiscardSavedDictation, AnUnsavedChangeIsReportedAndKeepsTheAudio) {
    const UUID sessionID = seedSession("complete");
    const auto dictation = seedDictation(sessionID, seeded("failed"));
    store->fetchSessionRecord(sessionID)->title = "Edited";  // left unsaved
    discard(sessionID);

    ASSERT_TRUE(store->activeErrorAlert().has_value());
    EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
    EXPECT_TRUE(store->transientErrorMessage().has_value());
    EXPECT_TRUE(folderExists(dictation));
    EXPECT_TRUE(store->context().hasChanges()) << "the earlier change is left for a retry";
    store->context().rollback();
    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "failed");
}

TEST(DataAccessExportErrorText, NamesWhatIsMissing) {
    EXPECT_STREQ(DataAccessExportError(DataAccessExportError::Kind::clientNotFound).what(),
                 "Choose a client before exporting a data pack.");
    EXPECT_STREQ(DataAccessExportError(DataAccessExportError::Kind::noIncludedData).what(),
                 "Select at least one data type to include in the data pack.");
}

}  // namespace
}  // namespace velnor::test
