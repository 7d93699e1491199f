#pragma once

// SQL helpers shared by the container and the contexts (not part of the API).

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <string>
#include <string_view>

#include "platform/persistence/error.h"
#include "platform/persistence/model.h"
#include "platform/persistence/schema.h"

namespace platform::persistence::sql {

inline constexpr const char* kMetadataTable = "store_metadata";

PersistenceError toError(const SQLite::Exception& e, const std::string& what,
                         PersistenceError::Kind kind = PersistenceError::Kind::storeFailure);

// Names were checked by validateEntity; quoting keeps keywords usable.
std::string quoteName(std::string_view identifier);

void bind(SQLite::Statement& statement, int index, const Value& value);
Value columnValue(const SQLite::Column& column);

// "name TYPE [NOT NULL] [DEFAULT literal]"
std::string columnDefinition(const AttributeDescription& attribute);
std::string createTableSQL(const EntityDescription& entity);
// Throws incompatibleStore when the table's columns, defaults or unique constraints
// differ from the description.
void verifyTable(SQLite::Database& db, const EntityDescription& entity);

// Text of a value for messages and pending-change keys.
std::string valueText(const Value& value);

}  // namespace platform::persistence::sql
