// Native audio preparation over movie fixtures: conversion, the fallback to
// recovered PCM, retiring the movie, and runs resumed after a crash.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/echo/native_preparation.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

using PrepKind = RecordingNativeAudioPreparationError::Kind;
using Segments = std::vector<RecordingSegmentMetadata>;

// Writes a partial copy, then refuses it.
struct RefusingExporter : RecordingNativeAudioExporting {
    PrepKind kind;
    explicit RefusingExporter(PrepKind k) : kind(k) {}
    RecordingNativeAudioPreparedFile exportVerifiedAudio(const std::string&, const std::string& destination,
                                                         const platform::async::CancellationToken&) override {
        std::ofstream(destination) << "partial";
        throw RecordingNativeAudioPreparationError(kind);
    }
    RecordingNativeAudioPreparedFile verifyExportedAudio(const std::string&, const std::string&,
                                                         const platform::async::CancellationToken&) override {
        throw RecordingNativeAudioPreparationError(kind);
    }
};

class NativePreparation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(echotest::programExists("ffmpeg"));
        ASSERT_EQ(echotest::runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1",
                                        "-c:a", "aac", path("movie.mp4")}),
                  0);
    }
    std::string path(const std::string& name) const { return dir.str() + "/" + name; }
    RecordingSegmentMetadata movieSegment() const {
        RecordingSegmentMetadata s;
        s.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
        s.clientTrackPath = path("movie.mp4");
        return s;
    }
    RecordingNativeAudioPreparation preparation(std::shared_ptr<RecordingNativeAudioExporting> exporter = nullptr) const {
        RecordingNativeAudioPreparation p;
        if (exporter) p.exporter = exporter;
        p.pcmRecovery.availableBytes = [](const std::string&) { return std::optional<int64_t>(int64_t(1) << 40); };
        return p;
    }
    Segments run(const RecordingNativeAudioPreparation& p, Segments segments, bool allowsRecovery = true) {
        return p.prepare(segments, dir.str(), allowsRecovery, [this] { ++currencyChecks; },
                         [this](const Segments& s) { persisted.push_back(s); });
    }
    std::vector<std::string> preparedFiles() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            if (e.path().filename().string().rfind("native-system-", 0) == 0) found.push_back(e.path().string());
        return found;
    }
    test::TempDir dir;
    std::vector<Segments> persisted;
    int currencyChecks = 0;
};

TEST_F(NativePreparation, LeavesOtherSegmentsAlone) {
    EXPECT_EQ(run(preparation(), {}), Segments{});
    EXPECT_EQ(currencyChecks, 0);
    RecordingSegmentMetadata legacy = movieSegment(), pcm = movieSegment(), unexpected = movieSegment(),
                             caf = movieSegment(), capitals = movieSegment();
    legacy.capturePipeline = RecordingCapturePipeline::legacy;
    pcm.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    unexpected.systemAudioCaptureExpected = false;
    caf.clientTrackPath = path("system.caf");
    std::filesystem::copy_file(path("movie.mp4"), path("MOVIE.MP4"));
    capitals.clientTrackPath = path("MOVIE.MP4");
    Segments untouched = {legacy, pcm, unexpected, caf, capitals};
    EXPECT_FALSE(RecordingNativeAudioPreparation::isRequired(untouched));
    EXPECT_EQ(run(preparation(), untouched), untouched);
    EXPECT_TRUE(persisted.empty());
    EXPECT_TRUE(RecordingNativeAudioPreparation::isRequired({movieSegment()}));
}

TEST_F(NativePreparation, VerifiedCopyReplacesAndRetiresTheMovie) {
    auto result = run(preparation(), {movieSegment()});
    const auto& s = result[0];
    EXPECT_EQ(std::filesystem::path(s.clientTrackPath).extension(), ".m4a");
    EXPECT_EQ(std::filesystem::path(s.clientTrackPath).filename().string().rfind("native-system-", 0), 0u);
    EXPECT_FALSE(s.nativeOriginalMoviePath.has_value());
    EXPECT_FALSE(std::filesystem::exists(path("movie.mp4")));
    EXPECT_EQ(s.clientFrameCount, 48000);
    EXPECT_EQ(s.clientDurationSeconds, 1.0);
    ASSERT_TRUE(s.echoCancellationDiagnostics.has_value());
    EXPECT_EQ(s.echoCancellationDiagnostics->requestedMode, RecordingEchoCancellationMode::disabled);
    EXPECT_EQ(s.echoCancellationDiagnostics->transcriptionCheckpointResetPending, true);
    ASSERT_EQ(persisted.size(), 2u);
    EXPECT_EQ(persisted[0][0].nativeOriginalMoviePath, path("movie.mp4"));
    EXPECT_EQ(persisted[1], result);
}

