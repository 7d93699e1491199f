#include "model/schema.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"
#include "tests/model/record_samples.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace pp = platform::persistence;

std::vector<std::string> names(const pp::VersionedSchema& s) {
    std::vector<std::string> out;
    for (const auto& e : s.entities) out.push_back(e.name);
    return out;
}

const std::vector<std::string> kVersion8Order = {
    "ClientRecord",
    "ClientSessionPreferencesRecord",
    "ClientAdditionalContextRecord",
    "ClientAdditionalContextFileRecord",
    "ClientAdditionalContextSummaryRecord",
    "SessionRecord",
    "PracticeSessionAnalyticsRecord",
    "PracticeAnalyticsEventRecord",
    "PracticeAnalyticsDailyAggregateRecord",
    "PracticeAnalyticsYearlyClientAggregateRecord",
    "PracticeAnalyticsSessionContributionRecord",
    "SessionAudioAssetRecord",
    "SessionAttributionRecord",
    "SessionResourceWaitRecord",
    "SessionParticipantTranscriptRecord",
    "SyncTombstoneRecord",
};

// What each version adds after version 8, in order.
const std::vector<std::vector<std::string>> kAppendedFrom9 = {
    {"SessionDiarizationDeferralRecord"},
    {"SessionDictationRecord"},
    {"ClientRunningFormulationRecord"},
    {"ClientSessionPrepRecord", "SessionPrepRecord"},
    {"ClientPreviousSessionNoteRecord"},
    {"ReplicaJournalRecord", "ReplicaOutboxRecord", "ReplicaFrozenRecord", "ReplicaRequestRecord",
     "ReplicaRestoreIntentRecord", "ReplicaSettingsRecord", "ReplicaBootRecoveryIntentRecord"},
    {"ClientNoteTemplatePreferenceRecord"},
};

std::vector<std::string> without(std::vector<std::string> list, const std::vector<std::string>& absent) {
    std::erase_if(list, [&](const std::string& n) { return std::find(absent.begin(), absent.end(), n) != absent.end(); });
    return list;
}

TEST(SchemaVersions, ListTheirModelsInTheFixedOrders) {
    // Early versions leave out, from the version-8 order, what they do not have yet.
    const std::vector<std::vector<std::string>> missingBefore8 = {
        {"ClientSessionPreferencesRecord", "SessionAttributionRecord", "ClientAdditionalContextRecord",
         "SessionParticipantTranscriptRecord", "ClientAdditionalContextSummaryRecord",
         "ClientAdditionalContextFileRecord", "SessionResourceWaitRecord"},
        {"SessionAttributionRecord", "ClientAdditionalContextRecord", "SessionParticipantTranscriptRecord",
         "ClientAdditionalContextSummaryRecord", "ClientAdditionalContextFileRecord", "SessionResourceWaitRecord"},
        {"ClientAdditionalContextRecord", "SessionParticipantTranscriptRecord",
         "ClientAdditionalContextSummaryRecord", "ClientAdditionalContextFileRecord", "SessionResourceWaitRecord"},
        {"SessionParticipantTranscriptRecord", "ClientAdditionalContextSummaryRecord",
         "ClientAdditionalContextFileRecord", "SessionResourceWaitRecord"},
        {"ClientAdditionalContextSummaryRecord", "ClientAdditionalContextFileRecord", "SessionResourceWaitRecord"},
        {"ClientAdditionalContextFileRecord", "SessionResourceWaitRecord"},
        {"SessionResourceWaitRecord"},
        {},
    };
    const std::vector<size_t> totals = {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 29, 30};

    std::vector<std::string> expected;
    for (int n = 1; n <= kVelnorSchemaVersionCount; ++n) {
        SCOPED_TRACE("version " + std::to_string(n));
        if (n <= 8) {
            expected = without(kVersion8Order, missingBefore8[static_cast<size_t>(n - 1)]);
        } else {
            const auto& added = kAppendedFrom9[static_cast<size_t>(n - 9)];
            expected.insert(expected.end(), added.begin(), added.end());
        }
        const auto& schema = velnorVersionedSchema(n);
        EXPECT_EQ(schema.versionIdentifier, (pp::SchemaVersion{n, 0, 0}));
        EXPECT_EQ(names(schema), expected);
        EXPECT_EQ(schema.entities.size(), totals[static_cast<size_t>(n - 1)]);
    }
    EXPECT_EQ(VelnorSchemaV15::models().size(), std::tuple_size_v<test::AllRecordTypes>);
    EXPECT_THROW(velnorVersionedSchema(0), std::out_of_range);
    EXPECT_THROW(velnorVersionedSchema(16), std::out_of_range);
}

