// Inserting and fetching 10,000 session records through ModelContext,
// against the same work done with hand-written SQLite statements over the
// same table. Prints how many times slower the context is (target: 2x).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/schema.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"

namespace {

namespace pp = platform::persistence;
using velnor::Data;
using velnor::Date;
using velnor::SessionRecord;
using velnor::UUID;

constexpr int kSessions = 10000;

std::filesystem::path benchFolder() {
    return std::filesystem::temp_directory_path() / ("velnor-session-bench-" + std::to_string(::getpid()));
}

std::string freshStorePath() {
    static int counter = 0;
    std::filesystem::create_directories(benchFolder());
    return (benchFolder() / ("Velnor-" + std::to_string(counter++) + ".store")).string();
}

std::shared_ptr<pp::ModelContainer> openLibrary(const std::string& path) {
    return std::make_shared<pp::ModelContainer>(velnor::makeVelnorSchema(), velnor::VelnorSchemaMigrationPlan::plan(),
                                                pp::ModelConfiguration::atURL("Velnor", path));
}

// A completed session of ordinary size: notes and transcript text, one
// metadata blob, most optionals present.
std::vector<SessionRecord> makeSessions() {
    std::vector<SessionRecord> sessions;
    sessions.reserve(kSessions);
    const std::string transcript(4000, 't');
    const std::string note(1500, 'n');
    const Data metadata(600, 0x7b);
    for (int i = 0; i < kSessions; ++i) {
        SessionRecord s;
        s.id = UUID::random();
        s.title = "Session " + std::to_string(i);
        s.subtitle = "Follow-up";
        s.clientID = UUID::random();
        s.stateRaw = "complete";
        s.startedAt = Date(700000000.0 + i * 3600.0);
        s.endedAt = Date(700003000.0 + i * 3600.0);
        s.durationSeconds = 3000;
        s.recordingAccumulatedDurationSeconds = 3000.0;
        s.contextText = "Context of session " + std::to_string(i);
        s.contextVersionID = UUID::random().uuidString();
        s.transcriptText = transcript;
        s.transcriptVersionID = UUID::random().uuidString();
        s.clinicalNoteText = note;
        s.processNoteText = note;
        s.processNoteTemplateID = "soap";
        s.generatedNotesMetadata = metadata;
        s.createdAt = Date(700000000.0 + i * 3600.0);
        s.updatedAt = s.createdAt;
        sessions.push_back(std::move(s));
    }
    return sessions;
}

const std::vector<SessionRecord>& sessions() {
    static const std::vector<SessionRecord> all = makeSessions();
    return all;
}

// ------------------------------------------------------------ raw SQLite

const char* kInsertSQL =
    "INSERT INTO \"SessionRecord\" (\"id\", \"title\", \"subtitle\", \"clientID\", \"archivedAt\", \"stateRaw\", "
    "\"startedAt\", \"endedAt\", \"durationSeconds\", \"recordingActiveStartedAt\", \"recordingPausedAt\", "
    "\"recordingAccumulatedDurationSeconds\", \"contextText\", \"contextVersionID\", \"transcriptText\", "
    "\"transcriptVersionID\", \"clinicalNoteText\", \"processNoteText\", \"processNoteTemplateID\", "
    "\"generatedNotesMetadata\", \"generatedDocuments\", \"askVelnorConversation\", \"calendarEventID\", "
    "\"calendarID\", \"calendarEventEndAt\", \"calendarMeetingURLString\", \"transcriptionErrorMessage\", "
    "\"noteErrorMessage\", \"createdAt\", \"updatedAt\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

const char* kSelectSQL =
    "SELECT rowid, \"id\", \"title\", \"subtitle\", \"clientID\", \"archivedAt\", \"stateRaw\", \"startedAt\", "
    "\"endedAt\", \"durationSeconds\", \"recordingActiveStartedAt\", \"recordingPausedAt\", "
    "\"recordingAccumulatedDurationSeconds\", \"contextText\", \"contextVersionID\", \"transcriptText\", "
    "\"transcriptVersionID\", \"clinicalNoteText\", \"processNoteText\", \"processNoteTemplateID\", "
    "\"generatedNotesMetadata\", \"generatedDocuments\", \"askVelnorConversation\", \"calendarEventID\", "
    "\"calendarID\", \"calendarEventEndAt\", \"calendarMeetingURLString\", \"transcriptionErrorMessage\", "
    "\"noteErrorMessage\", \"createdAt\", \"updatedAt\" FROM \"SessionRecord\" ORDER BY rowid";

void bindText(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
    if (v) st.bind(i, *v);
    else st.bind(i);
}
void bindDate(SQLite::Statement& st, int i, const std::optional<Date>& v) {
    if (v) st.bind(i, v->timeIntervalSinceReferenceDate());
    else st.bind(i);
}
void bindData(SQLite::Statement& st, int i, const std::optional<Data>& v) {
    if (v) st.bind(i, v->data(), static_cast<int>(v->size()));
    else st.bind(i);
}

void rawInsert(SQLite::Database& db, const std::vector<SessionRecord>& all) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement st(db, kInsertSQL);
    for (const auto& s : all) {
        st.bind(1, s.id.uuidString());
        bindText(st, 2, s.title);
        bindText(st, 3, s.subtitle);
        bindText(st, 4, s.clientID ? std::optional(s.clientID->uuidString()) : std::nullopt);
        bindDate(st, 5, s.archivedAt);
        st.bind(6, s.stateRaw);
        bindDate(st, 7, s.startedAt);
        bindDate(st, 8, s.endedAt);
        if (s.durationSeconds) st.bind(9, static_cast<int64_t>(*s.durationSeconds));
        else st.bind(9);
        bindDate(st, 10, s.recordingActiveStartedAt);
        bindDate(st, 11, s.recordingPausedAt);
        if (s.recordingAccumulatedDurationSeconds) st.bind(12, *s.recordingAccumulatedDurationSeconds);
        else st.bind(12);
        bindText(st, 13, s.contextText);
        bindText(st, 14, s.contextVersionID);
        bindText(st, 15, s.transcriptText);
        bindText(st, 16, s.transcriptVersionID);
        bindText(st, 17, s.clinicalNoteText);
        bindText(st, 18, s.processNoteText);
        bindText(st, 19, s.processNoteTemplateID);
        bindData(st, 20, s.generatedNotesMetadata);
        bindData(st, 21, s.generatedDocuments);
        bindData(st, 22, s.askVelnorConversation);
        bindText(st, 23, s.calendarEventID);
        bindText(st, 24, s.calendarID);
        bindDate(st, 25, s.calendarEventEndAt);
        bindText(st, 26, s.calendarMeetingURLString);
        bindText(st, 27, s.transcriptionErrorMessage);
        bindText(st, 28, s.noteErrorMessage);
        st.bind(29, s.createdAt.timeIntervalSinceReferenceDate());
        st.bind(30, s.updatedAt.timeIntervalSinceReferenceDate());
        st.exec();
        st.reset();
    }
    tx.commit();
}

