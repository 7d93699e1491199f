// Audio preparation before transcription, over a scripted store host: the
// order of the steps, currency, and the one analytics event.

#include <gtest/gtest.h>

#include <filesystem>

#include "capture/echo/audio_preparation.h"
#include "platform/foundation/error.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

using platform::foundation::UUID;
using Segments = std::vector<RecordingSegmentMetadata>;

struct ScriptedHost : AudioPreparationHost {
    UUID currentToken;
    bool recordsExist = true;
    std::vector<std::string> calls;
    std::vector<Segments> persisted;
    std::vector<AnalyticsProperties> events;

    bool isCurrentTranscriptionPipelineToken(const UUID& token, const UUID&) override { return token == currentToken; }
    std::optional<AudioPreparationBinding> bindRecords(const UUID& sessionID, const UUID& token) override {
        calls.push_back("bind");
        if (!recordsExist) return std::nullopt;
        return AudioPreparationBinding{sessionID, token, "session-record", "asset-record"};
    }
    void cancelTranscription(const UUID&) override { calls.push_back("cancelTranscription"); }
    void ensureCurrent(const AudioPreparationBinding&) override { calls.push_back("ensureCurrent"); }
    void persistSegments(const AudioPreparationBinding&, const Segments& s) override {
        calls.push_back("persist");
        persisted.push_back(s);
    }
    void resetTranscriptionCheckpoint(const AudioPreparationBinding&, const std::string&) override {
        calls.push_back("reset");
    }
    void trackSessionAnalyticsEvent(const std::string& name, const UUID&, const AnalyticsProperties& p) override {
        EXPECT_EQ(name, "recording_audio_preparation_result");
        events.push_back(p);
    }
};

// Throws the out-of-space error the way a full volume reports it.
struct FullDiskExporter : RecordingNativeAudioExporting {
    RecordingNativeAudioPreparedFile exportVerifiedAudio(const std::string&, const std::string&,
                                                         const platform::async::CancellationToken&) override {
        throw platform::foundation::PlatformError::posix(28, "write");
    }
    RecordingNativeAudioPreparedFile verifyExportedAudio(const std::string&, const std::string&,
                                                         const platform::async::CancellationToken&) override {
        throw platform::foundation::PlatformError::posix(28, "write");
    }
};

class AudioPreparation : public ::testing::Test {
protected:
    RecordingSegmentMetadata pendingSegment(std::optional<RecordingCapturePipeline> pipeline) const {
        RecordingSegmentMetadata s;
        s.capturePipeline = pipeline;
        s.clientTrackPath = dir.str() + "/sys.caf";
        RecordingEchoCancellationDiagnostics d;
        d.requestedMode = RecordingEchoCancellationMode::active;
        d.recoveryStatus = RecordingEchoCancellationRecoveryStatus::pending;
        s.echoCancellationDiagnostics = d;
        return s;
    }
    AudioPreparationRunner runner() const {
        AudioPreparationRunner r;
        r.recoveryAEC.replay = [](auto&&...) -> RecordingRecoveryAECResult { return RecordingRecoveryAECFailure::missingSource; };
        return r;
    }
    std::string expectFailure(AudioPreparationRunner r, const Segments& segments) {
        try {
            r.prepareRecordedAudio(host, session, token, segments, dir.str(), true);
        } catch (const platform::async::CancellationError&) {
            return "cancelled";
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }
    test::TempDir dir;
    ScriptedHost host;
    UUID session = UUID::random();
    UUID token = host.currentToken = UUID::random();
};

TEST_F(AudioPreparation, LegacyRecordingIsRecoveredWithoutAnEvent) {
    auto result = runner().prepareRecordedAudio(host, session, token, {pendingSegment(std::nullopt)}, dir.str(), true);
    EXPECT_EQ(result[0].echoCancellationDiagnostics->failureReason, "recovery_aec:missingSource");
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(host.calls.front(), "bind");
    EXPECT_EQ(host.calls[1], "cancelTranscription");
    EXPECT_EQ(host.persisted.back(), result);
}

TEST_F(AudioPreparation, NothingToDoIsReused) {
    RecordingSegmentMetadata done;
    done.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    Segments segments = {done};
    EXPECT_EQ(runner().prepareRecordedAudio(host, session, token, segments, dir.str(), true), segments);
    EXPECT_TRUE(host.calls.empty()) << "transcription work is not cancelled";
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0]["audio_preparation_outcome"], "reused");
    EXPECT_EQ(host.events[0]["audio_preparation_stage"], "complete");
    EXPECT_EQ(host.events[0]["audio_preparation_reason"], "none");
    EXPECT_EQ(host.events[0]["audio_preparation_duration_bucket"], "lt_1s");
}

