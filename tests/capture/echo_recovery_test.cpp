// Recovery echo cancellation over real track files: eligibility, the race
// with the deadline, proofs against changed files, and the persisted steps
// of a run.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "capture/echo/recovery_aec.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

using Failure = RecordingRecoveryAECFailure;
using Status = RecordingEchoCancellationRecoveryStatus;
using Segments = std::vector<RecordingSegmentMetadata>;

float farNoise(int64_t index) {
    uint64_t x = uint64_t(index) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return float(double(x >> 11) / double(1ull << 53) - 0.5) * 0.4f;
}

class Recovery : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.str() + "/" + name; }

    // A pending segment over a microphone of micSeconds carrying the echo of
    // a system track of sysSeconds that starts `offset` later.
    RecordingSegmentMetadata pending(double micSeconds, double sysSeconds, double offset, double lag = 0.03,
                                     bool managed = false) {
        std::vector<float> sys(size_t(sysSeconds * 16000)), mic(size_t(micSeconds * 16000));
        for (size_t i = 0; i < sys.size(); ++i) sys[i] = farNoise(int64_t(i));
        const int64_t shift = std::llround((offset + lag) * 16000);
        for (size_t i = 0; i < mic.size(); ++i) {
            int64_t j = int64_t(i) - shift;
            mic[i] = (j >= 0 && j < int64_t(sys.size()) ? 0.5f * sys[size_t(j)] : 0.0f) + 0.001f * farNoise(int64_t(i) + 99991);
        }
        echotest::writeCAF(path("mic.caf"), mic, 16000);
        echotest::writeCAF(path("sys.caf"), sys, 16000);
        RecordingSegmentMetadata s;
        if (managed) {
            s.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
            s.echoCancellationOutcome = RecordingEchoCancellationOutcome::deferred;
            s.postSessionAECIntervals = std::vector<RecordingPostSessionAECInterval>{{0, micSeconds}};
        } else {
            s.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
        }
        s.rawTherapistTrackPath = path("mic.caf");
        s.therapistTrackPath = path("mic.caf");
        s.clientTrackPath = path("sys.caf");
        s.rawTherapistDurationSeconds = micSeconds;
        s.systemAudioStartOffsetFromMicrophoneSeconds = offset;
        s.echoCancellationMode = RecordingEchoCancellationMode::disabled;
        RecordingEchoCancellationDiagnostics d;
        d.requestedMode = RecordingEchoCancellationMode::active;
        d.recoveryStatus = Status::pending;
        d.resetCount = 3;
        s.echoCancellationDiagnostics = d;
        return s;
    }

    std::vector<std::string> replayFiles() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            if (entry.path().filename().string().rfind("aec-replay-", 0) == 0) found.push_back(entry.path().string());
        return found;
    }

    RecordingRecoveryAECResult work(const RecordingSegmentMetadata& s) {
        RecordingRecoveryAECReplayer replayer;
        return replayer.replayWork(s, dir.str(), path("aec-replay-test.caf"), {});
    }

    test::TempDir dir;
    std::vector<Segments> persisted;
    int resets = 0;
    std::function<void()> ensureCurrent = [] {};
    std::function<void(const Segments&)> persist = [this](const Segments& s) { persisted.push_back(s); };
    std::function<void()> reset = [this] { ++resets; };
};

TEST_F(Recovery, SegmentTimeouts) {
    const std::pair<std::optional<double>, double> cases[] = {
        {std::nullopt, 600}, {0.0, 600}, {-5.0, 600}, {INFINITY, 600}, {10.0, 30}, {100.0, 45}, {1950.0, 600}, {5000.0, 600}};
    for (auto [duration, seconds] : cases) {
        RecordingSegmentMetadata s;
        s.rawTherapistDurationSeconds = duration;
        EXPECT_NEAR(std::chrono::duration<double>(RecordingRecoveryAEC::segmentTimeout(s)).count(), seconds, 1e-9)
            << duration.value_or(-1);
    }
}

