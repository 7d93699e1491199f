// The session context text's last step: earlier session notes under the
// budget beside the additional context, and the text form of a digest.

#include "platform/async/cancellation.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/previous_notes.h"
#include "store/recording/session_context.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using session_context::composeWithPreviousNotes;

class SessionContextComposition : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        client = addClient("Ada");
        session = addSessionFor(client, clock->now());
        render = [this](const std::vector<PreviousSessionNote>& notes, int limit) -> std::optional<std::string> {
            limits.push_back(limit);
            if (!renders) return std::nullopt;
            std::string text = "Previous Session Notes";
            for (const auto& n : notes) text += "\n" + n.sessionDate + " " + n.text;
            return text;
        };
    }
    UUID addSessionFor(const UUID& clientID, Date startedAt) {
        SessionRecord record;
        record.id = UUID::random();
        record.clientID = clientID;
        record.stateRaw = "draft";
        record.startedAt = startedAt;
        record.createdAt = clock->now();
        record.updatedAt = clock->now();
        store->context().insert(record);
        store->savePersistentChanges(true);
        return record.id;
    }
    void addNote(int daysAgo, const std::string& text) {
        const auto day = previous_notes::sessionDateString(clock->now().addingTimeInterval(-86'400.0 * daysAgo));
        store->clientEditor().savePreviousSessionNote(client, std::nullopt, day, text);
    }
    std::optional<std::string> compose(const std::optional<std::string>& additional, bool includeNotes = true,
                                       std::optional<UUID> forClient = {}, std::optional<UUID> forSession = {}) {
        return composeWithPreviousNotes(*store, forSession.value_or(session), forClient ? forClient : client,
                                        includeNotes, additional, render);
    }

    UUID client;
    UUID session;
    bool renders = true;
    std::vector<int> limits;
    session_context::PreviousNotesRenderer render;
};

TEST_F(SessionContextComposition, WithoutEligibleNotesTheAdditionalContextIsAnsweredUnchanged) {
    EXPECT_EQ(compose(std::string("Context"), false), "Context");
    EXPECT_EQ(compose(std::nullopt, false), std::nullopt);
    EXPECT_EQ(compose(std::string("Context")), "Context") << "no notes at all";
    // A note dated after the session is not eligible for it.
    const UUID earlier = addSessionFor(client, clock->now().addingTimeInterval(-86'400.0 * 10));
    addNote(2, "after the session");
    EXPECT_EQ(compose(std::string("Context"), true, client, earlier), "Context");
    EXPECT_TRUE(limits.empty()) << "the renderer is not asked";
    // Notes asked for but no client given.
    EXPECT_EQ(composeWithPreviousNotes(*store, session, std::nullopt, true, std::string("Context"), render), "Context");
}

TEST_F(SessionContextComposition, NotesFollowTheHeadedAdditionalContext) {
    addNote(3, "Discussed sleep.");
    const std::string notes =
        "Previous Session Notes\n" + previous_notes::sessionDateString(clock->now().addingTimeInterval(-3 * 86'400.0)) +
        " Discussed sleep.";
    EXPECT_EQ(compose(std::nullopt), notes) << "no heading and no blank line without additional context";
    EXPECT_EQ(compose(std::string("Context")), "Additional Context:\nContext\n\n" + notes);
    EXPECT_EQ(limits, (std::vector<int>{20'000, 20'000}));
}

TEST_F(SessionContextComposition, TheNotesLimitIsWhatTheAdditionalContextLeaves) {
    addNote(1, "note");
    struct Case {
        std::string additional;
        int limit;
    } cases[] = {
        {std::string(29'900, 'a'), 20'000},
        {std::string(40'000, 'a'), 9'900},
        {std::string(50'000, 'a'), -100},
        // Two UTF-16 units for a character outside the basic plane, one for é.
        {std::string(40'000, 'a') + "\xF0\x9F\x98\x80" + "\xC3\xA9", 9'897},
    };
    for (const auto& c : cases) {
        limits.clear();
        compose(c.additional);
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_EQ(limits[0], c.limit) << c.additional.size();
    }
    EXPECT_EQ(session_context::previousNotesLimit(std::string(29'900, 'a') + "\xF0\x9F\x98\x80"), 19'998);
    EXPECT_EQ(session_context::utf16Length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5);
}

TEST_F(SessionContextComposition, NotesThatDoNotFitFailInsteadOfSendingTheContextAlone) {
    addNote(1, "note");
    renders = false;
    try {
        compose(std::string("Context"));
        FAIL() << "expected the notes to be refused";
    } catch (const PreviousSessionNoteError& error) {
        EXPECT_EQ(error.kind(), PreviousSessionNoteError::Kind::insufficientContextSpace);
        EXPECT_STREQ(error.what(), "There is too much Additional Context to include previous session notes. Shorten "
                                   "the Additional Context and try again.");
    }
}

TEST_F(SessionContextComposition, AGoneOrReassignedSessionEndsAsCancelled) {
    addNote(1, "note");
    const UUID other = addClient("Bea");
    const UUID foreign = addSessionFor(other, clock->now());
    EXPECT_THROW(compose(std::string("Context"), true, client, foreign), platform::async::CancellationError);
    EXPECT_THROW(compose(std::string("Context"), true, client, UUID::random()), platform::async::CancellationError);
    EXPECT_TRUE(limits.empty());
}

TEST(SessionDigestText, IsSixtyFourLowercaseHexDigitsInByteOrder) {
    platform::crypto::SHA256Digest digest{};
    digest[0] = 0x00;
    digest[1] = 0x0f;
    digest[2] = 0xa0;
    digest[31] = 0xff;
    const auto text = session_context::lowercaseHexText(digest);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 6), "000fa0");
    EXPECT_EQ(text.substr(62), "ff");
    EXPECT_EQ(session_context::lowercaseHexText(platform::crypto::sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velnor::test
