#include "platform/persistence/context.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/persistence/store_sql.h"

namespace platform::persistence {

namespace {

using Kind = PersistenceError::Kind;

// One object of the identity map. The context holds an object strongly only
// while it has work for it (an insert, a change or a delete not yet saved)
// or when the caller inserted it; otherwise the caller's references keep it,
// and when the last one goes the context looks at it once: unchanged, it is
// forgotten; changed, the context keeps it until the change is saved or
// rolled back.
struct Registered {
    enum class State { inserted, stored, deleted };
    const detail::EntityOps* ops = nullptr;
    void* raw = nullptr;           // the object itself
    std::weak_ptr<void> handle;    // the object as handed out
    std::shared_ptr<void> strong;  // set while the context keeps the object alive
    bool callerOwned = false;      // inserted with the caller's own pointer
    State state = State::inserted;
    int64_t rowId = 0;
    uint64_t sequence = 0;
    StoredRecord stored;            // the record as last read from or written to the store

    std::shared_ptr<void> object() const { return strong ? strong : handle.lock(); }
};

// SQLite's order: NULL < numbers < text < blob; text and blobs bytewise.
int compareValues(const Value& a, const Value& b) {
    auto rank = [](const Value& v) {
        switch (v.index()) {
            case 0: return 0;
            case 1:
            case 2: return 1;
            case 3: return 2;
            default: return 3;
        }
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0: return 0;
        case 1: {
            auto num = [](const Value& v) {
                if (auto* i = std::get_if<int64_t>(&v)) return static_cast<long double>(*i);
                return static_cast<long double>(std::get<double>(v));
            };
            long double x = num(a), y = num(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 2: {
            int c = std::get<std::string>(a).compare(std::get<std::string>(b));
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        default: {
            const auto& x = std::get<Blob>(a);
            const auto& y = std::get<Blob>(b);
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())
                       ? -1
                       : (std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end()) ? 1 : 0);
        }
    }
}

bool isNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

size_t attributeIndex(const EntityDescription& e, const std::string& name) {
    for (size_t i = 0; i < e.attributes.size(); ++i)
        if (e.attributes[i].name == name) return i;
    throw PersistenceError(Kind::invalidModel, name + " is not an attribute of " + e.name);
}

// " WHERE ..." with a parameter per value (collected in binds), or "".
std::string whereClause(const EntityDescription& e, const std::vector<detail::Condition>& conditions,
                        std::vector<const Value*>& binds) {
    std::string where;
    for (const auto& c : conditions) {
        attributeIndex(e, c.attribute);
        if (!where.empty()) where += " AND ";
        std::string column = sql::quoteName(c.attribute);
        if (c.op == detail::Condition::Op::equal) {
            if (isNull(c.values.front())) {
                where += column + " IS NULL";
            } else {
                where += column + " = ?";
                binds.push_back(&c.values.front());
            }
        } else {
            std::string list;
            for (const auto& v : c.values) {
                if (isNull(v)) continue;  // NULL is never a member
                list += list.empty() ? "?" : ", ?";
                binds.push_back(&v);
            }
            where += list.empty() ? std::string("0") : column + " IN (" + list + ")";
        }
    }
    return where.empty() ? where : " WHERE " + where;
}

}  // namespace

struct ModelContext::Impl {
    // Handed-out objects call back through this when their last reference
    // goes; it is reset first when the context goes away.
    std::shared_ptr<Impl*> link = std::make_shared<Impl*>(this);
    struct Releaser {
        std::weak_ptr<Impl*> link;
        const detail::EntityOps* ops;
        void operator()(void* object) const {
            if (auto impl = link.lock()) (*impl)->released(object, *ops);
            else ops->deleteRecord(object);
        }
    };
    // Fresh objects of the fetch under way, kept until the caller has them.
    std::vector<std::shared_ptr<void>> pins;
    std::unique_ptr<SQLite::Database> db;
    std::unordered_map<const void*, std::unique_ptr<Registered>> byObject;
    std::map<std::string, std::unordered_set<Registered*>, std::less<>> byEntity;
    std::map<std::string, std::unordered_map<int64_t, Registered*>, std::less<>> byRow;
    uint64_t nextSequence = 1;
    std::set<std::string, std::less<>> checkedEntities;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;
    std::vector<std::pair<int, SaveHook>> hooks;
    std::vector<std::pair<int, DidSaveObserver>> observers;
    int nextToken = 1;
    bool saving = false;