TEST_F(Recovery, EligibilityAndOverlap) {
    auto legacyDeferred = pending(10, 1, 2);
    legacyDeferred.echoCancellationOutcome = RecordingEchoCancellationOutcome::deferred;
    EXPECT_EQ(work(legacyDeferred), RecordingRecoveryAECResult(Failure::unsupportedAlignment));
    struct Case {
        const char* name;
        std::function<void(RecordingSegmentMetadata&)> change;
        Failure failure;
    };
    const Case cases[] = {
        {"mode not disabled", [](auto& s) { s.echoCancellationMode = RecordingEchoCancellationMode::active; },
         Failure::unsupportedAlignment},
        {"not pending", [](auto& s) { s.echoCancellationDiagnostics->recoveryStatus = Status::restored; },
         Failure::unsupportedAlignment},
        {"dropped buffers", [](auto& s) { s.systemAudioDroppedWriteBufferCount = 1; }, Failure::unsupportedAlignment},
        {"no offset", [](auto& s) { s.systemAudioStartOffsetFromMicrophoneSeconds.reset(); }, Failure::unsupportedAlignment},
        {"paths differ", [&](auto& s) { s.therapistTrackPath = path("other.caf"); }, Failure::missingSource},
        {"microphone is the system track", [&](auto& s) { s.clientTrackPath = path("mic.caf"); }, Failure::missingSource},
        {"outside the folder", [&](auto& s) { s.clientTrackPath = "/tmp/sys.caf"; }, Failure::missingSource},
        {"missing file", [&](auto& s) { s.clientTrackPath = path("gone.caf"); }, Failure::missingSource},
        {"barely overlapping", [](auto& s) { s.systemAudioStartOffsetFromMicrophoneSeconds = 9.995; },
         Failure::unsupportedAlignment},
    };
    for (const auto& c : cases) {
        auto s = pending(10, 1, 2);
        c.change(s);
        EXPECT_EQ(work(s), RecordingRecoveryAECResult(c.failure)) << c.name;
    }
    // Offset 2, one second of system audio, ten of microphone: one second of overlap.
    auto eligible = work(pending(10, 1, 2));
    ASSERT_TRUE(std::holds_alternative<RecordingRecoveryAECCandidate>(eligible));
    // A system-managed segment whose live echo cancellation failed is eligible too.
    auto managedFailed = pending(10, 1, 2, 0.03, true);
    managedFailed.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
    EXPECT_NE(work(managedFailed), RecordingRecoveryAECResult(Failure::missingSource));
}

TEST_F(Recovery, UnverifiableSourceIsIncomplete) {
    auto s = pending(10, 10, 0);
    // Below the verified range of sample rates.
    echotest::writeCAF(path("sys.caf"), std::vector<float>(40000, 0.1f), 4000);
    EXPECT_EQ(work(s), RecordingRecoveryAECResult(Failure::incompleteSource));
}

