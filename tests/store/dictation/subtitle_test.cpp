// The user's subtitle edit of a session.

#include "model/documents/blob_codec.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

using SubtitleEdit = DictationFixture;

TEST_F(SubtitleEdit, TrimsAndKeepsAGeneratedSubtitleFromReturning) {
    struct Case {
        std::string name;
        std::optional<GeneratedNotesMetadata> metadata;
        std::string text;
        std::optional<std::string> subtitle;
        std::optional<bool> userEdited;
        bool metadataWritten;
    };
    GeneratedNotesMetadata generated;
    generated.generatedSessionSubtitle = "Generated";
    GeneratedNotesMetadata pending = generated;
    pending.pendingProcessNoteMetadata = PendingProcessNoteMetadata{};
    const Case cases[] = {
        {"no metadata", std::nullopt, "  Intake \n", "Intake", std::nullopt, false},
        {"blank clears", std::nullopt, " \n\t", std::nullopt, std::nullopt, false},
        {"generated, no job", generated, "Mine", "Mine", std::nullopt, true},
        {"job pending", pending, "Mine", "Mine", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seeded = session();
        seeded.subtitle = "Old";
        if (c.metadata) seeded.generatedNotesMetadata = SessionBlobCodec::encode(*c.metadata);
        const auto before = seeded.generatedNotesMetadata;
        seed(seeded);
        clock->advance(std::chrono::seconds(5));
        auto record = area().applySessionSubtitle(seeded.id, c.text);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->subtitle, c.subtitle);
        EXPECT_EQ(record->updatedAt, clock->now());
        EXPECT_EQ(record->generatedNotesMetadata != before, c.metadataWritten);
        if (c.metadata) {
            auto decoded = store->decodeGeneratedNotesMetadata(*record);
            ASSERT_TRUE(decoded);
            EXPECT_FALSE(decoded->generatedSessionSubtitle.has_value());
            EXPECT_EQ(decoded->pendingSubtitleUserEdited, c.userEdited);
        }
        store->context().rollback();
    }
}

TEST_F(SubtitleEdit, UnknownSessionAndListRefresh) {
    EXPECT_EQ(area().applySessionSubtitle(UUID::random(), "x"), nullptr);

    const UUID id = UUID::random();
    SessionListItem item;
    item.id = id;
    SessionListItem other;
    other.id = UUID::random();
    store->setSessions({item, other, item});
    SessionGroup group;
    group.sessions = {item};
    store->setGroupedSessions({group});
    store->setArchivedSessionGroups({group, group});
    SessionRecord record;
    record.id = id;
    record.subtitle = "New";
    record.updatedAt = Date(42);
    area().refreshListedSessionSubtitle(id, record);
    EXPECT_EQ(store->sessions()[0].subtitle, "New");
    EXPECT_FALSE(store->sessions()[1].subtitle.has_value());
    EXPECT_FALSE(store->sessions()[2].subtitle.has_value()) << "only the first match";
    EXPECT_EQ(store->groupedSessions()[0].sessions[0].subtitle, "New");
    EXPECT_EQ(store->archivedSessionGroups()[1].sessions[0].updatedAt, Date(42));
}

}  // namespace
}  // namespace velnor::test
