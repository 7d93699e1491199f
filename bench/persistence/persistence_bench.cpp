#include <benchmark/benchmark.h>

#include <filesystem>

#include "tests/platform/persistence/test_records.h"

using namespace persistence_test;

namespace {

std::string freshStorePath() {
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path() / ("persistence-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / ("bench-" + std::to_string(counter++) + ".store")).string();
}

void cleanUp() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("persistence-bench-" + std::to_string(::getpid())), ec);
}

// Inserting n records and saving them in one transaction.
void BM_BulkInsertSave(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto container = openStore(freshStorePath());
        ModelContext context(container);
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) context.insert(note(i + 1));
        context.save();
    }
    state.SetItemsProcessed(state.iterations() * n);
    cleanUp();
}
BENCHMARK(BM_BulkInsertSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Fetching every record into a fresh context.
void BM_FetchAll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto container = openStore(freshStorePath());
    {
        ModelContext seed(container);
        for (int i = 0; i < n; ++i) seed.insert(note(i + 1));
        seed.save();
    }
    for (auto _ : state) {
        ModelContext context(container);
        benchmark::DoNotOptimize(context.fetch<NoteRecord>());
    }
    state.SetItemsProcessed(state.iterations() * n);
    cleanUp();
}
BENCHMARK(BM_FetchAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Looking one record up by its unique key in a warm context.
void BM_FetchByUniqueKey(benchmark::State& state) {
    const int n = 10000;
    auto container = openStore(freshStorePath());
    ModelContext context(container);
    for (int i = 0; i < n; ++i) context.insert(note(i + 1));
    context.save();
    int i = 0;
    for (auto _ : state) {
        FetchDescriptor<NoteRecord> d;
        d.predicate = Predicate<NoteRecord>::equal(&NoteRecord::id, uuid(i++ % n + 1));
        benchmark::DoNotOptimize(context.fetch(d));
    }
    cleanUp();
}
BENCHMARK(BM_FetchByUniqueKey)->Unit(benchmark::kMicrosecond);

}  // namespace