    // A prepared statement, reset and cleared; reset again when done so no
    // statement keeps a read snapshot open between calls.
    struct Use {
        SQLite::Statement& statement;
        ~Use() {
            statement.tryReset();
            statement.clearBindings();
        }
    };
    SQLite::Statement& statement(const std::string& text) {
        auto it = statements.find(text);
        if (it == statements.end()) {
            if (statements.size() > 128) statements.clear();  // IN lists of many sizes
            it = statements.emplace(text, std::make_unique<SQLite::Statement>(*db, text)).first;
        }
        return *it->second;
    }

    bool isChanged(const Registered& r) const {
        return r.state == Registered::State::stored && !r.ops->matchesStored(r.raw, r.stored);
    }

    // Whether a long value kept only as a fingerprint has changed: then only
    // the store still has the value to go back to.
    static bool fingerprintedValueChanged(const Registered& r) {
        for (const auto& [index, _] : r.stored.fingerprints)
            if (!r.ops->attributeMatchesStored(r.raw, r.stored, index)) return true;
        return false;
    }

    std::shared_ptr<void> share(const detail::EntityOps& ops, void* object) {
        return std::shared_ptr<void>(object, Releaser{link, &ops});
    }

    // The last reference to a handed-out object went.
    void released(void* object, const detail::EntityOps& ops) {
        Registered* r = find(object);
        if (!r) {
            ops.deleteRecord(object);
            return;
        }
        if (r->state == Registered::State::stored && !isChanged(*r)) {
            forget(*r);
            ops.deleteRecord(object);
            return;
        }
        // Pending work: the context keeps the object until it is saved or rolled back.
        r->strong = share(ops, object);
        r->handle = r->strong;
    }

    // Lets go of the objects kept only for work that is now done.
    void releaseSettled() {
        std::vector<std::shared_ptr<void>> settled;
        for (auto& [_, r] : byObject)
            if (r->strong && !r->callerOwned && r->state == Registered::State::stored && !isChanged(*r))
                settled.push_back(std::move(r->strong));
        settled.clear();  // may forget registrations
    }

    // The attributes a request filters or sorts by.
    static std::vector<size_t> requestAttributes(const EntityDescription& e, const detail::FetchRequest& request) {
        std::vector<size_t> indexes;
        for (const auto& c : request.conditions) indexes.push_back(attributeIndex(e, c.attribute));
        for (const auto& s : request.sort) indexes.push_back(attributeIndex(e, s.attribute));
        return indexes;
    }

    // Whether a stored object's value differs from its stored one in any of
    // the attributes; cheap next to comparing whole records.
    static bool changedIn(const Registered& r, const std::vector<size_t>& attributes) {
        for (size_t index : attributes)
            if (!r.ops->attributeMatchesStored(r.raw, r.stored, index)) return true;
        return false;
    }

    // Whether the context's own pending work can change what the store
    // returns for the request: pending inserts or deletes of the entity, or
    // objects whose filtered or sorted attributes changed. Other changes do
    // not move rows in or out or around; the rows found are the context's
    // objects with their current values anyway.
    bool pendingWorkAffects(const EntityDescription& e, const detail::FetchRequest& request) const {
        auto it = byEntity.find(e.name);
        if (it == byEntity.end()) return false;
        const auto attributes = requestAttributes(e, request);
        for (const Registered* r : it->second)
            if (r->state != Registered::State::stored || changedIn(*r, attributes)) return true;
        return false;
    }