std::optional<std::string> text(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}
std::optional<Date> date(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<Date>(Date(c.getDouble()));
}
std::optional<Data> data(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    auto* p = static_cast<const uint8_t*>(c.getBlob());
    return Data(p, p + c.getBytes());
}

std::vector<std::pair<int64_t, SessionRecord>> rawFetch(SQLite::Database& db) {
    std::vector<std::pair<int64_t, SessionRecord>> out;
    SQLite::Statement st(db, kSelectSQL);
    while (st.executeStep()) {
        SessionRecord s;
        s.id = *UUID::fromString(st.getColumn(1).getString());
        s.title = text(st.getColumn(2));
        s.subtitle = text(st.getColumn(3));
        if (auto c = text(st.getColumn(4))) s.clientID = UUID::fromString(*c);
        s.archivedAt = date(st.getColumn(5));
        s.stateRaw = st.getColumn(6).getString();
        s.startedAt = date(st.getColumn(7));
        s.endedAt = date(st.getColumn(8));
        if (!st.getColumn(9).isNull()) s.durationSeconds = st.getColumn(9).getInt64();
        s.recordingActiveStartedAt = date(st.getColumn(10));
        s.recordingPausedAt = date(st.getColumn(11));
        if (!st.getColumn(12).isNull()) s.recordingAccumulatedDurationSeconds = st.getColumn(12).getDouble();
        s.contextText = text(st.getColumn(13));
        s.contextVersionID = text(st.getColumn(14));
        s.transcriptText = text(st.getColumn(15));
        s.transcriptVersionID = text(st.getColumn(16));
        s.clinicalNoteText = text(st.getColumn(17));
        s.processNoteText = text(st.getColumn(18));
        s.processNoteTemplateID = text(st.getColumn(19));
        s.generatedNotesMetadata = data(st.getColumn(20));
        s.generatedDocuments = data(st.getColumn(21));
        s.askVelnorConversation = data(st.getColumn(22));
        s.calendarEventID = text(st.getColumn(23));
        s.calendarID = text(st.getColumn(24));
        s.calendarEventEndAt = date(st.getColumn(25));
        s.calendarMeetingURLString = text(st.getColumn(26));
        s.transcriptionErrorMessage = text(st.getColumn(27));
        s.noteErrorMessage = text(st.getColumn(28));
        s.createdAt = Date(st.getColumn(29).getDouble());
        s.updatedAt = Date(st.getColumn(30).getDouble());
        out.emplace_back(st.getColumn(0).getInt64(), std::move(s));
    }
    return out;
}