TEST_F(NativePreparation, ContentMismatchFallsBackToRecoveredPCM) {
    auto result = run(preparation(std::make_shared<RefusingExporter>(PrepKind::encodedTimingMismatch)), {movieSegment()});
    const auto& s = result[0];
    EXPECT_EQ(std::filesystem::path(s.clientTrackPath).extension(), ".caf");
    EXPECT_EQ(s.nativeRecoveryMoviePath, path("movie.mp4"));
    EXPECT_TRUE(std::filesystem::exists(path("movie.mp4")));
    EXPECT_EQ(preparedFiles(), std::vector<std::string>{s.clientTrackPath}) << "the refused copy is gone";
}

TEST_F(NativePreparation, RefusalsWithoutFallbackRemoveTheCopy) {
    const std::pair<PrepKind, bool> cases[] = {{PrepKind::encodedTimingMismatch, false},
                                               {PrepKind::exporterUnavailable, true}};
    for (auto [kind, allowed] : cases) {
        try {
            run(preparation(std::make_shared<RefusingExporter>(kind)), {movieSegment()}, allowed);
            ADD_FAILURE() << "prepared";
        } catch (const RecordingNativeAudioPreparationError& error) {
            EXPECT_EQ(error.kind(), kind);
        }
        EXPECT_TRUE(preparedFiles().empty());
        EXPECT_TRUE(persisted.empty());
        EXPECT_TRUE(std::filesystem::exists(path("movie.mp4")));
    }
}

TEST_F(NativePreparation, FailedPersistRemovesTheNewFile) {
    auto p = preparation();
    EXPECT_THROW(p.prepare({movieSegment()}, dir.str(), true, [] {},
                           [](const Segments&) { throw std::runtime_error("save failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(preparedFiles().empty());
    EXPECT_TRUE(std::filesystem::exists(path("movie.mp4")));
}

TEST_F(NativePreparation, ResumesAfterACrash) {
    // Persisted with the original pending, movie still there.
    RecordingNativeAudioExporter exporter;
    auto prepared = exporter.exportVerifiedAudio(path("movie.mp4"), path("native-system-A.m4a"), {});
    RecordingSegmentMetadata pending = movieSegment();
    pending.clientTrackPath = path("native-system-A.m4a");
    pending.nativeOriginalMoviePath = path("movie.mp4");
    pending.clientFrameCount = prepared.metadata.frameCount;
    pending.clientDurationSeconds = prepared.metadata.durationSeconds;
    auto result = run(preparation(), {pending});
    EXPECT_FALSE(result[0].nativeOriginalMoviePath.has_value());
    EXPECT_FALSE(std::filesystem::exists(path("movie.mp4")));

    // The movie deleted but the cleared field not saved: the stored counts decide.
    persisted.clear();
    result = run(preparation(), {pending});
    EXPECT_FALSE(result[0].nativeOriginalMoviePath.has_value());
    ASSERT_EQ(persisted.size(), 1u);
    auto wrong = pending;
    wrong.clientFrameCount = 47999;
    try {
        run(preparation(), {wrong});
        ADD_FAILURE() << "accepted";
    } catch (const RecordingNativeAudioPreparationError& error) {
        EXPECT_EQ(error.kind(), PrepKind::invalidAudio);
    }
}

TEST_F(NativePreparation, LeftoverOriginalsOutsideTheFolderAreRefused) {
    std::filesystem::create_directory(path("other"));
    std::filesystem::copy_file(path("movie.mp4"), path("other/movie.mp4"));
    RecordingSegmentMetadata outside = movieSegment(), same = movieSegment();
    outside.clientTrackPath = path("copy.m4a");
    outside.nativeOriginalMoviePath = path("other/movie.mp4");
    same.capturePipeline = RecordingCapturePipeline::appleManagedPCM;  // not converted first
    same.nativeOriginalMoviePath = path("movie.mp4");
    for (const auto& s : {outside, same}) {
        try {
            run(preparation(), {s});
            ADD_FAILURE() << "accepted";
        } catch (const RecordingNativeAudioPreparationError& error) {
            EXPECT_EQ(error.kind(), PrepKind::unsafeSource);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(path("other/movie.mp4")));
    EXPECT_TRUE(std::filesystem::exists(path("movie.mp4")));
}

}  // namespace
}  // namespace velnor::capture
