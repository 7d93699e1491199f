// PCM recovery of movie audio, over MPEG-4 fixtures made by the ffmpeg
// program: AAC with its priming and padding, lossless ALAC, a leading empty
// edit, and the files recovery must refuse.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "capture/echo/native_audio.h"
#include "platform/foundation/error.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

using echotest::readAll;
using echotest::runProgram;
using PrepKind = RecordingNativeAudioPreparationError::Kind;

class MovieRecovery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(echotest::programExists("ffmpeg")) << "scripts/deps installs ffmpeg"; }
    std::string path(const std::string& name) const { return dir.str() + "/" + name; }

    // A movie of the given source audio (a lavfi description) and codec.
    std::string movie(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(path(name));
        EXPECT_EQ(runProgram(argv), 0) << name;
        return path(name);
    }
    // What ffmpeg itself decodes from a file, interleaved.
    std::vector<float> ffmpegDecode(const std::string& file) {
        std::string raw = file + ".f32";
        EXPECT_EQ(runProgram({"ffmpeg", "-v", "error", "-y", "-i", file, "-f", "f32le", raw}), 0);
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }
    PrepKind kindOf(const std::string& source, const std::string& output, const RecordingNativeAudioPCMRecovery& r = {}) {
        try {
            r.recoverPCM(source, output);
        } catch (const RecordingNativeAudioPreparationError& error) {
            EXPECT_EQ(std::string(error.what()), RecordingNativeAudioPreparationError::description());
            return error.kind();
        }
        ADD_FAILURE() << "recovered " << source;
        return PrepKind::emptyMediaMismatch;
    }
    static RecordingNativeAudioPCMRecovery roomy() {
        RecordingNativeAudioPCMRecovery recovery;
        recovery.availableBytes = [](const std::string&) { return std::optional<int64_t>(int64_t(1) << 40); };
        return recovery;
    }
    test::TempDir dir;
};

TEST_F(MovieRecovery, AacMovieRecoversItsPresentedSamples) {
    auto source = movie("aac.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:a", "aac"});
    auto result = roomy().recoverPCM(source, path("out.caf"));
    EXPECT_EQ(result.metadata, (RecordingTrackFileMetadata{2.0, 96000, 48000, 1}));
    ASSERT_EQ(result.fileIdentities.size(), 2u);
    EXPECT_EQ(result.fileIdentities[0], RecordingRecoveryAECFileIdentity::read(source));
    EXPECT_EQ(result.fileIdentities[1], RecordingRecoveryAECFileIdentity::read(path("out.caf")));
    EXPECT_EQ(result.fileIdentities[1].modifiedAt, result.fileIdentities[0].modifiedAt)
        << "the recovered file carries the movie's date";
    double rate = 0;
    uint32_t channels = 0;
    auto recovered = readAll(path("out.caf"), &rate, &channels);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1u);
    auto reference = ffmpegDecode(source);  // priming skipped, padding kept
    ASSERT_EQ(recovered.size(), 96000u);
    ASSERT_GE(reference.size(), recovered.size());
    for (size_t i = 0; i < recovered.size(); ++i) ASSERT_EQ(recovered[i], reference[i]) << i;
}

TEST_F(MovieRecovery, LosslessStereoMovieGivesBackTheOriginalSamples) {
    std::vector<float> original(2 * 44100);
    for (size_t i = 0; i < 44100; ++i) {
        original[2 * i] = float(std::lround(0.4 * std::sin(2 * M_PI * 300 * i / 44100.0) * 32768)) / 32768;
        original[2 * i + 1] = float(std::lround(0.2 * std::sin(2 * M_PI * 1200 * i / 44100.0) * 32768)) / 32768;
    }
    echotest::writeCAF(path("original.caf"), original, 44100, 2);
    auto source = movie("alac.mp4", {"-i", path("original.caf"), "-c:a", "alac"});
    auto result = roomy().recoverPCM(source, path("alac.caf"));
    EXPECT_EQ(result.metadata.frameCount, 44100);
    EXPECT_EQ(result.metadata.channelCount, 2);
    EXPECT_EQ(readAll(path("alac.caf")), original);
}