    void checkEntity(const ModelContainer& container, const detail::EntityOps& ops) {
        if (checkedEntities.count(ops.description.name)) return;
        const EntityDescription* e = container.schema().entity(ops.description.name);
        if (!e)
            throw PersistenceError(Kind::invalidModel, ops.description.name + " is not in the container's schema", 0,
                                   {{"entity", ops.description.name}});
        if (!(*e == ops.description))
            throw PersistenceError(Kind::invalidModel,
                                   ops.description.name + " differs from its description in the container's schema",
                                   0, {{"entity", ops.description.name}});
        checkedEntities.insert(ops.description.name);
    }

    Registered& add(const detail::EntityOps& ops, void* raw, Registered::State state, int64_t rowId,
                    StoredRecord stored) {
        auto r = std::make_unique<Registered>();
        r->ops = &ops;
        r->raw = raw;
        r->state = state;
        r->rowId = rowId;
        r->sequence = nextSequence++;
        r->stored = std::move(stored);
        Registered& ref = *r;
        byEntity[ops.description.name].insert(&ref);
        if (rowId > 0) byRow[ops.description.name][rowId] = &ref;
        byObject.emplace(raw, std::move(r));
        return ref;
    }

    // An object the caller inserted: kept with the caller's own pointer.
    Registered& addInserted(const detail::EntityOps& ops, std::shared_ptr<void> object) {
        Registered& r = add(ops, object.get(), Registered::State::inserted, 0, {});
        r.handle = object;
        r.strong = std::move(object);
        r.callerOwned = true;
        return r;
    }

    // An object read from the store, handed out under the context's release
    // rule; pinned until the fetch hands it over.
    Registered& addStored(const detail::EntityOps& ops, void* raw, int64_t rowId, StoredRecord stored) {
        Registered& r = add(ops, raw, Registered::State::stored, rowId, std::move(stored));
        auto shared = share(ops, raw);
        r.handle = shared;
        pins.push_back(std::move(shared));
        return r;
    }

    void forget(Registered& r) {
        const std::string& name = r.ops->description.name;
        byEntity[name].erase(&r);
        if (r.rowId > 0) {
            auto& rows = byRow[name];
            auto it = rows.find(r.rowId);
            if (it != rows.end() && it->second == &r) rows.erase(it);
        }
        // Our own reference goes after the registration, so that its release
        // finds nothing registered.
        auto kept = std::move(r.strong);
        byObject.erase(r.raw);
        kept.reset();
    }

    Registered* find(const void* object) const {
        auto it = byObject.find(object);
        return it == byObject.end() ? nullptr : it->second.get();
    }

    PersistentIdentifier identifier(const Registered& r) const {
        return {r.ops->description.name, r.rowId > 0 ? r.rowId : -static_cast<int64_t>(r.sequence)};
    }

    PendingChange pending(const Registered& r, ChangeKind kind) const {
        PendingChange c;
        c.kind = kind;
        c.entityName = r.ops->description.name;
        c.identifier = identifier(r);
        const auto& e = r.ops->description;
        if (!e.uniqueAttributes.empty()) {
            size_t idx = attributeIndex(e, e.uniqueAttributes.front());
            // Unique attributes are never fingerprinted: the stored state has them.
            c.uniqueValue =
                sql::valueText(r.ops->encodeAttribute(kind == ChangeKind::deleted ? r.stored.record.get() : r.raw, idx));
        }
        c.object = r.object();
        return c;
    }

    std::vector<Registered*> ordered() const {
        std::vector<Registered*> all;
        all.reserve(byObject.size());
        for (const auto& [_, r] : byObject) all.push_back(r.get());
        std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
        return all;
    }

    [[noreturn]] static void throwDecoding(const detail::EntityOps& ops, size_t index, int64_t rowId) {
        const auto& e = ops.description;
        std::string attribute = index < e.attributes.size() ? e.attributes[index].name : "?";
        throw PersistenceError(Kind::decodingFailed,
                               "the stored value of " + e.name + "." + attribute + " does not fit the record", 0,
                               {{"entity", e.name}, {"attribute", attribute}, {"rowid", std::to_string(rowId)}});
    }

