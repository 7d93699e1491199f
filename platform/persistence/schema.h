#pragma once

// Runtime descriptions of record types, schema versions and migration plans.
// Older schema versions exist only as these descriptions, so the store can
// migrate them (and tests can build old stores) without old record types.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::persistence {

// Stored as: bool/integer -> INTEGER, double/date -> REAL (dates in seconds
// since 2001), string/UUID -> TEXT (UUIDs upper case), data -> BLOB.
enum class AttributeType { boolean, integer, real, string, date, uuid, data };

const char* attributeTypeName(AttributeType type) noexcept;
// The SQLite column type of an attribute type.
const char* columnType(AttributeType type) noexcept;

// A declared default value, in its stored form (booleans as 0 or 1). The
// table records it as the column's default.
using AttributeDefault = std::variant<int64_t, double, std::string>;

struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::string;
    bool optional = false;
    std::optional<AttributeDefault> defaultValue = std::nullopt;
    bool operator==(const AttributeDescription&) const = default;
};

// One record type: the table is named exactly as the entity, its columns are
// the attributes in declaration order, each unique attribute has its own
// unique constraint.
struct EntityDescription {
    std::string name;
    std::vector<AttributeDescription> attributes;
    std::vector<std::string> uniqueAttributes;

    const AttributeDescription* attribute(std::string_view attributeName) const noexcept;
    bool isUnique(std::string_view attributeName) const noexcept;
    bool operator==(const EntityDescription&) const = default;
};

struct SchemaVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    std::string string() const;  // "1.0.0"
    static std::optional<SchemaVersion> parse(std::string_view text);
    auto operator<=>(const SchemaVersion&) const = default;
    bool operator==(const SchemaVersion&) const = default;
};

struct VersionedSchema {
    SchemaVersion versionIdentifier;
    std::vector<EntityDescription> entities;  // the version's "models", in order
};

// The schema a container serves. Construction checks the description: names
// are plain identifiers, no duplicates, unique attributes exist.
class Schema {
public:
    explicit Schema(VersionedSchema versioned);

    const SchemaVersion& version() const noexcept { return versioned_.versionIdentifier; }
    const std::vector<EntityDescription>& entities() const noexcept { return versioned_.entities; }
    const EntityDescription* entity(std::string_view name) const noexcept;  // exact, case-sensitive
    std::vector<std::string> entityNames() const;
    const VersionedSchema& versionedSchema() const noexcept { return versioned_; }

private:
    VersionedSchema versioned_;
};

struct MigrationStage {
    // Lightweight: adds record types and optional attributes (appended after
    // the existing ones); every existing row is kept. Nothing is dropped.
    enum class Kind { lightweight };

    Kind kind = Kind::lightweight;
    SchemaVersion fromVersion;
    SchemaVersion toVersion;

    static MigrationStage lightweight(const SchemaVersion& from, const SchemaVersion& to) {
        return MigrationStage{Kind::lightweight, from, to};
    }
    static MigrationStage lightweight(const VersionedSchema& from, const VersionedSchema& to) {
        return lightweight(from.versionIdentifier, to.versionIdentifier);
    }
    bool operator==(const MigrationStage&) const = default;
};

struct SchemaMigrationPlan {
    std::vector<VersionedSchema> schemas;  // ascending
    std::vector<MigrationStage> stages;    // in the order they apply
};

// Throws PersistenceError(invalidModel) when the description cannot be stored.
void validateEntity(const EntityDescription& entity);

}  // namespace platform::persistence
