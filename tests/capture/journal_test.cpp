#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/files/local_file_store.h"
#include "capture_test_support.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"

namespace velnor::capture {
namespace {

namespace fs = std::filesystem;
using Kind = RecordingCaptureAttemptStoreError::Kind;
using test::TempDir;

const UUID kSession = *UUID::fromString("11111111-2222-3333-4444-555555555555");
const UUID kOtherSession = *UUID::fromString("01111111-2222-3333-4444-555555555555");
const UUID kAttempt = *UUID::fromString("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

struct Fixture {
    TempDir dir;
    LocalFileStore store{[this] { return dir.str(); }, LocalFileStore::kRetainedAudioRetryWindowSeconds};
    std::vector<SetAsideJournalEntry> setAside;
    Fixture() {
        store.setJournalEntrySetAsideHandler([this](const SetAsideJournalEntry& e) { setAside.push_back(e); });
    }
    PreparedRecordingCaptureAttempt prepare(int64_t segment = 2, UUID attempt = kAttempt,
                                            RecordingCapturePipeline p = RecordingCapturePipeline::legacy,
                                            UUID session = kSession) {
        return store.prepareCaptureAttempt(session, segment, attempt, Date::fromUnixSeconds(1'700'000'000.3456), true,
                                           true, RecordingEchoCancellationMode::active, p);
    }
};

template <class F>
Kind errorKind(F f) {
    try {
        f();
    } catch (const RecordingCaptureAttemptStoreError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no journal error";
    return Kind::journalMissing;
}

TEST(CaptureAttemptJournal, RecordBytesAreGolden) {
    Fixture f;
    auto prepared = f.prepare();
    const std::string expected =
        R"({"attemptID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","captureMicrophone":true,"captureSystemAudio":true,)"
        R"("disposition":"prepared","preparedAt":1700000000346,"provisionalMicrophoneAuthority":"raw",)"
        R"("requestedEchoCancellationMode":"active","segmentIndex":2,)"
        R"("sessionID":"11111111-2222-3333-4444-555555555555","version":1})";
    const auto path = f.store.captureAttemptJournalURL(prepared.attempt);
    EXPECT_EQ(fs::path(path).filename(), "capture-attempt-v1-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.json");
    std::ifstream in(path);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, expected);
    auto read = f.store.readCaptureAttempt(path, kSession, kAttempt);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, prepared.attempt);  // whole milliseconds survive the round trip

    // A managed pipeline carries the key; "/" stays unescaped.
    RecordingCaptureAttempt managed = prepared.attempt;
    managed.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    EXPECT_NE(managed.encode().find(R"("capturePipeline":"apple_mic_pcm_system_v1")"), std::string::npos);
}

TEST(CaptureAttemptJournal, FileSetLayout) {
    Fixture f;
    auto legacy = f.prepare();
    const std::string folder = f.dir.str() + "/Recordings/11111111-2222-3333-4444-555555555555";
    EXPECT_EQ(legacy.files.directory, folder);
    EXPECT_EQ(legacy.files.therapistTrackURL, folder + "/therapist-v1-s2-aaaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.caf");
    EXPECT_EQ(legacy.files.rawTherapistTrackURL,
              folder + "/therapist-raw-v1-s2-aaaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.caf");
    EXPECT_EQ(legacy.files.clientTrackURL, folder + "/client-v1-s2-aaaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.caf");
    RecordingCaptureAttempt post = legacy.attempt;
    post.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
    auto files = f.store.recordingFileSet(post);
    EXPECT_EQ(files.therapistTrackURL, files.rawTherapistTrackURL);
    EXPECT_EQ(fs::path(files.clientTrackURL).extension(), ".mp4");
    EXPECT_EQ(f.store.transcriptionDirectory(kSession), folder + "/transcription-v2");
}

TEST(CaptureAttemptJournal, ValidationRules) {
    RecordingCaptureAttempt a;
    a.attemptID = kAttempt;
    a.sessionID = kSession;
    a.captureMicrophone = true;
    a.requestedEchoCancellationMode = RecordingEchoCancellationMode::shadow;
    a.provisionalMicrophoneAuthority = RecordingCaptureAttempt::ProvisionalMicrophoneAuthority::raw;
    EXPECT_EQ(errorKind([&] { a.validate(); }), Kind::invalidEchoCancellationConfiguration);
    a.captureMicrophone = false;
    a.captureSystemAudio = true;
    a.requestedEchoCancellationMode = RecordingEchoCancellationMode::disabled;
    a.provisionalMicrophoneAuthority = RecordingCaptureAttempt::ProvisionalMicrophoneAuthority::standard;
    EXPECT_EQ(errorKind([&] { a.validate(); }), Kind::invalidProvisionalMicrophoneAuthority);
    a.version = 2;
    try {
        a.validate();
    } catch (const RecordingCaptureAttemptStoreError& e) {
        EXPECT_STREQ(e.what(), "The recording capture journal version 2 is not supported.");
    }
    a.version = 1;
    a.captureSystemAudio = false;
    EXPECT_EQ(errorKind([&] { a.validate(); }), Kind::noCaptureTracks);
}

TEST(CaptureAttemptJournal, PendingAttemptsArtifactsRollbackAndRemoval) {
    Fixture f;
    auto first = f.prepare(3);
    try {
        f.prepare(3, UUID::random());
        FAIL();
    } catch (const RecordingCaptureAttemptStoreError& e) {
        EXPECT_EQ(e.kind(), Kind::preparedCaptureAttemptAlreadyPending);
        EXPECT_NE(std::string(e.what()).find("segment 3 before"), std::string::npos);
    }
    f.store.transitionCaptureAttempt(first.attempt, RecordingCaptureAttempt::Disposition::discardPending,
                                     {RecordingCaptureAttempt::Disposition::prepared});
    try {
        f.store.removeCaptureAttempt(first.attempt);
        FAIL();
    } catch (const RecordingCaptureAttemptStoreError& e) {
        EXPECT_STREQ(e.what(), "The recording capture journal cannot transition from discardPending to discardPending.");
    }
    auto second = f.prepare(3, UUID::random());  // a discardPending record does not block

    // A client track that exists already refuses the preparation; no record.
    const UUID third = UUID::random();
    RecordingCaptureAttempt probe = second.attempt;
    probe.attemptID = third;
    probe.segmentIndex = 4;
    std::ofstream(f.store.recordingFileSet(probe).clientTrackURL) << "x";
    EXPECT_EQ(errorKind([&] { f.prepare(4, third); }), Kind::captureArtifactAlreadyExists);
    EXPECT_FALSE(LocalFileStore::itemExists(f.store.captureAttemptJournalURL(probe)));

    // Rollback twice; the tracks go with the record.
    std::ofstream(second.files.rawTherapistTrackURL) << "audio";
    f.store.rollBackCaptureAttempt(second.attempt);
    f.store.rollBackCaptureAttempt(second.attempt);
    EXPECT_FALSE(LocalFileStore::itemExists(second.files.rawTherapistTrackURL));
    // A record gone while its raw track remains.
    std::ofstream(second.files.rawTherapistTrackURL) << "audio";
    EXPECT_EQ(errorKind([&] { f.store.rollBackCaptureAttempt(second.attempt); }),
              Kind::journalMissingWithRetainedArtifacts);
}

TEST(CaptureAttemptJournal, UnsafeRecordsAreRefusedOnReadAndSetAsideOnLoad) {
    Fixture f;
    auto prepared = f.prepare();
    const std::string folder = prepared.files.directory;
    const std::string real = f.store.captureAttemptJournalURL(prepared.attempt);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        Kind kind;
    };
    const UUID other = *UUID::fromString("00000000-0000-0000-0000-000000000001");
    RecordingCaptureAttempt foreign = prepared.attempt;
    foreign.attemptID = other;
    const Case cases[] = {
        {"empty", [](const std::string& p) { std::ofstream(p).flush(); }, Kind::unsafeJournalEntry},
        {"large", [](const std::string& p) { std::ofstream(p) << std::string(65537, ' '); }, Kind::unsafeJournalEntry},
        {"link", [&](const std::string& p) { fs::create_symlink(real, p); }, Kind::unsafeJournalEntry},
        {"foreign", [&](const std::string& p) { std::ofstream(p) << foreign.encode(); }, Kind::journalIdentityMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCaptureAttempt named = prepared.attempt;
        named.attemptID = UUID::random();
        const std::string path = f.store.captureAttemptJournalURL(named);
        c.make(path);
        EXPECT_EQ(errorKind([&] { f.store.readCaptureAttempt(path, kSession, named.attemptID); }), c.kind);
        EXPECT_TRUE(LocalFileStore::itemExists(path));  // a read leaves it
        f.setAside.clear();
        auto loaded = f.store.loadSessionCaptureAttempts(kSession, folder);
        ASSERT_EQ(loaded.size(), 1u);  // the session is not blocked
        ASSERT_EQ(f.setAside.size(), 1u);
        EXPECT_FALSE(LocalFileStore::itemExists(path));
        EXPECT_TRUE(LocalFileStore::itemExists(f.setAside[0].movedTo));
        EXPECT_EQ(fs::path(f.setAside[0].movedTo).filename().string().rfind(".capture-attempt-set-aside-", 0), 0u);
    }
    // A 65,536-byte record is read.
    std::string bytes = prepared.attempt.encode();
    fs::remove(real);
    std::ofstream(real) << bytes << std::string(65536 - bytes.size(), ' ');
    EXPECT_TRUE(f.store.readCaptureAttempt(real, kSession, kAttempt));
}

TEST(CaptureAttemptJournal, LoadAllInJournalOrder) {
    Fixture f;
    const UUID a1 = *UUID::fromString("00000000-0000-0000-0000-0000000000A1");
    const UUID a2 = *UUID::fromString("00000000-0000-0000-0000-0000000000A2");
    f.prepare(0, a1, RecordingCapturePipeline::legacy, kSession);
    f.prepare(0, a2, RecordingCapturePipeline::appleManagedPCM, kOtherSession);
    auto all = f.store.loadAllCaptureAttempts();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].sessionID, kOtherSession);  // equal dates: by session text
    fs::create_directories(f.dir.path / "Recordings" / "not-a-session");
    EXPECT_EQ(f.store.loadAllCaptureAttempts().size(), 2u);
    // A session folder named in lower case is not where its records belong.
    fs::create_directories(f.dir.path / "Recordings" / "31111111-2222-3333-4444-55555555555a");
    EXPECT_EQ(errorKind([&] { f.store.loadAllCaptureAttempts(); }), Kind::journalIdentityMismatch);
    fs::remove(f.dir.path / "Recordings" / "31111111-2222-3333-4444-55555555555a");
    std::ofstream(f.dir.path / "Recordings" / "21111111-2222-3333-4444-555555555555") << "x";
    EXPECT_EQ(errorKind([&] { f.store.loadAllCaptureAttempts(); }), Kind::unsafeJournalEntry);
}

TEST(LocalFileStore, OrphanSweepRemovesOnlyWhatIsKnownGone) {
    Fixture f;
    const fs::path rec = f.dir.path / "Recordings";
    const UUID kept = kSession, gone = kOtherSession, tomb = UUID::random();
    for (const UUID& id : {kept, gone, tomb}) fs::create_directories(rec / id.uuidString());
    std::ofstream(rec / "stray.txt") << "x";
    fs::create_directories(rec / ".hidden");
    // An unreadable or empty library removes nothing but tombstoned sessions.
    EXPECT_EQ(f.store.removeOrphanedRecordings(std::nullopt), 0);
    EXPECT_EQ(f.store.removeOrphanedRecordings(std::set<UUID>{}), 0);
    EXPECT_EQ(f.store.removeOrphanedRecordings(std::nullopt, {tomb}), 1);
    EXPECT_FALSE(fs::exists(rec / tomb.uuidString()));
    EXPECT_EQ(f.store.removeOrphanedRecordings(std::set<UUID>{kept}), 1);
    EXPECT_TRUE(fs::exists(rec / kept.uuidString()));
    EXPECT_FALSE(fs::exists(rec / gone.uuidString()));
    EXPECT_TRUE(fs::exists(rec / "stray.txt"));
    EXPECT_TRUE(fs::exists(rec / ".hidden"));
    EXPECT_TRUE(f.store.removeRecordings(UUID::random()));
}

}  // namespace
}  // namespace velnor::capture

namespace velnor::capture {
namespace {

// The record is synced with its folder before the move that publishes it: a
// failing sync publishes nothing and leaves no temporary file.
TEST(CaptureAttemptJournal, RecordIsSyncedBeforeItIsPublished) {
    using namespace platform::foundation::detail;
    Fixture f;
    FileSyscalls calls = realFileSyscalls();
    calls.fsync = [](int) {
        errno = EIO;
        return -1;
    };
    {
        ScopedFileSyscalls scoped(calls);
        EXPECT_THROW(f.prepare(), platform::foundation::PlatformError);
    }
    const std::string folder = f.dir.str() + "/Recordings/" + kSession.uuidString();
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(f.store.loadAllCaptureAttempts().empty());
    f.prepare();  // works once the disk does
}

}  // namespace
}  // namespace velnor::capture