TEST_F(MovieRecovery, LeadingEmptyEditIsLeftOut) {
    auto plain = movie("plain.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac"});
    auto delayed = movie("delayed.mp4", {"-itsoffset", "0.5", "-i", plain, "-c", "copy"});
    auto metadata = readMovieTrackMetadata(delayed);
    ASSERT_TRUE(metadata.has_value());
    auto result = roomy().recoverPCM(delayed, path("delayed.caf"));
    EXPECT_EQ(result.metadata.frameCount, metadata->frameCount);
    EXPECT_EQ(int64_t(readAll(path("delayed.caf")).size()), metadata->frameCount);
}

TEST_F(MovieRecovery, RefusesUnsafePathsAndMalformedMovies) {
    auto source = movie("one.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1", "-c:a", "aac"});
    auto twoTracks = movie("two.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1", "-f", "lavfi", "-i",
                                       "sine=sample_rate=16000:duration=1", "-map", "0", "-map", "1", "-c:a", "aac"});
    std::filesystem::create_directory(path("other"));
    std::ofstream(path("taken.caf")) << "x";
    std::filesystem::copy_file(source, path("upper.MP4"));
    struct Case {
        const char* name;
        std::string source, output;
        PrepKind kind;
    };
    const Case cases[] = {
        {"caf in capitals", source, path("out.CAF"), PrepKind::unsafeSource},
        {"another extension", source, path("out.wav"), PrepKind::unsafeSource},
        {"movie extension in capitals", path("upper.MP4"), path("out.caf"), PrepKind::unsafeSource},
        {"existing output", source, path("taken.caf"), PrepKind::unsafeSource},
        {"another folder", source, path("other/out.caf"), PrepKind::unsafeSource},
        {"missing movie", path("none.mp4"), path("out.caf"), PrepKind::unsafeSource},
        {"two audio tracks", twoTracks, path("out.caf"), PrepKind::invalidAudio},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindOf(c.source, c.output, roomy()), c.kind) << c.name;
        if (c.output != path("taken.caf")) { EXPECT_FALSE(std::filesystem::exists(c.output)) << c.name; }
    }
}

TEST_F(MovieRecovery, TruncatedMovieIsRejectedAtTheEnd) {
    auto source = movie("cut.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=3", "-c:a", "aac", "-movflags",
                                    "+faststart"});
    std::filesystem::resize_file(source, std::filesystem::file_size(source) * 2 / 3);
    EXPECT_EQ(kindOf(source, path("cut.caf"), roomy()), PrepKind::invalidAudio);
}

