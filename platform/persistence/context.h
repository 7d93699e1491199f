#pragma once

// A unit of work over a container, like the platform's ModelContext:
//
//   auto container = std::make_shared<ModelContainer>(Schema(v3), plan, ModelConfiguration::atURL("Lib", path));
//   ModelContext context(container);
//   auto client = context.insert(ClientRecord{...});
//   FetchDescriptor<ClientRecord> d;
//   d.predicate = Predicate<ClientRecord>::equal(&ClientRecord::id, someID);
//   d.sortBy = {SortDescriptor<ClientRecord>(&ClientRecord::createdAt, SortOrder::reverse)};
//   for (auto& c : context.fetch(d)) c->name = "changed";
//   context.save();
//
// There is no autosave: nothing reaches the store except through save().
// Each context has its own connection and reads only committed data; objects
// are shared_ptrs in an identity map, so a row fetched twice while the first
// is still referenced is the same object. The map holds what is in use: when
// the last reference to an unchanged object goes, the context lets it go;
// a changed or deleted object is kept until its change is saved or rolled
// back. Changes are found by comparing an object's values with those last
// read from or written to the store, for the objects in use only, so
// hasChanges costs what is in use, not what was ever read. Of those stored
// values the context keeps a copy, except that long text and data values
// (1 KB or more, unique attributes excepted) are kept as their length and a
// 128-bit digest: an object in use costs little more than itself. Objects
// belong to the context's thread (their release calls back into the context).
//
// Fetches include the context's own pending work: pending inserts that match,
// changed objects by their current values, never deleted objects. A fetch
// refreshes objects without changes from the store.
//
// A context is confined to one thread.
//
// Saving writes deletes, then updates, then inserts in one transaction. An
// insert whose unique attribute (any of them) matches a stored row updates
// that row and keeps its row id; the inserted object then stands for that
// row. Save hooks run inside the transaction before anything is written; they
// see the pending changes and may insert, change or delete through the
// context: what they do is written by the same transaction, so it commits or
// rolls back with the save. After a failed save the store is unchanged and
// the context keeps its pending changes (including a hook's) until rollback().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/persistence/container.h"
#include "platform/persistence/error.h"
#include "platform/persistence/identifier.h"
#include "platform/persistence/model.h"

namespace platform::persistence {

enum class ChangeKind { inserted, updated, deleted };

struct PendingChange {
    ChangeKind kind = ChangeKind::inserted;
    std::string entityName;
    PersistentIdentifier identifier;
    // The first unique attribute's value as text (UUIDs upper case); empty
    // for a record type without unique attributes.
    std::string uniqueValue;
    std::shared_ptr<void> object;

    template <PersistentModel R>
    std::shared_ptr<R> as() const {
        return entityName == R::entityName ? std::static_pointer_cast<R>(object) : nullptr;
    }
};

// What a save wrote, with final identifiers.
struct SaveSummary {
    std::vector<PendingChange> inserted;
    std::vector<PendingChange> updated;
    std::vector<PendingChange> deleted;
};

class ModelContext;

// Handed to save hooks while the save's transaction is open.
class SaveTransaction {
public:
    SaveTransaction(ModelContext& context, const std::vector<PendingChange>& changes)
        : context_(context), changes_(changes) {}
    // The pending inserts, then updates, then deletes, as the hooks found them.
    const std::vector<PendingChange>& changes() const noexcept { return changes_; }
    // Writes through the context are part of this save.
    ModelContext& context() noexcept { return context_; }

private:
    ModelContext& context_;
    const std::vector<PendingChange>& changes_;
};

using SaveHook = std::function<void(SaveTransaction&)>;
using DidSaveObserver = std::function<void(const SaveSummary&)>;

namespace detail {
struct Condition {
    enum class Op { equal, in };
    std::string attribute;
    Op op = Op::equal;
    std::vector<Value> values;
};
struct SortTerm {
    std::string attribute;
    bool ascending = true;
};
struct FetchRequest {
    std::vector<Condition> conditions;  // all must hold
    std::vector<SortTerm> sort;
    std::optional<size_t> limit;
};

template <class R, class M>
std::string requireAttribute(M R::*member) {
    const char* name = attributeName(member);
    if (!name) throw PersistenceError(PersistenceError::Kind::invalidModel, "the member is not a field of the record");
    return name;
}
}  // namespace detail

// Equality on one attribute, or membership in a set, joined with &&. Values
// are bound as parameters, never put into SQL text. Equality with an absent
// optional matches absent values; a set never matches an absent value.
template <PersistentModel R>
class Predicate {
public:
    template <class M, class V>
    static Predicate equal(M R::*member, const V& value) {
        Predicate p;
        p.conditions_.push_back({detail::requireAttribute(member), detail::Condition::Op::equal,
                                 {ColumnTraits<M>::encode(static_cast<M>(value))}});
        return p;
    }
    template <class M, class Range>
    static Predicate in(M R::*member, const Range& values) {
        Predicate p;
        detail::Condition c{detail::requireAttribute(member), detail::Condition::Op::in, {}};
        for (const auto& v : values) c.values.push_back(ColumnTraits<M>::encode(static_cast<M>(v)));
        p.conditions_.push_back(std::move(c));
        return p;
    }
    Predicate operator&&(const Predicate& other) const {
        Predicate p = *this;
        p.conditions_.insert(p.conditions_.end(), other.conditions_.begin(), other.conditions_.end());
        return p;
    }
    const std::vector<detail::Condition>& conditions() const noexcept { return conditions_; }

private:
    std::vector<detail::Condition> conditions_;
};

enum class SortOrder { forward, reverse };

template <PersistentModel R>
struct SortDescriptor {
    template <class M>
    SortDescriptor(M R::*member, SortOrder order = SortOrder::forward)  // NOLINT: implicit like the original
        : attribute(detail::requireAttribute(member)), order(order) {}
    std::string attribute;
    SortOrder order;
};

template <PersistentModel R>
struct FetchDescriptor {
    std::optional<Predicate<R>> predicate;
    std::vector<SortDescriptor<R>> sortBy;
    std::optional<size_t> fetchLimit;

