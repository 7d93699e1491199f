#include "platform/persistence/schema.h"

#include <charconv>
#include <set>

#include "platform/persistence/error.h"

namespace platform::persistence {

namespace {

// Table and column names are put into SQL text, so they must be plain
// identifiers; they come from code, but a typo should fail loudly here.
bool isIdentifier(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(name.front())) return false;
    for (char c : name)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

[[noreturn]] void invalid(const std::string& what) {
    throw PersistenceError(PersistenceError::Kind::invalidModel, what);
}

}  // namespace

const char* attributeTypeName(AttributeType type) noexcept {
    switch (type) {
        case AttributeType::boolean: return "Bool";
        case AttributeType::integer: return "Int";
        case AttributeType::real: return "Double";
        case AttributeType::string: return "String";
        case AttributeType::date: return "Date";
        case AttributeType::uuid: return "UUID";
        case AttributeType::data: return "Data";
    }
    return "?";
}

const char* columnType(AttributeType type) noexcept {
    switch (type) {
        case AttributeType::boolean:
        case AttributeType::integer: return "INTEGER";
        case AttributeType::real:
        case AttributeType::date: return "REAL";
        case AttributeType::string:
        case AttributeType::uuid: return "TEXT";
        case AttributeType::data: return "BLOB";
    }
    return "BLOB";
}

const AttributeDescription* EntityDescription::attribute(std::string_view attributeName) const noexcept {
    for (const auto& a : attributes)
        if (a.name == attributeName) return &a;
    return nullptr;
}

bool EntityDescription::isUnique(std::string_view attributeName) const noexcept {
    for (const auto& u : uniqueAttributes)
        if (u == attributeName) return true;
    return false;
}

std::string SchemaVersion::string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SchemaVersion> SchemaVersion::parse(std::string_view text) {
    SchemaVersion v;
    int* parts[3] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc()) return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return v;
}

void validateEntity(const EntityDescription& entity) {
    if (!isIdentifier(entity.name) || entity.name.rfind("sqlite_", 0) == 0 || entity.name == "store_metadata")
        invalid("unusable entity name '" + entity.name + "'");
    if (entity.attributes.empty()) invalid("entity " + entity.name + " has no attributes");
    std::set<std::string> seen;
    for (const auto& a : entity.attributes) {
        if (!isIdentifier(a.name)) invalid("unusable attribute name '" + a.name + "' in " + entity.name);
        if (!seen.insert(a.name).second) invalid("attribute " + a.name + " twice in " + entity.name);
    }
    std::set<std::string> unique;
    for (const auto& u : entity.uniqueAttributes) {
        if (!entity.attribute(u)) invalid("unique attribute " + u + " is not an attribute of " + entity.name);
        if (!unique.insert(u).second) invalid("unique attribute " + u + " twice in " + entity.name);
    }
}

Schema::Schema(VersionedSchema versioned) : versioned_(std::move(versioned)) {
    std::set<std::string> names;
    for (const auto& e : versioned_.entities) {
        validateEntity(e);
        if (!names.insert(e.name).second) invalid("entity " + e.name + " twice in schema " + version().string());
    }
}

const EntityDescription* Schema::entity(std::string_view name) const noexcept {
    for (const auto& e : versioned_.entities)
        if (e.name == name) return &e;
    return nullptr;
}

std::vector<std::string> Schema::entityNames() const {
    std::vector<std::string> names;
    names.reserve(versioned_.entities.size());
    for (const auto& e : versioned_.entities) names.push_back(e.name);
    return names;
}

}  // namespace platform::persistence