TEST_F(MovieRecovery, NeedsAGigabyteToSpareBeyondTheOutput) {
    auto source = movie("s.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1", "-c:a", "aac"});
    const int64_t outputBytes = 16000 * 4;
    for (std::optional<int64_t> free : {std::optional<int64_t>(), std::optional<int64_t>(1'000'000'000),
                                        std::optional<int64_t>(1'000'000'000 + outputBytes)}) {
        RecordingNativeAudioPCMRecovery recovery;
        recovery.availableBytes = [free](const std::string&) { return free; };
        try {
            recovery.recoverPCM(source, path("s.caf"));
            ADD_FAILURE() << "recovered with " << free.value_or(-1) << " bytes free";
        } catch (const platform::foundation::PlatformError& error) {
            EXPECT_TRUE(isOutOfSpaceError(error.domain(), error.code()));
        }
        EXPECT_FALSE(std::filesystem::exists(path("s.caf")));
    }
    RecordingNativeAudioPCMRecovery recovery;
    recovery.availableBytes = [](const std::string&) { return std::optional<int64_t>(1'000'000'001 + 16000 * 4); };
    EXPECT_NO_THROW(recovery.recoverPCM(source, path("s.caf")));
}

TEST_F(MovieRecovery, CancellationStopsBeforeWriting) {
    auto source = movie("c.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1", "-c:a", "aac"});
    platform::async::CancellationSource cancel;
    cancel.cancel();
    EXPECT_THROW(roomy().recoverPCM(source, path("c.caf"), cancel.token()), platform::async::CancellationError);
    EXPECT_FALSE(std::filesystem::exists(path("c.caf")));
}

TEST_F(MovieRecovery, PassthroughCopyIsVerifiedAgainstItsMovie) {
    auto source = movie("system.mp4", {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=2", "-c:a", "aac"});
    RecordingNativeAudioExporter exporter;
    auto result = exporter.exportVerifiedAudio(source, path("copy.m4a"), {});
    EXPECT_EQ(result.metadata, (RecordingTrackFileMetadata{2.0, 96000, 48000, 1}));
    ASSERT_EQ(result.fileIdentities.size(), 2u);
    EXPECT_EQ(result.fileIdentities[1], RecordingRecoveryAECFileIdentity::read(path("copy.m4a")));
    EXPECT_EQ(decodedAudioFingerprint(path("copy.m4a")).channelDigests, decodedAudioFingerprint(source).channelDigests);
    // The copy verifies again later, and the movie is untouched.
    EXPECT_EQ(exporter.verifyExportedAudio(source, path("copy.m4a"), {}), result);
}

TEST_F(MovieRecovery, ExportRefusals) {
    auto source = movie("m.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1", "-c:a", "aac"});
    auto other = movie("other.mp4", {"-f", "lavfi", "-i", "sine=frequency=900:sample_rate=16000:duration=1", "-c:a", "aac"});
    auto shifted = movie("shifted.m4a", {"-itsoffset", "0.25", "-i", source, "-c", "copy"});
    auto twoTracks = movie("two.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1", "-f", "lavfi", "-i",
                                       "sine=sample_rate=16000:duration=1", "-map", "0", "-map", "1", "-c:a", "aac"});
    std::filesystem::create_directory(path("elsewhere"));
    std::ofstream(path("taken.m4a")) << "x";
    RecordingNativeAudioExporter exporter;
    auto exportKind = [&](const std::string& s, const std::string& d) {
        try {
            exporter.exportVerifiedAudio(s, d, {});
        } catch (const RecordingNativeAudioPreparationError& error) {
            return error.kind();
        }
        return PrepKind::emptyMediaMismatch;
    };
    EXPECT_EQ(exportKind(source, path("taken.m4a")), PrepKind::unsafeSource);
    EXPECT_EQ(exportKind(source, path("elsewhere/c.m4a")), PrepKind::unsafeSource);
    EXPECT_EQ(exportKind(source, source), PrepKind::unsafeSource);
    EXPECT_EQ(exportKind(twoTracks, path("two.m4a")), PrepKind::invalidAudio);
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere/c.m4a")));
    EXPECT_FALSE(std::filesystem::exists(path("two.m4a")));

    // A copy with other samples, and one with the same packets at other times.
    try {
        exporter.verifyExportedAudio(source, other, {});
        ADD_FAILURE() << "other audio verified";
    } catch (const RecordingNativeAudioPreparationError& error) {
        EXPECT_EQ(error.kind(), PrepKind::invalidAudio);
    }
    try {
        exporter.verifyExportedAudio(source, shifted, {});
        ADD_FAILURE() << "shifted audio verified";
    } catch (const RecordingNativeAudioPreparationError& error) {
        EXPECT_TRUE(error.kind() == PrepKind::encodedTimingMismatch || error.kind() == PrepKind::decodedFrameMismatch)
            << int(error.kind());
    }
}

}  // namespace
}  // namespace velnor::capture