    bool matches(const EntityDescription& e, const std::vector<Value>& values,
                 const std::vector<detail::Condition>& conditions) const {
        for (const auto& c : conditions) {
            const Value& v = values[attributeIndex(e, c.attribute)];
            if (c.op == detail::Condition::Op::equal) {
                const Value& want = c.values.front();
                if (isNull(want) || isNull(v) ? !(isNull(want) && isNull(v)) : compareValues(v, want) != 0)
                    return false;
            } else {
                if (isNull(v)) return false;
                bool any = false;
                for (const auto& want : c.values) any = any || (!isNull(want) && compareValues(v, want) == 0);
                if (!any) return false;
            }
        }
        return true;
    }

    // Rows of the entity that satisfy the conditions, as registered objects.
    std::vector<Registered*> queryStore(const detail::EntityOps& ops, const detail::FetchRequest& request,
                                        bool orderAndLimit) {
        const auto& e = ops.description;
        std::string text = "SELECT rowid";
        for (const auto& a : e.attributes) text += ", " + sql::quoteName(a.name);
        text += " FROM " + sql::quoteName(e.name);
        std::vector<const Value*> binds;
        text += whereClause(e, request.conditions, binds);
        if (orderAndLimit) {
            text += " ORDER BY ";
            for (const auto& s : request.sort) {
                attributeIndex(e, s.attribute);
                text += sql::quoteName(s.attribute) + (s.ascending ? " ASC, " : " DESC, ");
            }
            text += "rowid";
            if (request.limit) text += " LIMIT " + std::to_string(*request.limit);
        }
        SQLite::Statement& st = statement(text);
        Use use{st};
        int index = 1;
        for (const Value* v : binds) sql::bind(st, index++, *v);

        std::vector<Registered*> result;
        auto& rows = byRow[e.name];
        std::vector<Value> values(e.attributes.size());
        while (st.executeStep()) {
            int64_t rowId = st.getColumn(0).getInt64();
            for (size_t i = 0; i < values.size(); ++i) values[i] = sql::columnValue(st.getColumn(static_cast<int>(i + 1)));
            auto fresh = ops.make();
            int bad = ops.decode(fresh.get(), values);
            if (bad >= 0) throwDecoding(ops, static_cast<size_t>(bad), rowId);
            auto it = rows.find(rowId);
            if (it != rows.end()) {
                Registered& r = *it->second;
                // Objects with pending work keep it; the others follow the store.
                if (r.state == Registered::State::stored && !ops.matchesStored(fresh.get(), r.stored) && !isChanged(r)) {
                    ops.assign(r.raw, fresh.get());
                    r.stored = ops.store(r.raw);
                }
                result.push_back(&r);
            } else {
                void* raw = ops.moveToNew(fresh.get());
                result.push_back(&addStored(ops, raw, rowId, ops.store(raw)));
            }
        }
        return result;
    }

    // The row as the store holds it now; null when it is gone.
    std::shared_ptr<void> readRow(const detail::EntityOps& ops, int64_t rowId) {
        const auto& e = ops.description;
        std::string text = "SELECT rowid";
        for (const auto& a : e.attributes) text += ", " + sql::quoteName(a.name);
        text += " FROM " + sql::quoteName(e.name) + " WHERE rowid = ?";
        SQLite::Statement& st = statement(text);
        Use use{st};
        st.bind(1, static_cast<int64_t>(rowId));
        if (!st.executeStep()) return nullptr;
        std::vector<Value> values(e.attributes.size());
        for (size_t i = 0; i < values.size(); ++i) values[i] = sql::columnValue(st.getColumn(static_cast<int>(i + 1)));
        auto fresh = ops.make();
        int bad = ops.decode(fresh.get(), values);
        if (bad >= 0) throwDecoding(ops, static_cast<size_t>(bad), rowId);
        return fresh;
    }

