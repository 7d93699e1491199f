#include <benchmark/benchmark.h>

#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

static void BM_UUIDString(benchmark::State& state) {
    auto u = platform::foundation::UUID::random();
    for (auto _ : state) benchmark::DoNotOptimize(u.uuidString());
}
BENCHMARK(BM_UUIDString);

static void BM_DateISO8601(benchmark::State& state) {
    platform::foundation::Date d(789000000.125);
    for (auto _ : state) benchmark::DoNotOptimize(d.iso8601WithFractionalSeconds());
}
BENCHMARK(BM_DateISO8601);
