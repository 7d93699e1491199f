#include "workers/supervisor/exit_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/coding/plist.h"
#include "platform/log/log.h"
#include "tests/support/test_env.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace plist = platform::coding::plist;

VelnorModelWorkerExitReport makeReport(VelnorModelWorkerKind kind = VelnorModelWorkerKind::parakeet) {
    VelnorModelWorkerExitReport r;
    r.eventID = UUID::random();
    r.occurredAt = Date(760000000.5);
    r.workerKind = kind;
    r.operation = VelnorModelWorkerOperation::parakeetTranscribe;
    r.reason = VelnorModelWorkerExitReason::requestTimeout;
    r.killSignalSent = true;
    r.reapConfirmed = true;
    r.terminationKind = VelnorModelWorkerTerminationKind::signalled;
    r.terminationStatus = 9;
    r.workerGenerationID = UUID::random();
    return r;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void writeBytes(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ExitReport, RawValues) {
    const std::vector<std::pair<VelnorModelWorkerExitReason, const char*>> reasons{
        {VelnorModelWorkerExitReason::requestedRetirement, "requested_retirement"},
        {VelnorModelWorkerExitReason::connectionInvalidated, "connection_invalidated"},
        {VelnorModelWorkerExitReason::requestTimeout, "request_timeout"},
        {VelnorModelWorkerExitReason::childExited, "child_exited"},
        {VelnorModelWorkerExitReason::protocolViolation, "protocol_violation"},
        {VelnorModelWorkerExitReason::launchFailed, "launch_failed"},
        {VelnorModelWorkerExitReason::leaseUnavailable, "lease_unavailable"},
    };
    for (const auto& [c, raw] : reasons) {
        EXPECT_EQ(rawValue(c), raw);
        EXPECT_EQ(exitReasonFromRaw(raw), c);
    }
    const std::vector<std::pair<VelnorModelWorkerTerminationKind, const char*>> kinds{
        {VelnorModelWorkerTerminationKind::exited, "exited"},
        {VelnorModelWorkerTerminationKind::signalled, "signalled"},
        {VelnorModelWorkerTerminationKind::unknown, "unknown"},
        {VelnorModelWorkerTerminationKind::notStarted, "not_started"},
    };
    for (const auto& [c, raw] : kinds) {
        EXPECT_EQ(rawValue(c), raw);
        EXPECT_EQ(terminationKindFromRaw(raw), c);
    }
}

TEST(ExitReport, EncodesFieldNamesDateAndLeavesAbsentOptionalsOut) {
    auto report = makeReport();
    const auto value = plist::PlistValue::fromBinary(encodeExitReport(report));
    EXPECT_EQ(value.find("occurredAt")->type(), plist::PlistValue::Type::date);
    EXPECT_EQ(*value.find("reason")->get_if<std::string>(), "request_timeout");
    EXPECT_EQ(*value.find("terminationKind")->get_if<std::string>(), "signalled");
    EXPECT_EQ(*value.find("terminationStatus")->get_if<int64_t>(), 9);
    EXPECT_EQ(decodeExitReport(encodeExitReport(report)), report);

    report.operation.reset();
    report.terminationStatus.reset();
    report.workerGenerationID.reset();
    report.terminationKind = VelnorModelWorkerTerminationKind::notStarted;
    const auto bare = plist::PlistValue::fromBinary(encodeExitReport(report));
    for (const char* key : {"operation", "terminationStatus", "workerGenerationID"})
        EXPECT_EQ(bare.find(key), nullptr) << key;
    EXPECT_EQ(bare.get_if<plist::PlistValue::Dictionary>()->size(), 8u);
    EXPECT_EQ(decodeExitReport(encodeExitReport(report)), report);
}

TEST(ExitReportStore, FilesFoldersAndPermissions) {
    const fs::path caches = velnor::test::makeTempDir("caches");
    const fs::path folder = caches / "VelnorModelWorkerSupervisor";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));

    VelnorModelWorkerExitReportStore store(VelnorModelWorkerKind::diarization, caches);
    EXPECT_EQ(store.reportPath(), folder / "diarization-previous-exit.plist");
    EXPECT_EQ(modeOf(folder), 0700u) << "an existing wider folder is tightened";

    const auto report = makeReport(VelnorModelWorkerKind::diarization);
    store.persist(report);
    EXPECT_EQ(modeOf(store.reportPath()), 0600u);
    EXPECT_EQ(store.read(), report);

    const fs::path support = velnor::test::makeTempDir("support");
    EXPECT_EQ(generationLockPath(VelnorModelWorkerKind::parakeet, support),
              support / "VelnorModelWorkerSupervisor" / "parakeet-generation.lock");
    EXPECT_EQ(modeOf(support / "VelnorModelWorkerSupervisor"), 0700u);
    auto fd = openGenerationLockFile(VelnorModelWorkerKind::parakeet, support);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(modeOf(support / "VelnorModelWorkerSupervisor" / "parakeet-generation.lock"), 0600u);
}