TEST(SchemaVersions, EveryVersionDescribesARecordTypeTheSameWay) {
    const auto& latest = VelnorSchemaV15::versionedSchema();
    const pp::Schema schema(latest);
    for (int n = 1; n <= kVelnorSchemaVersionCount; ++n)
        for (const auto& e : velnorVersionedSchema(n).entities) {
            const auto* current = schema.entity(e.name);
            ASSERT_NE(current, nullptr) << e.name;
            EXPECT_TRUE(e == *current) << e.name << " in version " << n;
        }
    // Only the identifying attribute is unique, except the dictation record.
    for (const auto& e : latest.entities) {
        if (e.name == "SessionDictationRecord") {
            EXPECT_EQ(e.uniqueAttributes, (std::vector<std::string>{"id", "sessionID"}));
        } else {
            EXPECT_EQ(e.uniqueAttributes.size(), 1u) << e.name;
        }
    }
}

TEST(SchemaVersions, PlanListsFifteenSchemasAndFourteenLightweightStagesBuiltOnce) {
    const auto& plan = VelnorSchemaMigrationPlan::plan();
    ASSERT_EQ(plan.schemas.size(), 15u);
    ASSERT_EQ(plan.stages.size(), 14u);
    for (size_t k = 0; k < plan.schemas.size(); ++k)
        EXPECT_EQ(plan.schemas[k].versionIdentifier, (pp::SchemaVersion{static_cast<int>(k) + 1, 0, 0}));
    for (size_t k = 0; k < plan.stages.size(); ++k) {
        EXPECT_EQ(plan.stages[k].kind, pp::MigrationStage::Kind::lightweight);
        EXPECT_EQ(plan.stages[k].fromVersion, plan.schemas[k].versionIdentifier);
        EXPECT_EQ(plan.stages[k].toVersion, plan.schemas[k + 1].versionIdentifier);
    }
    EXPECT_EQ(&VelnorSchemaMigrationPlan::plan(), &plan);
    EXPECT_EQ(&VelnorSchemaV7::versionedSchema(), &velnorVersionedSchema(7));
    EXPECT_EQ(&VelnorSchemaV7::models(), &VelnorSchemaV7::models());
}

TEST(SchemaVersions, ReplicationSwitchCarriesItsDeclaredDefault) {
    const auto schema = makeVelnorSchema();  // entity() points into it: keep it alive
    const auto* settings = schema.entity("ReplicaSettingsRecord");
    ASSERT_NE(settings, nullptr);
    for (const auto& a : settings->attributes) {
        if (a.name == "replicationEnabled") {
            EXPECT_EQ(a.defaultValue, pp::AttributeDefault{int64_t{1}});
        } else {
            EXPECT_FALSE(a.defaultValue.has_value()) << a.name;
        }
    }
    for (const auto& e : VelnorSchemaV15::models()) {
        if (e.name == "ReplicaSettingsRecord") continue;
        for (const auto& a : e.attributes) EXPECT_FALSE(a.defaultValue.has_value()) << e.name << "." << a.name;
    }

    // The store's table records it: a row written without the column reads true.
    const std::string path = test::makeTempDir("default") + "/Velnor.store";
    {
        auto container = std::make_shared<pp::ModelContainer>(makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
                                                               pp::ModelConfiguration::atURL("Velnor", path));
        auto db = container->openConnection();
        db->exec(
            "INSERT INTO ReplicaSettingsRecord (id, retentionDays, defaultNoteTemplateID, anonymizeClientInNotes, "
            "createdAt, updatedAt) VALUES ('settings', 180, 'psychodynamic-note', 0, 1.0, 2.0)");
        pp::ModelContext context(container);
        auto rows = context.fetch<ReplicaSettingsRecord>();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows.front()->replicationEnabled);
    }
    // Reopening checks the recorded default against the description.
    EXPECT_NO_THROW(pp::ModelContainer(makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
                                       pp::ModelConfiguration::atURL("Velnor", path)));
}

TEST(SchemaVersions, OpenContainerFindsEntitiesByExactName) {
    const std::string path = test::makeTempDir("lookup") + "/Velnor.store";
    auto container = std::make_shared<pp::ModelContainer>(makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
                                                          pp::ModelConfiguration::atURL("Velnor", path));
    const auto& schema = container->schema();
    EXPECT_EQ(schema.version(), (pp::SchemaVersion{15, 0, 0}));
    for (const char* name : {"SessionPrepRecord", "ClientNoteTemplatePreferenceRecord", "ClientPreviousSessionNoteRecord",
                             "ReplicaSettingsRecord", "ReplicaOutboxRecord"}) {
        const auto* e = schema.entity(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->name, name);
    }
    EXPECT_EQ(schema.entity("clientnotetemplatepreferencerecord"), nullptr);
    EXPECT_EQ(schema.entity("SessionPrep"), nullptr);
    EXPECT_EQ(container->entityNames().size(), 30u);
}

}  // namespace
}  // namespace velnor
