// The model context with a large library: 10,000 session records carrying
// 20 KB transcripts, beside raw SQLite over the same file. After the whole
// library has been read once (as a reload or a search index does) and let
// go, `hasChanges` and a keyed fetch must stay under 1 ms, and the heap the
// context holds must stay within twice the data of the records still in
// use (the object, and its stored state with the transcript and note kept as
// digests). hasChanges digests every long value in use, so it costs about
// what comparing them with full copies did. Counters: heap_per_data
// (context), raw_heap_per_data (the same records read with raw statements).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/schema.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"

namespace {

namespace pp = platform::persistence;
using velnor::Date;
using velnor::SessionRecord;
using velnor::UUID;

constexpr int kSessions = 10000;
constexpr int kInUse = 200;  // records the app holds at once
constexpr size_t kTranscriptBytes = 20 * 1024;

struct Library {
    std::string path;
    std::shared_ptr<pp::ModelContainer> container;
    std::vector<UUID> ids;
};

Library& library() {
    static Library lib = [] {
        Library l;
        auto folder = std::filesystem::temp_directory_path() / ("velnor-context-scale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // About 220 MB: removed when the benchmark ends.
        static const std::filesystem::path removeAtExit = folder;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removeAtExit, ec);
        });
        l.path = (folder / "Velnor.store").string();
        l.container = std::make_shared<pp::ModelContainer>(velnor::makeVelnorSchema(),
                                                           velnor::VelnorSchemaMigrationPlan::plan(),
                                                           pp::ModelConfiguration::atURL("Velnor", l.path));
        pp::ModelContext writer(l.container);
        const std::string transcript(kTranscriptBytes, 't');
        for (int i = 0; i < kSessions; ++i) {
            SessionRecord s;
            s.id = UUID::random();
            s.title = "Session " + std::to_string(i);
            s.stateRaw = "complete";
            s.transcriptText = transcript;
            s.processNoteText = std::string(1500, 'n');
            s.createdAt = s.updatedAt = Date(700000000.0 + i * 3600.0);
            writer.insert(s);
            l.ids.push_back(s.id);
        }
        writer.save();
        return l;
    }();
    return lib;
}

size_t heapInUse() { return mallinfo2().uordblks; }

size_t recordBytes(const SessionRecord& s) {
    return sizeof(SessionRecord) + s.transcriptText.value_or("").capacity() + s.processNoteText.value_or("").capacity() +
           s.title.value_or("").capacity() + s.stateRaw.capacity();
}

std::shared_ptr<SessionRecord> fetchByID(pp::ModelContext& context, const UUID& id) {
    pp::FetchDescriptor<SessionRecord> d;
    d.predicate = pp::Predicate<SessionRecord>::equal(&SessionRecord::id, id);
    auto found = context.fetch(d);
    return found.empty() ? nullptr : found.front();
}

// A context that has read the whole library once and now holds kInUse records.
struct LoadedContext {
    std::unique_ptr<pp::ModelContext> context;
    std::vector<std::shared_ptr<SessionRecord>> inUse;
    size_t heapBytes = 0;
    size_t dataBytes = 0;
};

LoadedContext loadContext() {
    auto& lib = library();
    LoadedContext loaded;
    loaded.context = std::make_unique<pp::ModelContext>(lib.container);
    // The whole library read once and let go, as a reload's or an index's
    // read leaves it; the connection and its page cache are warm after it.
    loaded.context->fetch(pp::FetchDescriptor<SessionRecord>{});
    fetchByID(*loaded.context, lib.ids.front());
    malloc_trim(0);
    const size_t before = heapInUse();
    for (int i = 0; i < kInUse; ++i)
        loaded.inUse.push_back(fetchByID(*loaded.context, lib.ids[static_cast<size_t>(i) * (kSessions / kInUse)]));
    malloc_trim(0);
    loaded.heapBytes = heapInUse() - before;
    for (const auto& s : loaded.inUse) loaded.dataBytes += recordBytes(*s);
    return loaded;
}

void BM_ContextHasChanges(benchmark::State& state) {
    auto loaded = loadContext();
    for (auto _ : state) benchmark::DoNotOptimize(loaded.context->hasChanges());
    state.counters["heap_per_data"] = static_cast<double>(loaded.heapBytes) / static_cast<double>(loaded.dataBytes);
    state.counters["heap_MB"] = static_cast<double>(loaded.heapBytes) / 1e6;
    state.counters["data_in_use_MB"] = static_cast<double>(loaded.dataBytes) / 1e6;
}
BENCHMARK(BM_ContextHasChanges)->Unit(benchmark::kMicrosecond);

void BM_ContextKeyedFetch(benchmark::State& state) {
    auto& lib = library();
    auto loaded = loadContext();
    std::mt19937 pick(7);
    std::uniform_int_distribution<size_t> any(0, lib.ids.size() - 1);
    for (auto _ : state) benchmark::DoNotOptimize(fetchByID(*loaded.context, lib.ids[any(pick)]));
}
BENCHMARK(BM_ContextKeyedFetch)->Unit(benchmark::kMicrosecond);

// The same keyed read with a prepared statement over the same file.
void BM_RawSQLiteKeyedFetch(benchmark::State& state) {
    auto& lib = library();
    SQLite::Database db(lib.path, SQLite::OPEN_READONLY);
    SQLite::Statement st(db,
                         "SELECT rowid, \"id\", \"title\", \"stateRaw\", \"transcriptText\", \"processNoteText\", "
                         "\"createdAt\", \"updatedAt\" FROM \"SessionRecord\" WHERE \"id\" = ?");
    auto read = [&](const UUID& id) {
        st.bind(1, id.uuidString());
        auto s = std::make_shared<SessionRecord>();
        if (st.executeStep()) {
            s->id = id;
            s->title = st.getColumn(2).getString();
            s->stateRaw = st.getColumn(3).getString();
            s->transcriptText = st.getColumn(4).getString();
            s->processNoteText = st.getColumn(5).getString();
            s->createdAt = Date(st.getColumn(6).getDouble());
            s->updatedAt = Date(st.getColumn(7).getDouble());
        }
        st.reset();
        return s;
    };
    std::mt19937 pick(7);
    std::uniform_int_distribution<size_t> any(0, lib.ids.size() - 1);
    for (auto _ : state) benchmark::DoNotOptimize(read(lib.ids[any(pick)]));

    // Memory of holding the same kInUse records read raw.
    malloc_trim(0);
    const size_t before = heapInUse();
    std::vector<std::shared_ptr<SessionRecord>> held;
    size_t dataBytes = 0;
    for (int i = 0; i < kInUse; ++i) {
        held.push_back(read(lib.ids[static_cast<size_t>(i) * (kSessions / kInUse)]));
        dataBytes += recordBytes(*held.back());
    }
    malloc_trim(0);
    state.counters["raw_heap_per_data"] = static_cast<double>(heapInUse() - before) / static_cast<double>(dataBytes);
}
BENCHMARK(BM_RawSQLiteKeyedFetch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