TEST_F(AudioPreparation, FailuresAreReportedWithTheirStage) {
    struct Case {
        const char* name;
        std::function<void(AudioPreparationRunner&, ScriptedHost&)> arrange;
        std::string outcome, stage, reason;
        bool withMovie = true;
    };
    const Case cases[] = {
        {"replaced token", [](auto&, auto& h) { h.currentToken = UUID::random(); }, "cancelled", "complete", "cancelled"},
        {"missing records", [](auto&, auto& h) { h.recordsExist = false; }, "cancelled", "system_export", "cancelled"},
        {"full disk while exporting",
         [](auto& r, auto&) {
             r.makeNativePreparation = [] {
                 RecordingNativeAudioPreparation p;
                 p.exporter = std::make_shared<FullDiskExporter>();
                 return p;
             };
         },
         "failed", "system_export", "storage_unavailable"},
        {"echo cancellation fails",
         [](auto& r, auto&) {
             r.recoveryAEC.replay = [](auto&&...) -> RecordingRecoveryAECResult { throw std::runtime_error("broken"); };
         },
         "failed", "echo_cancellation", "preparation_failed", false},
    };
    for (const auto& c : cases) {
        host = ScriptedHost{};
        host.currentToken = token;
        auto r = runner();
        c.arrange(r, host);
        RecordingSegmentMetadata movie;
        movie.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
        movie.clientTrackPath = dir.str() + "/movie.mp4";
        Segments segments = {pendingSegment(RecordingCapturePipeline::appleManagedPostSession)};
        if (c.withMovie) segments.insert(segments.begin(), movie);
        EXPECT_NE(expectFailure(r, segments), "no error") << c.name;
        ASSERT_EQ(host.events.size(), 1u) << c.name;
        EXPECT_EQ(host.events[0]["audio_preparation_outcome"], c.outcome) << c.name;
        EXPECT_EQ(host.events[0]["audio_preparation_stage"], c.stage) << c.name;
        EXPECT_EQ(host.events[0]["audio_preparation_reason"], c.reason) << c.name;
    }
}

TEST_F(AudioPreparation, ReportCountsTheListLastPersisted) {
    ASSERT_TRUE(echotest::programExists("ffmpeg"));
    ASSERT_EQ(echotest::runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1",
                                    "-c:a", "aac", dir.str() + "/movie.mp4"}),
              0);
    RecordingSegmentMetadata movie;
    movie.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
    movie.clientTrackPath = dir.str() + "/movie.mp4";
    auto r = runner();
    r.recoveryAEC.replay = [](auto&&...) -> RecordingRecoveryAECResult { throw std::runtime_error("broken"); };
    auto clock = std::chrono::steady_clock::now();
    r.now = [&clock] { return clock += std::chrono::milliseconds(29950); };  // two readings: 59.9 s
    EXPECT_NE(expectFailure(r, {movie, pendingSegment(RecordingCapturePipeline::appleManagedPostSession)}), "no error");
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0]["audio_preparation_stage"], "echo_cancellation");
    EXPECT_EQ(host.events[0]["audio_preparation_duration_bucket"], "15_59s");
    EXPECT_EQ(host.events[0]["aec_pending_segments"], "1");
    ASSERT_FALSE(host.persisted.empty());
    EXPECT_EQ(std::filesystem::path(host.persisted.back()[0].clientTrackPath).extension(), ".m4a");
}

TEST(AudioPreparationContention, IdleOnlyWhenNothingElseRuns) {
    RecordingSegmentMetadata managed;
    managed.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
    managed.clientTrackPath = "/x/movie.mp4";
    AudioPreparationContentionState idle;
    idle.isCurrentToken = true;
    idle.hasHeadroom = true;
    idle.memoryPressureNormal = true;
    EXPECT_TRUE(isAudioPreparationUncontended({managed}, idle));
    RecordingSegmentMetadata legacy = managed;
    legacy.capturePipeline.reset();
    EXPECT_FALSE(isAudioPreparationUncontended({legacy}, idle));
    struct Case {
        const char* name;
        std::function<void(AudioPreparationContentionState&)> change;
        bool idle;
    };
    const Case cases[] = {
        {"another session's speech run", [](auto& s) { s.otherSessionSpeechRunRegistered = true; }, false},
        {"warning pressure with headroom", [](auto& s) { s.memoryPressureNormal = false; }, false},
        {"capture work", [](auto& s) { s.hasActiveCaptureWork = true; }, false},
        {"this session stopping, driver stopped",
         [](auto& s) {
             s.hasActiveCaptureWork = true;
             s.stopTransitionOfThisSession = true;
         },
         true},
        {"diarization worker", [](auto& s) { s.diarizationWorkerActive = true; }, false},
        {"old token", [](auto& s) { s.isCurrentToken = false; }, false},
    };
    for (const auto& c : cases) {
        auto state = idle;
        c.change(state);
        EXPECT_EQ(isAudioPreparationUncontended({managed}, state), c.idle) << c.name;
    }
}

}  // namespace
}  // namespace velnor::capture
