#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/platform/persistence/test_records.h"
#include "tests/support/test_env.h"

using namespace persistence_test;

namespace {

std::vector<std::string> titles(const std::vector<std::shared_ptr<NoteRecord>>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n->title);
    return out;
}

int64_t rowOf(ModelContext& context, const std::shared_ptr<NoteRecord>& n) {
    auto id = context.persistentIdentifier(n);
    return id ? id->primaryKey : 0;
}

}  // namespace

TEST(ModelContext, SameRowIsTheSameObject) {
    auto container = openMemory();
    ModelContext writer(container);
    writer.insert(note(1));
    writer.insert(note(2));
    writer.save();

    ModelContext context(container);
    auto all = context.fetch<NoteRecord>();
    FetchDescriptor<NoteRecord> one;
    one.predicate = Predicate<NoteRecord>::equal(&NoteRecord::id, uuid(2));
    auto again = context.fetch(one);
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.front().get(), all[1].get());
    auto id = context.persistentIdentifier(again.front());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->entityName, "NoteRecord");
    EXPECT_FALSE(id->isTemporary());
}

TEST(ModelContext, InsertingAnExistingUniqueKeyUpdatesThatRowAndKeepsItsRowID) {
    auto container = openStore(velnor::test::makeTempDir() + "/U.store");
    ModelContext first(container);
    auto original = first.insert(note(1, "first"));
    first.insert(note(2));
    first.save();
    int64_t row = rowOf(first, original);
    ASSERT_GT(row, 0);

    ModelContext second(container);
    auto replacement = second.insert(note(1, "second"));
    EXPECT_TRUE(second.persistentIdentifier(replacement)->isTemporary());
    second.save();
    EXPECT_EQ(rowOf(second, replacement), row);
    EXPECT_EQ(second.fetchCount<NoteRecord>(), 2u);
    auto fetched = second.fetch<NoteRecord>();
    EXPECT_EQ(fetched.front().get(), replacement.get());  // the inserted object now stands for the row

    // The first context, having no changes, sees the committed value.
    auto seen = first.fetch<NoteRecord>();
    EXPECT_EQ(seen.front().get(), original.get());
    EXPECT_EQ(original->title, "second");
    EXPECT_EQ(rowOf(first, original), row);
}

TEST(ModelContext, IdentifiersOfDeletedRowsAreNeverGivenAgain) {
    const std::string path = velnor::test::makeTempDir() + "/R.store";
    int64_t deletedRow = 0;
    {
        auto container = openStore(path);
        ModelContext context(container);
        context.insert(note(1));
        auto last = context.insert(note(2));
        context.save();
        deletedRow = rowOf(context, last);
        context.remove(last);  // the highest row: plain SQLite would give its id out again
        context.save();
    }
    auto container = openStore(path);  // also across a reopen
    ModelContext context(container);
    auto next = context.insert(note(3));
    context.save();
    EXPECT_GT(rowOf(context, next), deletedRow);
}

TEST(ModelContext, RecordWithTwoUniqueAttributes) {
    auto container = openMemory();
    ModelContext context(container);
    context.insert(DictationRecord{uuid(1), uuid(10), "recording"});
    context.insert(DictationRecord{uuid(2), uuid(20), "recording"});
    context.save();

    // Either key finds the row.
    context.insert(DictationRecord{uuid(3), uuid(10), "bySession"});
    context.insert(DictationRecord{uuid(2), uuid(21), "byID"});
    context.save();
    FetchDescriptor<DictationRecord> sorted;
    sorted.sortBy = {SortDescriptor<DictationRecord>(&DictationRecord::stateRaw)};
    auto rows = ModelContext(container).fetch(sorted);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->id, uuid(2));
    EXPECT_EQ(rows[0]->sessionID, uuid(21));
    EXPECT_EQ(rows[1]->id, uuid(3));
    EXPECT_EQ(rows[1]->sessionID, uuid(10));

    // Keys of two different rows cannot become one row: the save fails whole.
    ModelContext clash(container);
    clash.insert(DictationRecord{uuid(4), uuid(40), "new"});
    clash.insert(DictationRecord{uuid(3), uuid(21), "clash"});
    try {
        clash.save();
        FAIL() << "saved";
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.sqliteExtendedCode(), SQLITE_CONSTRAINT_UNIQUE) << e.what();
    }
    EXPECT_EQ(ModelContext(container).fetchCount<DictationRecord>(), 2u);
    EXPECT_TRUE(clash.hasChanges());
}