    // Puts a changed or deleted object back as it was stored. A changed long
    // value comes back from the row read for it (rowRead): as it was when the
    // context last read or wrote it, or, if another context has changed it
    // since, the whole object follows the store, as a fetch would have it.
    // If the row is gone, the object is no longer the context's.
    void restore(Registered& r, const std::shared_ptr<void>* rowRead) {
        r.state = Registered::State::stored;
        if (!rowRead) {
            r.ops->restoreCopied(r.raw, r.stored);  // the long values are as stored already
            return;
        }
        if (!*rowRead) {
            r.ops->restoreCopied(r.raw, r.stored);
            forget(r);
            return;
        }
        StoredRecord now = r.ops->store(rowRead->get());
        r.ops->assign(r.raw, rowRead->get());
        if (now.fingerprints == r.stored.fingerprints) r.ops->restoreCopied(r.raw, r.stored);
        else r.stored = std::move(now);
    }

    std::vector<Registered*> fetch(const detail::EntityOps& ops, const detail::FetchRequest& request) {
        const auto& e = ops.description;
        bool pendingWork = pendingWorkAffects(e, request);
        auto found = queryStore(ops, request, !pendingWork);
        if (!pendingWork) return found;

        // Merge the context's own pending work, judged by current values.
        std::unordered_set<Registered*> seen(found.begin(), found.end());
        std::vector<std::pair<Registered*, std::vector<Value>>> merged;
        for (Registered* r : found) {
            if (r->state == Registered::State::deleted) continue;
            auto values = r->ops->encode(r->raw);
            if (matches(e, values, request.conditions)) merged.emplace_back(r, std::move(values));
        }
        const auto attributes = requestAttributes(e, request);
        for (Registered* r : byEntity[e.name]) {
            if (seen.count(r) || r->state == Registered::State::deleted) continue;
            if (r->state == Registered::State::stored && !changedIn(*r, attributes)) continue;
            auto values = r->ops->encode(r->raw);
            if (matches(e, values, request.conditions)) merged.emplace_back(r, std::move(values));
        }
        std::vector<std::pair<size_t, bool>> keys;
        for (const auto& s : request.sort) keys.emplace_back(attributeIndex(e, s.attribute), s.ascending);
        auto tieKey = [](const Registered* r) {
            // Stored rows by row id (as the store orders them), then pending inserts.
            return r->rowId > 0 ? std::pair<int, uint64_t>{0, static_cast<uint64_t>(r->rowId)}
                                : std::pair<int, uint64_t>{1, r->sequence};
        };
        std::sort(merged.begin(), merged.end(), [&](const auto& a, const auto& b) {
            for (auto [idx, ascending] : keys) {
                int c = compareValues(a.second[idx], b.second[idx]);
                if (c != 0) return ascending ? c < 0 : c > 0;
            }
            return tieKey(a.first) < tieKey(b.first);
        });
        if (request.limit && merged.size() > *request.limit) merged.resize(*request.limit);
        std::vector<Registered*> result;
        result.reserve(merged.size());
        for (auto& m : merged) result.push_back(m.first);
        return result;
    }

    int64_t upsert(const EntityDescription& e, const std::vector<Value>& values) {
        if (!e.uniqueAttributes.empty()) {
            std::string text = "SELECT rowid FROM " + sql::quoteName(e.name) + " WHERE ";
            std::vector<size_t> idx;
            for (const auto& u : e.uniqueAttributes) {
                if (!idx.empty()) text += " OR ";
                text += sql::quoteName(u) + " = ?";
                idx.push_back(attributeIndex(e, u));
            }
            text += " ORDER BY rowid LIMIT 1";
            std::optional<int64_t> existing;
            {
                SQLite::Statement& st = statement(text);
                Use use{st};
                for (size_t i = 0; i < idx.size(); ++i) sql::bind(st, static_cast<int>(i + 1), values[idx[i]]);
                if (st.executeStep()) existing = st.getColumn(0).getInt64();
            }
            // Never INSERT OR REPLACE: that would delete the row and give it a new id.
            if (existing && update(e, *existing, values)) return *existing;
        }
        // A row's id is its persistent identifier: never hand out one that a
        // deleted row had, or a new record would pass for the old one.
        const int64_t rowId = nextRowId(e);
        std::string text = "INSERT INTO " + sql::quoteName(e.name) + " (rowid";
        std::string marks = "?";
        for (size_t i = 0; i < e.attributes.size(); ++i) {
            text += ", " + sql::quoteName(e.attributes[i].name);
            marks += ", ?";
        }
        text += ") VALUES (" + marks + ")";
        SQLite::Statement& st = statement(text);
        Use use{st};
        st.bind(1, static_cast<int64_t>(rowId));
        for (size_t i = 0; i < values.size(); ++i) sql::bind(st, static_cast<int>(i + 2), values[i]);
        st.exec();
        return rowId;
    }

