#include "model/schema.h"

#include <array>
#include <stdexcept>
#include <string>

#include "model/records.h"
#include "platform/persistence/model.h"

namespace velnor {

namespace pp = platform::persistence;

namespace {

struct Listed {
    int since;  // the first version that lists the type
    pp::EntityDescription entity;
};

template <class R>
Listed listed(int since) {
    return Listed{since, pp::entityDescription<R>()};
}

std::array<pp::VersionedSchema, kVelnorSchemaVersionCount> buildSchemas() {
    // Versions 1 to 8 keep this fixed order, leaving out what they lack.
    const std::vector<Listed> early = {
        listed<ClientRecord>(1),
        listed<ClientSessionPreferencesRecord>(2),
        listed<ClientAdditionalContextRecord>(4),
        listed<ClientAdditionalContextFileRecord>(7),
        listed<ClientAdditionalContextSummaryRecord>(6),
        listed<SessionRecord>(1),
        listed<PracticeSessionAnalyticsRecord>(1),
        listed<PracticeAnalyticsEventRecord>(1),
        listed<PracticeAnalyticsDailyAggregateRecord>(1),
        listed<PracticeAnalyticsYearlyClientAggregateRecord>(1),
        listed<PracticeAnalyticsSessionContributionRecord>(1),
        listed<SessionAudioAssetRecord>(1),
        listed<SessionAttributionRecord>(3),
        listed<SessionResourceWaitRecord>(8),
        listed<SessionParticipantTranscriptRecord>(5),
        listed<SyncTombstoneRecord>(1),
    };
    // Later versions append what they add to the list before.
    const std::vector<Listed> appended = {
        listed<SessionDiarizationDeferralRecord>(9),
        listed<SessionDictationRecord>(10),
        listed<ClientRunningFormulationRecord>(11),
        listed<ClientSessionPrepRecord>(12),
        listed<SessionPrepRecord>(12),
        listed<ClientPreviousSessionNoteRecord>(13),
        listed<ReplicaJournalRecord>(14),
        listed<ReplicaOutboxRecord>(14),
        listed<ReplicaFrozenRecord>(14),
        listed<ReplicaRequestRecord>(14),
        listed<ReplicaRestoreIntentRecord>(14),
        listed<ReplicaSettingsRecord>(14),
        listed<ReplicaBootRecoveryIntentRecord>(14),
        listed<ClientNoteTemplatePreferenceRecord>(15),
    };

    std::array<pp::VersionedSchema, kVelnorSchemaVersionCount> schemas;
    for (int n = 1; n <= kVelnorSchemaVersionCount; ++n) {
        auto& schema = schemas[static_cast<size_t>(n - 1)];
        schema.versionIdentifier = pp::SchemaVersion{n, 0, 0};
        for (const auto& l : early)
            if (l.since <= n) schema.entities.push_back(l.entity);
        for (const auto& l : appended)
            if (l.since <= n) schema.entities.push_back(l.entity);
    }
    return schemas;
}

const std::array<pp::VersionedSchema, kVelnorSchemaVersionCount>& allSchemas() {
    static const auto schemas = buildSchemas();
    return schemas;
}

}  // namespace

const pp::VersionedSchema& velnorVersionedSchema(int number) {
    if (number < 1 || number > kVelnorSchemaVersionCount)
        throw std::out_of_range("no library schema version " + std::to_string(number));
    return allSchemas()[static_cast<size_t>(number - 1)];
}

const pp::SchemaMigrationPlan& VelnorSchemaMigrationPlan::plan() {
    static const pp::SchemaMigrationPlan plan = [] {
        pp::SchemaMigrationPlan p;
        for (const auto& s : allSchemas()) p.schemas.push_back(s);
        for (size_t k = 1; k < p.schemas.size(); ++k)
            p.stages.push_back(pp::MigrationStage::lightweight(p.schemas[k - 1], p.schemas[k]));
        return p;
    }();
    return plan;
}

pp::Schema makeVelnorSchema() {
    return pp::Schema(VelnorLatestSchema::versionedSchema());
}

}  // namespace velnor