TEST(ModelContext, HasChangesAndRollbackRestoreLoadedObjects) {
    auto container = openMemory();
    {
        ModelContext seed(container);
        seed.insert(note(1, "one"));
        seed.insert(note(2, "two"));
        seed.save();
    }
    ModelContext context(container);
    auto notes = context.fetch<NoteRecord>();
    EXPECT_FALSE(context.hasChanges());

    notes[0]->title = "edited";
    notes[0]->payload = {9};
    EXPECT_TRUE(context.hasChanges());
    notes[0]->title = "one";
    notes[0]->payload = {};
    EXPECT_FALSE(context.hasChanges()) << "a value set back to what is stored is no change";

    notes[0]->title = "edited";
    context.remove(notes[1]);
    auto added = context.insert(note(3));
    ASSERT_EQ(context.pendingChanges().size(), 3u);
    context.rollback();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(notes[0]->title, "one");
    EXPECT_FALSE(context.persistentIdentifier(added).has_value());
    EXPECT_EQ(titles(context.fetch<NoteRecord>()), (std::vector<std::string>{"one", "two"}));

    // Nothing reached the store.
    context.save();
    EXPECT_EQ(ModelContext(container).fetchCount<NoteRecord>(), 2u);
}

TEST(ModelContext, OtherContextsSeeOnlyCommittedData) {
    auto container = openStore(velnor::test::makeTempDir() + "/C.store");
    ModelContext writer(container);
    ModelContext reader(container);
    writer.insert(note(1));
    EXPECT_EQ(reader.fetchCount<NoteRecord>(), 0u);
    writer.save();
    auto seen = reader.fetch<NoteRecord>();
    ASSERT_EQ(seen.size(), 1u);

    auto mine = writer.fetch<NoteRecord>().front();
    mine->title = "unsaved";
    EXPECT_EQ(reader.fetch<NoteRecord>().front()->title, "note 1");
    writer.save();
    EXPECT_EQ(reader.fetch<NoteRecord>().front()->title, "unsaved");
    EXPECT_EQ(reader.fetch<NoteRecord>().front().get(), seen.front().get());
}

