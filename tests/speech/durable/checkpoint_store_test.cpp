#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/coding/errors.h"
#include "platform/foundation/files.h"
#include "speech/durable/checkpoint_store.h"
#include "tests/speech/durable/durable_fixtures.h"

namespace velnor {
namespace {

using namespace velnor::testing;
namespace fs = std::filesystem;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Golden bytes; VELNOR_UPDATE_GOLDEN=1 writes them anew.
std::string golden(const std::string& name, const std::string& produced) {
    const std::string path = std::string(VELNOR_DURABLE_GOLDEN_DIR) + "/" + name;
    if (const char* update = std::getenv("VELNOR_UPDATE_GOLDEN"); update && std::string(update) == "1")
        writeText(path, produced);
    return readText(path);
}

// A version 2 run with every optional field present: a sealed mic track with
// a succeeded job (result with vocabulary fields, compaction map), a blocked
// job and a running job, and a capturing system track whose one job waits
// for a retry after an interruption.
TranscriptionRunCheckpoint fullRun() {
    auto run = emptyRun();
    run.state = TranscriptionRunCheckpointState::blocked;
    run.vocabularyPolicyDigest = std::string(64, 'c');
    run.vocabularyDisabledAfterFailure = true;
    run.updatedAt = Date::fromUnixMilliseconds(1765965612345).addingTimeInterval(0.0005);
    run.addTrack(track(micDescriptor(), 4000000, true), run.updatedAt);
    auto& mic = run.tracks[0];
    mic.jobs = run.plannedJobs(mic, kT0);
    const Date t1 = kT0.addingTimeInterval(12.5);
    auto& a = mic.jobs[0];
    a.beginAttempt(kAttempt, t1);
    auto result = sampleResult(3.25);
    result.vocabularyProposals = std::vector<VocabularyCorrectionProposal>{{0, 2, "hello/world"}};
    result.vocabularyOutcome = VocabularyRangeOutcome::corrected;
    result.vocabularyExecutionSeconds = 0.125;
    a.markSucceeded(result, kAttempt, t1);
    a.silenceCompactionMap = SilenceCompactionMap{1440000, {{0, 500000, 0}, {800000, 1440000, 500000}}};
    auto& b = mic.jobs[1];
    b.beginAttempt(kAttempt, t1);
    b.recordIntermediateASR(sampleResult(), kAttempt);
    b.block(TranscriptionRangeJobFailure::Category::sourceAudio, "The \"mic\" file/segment is unreadable.", kAttempt,
            t1);
    b.resetForRetry(t1);
    b.block(TranscriptionRangeJobFailure::Category::inference, "Blocked again.", std::nullopt, t1);
    auto& c = mic.jobs[2];
    c.nextAttemptAt = t1;
    c.beginAttempt(fixedUUID("99999999-8888-4777-8666-555555555555"), t1.addingTimeInterval(0.25));
    auto system = micDescriptor();
    system.sourceTrack = AudioTrackKind::system;
    system.speaker = TranscriptSpeaker::client;
    system.sourceAudioPath = "segment-0/system.caf";
    system.sourceFileIdentity = "segment-0:system:system.caf";
    system.sourceSampleRateHz = 48000;
    system.micEnergyPolicy = TranscriptionRangeMicEnergyPolicy::disabled;
    run.addTrack(track(system, 4320000), run.updatedAt);
    auto& waiting = run.tracks[1];
    waiting.jobs = run.plannedJobs(waiting, kT0);
    waiting.jobs.at(0).beginAttempt(kAttempt, kT0);
    waiting.jobs[0].interruptRunningAttempt(kAttempt, t1);
    waiting.jobs[0].nextAttemptAt = t1.addingTimeInterval(2);
    return run;
}

// A version 1 run of the smallest form: no optional field anywhere.
TranscriptionRunCheckpoint minimalV1Run() {
    auto run = plannedRun(1000, true);
    run.schemaVersion = 1;
    run.recordingMode = SessionRecordingMode::dictation;
    run.profile.silenceCompactionPolicy.reset();
    run.tracks[0].jobs.clear();
    run.tracks[0].jobs = run.plannedJobs(run.tracks[0], kT0);
    run.state = TranscriptionRunCheckpointState::sealed;
    return run;
}

TEST(TranscriptionCheckpointCoding, RoundTripsGoldenFilesByteForByte) {
    const std::vector<std::pair<std::string, TranscriptionRunCheckpoint>> cases = {
        {"checkpoint-v2-full.json", fullRun()}, {"checkpoint-v1-minimal.json", minimalV1Run()}};
    for (const auto& [name, run] : cases) {
        ASSERT_NO_THROW(run.validate()) << name;
        const std::string bytes = encodeTranscriptionCheckpoint(run);
        const std::string expected = golden(name, bytes);
        EXPECT_EQ(bytes, expected) << name;
        const auto decoded = decodeTranscriptionCheckpoint(expected);
        EXPECT_EQ(encodeTranscriptionCheckpoint(decoded), expected) << name;
        EXPECT_NO_THROW(decoded.validate());
        // Dates come back within a millisecond; everything else exactly.
        EXPECT_NEAR(decoded.updatedAt.timeIntervalSinceReferenceDate(), run.updatedAt.timeIntervalSinceReferenceDate(),
                    1e-3);
        auto same = decoded;
        same.updatedAt = run.updatedAt;
        same.createdAt = run.createdAt;
        EXPECT_EQ(same.tracks, run.tracks) << name;
        EXPECT_EQ(same.profile, run.profile);
    }
}

TEST(TranscriptionCheckpointCoding, FileForm) {
    const std::string full = encodeTranscriptionCheckpoint(fullRun());
    EXPECT_EQ(full.find('\n'), std::string::npos);
    EXPECT_NE(full.find("\"sourceAudioPath\":\"segment-0/mic.caf\""), std::string::npos);  // "/" unescaped
    EXPECT_NE(full.find("\"createdAt\":1765965600000,"), std::string::npos);              // ms since 1970
    EXPECT_NE(full.find("\"updatedAt\":1765965612345.5,"), std::string::npos);           // with its fraction
    EXPECT_NE(full.find("\"sessionID\":\"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8\""), std::string::npos);
    EXPECT_EQ(full.rfind("{\"createdAt\":", 0), 0u);  // keys sorted
    const std::string minimal = encodeTranscriptionCheckpoint(minimalV1Run());
    for (const char* key : {"sealedFrameCount\":1000", "silenceCompactionPolicy", "vocabularyPolicyDigest",
                            "vocabularyDisabledAfterFailure", "retryCycleStartAttemptCount", "activeAttemptID",
                            "nextAttemptAt", "lastFailure", "\"result\"", "intermediateASR", "silenceCompactionMap",
                            "null"}) {
        const bool expected = std::string(key) == "sealedFrameCount\":1000";
        EXPECT_EQ(minimal.find(key) != std::string::npos, expected) << key;
    }
}

TEST(TranscriptionCheckpointCoding, RefusesMissingAndMistypedFields) {
    const std::string good = encodeTranscriptionCheckpoint(minimalV1Run());
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"\"runID\":", "\"runIdentifier\":"},
        {"\"state\":\"sealed\"", "\"state\":\"finished\""},
        {"\"micEnergyPolicy\":\"enabled\"", "\"micEnergyPolicy\":\"on\""},
        {"\"attemptCount\":0", "\"attemptCount\":\"0\""},
        {"\"speaker\":\"therapist\"", "\"speaker\":\"doctor\""},
        {"\"createdAt\":1765965600000", "\"createdAt\":\"2025-12-17\""},
    };
    for (const auto& [from, to] : edits) {
        std::string bad = good;
        const auto at = bad.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        bad.replace(at, from.size(), to);
        EXPECT_THROW(decodeTranscriptionCheckpoint(bad), platform::coding::DecodingError) << to;
    }
    // Unknown keys are ignored; null reads as an absent optional.
    std::string extra = good;
    extra.insert(1, "\"futureKey\":1,\"vocabularyPolicyDigest\":null,");
    EXPECT_EQ(decodeTranscriptionCheckpoint(extra), decodeTranscriptionCheckpoint(good));
}

class CheckpointStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velnor-durable-" + UUID::random().lowercaseString());
        fs::create_directories(root_ / "Recordings" / kSession.uuidString());
        folder_ = (root_ / "Recordings" / kSession.uuidString() / "transcription-v2").string();
    }
    void TearDown() override { fs::remove_all(root_); }
    TranscriptionCheckpointStore store() const { return TranscriptionCheckpointStore(folder_); }
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        if (fs::exists(folder_))
            for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path root_;
    std::string folder_;
};

TEST_F(CheckpointStoreTest, NoFileMeansNothingEverywhere) {
    const auto s = store();
    EXPECT_EQ(s.checkpointURL(kSession), folder_ + "/6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8.transcription-checkpoint.json");
    EXPECT_EQ(TranscriptionCheckpointStore(folder_ + "/./x/../").checkpointURL(kSession), s.checkpointURL(kSession));
    EXPECT_FALSE(s.load(kSession));
    EXPECT_FALSE(s.loadRecoveringInterruptedJobs(kSession, kT0));
    EXPECT_NO_THROW(s.remove(kSession));
    EXPECT_NO_THROW(s.resetRun(kSession, kT0));
    EXPECT_FALSE(s.setAside(kSession));
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(CheckpointStoreTest, SavesLoadsAndKeepsVersionOne) {
    const auto s = store();
    const auto run = fullRun();
    s.save(run);
    EXPECT_EQ(readText(s.checkpointURL(kSession)), golden("checkpoint-v2-full.json", encodeTranscriptionCheckpoint(run)));
    struct stat st {};
    ASSERT_EQ(::stat(s.checkpointURL(kSession).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto loaded = s.load(kSession);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(encodeTranscriptionCheckpoint(*loaded), encodeTranscriptionCheckpoint(run));

    const auto v1 = minimalV1Run();
    s.save(v1);
    const auto back = s.load(kSession);
    EXPECT_EQ(back->schemaVersion, 1);
    s.save(*back);
    EXPECT_EQ(readText(s.checkpointURL(kSession)), golden("checkpoint-v1-minimal.json", encodeTranscriptionCheckpoint(v1)));
    s.remove(kSession);
    EXPECT_FALSE(s.load(kSession));
}

TEST_F(CheckpointStoreTest, InvalidRecordsAreNeverWrittenNorCounted) {
    uint64_t counted = 0;
    const TranscriptionCheckpointStore s(folder_, [&](uint64_t bytes) { counted += bytes; });
    s.save(minimalV1Run());
    const std::string before = readText(s.checkpointURL(kSession));
    EXPECT_EQ(counted, before.size());
    auto bad = fullRun();
    bad.state = TranscriptionRunCheckpointState::ready;
    EXPECT_THROW(s.save(bad), DurableTranscriptionError);
    EXPECT_EQ(readText(s.checkpointURL(kSession)), before);
    EXPECT_EQ(counted, before.size());
}

TEST_F(CheckpointStoreTest, WriteFailureKeepsThePreviousFile) {
    const auto s = store();
    s.save(minimalV1Run());
    const std::string before = readText(s.checkpointURL(kSession));
    // A folder that cannot be created: a file stands where it should be.
    writeText(folder_ + "/blocker", "");
    try {
        TranscriptionCheckpointStore(folder_ + "/blocker/inner").save(fullRun());
        ADD_FAILURE() << "saved below a regular file";
    } catch (const TranscriptionCheckpointWriteFailure& e) {
        EXPECT_EQ(e.underlying().code(), ENOTDIR);
        EXPECT_EQ(e.message(), e.underlying().what());
    }
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    try {
        s.save(fullRun());
        ADD_FAILURE() << "saved into a read-only folder";
    } catch (const TranscriptionCheckpointWriteFailure& e) {
        EXPECT_EQ(e.underlying().code(), EACCES);
    }
    fs::permissions(folder_, fs::perms::owner_all);
    EXPECT_EQ(readText(s.checkpointURL(kSession)), before);
}

TEST_F(CheckpointStoreTest, AnotherSessionsFileIsRefused) {
    const auto s = store();
    auto run = minimalV1Run();
    s.save(run);
    const UUID other = UUID::random();
    fs::copy_file(s.checkpointURL(kSession), s.checkpointURL(other));
    try {
        s.load(other);
        ADD_FAILURE() << "loaded another session's file";
    } catch (const DurableTranscriptionError& e) {
        EXPECT_EQ(e, DurableTranscriptionError::checkpointSessionMismatch(other, kSession));
    }
}

TEST_F(CheckpointStoreTest, ResetRunKeepsIdentityAndSetsUnreadableFilesAside) {
    const auto s = store();
    auto run = fullRun();
    s.save(run);
    const Date later = kT0.addingTimeInterval(3600);
    s.resetRun(kSession, later);
    const auto fresh = s.load(kSession);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->schemaVersion, 2);
    EXPECT_NE(fresh->runID, run.runID);
    EXPECT_TRUE(fresh->tracks.empty());
    EXPECT_EQ(fresh->state, TranscriptionRunCheckpointState::open);
    EXPECT_EQ(fresh->profile, run.profile);
    EXPECT_EQ(fresh->recordingMode, run.recordingMode);
    EXPECT_EQ(fresh->vocabularyPolicyDigest, run.vocabularyPolicyDigest);
    EXPECT_EQ(fresh->vocabularyDisabledAfterFailure, run.vocabularyDisabledAfterFailure);
    EXPECT_EQ(fresh->createdAt, later);

    // Version 1 resets to version 2.
    s.save(minimalV1Run());
    s.resetRun(kSession, later);
    EXPECT_EQ(s.load(kSession)->schemaVersion, 2);

    // A newer schema and a torn file are kept aside, byte for byte.
    for (const std::string& bytes :
         {std::string(encodeTranscriptionCheckpoint(minimalV1Run())).replace(
              encodeTranscriptionCheckpoint(minimalV1Run()).find("\"schemaVersion\":1"), 17, "\"schemaVersion\":3"),
          std::string("{\"schemaVersion\":2,\"sess")}) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        writeText(s.checkpointURL(kSession), bytes);
        if (bytes.find("\"schemaVersion\":3") != std::string::npos) {
            try {
                s.load(kSession);
                ADD_FAILURE() << "loaded version 3";
            } catch (const DurableTranscriptionError& e) {
                EXPECT_EQ(e.message(), "Unsupported transcription checkpoint version 3.");
            }
        } else {
            EXPECT_THROW(s.load(kSession), platform::coding::DecodingError);
        }
        s.resetRun(kSession, later);
        EXPECT_FALSE(s.load(kSession));
        const auto names = folderNames();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind(TranscriptionCheckpointStore::kSetAsidePrefix, 0), 0u);
        EXPECT_EQ(readText(folder_ + "/" + names[0]), bytes);
    }
}