    // The highest id ever given in the entity's table is kept in the store's
    // metadata and moves forward in the same transaction as the insert.
    int64_t nextRowId(const EntityDescription& e) {
        const std::string key = "rowid-high-water:" + e.name;
        int64_t highest = 0;
        {
            SQLite::Statement& st = statement("SELECT value FROM " + sql::quoteName(sql::kMetadataTable) + " WHERE key = ?");
            Use use{st};
            st.bind(1, key);
            if (st.executeStep()) highest = std::stoll(st.getColumn(0).getString());
        }
        {
            SQLite::Statement& st = statement("SELECT coalesce(max(rowid), 0) FROM " + sql::quoteName(e.name));
            Use use{st};
            if (st.executeStep()) highest = std::max(highest, st.getColumn(0).getInt64());
        }
        const int64_t next = highest + 1;
        SQLite::Statement& put = statement("INSERT INTO " + sql::quoteName(sql::kMetadataTable) +
                                           " (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        Use use{put};
        put.bind(1, key);
        put.bind(2, std::to_string(next));
        put.exec();
        return next;
    }

    bool update(const EntityDescription& e, int64_t rowId, const std::vector<Value>& values) {
        std::string text = "UPDATE " + sql::quoteName(e.name) + " SET ";
        for (size_t i = 0; i < e.attributes.size(); ++i) text += (i ? ", " : "") + sql::quoteName(e.attributes[i].name) + " = ?";
        text += " WHERE rowid = ?";
        SQLite::Statement& st = statement(text);
        Use use{st};
        for (size_t i = 0; i < values.size(); ++i) sql::bind(st, static_cast<int>(i + 1), values[i]);
        st.bind(static_cast<int>(values.size() + 1), static_cast<int64_t>(rowId));
        return st.exec() > 0;
    }

    void removeRow(const EntityDescription& e, int64_t rowId) {
        SQLite::Statement& st = statement("DELETE FROM " + sql::quoteName(e.name) + " WHERE rowid = ?");
        Use use{st};
        st.bind(1, static_cast<int64_t>(rowId));
        st.exec();
    }
};

ModelContext::ModelContext(std::shared_ptr<ModelContainer> container)
    : container_(std::move(container)), impl_(std::make_unique<Impl>()) {
    if (!container_) throw PersistenceError(Kind::invalidOperation, "a context needs a container");
    impl_->db = container_->openConnection();
}

ModelContext::~ModelContext() {
    // Objects still held elsewhere outlive the context on their own.
    impl_->link.reset();
    impl_->pins.clear();
    impl_->byObject.clear();
    // Statements must go before their connection.
    impl_->statements.clear();
}

void ModelContext::insertObject(const detail::EntityOps& ops, std::shared_ptr<void> object) {
    if (!object) throw PersistenceError(Kind::invalidOperation, "inserting a null object");
    impl_->checkEntity(*container_, ops);
    if (Registered* r = impl_->find(object.get())) {
        if (r->state == Registered::State::deleted) r->state = Registered::State::stored;
        return;
    }
    impl_->addInserted(ops, std::move(object));
}

void ModelContext::removeObject(const void* object) {
    Registered* r = impl_->find(object);
    if (!r) return;
    if (r->state == Registered::State::inserted) impl_->forget(*r);
    else r->state = Registered::State::deleted;
}

std::optional<PersistentIdentifier> ModelContext::identifierOf(const void* object) const {
    const Registered* r = impl_->find(object);
    if (!r) return std::nullopt;
    return impl_->identifier(*r);
}

std::vector<std::shared_ptr<void>> ModelContext::fetchObjects(const detail::EntityOps& ops,
                                                              const detail::FetchRequest& request) {
    impl_->checkEntity(*container_, ops);
    struct Unpin {
        std::vector<std::shared_ptr<void>>& pins;
        ~Unpin() {
            auto released = std::move(pins);
            pins.clear();
        }
    } unpin{impl_->pins};
    try {
        auto found = impl_->fetch(ops, request);
        std::vector<std::shared_ptr<void>> objects;
        objects.reserve(found.size());
        for (Registered* r : found) objects.push_back(r->object());
        return objects;
    } catch (const SQLite::Exception& e) {
        throw sql::toError(e, "fetching " + ops.description.name);
    }
}

size_t ModelContext::countObjects(const detail::EntityOps& ops, const detail::FetchRequest& request) {
    impl_->checkEntity(*container_, ops);
    if (impl_->pendingWorkAffects(ops.description, request)) return fetchObjects(ops, request).size();
    try {
        const auto& e = ops.description;
        std::string text = "SELECT count(*) FROM (SELECT 1 FROM " + sql::quoteName(e.name);
        std::vector<const Value*> binds;
        text += whereClause(e, request.conditions, binds);
        if (request.limit) text += " LIMIT " + std::to_string(*request.limit);
        text += ")";
        SQLite::Statement& st = impl_->statement(text);
        Impl::Use use{st};
        int index = 1;
        for (const Value* v : binds) sql::bind(st, index++, *v);
        st.executeStep();
        return static_cast<size_t>(st.getColumn(0).getInt64());
    } catch (const SQLite::Exception& e) {
        throw sql::toError(e, "counting " + ops.description.name);
    }
}

// Only objects in use (or kept for their pending work) are registered, so
// this looks at those and never at everything ever read.
bool ModelContext::hasChanges() const {
    for (const auto& [_, r] : impl_->byObject)
        if (r->state != Registered::State::stored || impl_->isChanged(*r)) return true;
    return false;
}

std::vector<PendingChange> ModelContext::pendingChanges() const {
    std::vector<PendingChange> inserted, updated, deleted;
    for (Registered* r : impl_->ordered()) {
        switch (r->state) {
            case Registered::State::inserted: inserted.push_back(impl_->pending(*r, ChangeKind::inserted)); break;
            case Registered::State::deleted: deleted.push_back(impl_->pending(*r, ChangeKind::deleted)); break;
            case Registered::State::stored:
                if (impl_->isChanged(*r)) updated.push_back(impl_->pending(*r, ChangeKind::updated));
                break;
        }
    }
    inserted.insert(inserted.end(), updated.begin(), updated.end());
    inserted.insert(inserted.end(), deleted.begin(), deleted.end());
    return inserted;
}

void ModelContext::rollback() {
    if (impl_->saving) throw PersistenceError(Kind::invalidOperation, "rollback while the context is saving");
    const auto all = impl_->ordered();
    // Every row needed is read before anything changes, so that a failed
    // read leaves the context as it was.
    std::unordered_map<const Registered*, std::shared_ptr<void>> rows;
    try {
        for (const Registered* r : all) {
            const bool pending = r->state == Registered::State::deleted || impl_->isChanged(*r);
            if (r->state != Registered::State::inserted && pending && Impl::fingerprintedValueChanged(*r))
                rows.emplace(r, impl_->readRow(*r->ops, r->rowId));
        }
    } catch (const SQLite::Exception& e) {
        throw sql::toError(e, "rolling back");
    }
    for (Registered* r : all) {
        const auto row = rows.find(r);
        const std::shared_ptr<void>* rowRead = row == rows.end() ? nullptr : &row->second;
        switch (r->state) {
            case Registered::State::inserted: impl_->forget(*r); break;
            case Registered::State::deleted: impl_->restore(*r, rowRead); break;
            case Registered::State::stored:
                if (rowRead || impl_->isChanged(*r)) impl_->restore(*r, rowRead);
                break;
        }
    }
    impl_->releaseSettled();
}

void ModelContext::save() {
    if (impl_->saving) throw PersistenceError(Kind::invalidOperation, "save while the context is saving");
    if (!hasChanges()) return;
    struct Saving {
        bool& flag;
        explicit Saving(bool& f) : flag(f) { flag = true; }
        ~Saving() { flag = false; }
    } saving(impl_->saving);

    struct Outcome {
        Registered* r;
        ChangeKind kind;
        int64_t rowId;
        StoredRecord stored;  // the record as written
    };
    std::vector<Outcome> outcomes;
    SaveSummary summary;
    auto& db = *impl_->db;
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
        throw sql::toError(e, "starting a save");
    }
    try {
        if (!impl_->hooks.empty()) {
            auto before = pendingChanges();
            SaveTransaction transaction(*this, before);
            auto hooks = impl_->hooks;  // a hook may remove itself
            for (auto& [_, hook] : hooks) hook(transaction);
        }
        auto all = impl_->ordered();
        for (Registered* r : all)
            if (r->state == Registered::State::deleted) {
                impl_->removeRow(r->ops->description, r->rowId);
                outcomes.push_back({r, ChangeKind::deleted, r->rowId, {}});
            }
        for (Registered* r : all)
            if (impl_->isChanged(*r)) {
                auto values = r->ops->encode(r->raw);
                int64_t rowId = r->rowId;
                // A row deleted by another context comes back rather than losing the change.
                if (!impl_->update(r->ops->description, rowId, values)) rowId = impl_->upsert(r->ops->description, values);
                outcomes.push_back({r, ChangeKind::updated, rowId, r->ops->store(r->raw)});
            }
        for (Registered* r : all)
            if (r->state == Registered::State::inserted) {
                auto values = r->ops->encode(r->raw);
                int64_t rowId = impl_->upsert(r->ops->description, values);
                outcomes.push_back({r, ChangeKind::inserted, rowId, r->ops->store(r->raw)});
            }
        db.exec("COMMIT");
    } catch (const SQLite::Exception& e) {
        db.tryExec("ROLLBACK");
        throw sql::toError(e, "saving");
    } catch (...) {
        db.tryExec("ROLLBACK");
        throw;
    }