    detail::FetchRequest request() const {
        detail::FetchRequest r;
        if (predicate) r.conditions = predicate->conditions();
        for (const auto& s : sortBy) r.sort.push_back({s.attribute, s.order == SortOrder::forward});
        r.limit = fetchLimit;
        return r;
    }
};

class ModelContext {
public:
    explicit ModelContext(std::shared_ptr<ModelContainer> container);
    ~ModelContext();
    ModelContext(const ModelContext&) = delete;
    ModelContext& operator=(const ModelContext&) = delete;

    ModelContainer& container() const noexcept { return *container_; }

    // Registers a new object; returns the object the context manages.
    template <PersistentModel R>
    std::shared_ptr<R> insert(R value) {
        auto object = std::make_shared<R>(std::move(value));
        insert(object);
        return object;
    }
    template <PersistentModel R>
    void insert(const std::shared_ptr<R>& object) {
        insertObject(detail::entityOps<R>(), object);
    }
    // Marks an object for deletion ("delete" in the original); a pending
    // insert is simply forgotten.
    template <PersistentModel R>
    void remove(const std::shared_ptr<R>& object) {
        removeObject(object.get());
    }

    template <PersistentModel R>
    std::vector<std::shared_ptr<R>> fetch(const FetchDescriptor<R>& descriptor = {}) {
        auto objects = fetchObjects(detail::entityOps<R>(), descriptor.request());
        std::vector<std::shared_ptr<R>> result;
        result.reserve(objects.size());
        for (auto& o : objects) result.push_back(std::static_pointer_cast<R>(std::move(o)));
        return result;
    }
    template <PersistentModel R>
    size_t fetchCount(const FetchDescriptor<R>& descriptor = {}) {
        return countObjects(detail::entityOps<R>(), descriptor.request());
    }

    // Absent when the object is not registered with this context.
    template <PersistentModel R>
    std::optional<PersistentIdentifier> persistentIdentifier(const std::shared_ptr<R>& object) const {
        return identifierOf(object.get());
    }

    bool hasChanges() const;
    // Inserts, then updates, then deletes, each in the order the objects
    // joined the context.
    std::vector<PendingChange> pendingChanges() const;
    // Forgets pending inserts and deletes and restores changed objects to
    // their stored values. A changed long value is read back from the store
    // (all such rows before anything changes: a failed read throws and leaves
    // the context as it was). If another context has changed that value
    // since, the object takes the store's current values, as a fetch would;
    // if the row is gone, the object is no longer the context's.
    void rollback();
    // Writes every pending change in one transaction; see above.
    void save();

    int addSaveHook(SaveHook hook);
    void removeSaveHook(int token);
    int addDidSaveObserver(DidSaveObserver observer);
    void removeDidSaveObserver(int token);

private:
    struct Impl;

    void insertObject(const detail::EntityOps& ops, std::shared_ptr<void> object);
    void removeObject(const void* object);
    std::vector<std::shared_ptr<void>> fetchObjects(const detail::EntityOps& ops, const detail::FetchRequest& request);
    size_t countObjects(const detail::EntityOps& ops, const detail::FetchRequest& request);
    std::optional<PersistentIdentifier> identifierOf(const void* object) const;

    std::shared_ptr<ModelContainer> container_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::persistence
