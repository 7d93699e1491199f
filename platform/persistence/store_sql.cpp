#include "platform/persistence/store_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

namespace platform::persistence::sql {

PersistenceError toError(const SQLite::Exception& e, const std::string& what, PersistenceError::Kind kind) {
    int code = e.getExtendedErrorCode();
    if (code <= 0) code = e.getErrorCode();
    if (code < 0) code = 0;
    return PersistenceError(kind, what + ": " + e.what(), code, {{"sqlite", sqlite3_errstr(code)}});
}

std::string quoteName(std::string_view identifier) {
    std::string s = "\"";
    for (char c : identifier) {
        if (c == '"') s += '"';
        s += c;
    }
    s += '"';
    return s;
}

void bind(SQLite::Statement& statement, int index, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) statement.bind(index);
            else if constexpr (std::is_same_v<T, int64_t>) statement.bind(index, static_cast<int64_t>(v));
            else if constexpr (std::is_same_v<T, double>) statement.bind(index, v);
            else if constexpr (std::is_same_v<T, std::string>) statement.bind(index, v);
            else {
                // A null pointer would bind NULL; an empty blob is still a blob.
                static const uint8_t none = 0;
                statement.bind(index, v.empty() ? &none : v.data(), static_cast<int>(v.size()));
            }
        },
        value);
}

Value columnValue(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: return static_cast<int64_t>(column.getInt64());
        case SQLITE_FLOAT: return column.getDouble();
        case SQLITE_TEXT: return column.getString();
        case SQLITE_BLOB: {
            auto* p = static_cast<const uint8_t*>(column.getBlob());
            return Blob(p, p + column.getBytes());
        }
        default: return std::monostate{};
    }
}

namespace {

// The default as SQL literal text; also what pragma_table_info reports back.
std::string defaultLiteral(const AttributeDefault& value) {
    if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d))
            throw PersistenceError(PersistenceError::Kind::invalidModel, "a default value is not a finite number");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return buf;
    }
    std::string quoted = "'";
    for (char c : std::get<std::string>(value)) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

}  // namespace

std::string columnDefinition(const AttributeDescription& a) {
    std::string s = quoteName(a.name) + " " + columnType(a.type);
    if (!a.optional) s += " NOT NULL";
    if (a.defaultValue) s += " DEFAULT " + defaultLiteral(*a.defaultValue);
    return s;
}

std::string createTableSQL(const EntityDescription& entity) {
    std::string s = "CREATE TABLE " + quoteName(entity.name) + " (";
    bool first = true;
    for (const auto& a : entity.attributes) {
        if (!first) s += ", ";
        first = false;
        s += columnDefinition(a);
    }
    for (const auto& u : entity.uniqueAttributes) s += ", UNIQUE(" + quoteName(u) + ")";
    s += ") STRICT";
    return s;
}

void verifyTable(SQLite::Database& db, const EntityDescription& entity) {
    auto mismatch = [&](const std::string& why) {
        return PersistenceError(PersistenceError::Kind::incompatibleStore,
                                "table " + entity.name + " does not match its description: " + why,
                                0, {{"entity", entity.name}});
    };
    SQLite::Statement columns(db, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)");
    columns.bind(1, entity.name);
    size_t i = 0;
    while (columns.executeStep()) {
        if (i >= entity.attributes.size()) throw mismatch("extra column " + columns.getColumn(0).getString());
        const auto& a = entity.attributes[i];
        if (columns.getColumn(0).getString() != a.name) throw mismatch("column " + std::to_string(i) + " is not " + a.name);
        if (columns.getColumn(1).getString() != columnType(a.type)) throw mismatch("type of " + a.name);
        if ((columns.getColumn(2).getInt() != 0) == a.optional) throw mismatch("optionality of " + a.name);
        std::optional<std::string> storedDefault;
        if (!columns.getColumn(3).isNull()) storedDefault = columns.getColumn(3).getString();
        std::optional<std::string> expectedDefault;
        if (a.defaultValue) expectedDefault = defaultLiteral(*a.defaultValue);
        if (storedDefault != expectedDefault) throw mismatch("default of " + a.name);
        ++i;
    }
    if (i == 0) throw mismatch("table missing");
    if (i != entity.attributes.size()) throw mismatch("missing columns");

    std::set<std::string> unique;
    SQLite::Statement indexes(db, "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND origin = 'u'");
    indexes.bind(1, entity.name);
    while (indexes.executeStep()) {
        SQLite::Statement info(db, "SELECT name FROM pragma_index_info(?)");
        info.bind(1, indexes.getColumn(0).getString());
        std::vector<std::string> names;
        while (info.executeStep()) names.push_back(info.getColumn(0).getString());
        if (names.size() != 1) throw mismatch("a unique constraint over several columns");
        unique.insert(names.front());
    }
    std::set<std::string> expected(entity.uniqueAttributes.begin(), entity.uniqueAttributes.end());
    if (unique != expected) throw mismatch("unique constraints");
}

std::string valueText(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return "NULL";
            else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<T, double>) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g", v);
                return buf;
            } else if constexpr (std::is_same_v<T, std::string>) return v;
            else {
                static const char* hex = "0123456789abcdef";
                std::string s;
                for (uint8_t b : v) { s += hex[b >> 4]; s += hex[b & 15]; }
                return s;
            }
        },
        value);
}

}  // namespace platform::persistence::sql
