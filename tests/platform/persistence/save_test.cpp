#include <gtest/gtest.h>

#include "tests/platform/persistence/test_records.h"
#include "tests/support/test_env.h"

using namespace persistence_test;

namespace {

const char* kindText(ChangeKind k) {
    switch (k) {
        case ChangeKind::inserted: return "insert";
        case ChangeKind::updated: return "update";
        case ChangeKind::deleted: return "delete";
    }
    return "?";
}

// A journal in the style of a replication capture: one row per pending
// change, written by the save it describes.
int addJournalHook(ModelContext& context, std::vector<std::string>* seen = nullptr) {
    return context.addSaveHook([seen](SaveTransaction& tx) {
        for (const auto& c : tx.changes()) {
            if (c.entityName == "JournalRecord") continue;
            std::string line = std::string(kindText(c.kind)) + " " + c.entityName + " " + c.uniqueValue;
            if (seen) seen->push_back(line);
            tx.context().insert(JournalRecord{c.entityName, c.uniqueValue, kindText(c.kind)});
        }
    });
}

std::vector<std::string> journal(const std::shared_ptr<ModelContainer>& container) {
    ModelContext context(container);
    std::vector<std::string> out;
    for (const auto& j : context.fetch<JournalRecord>()) out.push_back(j->change + " " + j->entity + " " + j->recordID);
    return out;
}

}  // namespace

TEST(SaveHooks, SeeExactlyThePendingChangesAndWriteInTheSameSave) {
    auto container = openStore(velnor::test::makeTempDir() + "/H.store");
    {
        ModelContext seed(container);
        seed.insert(note(1));
        seed.insert(note(2));
        seed.insert(note(3));
        seed.save();
    }
    ModelContext context(container);
    std::vector<std::string> seen;
    addJournalHook(context, &seen);
    std::vector<SaveSummary> summaries;
    context.addDidSaveObserver([&](const SaveSummary& s) {
        summaries.push_back(s);
        // Observers run after the commit: another connection sees the rows.
        EXPECT_EQ(journal(container).size(), 4u);
    });

    auto notes = context.fetch<NoteRecord>();
    notes[0]->title = "changed";
    notes[1]->title = notes[1]->title;  // untouched in effect
    context.remove(notes[2]);
    context.insert(note(4));
    context.insert(DictationRecord{uuid(8), uuid(9), "recording"});
    context.save();

    const std::string n1 = uuid(1).uuidString(), n3 = uuid(3).uuidString(), n4 = uuid(4).uuidString();
    const std::string d8 = uuid(8).uuidString();
    EXPECT_EQ(seen, (std::vector<std::string>{"insert NoteRecord " + n4, "insert DictationRecord " + d8,
                                              "update NoteRecord " + n1, "delete NoteRecord " + n3}));
    EXPECT_EQ(journal(container), (std::vector<std::string>{"insert NoteRecord " + n4, "insert DictationRecord " + d8,
                                                            "update NoteRecord " + n1, "delete NoteRecord " + n3}));
    ASSERT_EQ(summaries.size(), 1u);
    const SaveSummary& s = summaries.front();
    ASSERT_EQ(s.inserted.size(), 6u);  // two records and the hook's four journal rows
    ASSERT_EQ(s.updated.size(), 1u);
    ASSERT_EQ(s.deleted.size(), 1u);
    for (const auto& c : s.inserted) EXPECT_FALSE(c.identifier.isTemporary());
    EXPECT_EQ(s.updated.front().as<NoteRecord>().get(), notes[0].get());
    EXPECT_EQ(s.updated.front().as<DictationRecord>(), nullptr);
    EXPECT_EQ(s.deleted.front().uniqueValue, n3);
    EXPECT_FALSE(context.hasChanges());

    // Nothing pending: no hook, no notification.
    seen.clear();
    context.save();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(summaries.size(), 1u);
}

TEST(SaveHooks, TheirWritesRollBackWithAFailedSave) {
    struct Case {
        const char* name;
        std::function<void(ModelContext&)> arrange;
    };
    const std::vector<Case> cases = {
        {"a later hook throws",
         [](ModelContext& c) { c.addSaveHook([](SaveTransaction&) { throw std::runtime_error("refused"); }); }},
        {"the store refuses a row",
         [](ModelContext& c) {
             // Its id matches one row and its session another.
             c.insert(DictationRecord{uuid(1), uuid(20), "clash"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto container = openMemory();
        {
            ModelContext seed(container);
            seed.insert(DictationRecord{uuid(1), uuid(10), "a"});
            seed.insert(DictationRecord{uuid(2), uuid(20), "b"});
            seed.save();
        }
        ModelContext context(container);
        addJournalHook(context);
        bool notified = false;
        context.addDidSaveObserver([&](const SaveSummary&) { notified = true; });
        context.insert(note(5));
        c.arrange(context);
        EXPECT_ANY_THROW(context.save());
        EXPECT_FALSE(notified);
        EXPECT_TRUE(journal(container).empty());
        EXPECT_EQ(ModelContext(container).fetchCount<NoteRecord>(), 0u);

        // The context still holds the work (the hook's too) until rolled back.
        EXPECT_TRUE(context.hasChanges());
        context.rollback();
        EXPECT_FALSE(context.hasChanges());
        EXPECT_EQ(context.fetchCount<JournalRecord>(), 0u);
    }
}

TEST(SaveHooks, ASaveOrRollbackFromInsideAHookIsRefused) {
    auto container = openMemory();
    ModelContext context(container);
    context.addSaveHook([](SaveTransaction& tx) { tx.context().save(); });
    context.insert(note(1));
    try {
        context.save();
        FAIL() << "saved";
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.kind(), PersistenceError::Kind::invalidOperation);
    }
    EXPECT_EQ(ModelContext(container).fetchCount<NoteRecord>(), 0u);
}