TEST_F(Recovery, RestoresALegacySegment) {
    Segments segments = {pending(6, 6, 0.2)};
    RecordingRecoveryAEC recovery;
    auto result = recovery.recoverPendingSegments(segments, dir.str(), ensureCurrent, persist, reset);
    ASSERT_EQ(result.size(), 1u);
    const auto& s = result[0];
    const auto& d = *s.echoCancellationDiagnostics;
    ASSERT_EQ(d.recoveryStatus, Status::restored) << d.failureReason.value_or("");
    EXPECT_EQ(s.rawTherapistTrackPath, path("mic.caf"));
    ASSERT_TRUE(s.therapistTrackPath.has_value());
    EXPECT_EQ(s.therapistTrackPath, s.enhancedTherapistTrackPath);
    EXPECT_EQ(std::filesystem::path(*s.therapistTrackPath).filename().string().rfind("aec-replay-", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(*s.therapistTrackPath));
    EXPECT_EQ(s.therapistFrameCount, 96000);
    EXPECT_EQ(s.echoCancellationMode, RecordingEchoCancellationMode::active);
    EXPECT_EQ(s.echoCancellationOutcome, RecordingEchoCancellationOutcome::processed);
    EXPECT_EQ(s.echoCancellationProfileID,
              WebRTCAEC3TenMillisecondEngine::profileIdentifier() + " recovery-replay/1 alignment=seconds");
    EXPECT_FALSE(s.postSessionReferenceAdvanceSeconds.has_value());
    EXPECT_EQ(d.processedFrameCount, 96000);
    EXPECT_EQ(d.bypassedFrameCount, 0);
    EXPECT_EQ(d.resetCount, 3);
    EXPECT_EQ(d.transcriptionCheckpointResetPending, false) << "reset and cleared in the same run";
    EXPECT_EQ(resets, 1);
    ASSERT_EQ(persisted.size(), 2u);
    EXPECT_EQ(persisted[0][0].echoCancellationDiagnostics->transcriptionCheckpointResetPending, true);
    EXPECT_EQ(persisted.back(), result);
    EXPECT_FALSE(RecordingRecoveryAEC::isRequired(result));
    EXPECT_FALSE(RecordingRecoveryAEC::echoReductionWarningLine(result).has_value());
}

TEST_F(Recovery, RestoresASystemManagedSegmentWithItsAlignment) {
    Segments segments = {pending(20, 20, 0.5, 0.05, true)};
    RecordingRecoveryAEC recovery;
    auto result = recovery.recoverPendingSegments(segments, dir.str(), ensureCurrent, persist, reset);
    const auto& s = result[0];
    ASSERT_EQ(s.echoCancellationDiagnostics->recoveryStatus, Status::restored)
        << s.echoCancellationDiagnostics->failureReason.value_or("");
    ASSERT_TRUE(s.postSessionReferenceAdvanceSeconds.has_value());
    EXPECT_NEAR(*s.postSessionReferenceAdvanceSeconds, 0.07, 0.001);
    EXPECT_EQ(s.postSessionAlignmentAnchorCount, 3);
}

TEST_F(Recovery, RawFallbacksArePersistedWithTheirReason) {
    auto deferred = pending(10, 1, 9.995, 0.03, true);  // too little overlap
    auto closed = pending(10, 1, 2);
    closed.echoCancellationDiagnostics->failureReason =
        "Velnor closed before echo cancellation finalized; raw microphone audio was selected for safe recovery.";
    closed.echoCancellationDiagnostics->recoveryStatus = Status::restored;
    RecordingRecoveryAEC recovery;
    auto result = recovery.recoverPendingSegments({deferred}, dir.str(), ensureCurrent, persist, reset);
    EXPECT_EQ(result[0].echoCancellationOutcome, RecordingEchoCancellationOutcome::bypassed);
    EXPECT_EQ(result[0].echoCancellationDiagnostics->recoveryStatus, Status::rawFallback);
    EXPECT_EQ(result[0].echoCancellationDiagnostics->failureReason, "recovery_aec:unsupportedAlignment");
    EXPECT_EQ(result[0].therapistTrackPath, path("mic.caf"));
    EXPECT_TRUE(replayFiles().empty());
    const std::string warning =
        "[Velnor recording warning: Echo reduction could not be applied to part of this recording. The original audio "
        "was transcribed, so some speech may appear under both speakers.]";
    EXPECT_EQ(RecordingRecoveryAEC::echoReductionWarningLine(result), warning);
    EXPECT_EQ(RecordingRecoveryAEC::echoReductionWarningLine({closed}), warning);
    EXPECT_FALSE(RecordingRecoveryAEC::echoReductionWarningLine({RecordingSegmentMetadata{}}).has_value());
}

TEST_F(Recovery, UsedUpBudgetTimesOutEverySegmentWithoutAReplay) {
    RecordingRecoveryAEC recovery;
    recovery.maximumDuration = std::chrono::nanoseconds(0);
    recovery.replay = [](auto&&...) -> RecordingRecoveryAECResult {
        ADD_FAILURE() << "no replay";
        return Failure::engineFailure;
    };
    Segments segments = {pending(10, 1, 2), RecordingSegmentMetadata{}, pending(10, 1, 2)};
    auto result = recovery.recoverPendingSegments(segments, dir.str(), ensureCurrent, persist, reset);
    for (size_t i : {0u, 2u}) EXPECT_EQ(result[i].echoCancellationDiagnostics->failureReason, "recovery_aec:timedOut");
    EXPECT_EQ(persisted.size(), 2u);
}

TEST_F(Recovery, AReplayThatLosesToItsDeadlineLeavesNoFile) {
    auto s = pending(10, 1, 2);
    RecordingRecoveryAECReplayer replayer;
    replayer.waitUntil = [](RecoveryInstant, const platform::async::CancellationToken&) { return true; };
    replayer.work = [](const RecordingSegmentMetadata&, const std::string&, const std::string& cleaned,
                       const platform::async::CancellationToken& token) -> RecordingRecoveryAECResult {
        // Finishes only after the deadline has won, and then writes its file.
        std::mutex m;
        std::condition_variable cv;
        bool cancelled = false;
        auto registration = token.onCancel([&] {
            std::lock_guard g(m);
            cancelled = true;
            cv.notify_all();
        });
        {
            std::unique_lock g(m);
            cv.wait(g, [&] { return cancelled; });
        }
        echotest::writeCAF(cleaned, std::vector<float>(160, 0.1f), 16000);
        RecordingRecoveryAECCandidate candidate;
        candidate.url = cleaned;
        return candidate;
    };
    auto result = replayer.replay(s, dir.str(), std::chrono::steady_clock::now());
    EXPECT_EQ(result, RecordingRecoveryAECResult(Failure::timedOut));
    EXPECT_TRUE(replayFiles().empty());
}

TEST_F(Recovery, SourceChangedAfterTheReplayFallsBackAndRemovesTheCleanedFile) {
    RecordingRecoveryAEC recovery;
    recovery.replay = [this](const RecordingSegmentMetadata& s, const std::string& d, RecoveryInstant deadline,
                             const platform::async::CancellationToken& token) {
        auto result = RecordingRecoveryAECReplayer{}.replay(s, d, deadline, token);
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        utimensat(AT_FDCWD, path("sys.caf").c_str(), times, 0);  // rewritten meanwhile
        return result;
    };
    auto result = recovery.recoverPendingSegments({pending(6, 6, 0)}, dir.str(), ensureCurrent, persist, reset);
    EXPECT_EQ(result[0].echoCancellationDiagnostics->failureReason, "recovery_aec:sourceChanged");
    EXPECT_TRUE(replayFiles().empty());
}

TEST_F(Recovery, CancellingDuringAReplayKeepsTheSegmentPending) {
    platform::async::CancellationSource cancel;
    RecordingRecoveryAEC recovery;
    recovery.replay = [&](const RecordingSegmentMetadata& s, const std::string& d, RecoveryInstant deadline,
                          const platform::async::CancellationToken& token) {
        RecordingRecoveryAECReplayer replayer;
        replayer.work = [&](const RecordingSegmentMetadata&, const std::string&, const std::string& cleaned,
                            const platform::async::CancellationToken&) -> RecordingRecoveryAECResult {
            echotest::writeCAF(cleaned, std::vector<float>(160, 0.1f), 16000);
            cancel.cancel();
            RecordingRecoveryAECCandidate candidate;
            candidate.url = cleaned;
            return candidate;
        };
        return replayer.replay(s, d, deadline, token);
    };
    EXPECT_THROW(recovery.recoverPendingSegments({pending(6, 6, 0)}, dir.str(), ensureCurrent, persist, reset,
                                                 cancel.token()),
                 platform::async::CancellationError);
    EXPECT_TRUE(persisted.empty());
    EXPECT_TRUE(replayFiles().empty());
}

TEST_F(Recovery, AFailedPersistRemovesTheCleanedFile) {
    auto failingPersist = [](const Segments&) { throw std::runtime_error("disk full"); };
    RecordingRecoveryAEC recovery;
    EXPECT_THROW(recovery.recoverPendingSegments({pending(6, 6, 0)}, dir.str(), ensureCurrent, failingPersist, reset),
                 std::runtime_error);
    EXPECT_TRUE(replayFiles().empty());
}

TEST_F(Recovery, PendingCheckpointResetsRunFirst) {
    auto s = pending(6, 6, 0);
    s.echoCancellationDiagnostics->recoveryStatus = Status::restored;
    s.echoCancellationDiagnostics->transcriptionCheckpointResetPending = true;
    Segments segments = {s};
    EXPECT_TRUE(RecordingRecoveryAEC::isRequired(segments));
    RecordingRecoveryAEC recovery;
    auto result = recovery.recoverPendingSegments(segments, dir.str(), ensureCurrent, persist, reset);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(result[0].echoCancellationDiagnostics->transcriptionCheckpointResetPending, false);
    ASSERT_EQ(persisted.size(), 1u);

    // A failing reset keeps the flag for the next run.
    Segments again = {s};
    auto failingReset = [] { throw std::runtime_error("no"); };
    EXPECT_THROW(RecordingRecoveryAEC::applyPendingCheckpointResets(again, ensureCurrent, failingReset, persist),
                 std::runtime_error);
    EXPECT_EQ(again[0].echoCancellationDiagnostics->transcriptionCheckpointResetPending, true);
}

TEST(RecoveryFailureNames, RoundTrip) {
    for (auto f : {Failure::unsupportedAlignment, Failure::missingSource, Failure::incompleteSource,
                   Failure::sourceChanged, Failure::invalidOutput, Failure::engineFailure, Failure::timedOut})
        EXPECT_EQ(recordingRecoveryAECFailure(rawValue(f)), f);
    EXPECT_FALSE(recordingRecoveryAECFailure("TimedOut").has_value());
}

}  // namespace
}  // namespace velnor::capture