TEST_F(CheckpointStoreTest, LoadingRecoversInterruptedJobsOnDisk) {
    const auto s = store();
    auto run = plannedRun(1000, true);
    run.tracks[0].jobs[0].beginAttempt(kAttempt, kT0);
    s.save(run);
    const Date later = kT0.addingTimeInterval(30);
    const auto recovered = s.loadRecoveringInterruptedJobs(kSession, later);
    ASSERT_TRUE(recovered);
    const auto& job = recovered->tracks[0].jobs[0];
    EXPECT_EQ(job.status, TranscriptionRangeJobStatus::pending);
    EXPECT_EQ(job.lastFailure->category, TranscriptionRangeJobFailure::Category::interrupted);
    EXPECT_TRUE(job.lastFailure->isRetryable);
    EXPECT_EQ(readText(s.checkpointURL(kSession)), encodeTranscriptionCheckpoint(*recovered));
}

TEST_F(CheckpointStoreTest, SourceAudioPathsStayInsideTheRecordings) {
    const std::string recordings = (root_ / "Recordings" / kSession.uuidString()).string();
    fs::create_directories(recordings + "/segment-0");
    writeText(recordings + "/segment-0/mic.caf", "x");
    EXPECT_EQ(TranscriptionCheckpointStore::confinedSourceAudioPath(recordings, "segment-0/mic.caf"),
              recordings + "/segment-0/mic.caf");
    fs::create_directory_symlink("/tmp", recordings + "/linked");
    fs::create_symlink("/etc/passwd", recordings + "/segment-0/link.caf");
    for (const char* path : {"/etc/passwd", "../other/mic.caf", "segment-0/../../x.caf", "linked/mic.caf",
                             "segment-0/link.caf", "", "segment-0//mic.caf"}) {
        try {
            TranscriptionCheckpointStore::confinedSourceAudioPath(recordings, path);
            ADD_FAILURE() << path;
        } catch (const DurableTranscriptionError& e) {
            EXPECT_EQ(e.kind(), DurableTranscriptionError::Kind::invalidCheckpoint);
        }
    }
}

}  // namespace
}  // namespace velnor
