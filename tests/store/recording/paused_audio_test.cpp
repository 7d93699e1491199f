// A paused session's audio before a resume: kept audio that still reads
// lets the resume go on; audio past the seven-day window, or audio that no
// longer reads, writes the session off with its alert and removes the files.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "capture/files/library_file_cleanup.h"
#include "store/recording/paused_audio.h"
#include "store/recording/recording_pause.h"
#include "store/recording/recording_resume.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using platform::async::test::runToCompletion;

constexpr double kDay = 86400;

class PausedAudio : public RecordingFixture {
protected:
    void SetUp() override {
        moreDependencies = [this](SessionStoreDependencies& d) {
            d.fileStore = std::make_shared<capture::SessionStoreFileStore>(files());
        };
        RecordingFixture::SetUp();
    }

    // An in-person session recorded and paused `segments` times.
    UUID pausedSession(int segments = 1) {
        const UUID id = seedSession();
        runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
        for (int i = 0; i < segments; ++i) {
            if (i > 0) runToCompletion(resumeSession(*store, id));
            clock->advance(std::chrono::seconds(2));
            runToCompletion(pauseSession(*store));
        }
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        return id;
    }
    std::vector<std::string> audioFiles(const UUID& id) {
        std::vector<std::string> paths;
        for (const auto& p : capture::audio_asset::allTrackPaths(*storedAsset(id)))
            if (p && fs::exists(*p) && std::find(paths.begin(), paths.end(), *p) == paths.end()) paths.push_back(*p);
        return paths;
    }
    // Every audio file of the session last written `age` seconds before now.
    void ageAudio(const UUID& id, double age) {
        const double written = clock->now().timeIntervalSince1970() - age;
        for (const auto& path : audioFiles(id)) {
            timespec times[2];
            times[0].tv_sec = times[1].tv_sec = time_t(written);
            times[0].tv_nsec = times[1].tv_nsec = 0;
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
        }
    }
    bool check(const UUID& id) {
        auto session = store->fetchSessionRecord(id);
        auto asset = store->fetchSessionAudioAssetRecord(id);
        return runToCompletion(ensurePausedSessionAudioAvailable(*store, session, asset));
    }
    void expectWrittenOff(const UUID& id, const std::string& message, const std::string& title) {
        auto session = storedSession(id);
        EXPECT_EQ(session->stateRaw, "transcription_failed");
        EXPECT_EQ(session->transcriptionErrorMessage, message);
        auto asset = storedAsset(id);
        EXPECT_EQ(asset->therapistTrackStatusRaw, "deleted");
        EXPECT_FALSE(asset->recordingSegmentsData.has_value());
        EXPECT_FALSE(fs::exists(files().sessionDirectory(id))) << "the recordings go";
        ASSERT_TRUE(store->activeErrorAlert());
        EXPECT_EQ(store->activeErrorAlert()->title, title);
        EXPECT_EQ(store->activeErrorAlert()->message, message);
        EXPECT_FALSE(store->activeErrorAlert()->recoveryAction.has_value());
    }
};

TEST_F(PausedAudio, KeptAudioIsAvailableUntilTheSeventhDay) {
    struct Case {
        const char* name;
        double age;
        bool available;
    };
    for (const Case& c : {Case{"six days 23 hours", 7 * kDay - 3600, true}, Case{"exactly seven days", 7 * kDay, false},
                          Case{"eight days", 8 * kDay, false}}) {
        SCOPED_TRACE(c.name);
        const UUID id = pausedSession();
        ageAudio(id, c.age);
        store->setActiveErrorAlert(std::nullopt);
        EXPECT_EQ(check(id), c.available);
        if (c.available) {
            EXPECT_EQ(storedSession(id)->stateRaw, "paused");
            EXPECT_FALSE(audioFiles(id).empty());
            EXPECT_FALSE(store->activeErrorAlert().has_value());
        } else {
            expectWrittenOff(id, kPausedAudioRetentionMessage, kPausedAudioDeletedTitle);
        }
    }
}

TEST_F(PausedAudio, AudioThatNoLongerReadsIsWrittenOff) {
    using Segments = std::vector<RecordingSegmentMetadata>;
    struct Case {
        const char* name;
        std::function<void(const Segments&, const std::vector<std::string>&)> spoil;
    };
    const std::vector<Case> cases = {
        {"every file gone", [](const Segments&, const std::vector<std::string>& paths) {
             for (const auto& p : paths) fs::remove(p);
         }},
        {"the second of three microphone files no longer opens", [](const Segments& segments, const auto&) {
             ASSERT_TRUE(segments[1].therapistTrackPath);
             std::ofstream(*segments[1].therapistTrackPath, std::ios::trunc) << "not audio";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = pausedSession(3);
        const auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), std::nullopt);
        ASSERT_EQ(segments.size(), 3u);
        c.spoil(segments, audioFiles(id));
        EXPECT_FALSE(check(id));
        expectWrittenOff(id, kPausedAudioUnavailableMessage, kPausedAudioUnavailableTitle);
    }
}

TEST_F(PausedAudio, ASessionWithoutAudioRecordIsMarkedUnavailable) {
    auto record = session();
    record.stateRaw = "paused";
    seed(record);
    runToCompletion(markPausedSessionAudioUnavailable(*store, record.id));
    auto stored = storedSession(record.id);
    EXPECT_EQ(stored->stateRaw, "transcription_failed");
    EXPECT_EQ(stored->transcriptionErrorMessage, kPausedAudioUnavailableMessage);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, kPausedAudioUnavailableTitle);

    // A session that does not exist changes nothing and shows nothing.
    store->setActiveErrorAlert(std::nullopt);
    runToCompletion(markPausedSessionAudioUnavailable(*store, UUID::random()));
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

// A save that fails is the failure alert alone: nothing is written off and
// the audio stays.
TEST_F(PausedAudio, AFailedSaveShowsTheFailureAndKeepsTheAudio) {
    for (double age : {8 * kDay, 0.0}) {
        SCOPED_TRACE(age);
        const UUID id = pausedSession();
        ageAudio(id, age);
        if (age == 0) std::ofstream(audioFiles(id).front(), std::ios::trunc) << "not audio";
        const auto kept = audioFiles(id);
        commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("The store file is locked."); };
        store->setActiveErrorAlert(std::nullopt);
        EXPECT_FALSE(check(id));
        commitHook = nullptr;
        ASSERT_TRUE(store->activeErrorAlert());
        EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
        EXPECT_EQ(store->activeErrorAlert()->message, "The store file is locked.");
        EXPECT_EQ(store->transientErrorMessage(), "The store file is locked.");
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        EXPECT_EQ(audioFiles(id), kept);
        EXPECT_FALSE(store->context().hasChanges());
    }
}

TEST_F(PausedAudio, OnlyAPausedSessionsAudioIsExpired) {
    const UUID id = pausedSession();
    auto session = store->fetchSessionRecord(id);
    auto asset = store->fetchSessionAudioAssetRecord(id);
    session->stateRaw = "transcription_failed";
    store->savePersistentChanges(true);
    runToCompletion(expirePausedSessionAudio(*store, session, asset, kPausedAudioRetentionMessage));
    EXPECT_FALSE(audioFiles(id).empty());
    EXPECT_FALSE(storedSession(id)->transcriptionErrorMessage.has_value());
}

}  // namespace
}  // namespace velnor::test
