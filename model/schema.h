#pragma once

// The library store's schema versions and the plan that brings an older
// store up to the latest one. Every version lists the current record types;
// versions differ only in which types they list, and each later version
// keeps every type of the one before.

#include <vector>

#include "platform/persistence/schema.h"

namespace velnor {

inline constexpr int kVelnorSchemaVersionCount = 15;

// Version n (1...15): identifier n.0.0 and its models in order. Built once on
// first use; throws std::out_of_range for any other n.
const platform::persistence::VersionedSchema& velnorVersionedSchema(int number);

template <int N>
struct VelnorSchemaVersion {
    static_assert(N >= 1 && N <= kVelnorSchemaVersionCount);
    static constexpr int number = N;
    static const platform::persistence::VersionedSchema& versionedSchema() { return velnorVersionedSchema(N); }
    static const platform::persistence::SchemaVersion& versionIdentifier() {
        return versionedSchema().versionIdentifier;
    }
    static const std::vector<platform::persistence::EntityDescription>& models() { return versionedSchema().entities; }
};

using VelnorSchemaV1 = VelnorSchemaVersion<1>;
using VelnorSchemaV2 = VelnorSchemaVersion<2>;
using VelnorSchemaV3 = VelnorSchemaVersion<3>;
using VelnorSchemaV4 = VelnorSchemaVersion<4>;
using VelnorSchemaV5 = VelnorSchemaVersion<5>;
using VelnorSchemaV6 = VelnorSchemaVersion<6>;
using VelnorSchemaV7 = VelnorSchemaVersion<7>;
using VelnorSchemaV8 = VelnorSchemaVersion<8>;
using VelnorSchemaV9 = VelnorSchemaVersion<9>;
using VelnorSchemaV10 = VelnorSchemaVersion<10>;
using VelnorSchemaV11 = VelnorSchemaVersion<11>;
using VelnorSchemaV12 = VelnorSchemaVersion<12>;
using VelnorSchemaV13 = VelnorSchemaVersion<13>;
using VelnorSchemaV14 = VelnorSchemaVersion<14>;
using VelnorSchemaV15 = VelnorSchemaVersion<15>;
using VelnorLatestSchema = VelnorSchemaV15;

struct VelnorSchemaMigrationPlan {
    // The fifteen schemas in ascending order and the fourteen lightweight
    // stages between neighbours; built once.
    static const platform::persistence::SchemaMigrationPlan& plan();
    static const std::vector<platform::persistence::VersionedSchema>& schemas() { return plan().schemas; }
    static const std::vector<platform::persistence::MigrationStage>& stages() { return plan().stages; }
};

// The schema every container of the library is built over (the latest).
platform::persistence::Schema makeVelnorSchema();

}  // namespace velnor
