// Long text and data values (1 KB and more), which the context keeps only as
// a length and digest of what is stored: every change to them is seen, also
// one that keeps the length or writes into the value in place, and rollback
// brings them back from the store.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <random>

#include "tests/platform/persistence/test_records.h"
#include "tests/support/test_env.h"

using namespace persistence_test;

namespace {

const std::string kLongBody = std::string(3000, 'a') + "end of a long transcript";
const Blob kLongPayload(4096, 7);

NoteRecord longNote(int n) {
    NoteRecord r = note(n);
    r.body = kLongBody;
    r.payload = kLongPayload;
    return r;
}

std::shared_ptr<NoteRecord> fetchNote(ModelContext& context, int n) {
    FetchDescriptor<NoteRecord> d;
    d.predicate = Predicate<NoteRecord>::equal(&NoteRecord::id, uuid(n));
    auto found = context.fetch(d);
    return found.empty() ? nullptr : found.front();
}

void seed(const std::shared_ptr<ModelContainer>& container, int count) {
    ModelContext writer(container);
    for (int i = 1; i <= count; ++i) writer.insert(longNote(i));
    writer.save();
}

TEST(ModelContextLongValues, EveryChangeIsSeenAndAnEqualValueIsNoChange) {
    auto container = openMemory();
    seed(container, 1);
    ModelContext context(container);
    auto n = fetchNote(context, 1);
    ASSERT_TRUE(n);

    struct Case {
        const char* name;
        std::function<void(NoteRecord&)> change;
        bool changed;
    };
    const std::vector<Case> cases{
        {"body set to an equal value", [](NoteRecord& r) { r.body = std::string(kLongBody); }, false},
        {"payload set to an equal value", [](NoteRecord& r) { r.payload = Blob(kLongPayload); }, false},
        {"body, another value of the same length",
         [](NoteRecord& r) { r.body = std::string(3000, 'b') + "end of a long transcript"; }, true},
        {"body, one byte written in place", [](NoteRecord& r) { (*r.body)[1500] = 'z'; }, true},
        {"body, last byte written in place", [](NoteRecord& r) { r.body->back() = '!'; }, true},
        {"payload, one byte written in place", [](NoteRecord& r) { r.payload[4000] = 8; }, true},
        {"body shortened below the long size", [](NoteRecord& r) { r.body = "short"; }, true},
        {"body removed", [](NoteRecord& r) { r.body.reset(); }, true},
        {"payload emptied", [](NoteRecord& r) { r.payload.clear(); }, true},
        {"a short member beside the long ones", [](NoteRecord& r) { r.title = "retitled"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(*n);
        EXPECT_EQ(context.hasChanges(), c.changed);
        EXPECT_EQ(context.pendingChanges().size(), c.changed ? 1u : 0u);
        // Put back by hand: no change again.
        n->body = kLongBody;
        n->payload = kLongPayload;
        n->title = note(1).title;
        EXPECT_FALSE(context.hasChanges());
    }

    // After a save the digests are of what was written.
    n->body = std::string(5000, 'c');
    context.save();
    EXPECT_FALSE(context.hasChanges());
    (*n->body)[0] = 'd';
    EXPECT_TRUE(context.hasChanges());
    (*n->body)[0] = 'c';
    EXPECT_FALSE(context.hasChanges());
}

TEST(ModelContextLongValues, RollbackBringsTheStoredLongValuesBack) {
    auto container = openMemory();
    seed(container, 2);
    ModelContext context(container);
    auto first = fetchNote(context, 1);
    auto second = fetchNote(context, 2);

    first->body = std::string(kLongBody.size(), 'x');  // same length
    first->title = "edited";
    second->payload[10] = 99;                         // in place
    context.remove(second);
    context.rollback();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(first->body, kLongBody);
    EXPECT_EQ(first->title, note(1).title);
    EXPECT_EQ(second->payload, kLongPayload);
    EXPECT_EQ(fetchNote(context, 2).get(), second.get());

    // A changed object nobody holds any more comes back the same way.
    fetchNote(context, 1)->body = "short now";
    first.reset();
    EXPECT_TRUE(context.hasChanges());
    context.rollback();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(fetchNote(context, 1)->body, kLongBody);

    // Nothing reached the store.
    ModelContext check(container);
    EXPECT_EQ(fetchNote(check, 1)->body, kLongBody);
    EXPECT_EQ(fetchNote(check, 2)->payload, kLongPayload);
}

// What the store holds when the context rolls back decides what an object
// whose long value changed comes back to.
TEST(ModelContextLongValues, RollbackAfterAnotherContextChangedOrDeletedTheRow) {
    auto container = openMemory();
    seed(container, 3);
    ModelContext context(container);
    auto changedElsewhere = fetchNote(context, 1);
    auto deletedElsewhere = fetchNote(context, 2);
    auto onlyShortChangedElsewhere = fetchNote(context, 3);
    for (const auto& n : {changedElsewhere, deletedElsewhere, onlyShortChangedElsewhere}) n->body = "our edit";
    onlyShortChangedElsewhere->count = 77;
    {
        ModelContext other(container);
        auto a = fetchNote(other, 1);
        a->body = std::string(kLongBody.size(), 'o');
        a->count = 500;
        other.remove(fetchNote(other, 2));
        fetchNote(other, 3)->title = "renamed elsewhere";
        other.save();
    }
    context.rollback();
    EXPECT_FALSE(context.hasChanges());

    // The long value is no longer the one read: the object follows the store.
    EXPECT_EQ(changedElsewhere->body, std::string(kLongBody.size(), 'o'));
    EXPECT_EQ(changedElsewhere->count, 500);
    // The long value is as read: the object is back as the context read it.
    EXPECT_EQ(onlyShortChangedElsewhere->body, kLongBody);
    EXPECT_EQ(onlyShortChangedElsewhere->count, 3);
    EXPECT_EQ(onlyShortChangedElsewhere->title, note(3).title);
    // The row is gone: the object is no longer the context's, and what is
    // done to it reaches no store.
    EXPECT_FALSE(context.persistentIdentifier(deletedElsewhere).has_value());
    deletedElsewhere->title = "edited after";
    EXPECT_FALSE(context.hasChanges());
    context.save();
    ModelContext check(container);
    EXPECT_EQ(check.fetchCount(FetchDescriptor<NoteRecord>{}), 2u);
    EXPECT_FALSE(fetchNote(check, 2));
}

TEST(ModelContextLongValues, ARollbackThatCannotReadTheStoreChangesNothing) {
    auto container = openMemory();
    seed(container, 1);
    ModelContext context(container);
    auto n = fetchNote(context, 1);
    n->body = "our edit";
    n->title = "edited";
    auto setMood = [&](const std::string& mood) {
        ModelContext raw(container);
        FetchDescriptor<RawMoodNoteRecord> d;
        d.predicate = Predicate<RawMoodNoteRecord>::equal(&RawMoodNoteRecord::id, uuid(1));
        raw.fetch(d).front()->mood = mood;
        raw.save();
    };
    setMood("furious");  // a value this context cannot read
    try {
        context.rollback();
        ADD_FAILURE() << "rolled back without the stored value";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(error.kind(), PersistenceError::Kind::decodingFailed);
    }
    EXPECT_TRUE(context.hasChanges());
    EXPECT_EQ(n->body, "our edit");
    EXPECT_EQ(n->title, "edited");

    setMood("calm");
    context.rollback();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(n->body, kLongBody);
    EXPECT_EQ(n->title, note(1).title);
}

// A fetch refreshes unchanged objects when the store's long value differs
// from the one read, also at the same length; it filters changed objects by
// their current long values.
TEST(ModelContextLongValues, FetchesCompareLongValuesByTheirDigests) {
    auto container = openStore(velnor::test::makeTempDir() + "/Long.store");
    seed(container, 2);
    ModelContext context(container);
    auto n = fetchNote(context, 1);
    {
        ModelContext other(container);
        fetchNote(other, 1)->body = std::string(kLongBody.size(), 'r');
        other.save();
    }
    EXPECT_EQ(fetchNote(context, 1).get(), n.get());
    EXPECT_EQ(n->body, std::string(kLongBody.size(), 'r'));
    EXPECT_FALSE(context.hasChanges());

    FetchDescriptor<NoteRecord> byBody;
    byBody.predicate = Predicate<NoteRecord>::equal(&NoteRecord::body, std::optional<std::string>(kLongBody));
    EXPECT_EQ(context.fetch(byBody).size(), 1u);  // note 2
    n->body = kLongBody;
    EXPECT_EQ(context.fetch(byBody).size(), 2u);
    EXPECT_EQ(context.fetchCount(byBody), 2u);
    auto second = fetchNote(context, 2);
    (*second->body)[0] = 'q';
    EXPECT_EQ(context.fetch(byBody).size(), 1u);
    EXPECT_EQ(context.fetch(byBody).front().get(), n.get());
}

// The digest takes the widest vector unit the processor has; it must be the
// portable digest, byte for byte, at every length and alignment (the
// vector loops start above 240 bytes and work in 1 KB stripes).
TEST(ModelContextLongValues, TheDigestIsThePortableOneAtEveryLength) {
    std::mt19937 random(11);
    std::vector<uint8_t> bytes((1 << 20) + 64);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (size_t size : {size_t(0), size_t(1), size_t(240), size_t(241), size_t(1023), size_t(1024), size_t(1025),
                        size_t(20 * 1024), size_t(65537), size_t(1 << 20)}) {
        for (size_t offset : {size_t(0), size_t(3)}) {
            const XXH128_hash_t expected = XXH3_128bits(bytes.data() + offset, size);
            const ValueFingerprint print = platform::persistence::fingerprintBytes(bytes.data() + offset, size);
            EXPECT_EQ(print.size, size);
            EXPECT_EQ(print.low, expected.low64) << size << " at " << offset;
            EXPECT_EQ(print.high, expected.high64) << size << " at " << offset;
        }
    }
}

}  // namespace