// Both sides write into a store the container made, so the table, its
// unique constraint and the WAL journal are the same.
void BM_InsertSessions_ModelContext(benchmark::State& state) {
    const auto& all = sessions();
    for (auto _ : state) {
        state.PauseTiming();
        auto container = openLibrary(freshStorePath());
        pp::ModelContext context(container);
        state.ResumeTiming();
        for (const auto& s : all) context.insert(s);
        context.save();
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_InsertSessions_ModelContext)->Unit(benchmark::kMillisecond);

void BM_InsertSessions_RawSQLite(benchmark::State& state) {
    const auto& all = sessions();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = freshStorePath();
        auto container = openLibrary(path);
        SQLite::Database db(path, SQLite::OPEN_READWRITE, 5000);
        db.exec("PRAGMA synchronous = NORMAL");
        state.ResumeTiming();
        rawInsert(db, all);
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_InsertSessions_RawSQLite)->Unit(benchmark::kMillisecond);

std::shared_ptr<pp::ModelContainer> filledLibrary() {
    auto container = openLibrary(freshStorePath());
    pp::ModelContext seed(container);
    for (const auto& s : sessions()) seed.insert(s);
    seed.save();
    return container;
}

void BM_FetchSessions_ModelContext(benchmark::State& state) {
    auto container = filledLibrary();
    for (auto _ : state) {
        pp::ModelContext context(container);  // a cold identity map every time
        auto rows = context.fetch<SessionRecord>();
        if (rows.size() != static_cast<size_t>(kSessions)) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_FetchSessions_ModelContext)->Unit(benchmark::kMillisecond);

void BM_FetchSessions_RawSQLite(benchmark::State& state) {
    auto container = filledLibrary();
    const std::string path = container->configuration().url;
    for (auto _ : state) {
        SQLite::Database db(path, SQLite::OPEN_READWRITE, 5000);
        auto rows = rawFetch(db);
        if (rows.size() != static_cast<size_t>(kSessions)) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_FetchSessions_RawSQLite)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per iteration of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    std::map<std::string, double> seconds;
};

void printRatio(const RatioReporter& reporter, const char* work, const std::string& context, const std::string& raw) {
    auto c = reporter.seconds.find(context);
    auto r = reporter.seconds.find(raw);
    if (c == reporter.seconds.end() || r == reporter.seconds.end() || r->second <= 0) return;
    std::printf("%s of %d session records: ModelContext / raw SQLite = %.2fx (target 2.00x)\n", work, kSessions,
                c->second / r->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printRatio(reporter, "insert", "BM_InsertSessions_ModelContext", "BM_InsertSessions_RawSQLite");
    printRatio(reporter, "fetch", "BM_FetchSessions_ModelContext", "BM_FetchSessions_RawSQLite");
    std::error_code ec;
    std::filesystem::remove_all(benchFolder(), ec);
    return 0;
}
