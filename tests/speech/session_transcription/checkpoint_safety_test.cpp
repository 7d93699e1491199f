// A stored run checkpoint the controller cannot adopt (another recording
// mode or profile, or unreadable) holds earlier results: it is set aside,
// never overwritten, and when it cannot be set aside the controller stops
// with an error and leaves the file as it was.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/foundation/file_syscalls.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"

namespace velnor::txtest {
namespace {

using speechtest::Running;
namespace pfd = platform::foundation::detail;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path checkpointFile(const Harness& h) {
    return h.recordings / "transcription-v2" / (h.sessionID.lowercaseString() + TranscriptionCheckpointStore::kFileSuffix);
}

std::vector<fs::path> setAsideFiles(const Harness& h) {
    std::vector<fs::path> out;
    const auto folder = h.recordings / "transcription-v2";
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(TranscriptionCheckpointStore::kSetAsidePrefix, 0) == 0)
            out.push_back(entry.path());
    return out;
}

struct Stored {
    const char* name;
    SessionRecordingMode mode;
    bool otherProfile;
    bool unreadable;
};

// Writes the session's checkpoint as an earlier run left it: a run of the
// given mode and profile with one succeeded range, or bytes that do not decode.
UUID storeEarlierRun(Harness& h, const Stored& s) {
    const auto folder = h.recordings / "transcription-v2";
    fs::create_directories(folder);
    if (s.unreadable) {
        std::ofstream(checkpointFile(h)) << "{ not json";
        return {};
    }
    auto profile = smallProfile();
    if (s.otherProfile) profile.id = "an-earlier-profile";
    auto run = TranscriptionRunCheckpoint::make(h.sessionID, s.mode, profile, Date::fromUnixMilliseconds(0));
    run.schemaVersion = 2;
    TranscriptionCheckpointStore(folder.string()).save(run);
    return run.runID;
}

const Stored kCases[] = {
    {"another recording mode", SessionRecordingMode::remote, false, false},
    {"another profile", SessionRecordingMode::inPerson, true, false},
    {"unreadable", SessionRecordingMode::inPerson, false, true},
};

TEST(SessionTranscriptionCheckpointSafety, AnUnadoptableCheckpointIsSetAsideAndAFreshRunStarts) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const auto mic = h.track("mic.wav", 8);
        const UUID earlier = storeEarlierRun(h, c);
        const std::string earlierBytes = readAll(checkpointFile(h));

        Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
            h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
        ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
        EXPECT_EQ(f.get().completedJobCount, 1);

        const auto aside = setAsideFiles(h);
        ASSERT_EQ(aside.size(), 1u) << "kept, never overwritten";
        EXPECT_EQ(readAll(aside[0]), earlierBytes);
        const auto fresh = h.stored();
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(fresh->recordingMode, SessionRecordingMode::inPerson);
        EXPECT_EQ(fresh->profile, smallProfile());
        if (!c.unreadable) EXPECT_NE(fresh->runID, earlier);
    }
}

// Renames into the set-aside name fail (as on a read-only or broken folder);
// every other call goes to the system.
pfd::FileSyscalls failingSetAside() {
    auto calls = pfd::realFileSyscalls();
    calls.renameat = [](int oldDir, const char* oldName, int newDir, const char* newName) {
        if (std::strstr(newName, TranscriptionCheckpointStore::kSetAsidePrefix)) {
            errno = EIO;
            return -1;
        }
        return pfd::realFileSyscalls().renameat(oldDir, oldName, newDir, newName);
    };
    return calls;
}

TEST(SessionTranscriptionCheckpointSafety, AFailedSetAsideStopsWithAnErrorAndKeepsTheFile) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const auto mic = h.track("mic.wav", 8);
        storeEarlierRun(h, c);
        const std::string earlierBytes = readAll(checkpointFile(h));
        {
            pfd::ScopedFileSyscalls failing(failingSetAside());
            Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
                h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
            ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
            try {
                std::rethrow_exception(f.error());
            } catch (const TranscriptionCheckpointWriteFailure& e) {
                EXPECT_EQ(e.underlying().code(), EIO);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "another error: " << e.what();
            }
            EXPECT_EQ(readAll(checkpointFile(h)), earlierBytes) << "the earlier run is not overwritten";
            EXPECT_TRUE(setAsideFiles(h).empty());
            EXPECT_TRUE(h.executor->executed.empty()) << "nothing runs";
        }
        // Once the folder works again, the next attempt sets it aside and runs.
        Running<Controller::SessionASRResult> again(h.controller->finalizeTranscription(
            h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
        ASSERT_TRUE(h.runUntil([&] { return again.done(); }));
        EXPECT_EQ(again.get().completedJobCount, 1);
        ASSERT_EQ(setAsideFiles(h).size(), 1u);
        EXPECT_EQ(readAll(setAsideFiles(h)[0]), earlierBytes);
    }
}

// The range's result cannot be saved (the disk is full): the range is
// blocked for a checkpoint failure in memory, the finalization ends with
// that error, and the file keeps the state before the result.
TEST(SessionTranscriptionCheckpointSafety, AResultThatCannotBeSavedBlocksTheRange) {
    Harness h;
    const auto mic = h.track("mic.wav", 8);
    auto full = std::make_shared<bool>(false);
    auto calls = pfd::realFileSyscalls();
    calls.write = [full](int fd, const void* buffer, size_t count) -> ssize_t {
        if (*full) {
            errno = ENOSPC;
            return -1;
        }
        return pfd::realFileSyscalls().write(fd, buffer, count);
    };
    pfd::ScopedFileSyscalls scoped(calls);
    h.executor->script.push_back([full](const TranscriptionRangeExecutionRequest& request,
                                        CancellationToken) -> QCoro::Task<TranscriptionRangeResult> {
        *full = true;  // the disk fills while the range is recognised
        co_return plainResult(request);
    });
    Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
    try {
        std::rethrow_exception(f.error());
    } catch (const Controller::ControllerError& e) {
        EXPECT_EQ(e.kind(), Controller::ControllerError::Kind::blockedRange);
        EXPECT_EQ(e.message().rfind("Velnor could not save transcription progress: ", 0), 0u) << e.message();
        EXPECT_NE(e.message().find("No space left on device"), std::string::npos) << e.message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
    }
    EXPECT_EQ(h.executor->executed.size(), 1u) << "the range is not run again";
    *full = false;
    const auto stored = h.stored();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->tracks.size(), 1u);
    ASSERT_EQ(stored->tracks[0].jobs.size(), 1u);
    EXPECT_NE(stored->tracks[0].jobs[0].status, TranscriptionRangeJobStatus::succeeded)
        << "the unsaved result is not on disk";
}

}  // namespace
}  // namespace velnor::txtest