TEST(ModelContext, FetchFiltersSortsAndLimitsStoredAndPendingObjects) {
    auto container = openMemory();
    {
        ModelContext seed(container);
        for (int i = 1; i <= 5; ++i) {
            NoteRecord r = note(i, std::string(1, static_cast<char>('a' + i)));
            r.mood = i % 2 ? Mood::calm : Mood::tense;
            if (i == 3) r.body = "has body";
            seed.insert(r);
        }
        seed.save();
    }
    using P = Predicate<NoteRecord>;
    using S = SortDescriptor<NoteRecord>;
    struct Case {
        const char* name;
        FetchDescriptor<NoteRecord> descriptor;
        std::vector<std::string> stored;   // clean context
        std::vector<std::string> pending;  // after the pending edits below
    };
    auto d = [](std::optional<P> p, std::vector<S> s = {}, std::optional<size_t> limit = {}) {
        FetchDescriptor<NoteRecord> f;
        f.predicate = std::move(p);
        f.sortBy = std::move(s);
        f.fetchLimit = limit;
        return f;
    };
    const std::vector<Case> cases = {
        {"all, row order", d(std::nullopt), {"b", "c", "d", "e", "f"}, {"b", "c", "z", "e", "new"}},
        {"equality", d(P::equal(&NoteRecord::mood, Mood::tense)), {"c", "e"}, {"c", "e", "new"}},
        {"absent optional", d(P::equal(&NoteRecord::body, std::nullopt)), {"b", "c", "e", "f"}, {"b", "c", "e", "new"}},
        {"present optional", d(P::equal(&NoteRecord::body, std::string("has body"))), {"d"}, {"z"}},
        {"set", d(P::in(&NoteRecord::id, std::vector<UUID>{uuid(1), uuid(4), uuid(9)})), {"b", "e"}, {"b", "e", "new"}},
        {"empty set", d(P::in(&NoteRecord::id, std::vector<UUID>{})), {}, {}},
        {"and", d(P::equal(&NoteRecord::mood, Mood::calm) && P::in(&NoteRecord::count, std::vector<int64_t>{1, 3, 4})),
         {"b", "d"}, {"b", "z"}},
        {"descending", d(std::nullopt, {S(&NoteRecord::title, SortOrder::reverse)}), {"f", "e", "d", "c", "b"},
         {"z", "new", "e", "c", "b"}},
        {"two keys and limit", d(std::nullopt, {S(&NoteRecord::mood), S(&NoteRecord::count, SortOrder::reverse)}, 3),
         {"f", "d", "b"}, {"z", "b", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelContext clean(container);
        EXPECT_EQ(titles(clean.fetch(c.descriptor)), c.stored);
        EXPECT_EQ(clean.fetchCount(c.descriptor), c.stored.size());

        ModelContext edited(container);
        auto all = edited.fetch<NoteRecord>();
        all[2]->title = "z";   // note 3 keeps its body and calm mood
        edited.remove(all[4]);  // "f" goes
        NoteRecord added = note(9, "new");
        added.mood = Mood::tense;
        added.count = 0;
        edited.insert(added);
        EXPECT_EQ(titles(edited.fetch(c.descriptor)), c.pending);
        EXPECT_EQ(edited.fetchCount(c.descriptor), c.pending.size());
    }
}

TEST(ModelContext, UnreadableStoredValuesFailTheFetch) {
    auto container = std::make_shared<ModelContainer>(
        Schema(VersionedSchema{{3, 0, 0}, models<RawMoodNoteRecord, DictationRecord, JournalRecord>()}),
        ModelConfiguration::inMemory("Raw"));
    // RawMoodNoteRecord describes the same table as NoteRecord, so both
    // types can be used on this container.
    ModelContext writer(container);
    RawMoodNoteRecord raw;
    raw.id = uuid(1);
    raw.mood = "furious";
    writer.insert(raw);
    writer.save();

    ModelContext reader(container);
    try {
        reader.fetch<NoteRecord>();
        FAIL() << "fetched";
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.kind(), PersistenceError::Kind::decodingFailed);
        EXPECT_EQ(e.userInfo().at("attribute"), "mood");
    }
    EXPECT_EQ(reader.fetchCount<NoteRecord>(), 1u);
}

TEST(ModelContext, RecordTypesOutsideTheSchemaAreRefused) {
    auto v1 = std::make_shared<ModelContainer>(Schema(schemaV1()), ModelConfiguration::inMemory("V1"));
    ModelContext context(v1);
    for (auto attempt : std::vector<std::function<void()>>{
             [&] { context.fetch<DictationRecord>(); },
             [&] { context.insert(DictationRecord{}); },
             [&] { context.fetch<NoteRecord>(); },  // its table lacks clientID at version 1
         }) {
        try {
            attempt();
            ADD_FAILURE() << "accepted";
        } catch (const PersistenceError& e) {
            EXPECT_EQ(e.kind(), PersistenceError::Kind::invalidModel);
        }
    }
}

// The identity map holds what is in use: an unchanged object nobody refers
// to any more is let go, while a changed or deleted one stays until its
// change is saved or rolled back.
TEST(ModelContext, UnreferencedUnchangedObjectsAreLetGo) {
    auto container = openMemory();
    {
        ModelContext writer(container);
        for (int i = 1; i <= 3; ++i) writer.insert(note(i));
        writer.save();
    }
    ModelContext context(container);
    FetchDescriptor<NoteRecord> second;
    second.predicate = Predicate<NoteRecord>::equal(&NoteRecord::id, uuid(2));

    std::weak_ptr<NoteRecord> dropped;
    {
        auto all = context.fetch<NoteRecord>();
        ASSERT_EQ(all.size(), 3u);
        dropped = all[1];
        // While referenced, the same row is the same object.
        EXPECT_EQ(context.fetch(second).front().get(), all[1].get());
    }
    EXPECT_TRUE(dropped.expired());
    EXPECT_FALSE(context.hasChanges());

    // Changed, then dropped before the save: the change is saved.
    context.fetch(second).front()->title = "changed while nobody held it";
    EXPECT_TRUE(context.hasChanges());
    ASSERT_EQ(context.pendingChanges().size(), 1u);
    context.save();
    EXPECT_FALSE(context.hasChanges());
    {
        ModelContext check(container);
        EXPECT_EQ(check.fetch(second).front()->title, "changed while nobody held it");
    }

    // Deleted, then dropped: still deleted by the save.
    context.remove(context.fetch(second).front());
    EXPECT_TRUE(context.hasChanges());
    context.save();
    EXPECT_TRUE(context.fetch(second).empty());
    EXPECT_EQ(context.fetchCount(FetchDescriptor<NoteRecord>{}), 2u);

    // Changed, dropped and rolled back: the stored value comes back.
    context.fetch<NoteRecord>().front()->title = "never saved";
    EXPECT_TRUE(context.hasChanges());  // kept for its change
    context.rollback();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(context.fetch<NoteRecord>().front()->title, note(1).title);
}

TEST(ModelContext, ObjectsMayOutliveTheirContext) {
    auto container = openMemory();
    {
        ModelContext writer(container);
        writer.insert(note(1));
        writer.save();
    }
    std::shared_ptr<NoteRecord> kept;
    {
        ModelContext context(container);
        kept = context.fetch<NoteRecord>().front();
        kept->title = "edited after the context went";
    }
    EXPECT_EQ(kept->title, "edited after the context went");
    kept.reset();
    ModelContext check(container);
    EXPECT_EQ(check.fetch<NoteRecord>().front()->title, note(1).title);
}

// A fetch judges the context's changed objects by their current values in
// the attributes it filters and sorts by, also when nothing is inserted or
// deleted; changes to other attributes leave the store's answer as it is.
TEST(ModelContext, ChangedFilterAndSortAttributesDecideTheFetch) {
    auto container = openMemory();
    {
        ModelContext writer(container);
        for (int i = 1; i <= 3; ++i) writer.insert(note(i));
        writer.save();
    }
    ModelContext context(container);
    auto all = context.fetch<NoteRecord>();
    FetchDescriptor<NoteRecord> titled;
    titled.predicate = Predicate<NoteRecord>::equal(&NoteRecord::title, std::string("note 1"));

    all[2]->title = "note 1";  // now matches
    all[0]->title = "renamed";  // no longer matches
    EXPECT_EQ(titles(context.fetch(titled)), (std::vector<std::string>{"note 1"}));
    EXPECT_EQ(context.fetch(titled).front().get(), all[2].get());
    EXPECT_EQ(context.fetchCount(titled), 1u);

    FetchDescriptor<NoteRecord> byCount;
    byCount.sortBy = {SortDescriptor<NoteRecord>(&NoteRecord::count, SortOrder::reverse)};
    all[0]->count = 100;
    EXPECT_EQ(context.fetch(byCount).front().get(), all[0].get());

    // A change outside the request's attributes: the stored order stands.
    context.rollback();
    all[1]->body = "changed body";
    FetchDescriptor<NoteRecord> byTitle;
    byTitle.sortBy = {SortDescriptor<NoteRecord>(&NoteRecord::title)};
    EXPECT_EQ(titles(context.fetch(byTitle)), (std::vector<std::string>{"note 1", "note 2", "note 3"}));
}
