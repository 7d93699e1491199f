#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"
#include "platform/persistence/context.h"

namespace persistence_test {

using platform::foundation::Date;
using platform::foundation::field;
using platform::foundation::UUID;
using namespace platform::persistence;

enum class Mood { calm, tense };

}  // namespace persistence_test

template <>
struct platform::foundation::RawEnum<persistence_test::Mood> {
    using Raw = std::string;
    static Raw toRaw(persistence_test::Mood m) { return m == persistence_test::Mood::calm ? "calm" : "tense"; }
    static std::optional<persistence_test::Mood> fromRaw(const Raw& raw) {
        if (raw == "calm") return persistence_test::Mood::calm;
        if (raw == "tense") return persistence_test::Mood::tense;
        return std::nullopt;
    }
};

namespace persistence_test {

// Every supported member type, one unique attribute.
struct NoteRecord {
    UUID id;
    std::string title;
    int64_t count = 0;
    double score = 0;
    bool flag = false;
    Date createdAt;
    std::optional<std::string> body;
    Blob payload;
    Mood mood = Mood::calm;
    std::optional<UUID> clientID;  // added by the third schema version

    static constexpr const char* entityName = "NoteRecord";
    static constexpr std::array<const char*, 1> uniqueAttributes{"id"};
    static constexpr auto fields() {
        using R = NoteRecord;
        return std::make_tuple(field("id", &R::id), field("title", &R::title), field("count", &R::count),
                               field("score", &R::score), field("flag", &R::flag), field("createdAt", &R::createdAt),
                               field("body", &R::body), field("payload", &R::payload), field("mood", &R::mood),
                               field("clientID", &R::clientID));
    }
};

// The same table read with the raw text of the mood, to store values the
// enumeration does not know.
struct RawMoodNoteRecord {
    UUID id;
    std::string title;
    int64_t count = 0;
    double score = 0;
    bool flag = false;
    Date createdAt;
    std::optional<std::string> body;
    Blob payload;
    std::string mood;
    std::optional<UUID> clientID;

    static constexpr const char* entityName = "NoteRecord";
    static constexpr std::array<const char*, 1> uniqueAttributes{"id"};
    static constexpr auto fields() {
        using R = RawMoodNoteRecord;
        return std::make_tuple(field("id", &R::id), field("title", &R::title), field("count", &R::count),
                               field("score", &R::score), field("flag", &R::flag), field("createdAt", &R::createdAt),
                               field("body", &R::body), field("payload", &R::payload), field("mood", &R::mood),
                               field("clientID", &R::clientID));
    }
};

// NoteRecord as the first two versions stored it (no clientID).
struct OldNoteRecord {
    UUID id;
    std::string title;
    int64_t count = 0;
    double score = 0;
    bool flag = false;
    Date createdAt;
    std::optional<std::string> body;
    Blob payload;
    Mood mood = Mood::calm;

    static constexpr const char* entityName = "NoteRecord";
    static constexpr std::array<const char*, 1> uniqueAttributes{"id"};
    static constexpr auto fields() {
        using R = OldNoteRecord;
        return std::make_tuple(field("id", &R::id), field("title", &R::title), field("count", &R::count),
                               field("score", &R::score), field("flag", &R::flag), field("createdAt", &R::createdAt),
                               field("body", &R::body), field("payload", &R::payload), field("mood", &R::mood));
    }
};

// Two unique attributes.
struct DictationRecord {
    UUID id;
    UUID sessionID;
    std::string stateRaw;

    static constexpr const char* entityName = "DictationRecord";
    static constexpr std::array<const char*, 2> uniqueAttributes{"id", "sessionID"};
    static constexpr auto fields() {
        using R = DictationRecord;
        return std::make_tuple(field("id", &R::id), field("sessionID", &R::sessionID), field("stateRaw", &R::stateRaw));
    }
};

// No unique attribute: identity is the persistent identifier alone.
struct JournalRecord {
    std::string entity;
    std::string recordID;
    std::string change;

    static constexpr const char* entityName = "JournalRecord";
    static constexpr auto fields() {
        using R = JournalRecord;
        return std::make_tuple(field("entity", &R::entity), field("recordID", &R::recordID), field("change", &R::change));
    }
};

inline UUID uuid(int n) {
    std::array<uint8_t, 16> b{};
    b[15] = static_cast<uint8_t>(n);
    b[14] = static_cast<uint8_t>(n >> 8);
    return UUID(b);
}

inline NoteRecord note(int n, std::string title = {}) {
    NoteRecord r;
    r.id = uuid(n);
    r.title = title.empty() ? "note " + std::to_string(n) : std::move(title);
    r.count = n;
    r.createdAt = Date(1000.0 * n);
    return r;
}

// Three toy versions: 1 has notes; 2 adds dictations; 3 adds the journal and
// the notes' optional clientID.
inline VersionedSchema schemaV1() { return {{1, 0, 0}, models<OldNoteRecord>()}; }
inline VersionedSchema schemaV2() { return {{2, 0, 0}, models<OldNoteRecord, DictationRecord>()}; }
inline VersionedSchema schemaV3() { return {{3, 0, 0}, models<NoteRecord, DictationRecord, JournalRecord>()}; }
inline SchemaMigrationPlan plan() {
    return {{schemaV1(), schemaV2(), schemaV3()},
            {MigrationStage::lightweight(schemaV1(), schemaV2()), MigrationStage::lightweight(schemaV2(), schemaV3())}};
}

inline std::shared_ptr<ModelContainer> openStore(const std::string& path) {
    return std::make_shared<ModelContainer>(Schema(schemaV3()), plan(), ModelConfiguration::atURL("Test", path));
}
inline std::shared_ptr<ModelContainer> openMemory(const std::string& name = "Memory") {
    return std::make_shared<ModelContainer>(Schema(schemaV3()), plan(), ModelConfiguration::inMemory(name));
}

}  // namespace persistence_test