    // Committed: the context now matches the store.
    for (auto& o : outcomes) {
        Registered& r = *o.r;
        const std::string& name = r.ops->description.name;
        if (o.kind == ChangeKind::deleted) {
            summary.deleted.push_back(impl_->pending(r, ChangeKind::deleted));
            impl_->forget(r);
            continue;
        }
        auto& rows = impl_->byRow[name];
        if (r.rowId != o.rowId) {
            if (r.rowId > 0) {
                auto it = rows.find(r.rowId);
                if (it != rows.end() && it->second == &r) rows.erase(it);
            }
            auto it = rows.find(o.rowId);
            // Another object of ours stood for that row; this one replaces it.
            if (it != rows.end() && it->second != &r) impl_->forget(*it->second);
            r.rowId = o.rowId;
            rows[o.rowId] = &r;
        }
        r.state = Registered::State::stored;
        r.stored = std::move(o.stored);
        (o.kind == ChangeKind::inserted ? summary.inserted : summary.updated).push_back(impl_->pending(r, o.kind));
    }
    auto observers = impl_->observers;
    for (auto& [_, observer] : observers) observer(summary);
    impl_->releaseSettled();
}

int ModelContext::addSaveHook(SaveHook hook) {
    int token = impl_->nextToken++;
    impl_->hooks.emplace_back(token, std::move(hook));
    return token;
}

void ModelContext::removeSaveHook(int token) {
    std::erase_if(impl_->hooks, [&](const auto& h) { return h.first == token; });
}

int ModelContext::addDidSaveObserver(DidSaveObserver observer) {
    int token = impl_->nextToken++;
    impl_->observers.emplace_back(token, std::move(observer));
    return token;
}

void ModelContext::removeDidSaveObserver(int token) {
    std::erase_if(impl_->observers, [&](const auto& o) { return o.first == token; });
}

}  // namespace platform::persistence