TEST(ExitReportStore, TheDefaultFolderIsTheApplicationCaches) {
    VelnorModelWorkerExitReportStore store(VelnorModelWorkerKind::parakeet);
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    ASSERT_NE(xdg, nullptr);
    EXPECT_EQ(store.reportPath(), fs::path(xdg) / "Velnor" / "VelnorModelWorkerSupervisor" / "parakeet-previous-exit.plist");
}

TEST(ExitReportStore, ANewerReportReplacesAnOlderOne) {
    VelnorModelWorkerExitReportStore store(VelnorModelWorkerKind::parakeet, velnor::test::makeTempDir("caches"));
    EXPECT_EQ(store.read(), std::nullopt);
    const auto first = makeReport(), second = makeReport();
    store.persist(first);
    store.persist(second);
    EXPECT_EQ(store.read(), second);
}

TEST(ExitReportStore, AcknowledgingRemovesOnlyTheReportThatWasHandedOver) {
    struct Case {
        const char* name;
        bool sameEvent;
        uint32_t schemaVersion;
        bool corrupt;
        bool removed;
    };
    const std::vector<Case> cases{
        {"the handed-over report", true, 1, false, true},
        {"a report written meanwhile by a newer generation", false, 1, false, false},
        {"another schema version", true, 2, false, false},
        {"a corrupt file", true, 1, true, false},
    };
    for (const auto& c : cases) {
        VelnorModelWorkerExitReportStore store(VelnorModelWorkerKind::parakeet, velnor::test::makeTempDir("caches"));
        auto report = makeReport();
        report.schemaVersion = c.schemaVersion;
        store.persist(report);
        if (c.corrupt) writeBytes(store.reportPath(), Bytes{'b', 'p', 'l', 'i', 's', 't'});
        store.acknowledgeHandOver(c.sameEvent ? report.eventID : UUID::random());
        EXPECT_EQ(!fs::exists(store.reportPath()), c.removed) << c.name;
    }

    VelnorModelWorkerExitReportStore empty(VelnorModelWorkerKind::parakeet, velnor::test::makeTempDir("caches"));
    empty.acknowledgeHandOver(UUID::random());  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(empty.reportPath()));
}

TEST(ExitReportStore, ReadingDoesNotConsumeTheReport) {
    // The report stays until the reply that carried it has been delivered.
    VelnorModelWorkerExitReportStore store(VelnorModelWorkerKind::parakeet, velnor::test::makeTempDir("caches"));
    const auto report = makeReport();
    store.persist(report);
    EXPECT_EQ(store.read(), report);
    EXPECT_EQ(store.read(), report);
    store.acknowledgeHandOver(report.eventID);
    EXPECT_EQ(store.read(), std::nullopt);
}

TEST(ExitReportStore, AFailedWriteIsLoggedNotThrown) {
    auto sink = std::make_shared<platform::log::MemorySink>();
    auto previous = platform::log::currentLogConfiguration();
    platform::log::LogConfiguration config;
    config.toStderr = false;
    config.memory = sink;
    platform::log::configureLogging(config);

    const fs::path caches = velnor::test::makeTempDir("caches");
    VelnorModelWorkerExitReportStore store(VelnorModelWorkerKind::parakeet, caches);
    fs::remove_all(caches / "VelnorModelWorkerSupervisor");
    store.persist(makeReport());
    platform::log::configureLogging(previous);

    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error tarnwick.Velnor.ModelWorker.parakeet-exit-report: Could not persist the model-worker exit report");
}

TEST(ExitReportStore, NoCachesFolderIsHelperUnavailable) {
    EXPECT_THROW(VelnorModelWorkerExitReportStore(VelnorModelWorkerKind::parakeet, fs::path()),
                 VelnorModelWorkerTransportError);
}

}  // namespace
}  // namespace velnor
