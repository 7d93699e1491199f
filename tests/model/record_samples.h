#pragma once

// Deterministic, distinct sample values for every persistent record type, so
// tests can fill a store and check that each value survives.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/records.h"
#include "platform/persistence/model.h"

namespace velnor::test {

using AllRecordTypes =
    std::tuple<ClientRecord, ClientSessionPreferencesRecord, ClientNoteTemplatePreferenceRecord,
               ClientAdditionalContextRecord, ClientAdditionalContextFileRecord, ClientAdditionalContextSummaryRecord,
               ClientPreviousSessionNoteRecord, ClientRunningFormulationRecord, ClientSessionPrepRecord, SessionRecord,
               SessionAudioAssetRecord, SessionAttributionRecord, SessionResourceWaitRecord,
               SessionDiarizationDeferralRecord, SessionParticipantTranscriptRecord, SessionDictationRecord,
               SessionPrepRecord, PracticeSessionAnalyticsRecord, PracticeAnalyticsEventRecord,
               PracticeAnalyticsDailyAggregateRecord, PracticeAnalyticsYearlyClientAggregateRecord,
               PracticeAnalyticsSessionContributionRecord, SyncTombstoneRecord, ReplicaJournalRecord,
               ReplicaOutboxRecord, ReplicaFrozenRecord, ReplicaRequestRecord, ReplicaRestoreIntentRecord,
               ReplicaSettingsRecord, ReplicaBootRecoveryIntentRecord>;

template <class Fn>
void forEachRecordType(Fn&& fn) {
    std::apply([&](auto... prototypes) { (fn(prototypes), ...); }, AllRecordTypes{});
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

// A value unique to (seed, field index, entity).
template <class T>
T sampleValue(int seed, int index, const std::string& tag) {
    const int64_t n = seed * 1000 + index;
    if constexpr (std::is_same_v<T, bool>) {
        return (seed + index) % 2 == 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(n * 7 - 3);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(n) + 0.25;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return tag + "#" + std::to_string(n) + " \"quoted\" 'text' é";
    } else if constexpr (std::is_same_v<T, Date>) {
        return Date(700000000.5 + static_cast<double>(n));
    } else if constexpr (std::is_same_v<T, UUID>) {
        char text[37];
        std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012llX", static_cast<unsigned>(seed),
                      static_cast<unsigned long long>(index + 0x100 * (tag.size() % 251)));
        return *UUID::fromString(text);
    } else if constexpr (std::is_same_v<T, Data>) {
        Data d;
        for (int i = 0; i < 5 + index; ++i) d.push_back(static_cast<uint8_t>((n + i * 31) & 0xff));
        d.push_back(0);  // embedded zero byte
        return d;
    } else {
        static_assert(sizeof(T) == 0, "no sample for this member type");
    }
}

}  // namespace detail

// A record whose every field holds a value unique to the seed; optionals are
// present for even seeds and absent for odd ones (both must round-trip).
template <class R>
R sampleRecord(int seed) {
    R r{};
    int index = 0;
    platform::foundation::forEachField(r, [&](const char* name, auto& member) {
        using M = std::decay_t<decltype(member)>;
        const std::string tag = std::string(R::entityName) + "." + name;
        if constexpr (detail::IsOptional<M>::value) {
            if (seed % 2 == 0) member = detail::sampleValue<typename detail::IsOptional<M>::Inner>(seed, index, tag);
            else member.reset();
        } else {
            member = detail::sampleValue<M>(seed, index, tag);
        }
        ++index;
    });
    return r;
}

// The stored form of every field, for comparing records by value.
template <class R>
std::vector<platform::persistence::Value> storedValues(const R& r) {
    return platform::persistence::detail::entityOps<R>().encode(&r);
}

}  // namespace velnor::test
